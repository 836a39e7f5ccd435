/*
 * Serves the air-quality monitor page: run_page_guard checks the page's permission first, and a
 * response from it goes out instead of the rendered template.
 */
#include "web/shell/air_quality_page.hpp"

#include "web/shell/page_routes.hpp"

namespace qiv::web::shell {

core::Response air_quality_page(const PageRoutesDeps& d, core::Request& req) {
    PageGuard p;
    p.permission = "page.air_quality";
    p.denied_target = "/";
    if (auto moved = run_page_guard(d.guards, req, p)) return std::move(*moved);
    return render_page(d.guards, d.page_context, d.templates, req, "air_quality_monitor.html", {});
}

}  // namespace qiv::web::shell
