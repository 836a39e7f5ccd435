/*
 * Answers the paging page in order: a possible move to HTTPS, the page guard, then rendering. The
 * move comes first, so a request about to be redirected is not put through the guard on the plain
 * address. Reading the extension or the door list may fail without losing the page, since each
 * failure is logged and leaves an empty value.
 */
#include "web/shell/sip_paging_page.hpp"

#include "common/log.hpp"
#include "web/core/templates.hpp"
#include "web/devices/sip_routes.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/page_context.hpp"
#include "web/shell/page_routes.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/users_db.hpp"
#include "web/shell/web_ports_state.hpp"

#include <nlohmann/json.hpp>

namespace qiv::web::shell {

namespace {

// What older pages read; the microphone goes to the port of the page's own scheme.
constexpr int kLegacyMicWsPort = 8765;

}  // namespace

std::optional<core::Response> sip_paging_https_redirect(const core::Request& req) {
    // A secure request stops here, which keeps the redirected request from being redirected again.
    if (req.is_secure() || is_loopback_peer(req.peer_address)) return std::nullopt;
    const WebPortsState s = _web_ports_state();
    if (!s.https_enabled || s.https == 0) return std::nullopt;
    const std::string host = req.host_without_port();
    if (host.empty()) return std::nullopt;
    return core::Response::redirect(_web_url("https", host, "/sip_paging"));
}

core::Response sip_paging_page(const PageRoutesDeps& d, core::Request& req) {
    if (auto moved = sip_paging_https_redirect(req)) return std::move(*moved);
    PageGuard p;
    p.permission = "page.sip";
    p.denied_target = "/";
    if (auto moved = run_page_guard(d.guards, req, p)) return std::move(*moved);

    // Stays null, not "", when no extension is found or the lookup throws.
    nlohmann::json local_ext = nullptr;
    try {
        const std::string ext = devices::sip_own_extension(d.guards.users().console_settings());
        if (!ext.empty()) local_ext = ext;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ sip page: ") + e.what());
    }
    nlohmann::json doors = nlohmann::json::array();
    try {
        if (d._fanvil_public_list) {
            const auto list = d._fanvil_public_list();
            if (list.is_array()) doors = nlohmann::json(list);
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ sip page doors: ") + e.what());
    }
    const nlohmann::json shared = d.page_context.for_request(req);
    // Each scheme has its own port in the shared page context; 8765 stands in for one that is
    // absent.
    const int tls_port = shared.value("mic_ws_port_tls", kLegacyMicWsPort);
    const int plain_port = shared.value("mic_ws_port_plain", kLegacyMicWsPort);
    const nlohmann::json context = {
        {"local_ext", local_ext},          {"is_localhost_request", is_localhost(guard_request(req))},
        {"mic_ws_port", kLegacyMicWsPort}, {"mic_ws_port_tls", tls_port},
        {"mic_ws_port_plain", plain_port}, {"fanvil_devices", doors}};
    // The script text is made from the finished context and added only to the copy, so the
    // template gets the same values both as plain keys and as one JSON block.
    auto extra = context;
    extra["sip_context_json"] = core::TemplateEngine::script_json(context);
    return render_page(d.guards, d.page_context, d.templates, req, "sip_paging.html", extra);
}

}  // namespace qiv::web::shell
