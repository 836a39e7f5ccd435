/*
 * Renders the two camera pages, each behind its own permission with `/` as the target when it is
 * denied. The live view also gets a relay host and a local-request flag; the alarms page gets no
 * extra values.
 */
#include "web/shell/camera_pages.hpp"

#include "web/devices/go2rtc_relay.hpp"
#include "web/core/templates.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/page_routes.hpp"
#include "web/shell/route_guards.hpp"

#include <nlohmann/json.hpp>

namespace qiv::web::shell {

core::Response camera_view_page(const PageRoutesDeps& d, core::Request& req) {
    PageGuard p;
    p.permission = "page.camera";
    p.denied_target = "/";
    if (auto moved = run_page_guard(d.guards, req, p)) return std::move(*moved);
    // A console that cannot tell its own address: the relay answers where the page came from.
    std::string relay_host = devices::_go2rtc_browser_host();
    // The port is left off because the field names only a host: a page opened at `panel:8443`
    // gives `panel`.
    if (relay_host.empty()) relay_host = req.host_without_port();
    const nlohmann::json context = {{"is_localhost", is_localhost(guard_request(req))},
                                    {"go2rtc_host", relay_host}};
    // Copied so that the script text is made from the two plain values and does not become part of
    // itself.
    auto extra = context;
    extra["camera_context_json"] = core::TemplateEngine::script_json(context);
    return render_page(d.guards, d.page_context, d.templates, req, "camera_view.html", extra);
}

core::Response camera_alarms_page(const PageRoutesDeps& d, core::Request& req) {
    PageGuard p;
    p.permission = "page.camera_alarms";
    p.denied_target = "/";
    if (auto moved = run_page_guard(d.guards, req, p)) return std::move(*moved);
    return render_page(d.guards, d.page_context, d.templates, req, "camera_alarms.html",
                       nlohmann::json::object());
}

}  // namespace qiv::web::shell
