#pragma once
// The smart-home pages "/smart_home" and "/smart_home_direct": the page guard with the smart-home
// sections (a denied section falls back on the same path that was asked), then the page.
#include <string>

#include "web/core/http.hpp"

namespace qiv::web::shell {

struct PageRoutesDeps;
struct SectionMap;

const SectionMap& smart_home_sections();
core::Response smart_home_page(const PageRoutesDeps& deps, core::Request& req, const std::string& path);

}  // namespace qiv::web::shell
