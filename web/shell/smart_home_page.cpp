/*
 * Puts the request through the shared page guard with a table of sections and their permissions,
 * then renders the page. A response from the guard ends the request before anything is rendered.
 */
#include "web/shell/smart_home_page.hpp"

#include "web/shell/page_routes.hpp"

namespace qiv::web::shell {

// The first part gives each section its permission and the second lists the same names in order,
// so a new section has to be added to both.
const SectionMap& smart_home_sections() {
    static const SectionMap map{{{"groups", "card.smart_home.groups"},
                                 {"switches", "card.smart_home.switches"},
                                 {"curtains", "card.smart_home.curtains"},
                                 {"thermostats", "card.smart_home.thermostats"},
                                 {"relays", "card.smart_home.relays"},
                                 {"sensors", "card.smart_home.sensors"},
                                 {"management", "card.smart_home.management"},
                                 {"scenario", "card.smart_home.scenario"},
                                 {"logs", "card.smart_home.logs"}},
                                {"groups", "switches", "curtains", "thermostats", "relays", "sensors",
                                 "management", "scenario", "logs"}};
    return map;
}

core::Response smart_home_page(const PageRoutesDeps& d, core::Request& req, const std::string& path) {
    PageGuard p;
    p.permission = "page.smart_home";
    p.denied_target = "/";
    // The guard takes a pointer; the table is a function-local static, so it stays valid.
    p.sections = &smart_home_sections();
    p.section_path = path;
    if (auto moved = run_page_guard(d.guards, req, p)) return std::move(*moved);
    return render_page(d.guards, d.page_context, d.templates, req, "smart_home_simple.html", {});
}

}  // namespace qiv::web::shell
