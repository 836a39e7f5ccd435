#pragma once
// The console's HTML pages (home, music) behind the common page guard with its section maps,
// and the language routes.
#include "web/core/router.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace qiv::web::core {
class TemplateEngine;
}

namespace qiv::web::shell {

class PageContext;
class PageStrings;
class RouteGuards;

struct PageRoutesDeps {
    RouteGuards& guards;
    const PageContext& page_context;
    const core::TemplateEngine& templates;
    PageStrings& strings;               // i18n/translations.json
    std::filesystem::path support_dir;  // Set_Console.txt
    // Sends the language change to the backend and the wall panels.
    std::function<void(const std::string& topic, const std::string& payload)> publish;
};

// "fa", "en" or "ar": the session's choice, else the console's.
std::string page_language(RouteGuards& guards, core::Request& req);
// Sets `initial_language` and `initial_dir` ("rtl" or "ltr") of a page's context.
void set_page_language(nlohmann::json& context, RouteGuards& guards, core::Request& req);

// Renders template `name` with the page context of the request, its language and `extra`;
// the framework's 500 when it fails.
core::Response render_page(RouteGuards& guards, const PageContext& page_context,
                           const core::TemplateEngine& templates, core::Request& req, std::string_view name,
                           const nlohmann::json& extra);

void register_page_routes(core::Router& router, PageRoutesDeps deps);

}  // namespace qiv::web::shell
