#pragma once
// The console's own page for an address it does not have: a browser that opens one gets the
// console's frame in the visitor's language (with its viewport and a way home) instead of the
// router's bare text. API calls and scripts keep the plain "Not Found" they test for.
#include "web/core/http_server.hpp"

namespace qiv::web::core {
class TemplateEngine;
}

namespace qiv::web::shell {

class PageContext;
class RouteGuards;

// A response hook (add it before the cache and compression hooks); the three outlive the server.
core::ResponseHook not_found_page_hook(RouteGuards& guards, const PageContext& page_context,
                                       const core::TemplateEngine& templates);

}  // namespace qiv::web::shell
