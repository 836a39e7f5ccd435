/*
 * Keeps one process-wide record of the console's bound ports behind a mutex and builds the
 * console's own addresses from it. Readers get a copy, so no lock is held while an address is
 * built or a request is answered. A port of 0 in the record makes the effective-port functions
 * fall back to the configured one, while the cast redirect is stricter and needs an HTTPS port in
 * the record itself.
 */
#include "web/shell/web_ports_state.hpp"

#include <mutex>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/web_ports.hpp"

namespace qiv::web::shell {

namespace {

std::mutex state_mu;
WebPortsState state;

}  // namespace

WebPortsState _web_ports_state() {
    std::lock_guard lk(state_mu);
    return state;
}

void set_web_ports_state(const WebPortsState& s) {
    std::lock_guard lk(state_mu);
    state = s;
}

int _effective_http_port() {
    const int p = _web_ports_state().http;
    return p != 0 ? p : runtime::web_ports::configured().http;
}

int _effective_https_port() {
    const int p = _web_ports_state().https;
    return p != 0 ? p : runtime::web_ports::configured().https;
}

std::string _web_url(std::string_view scheme, std::string_view host, std::string_view path) {
    // Only "https", in any letter case, picks the HTTPS port; other schemes get the HTTP port.
    const int port = common::to_lower(scheme) == "https" ? _effective_https_port() : _effective_http_port();
    return runtime::web_ports::url_for(scheme, host, port, path);
}

std::optional<core::Response> _maybe_redirect_music_cast_to_https(const core::Request& req,
                                                                  std::string_view path_prefix) {
    try {
        const auto section = req.query_param("section");
        if (!section || common::to_lower(common::trim(*section)) != "cast") return std::nullopt;
        if (req.is_secure()) return std::nullopt;
        if (common::env_str("QIV_ENABLE_HTTPS", "1") != "1") return std::nullopt;
        const std::string host = common::to_lower(req.host_without_port());
        // Browsers treat loopback names as secure contexts even over plain HTTP, so these hosts
        // need no redirect.
        if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1" ||
            host.ends_with(".localhost"))
            return std::nullopt;
        const WebPortsState s = _web_ports_state();
        // Without this test a port of 0 would make `_web_url` use the configured HTTPS port, and
        // the browser could be sent where nothing listens.
        if (!s.https_enabled || s.https == 0) return std::nullopt;
        const std::string target = _web_url("https", host, path_prefix) + "?section=cast";
        common::log("🔒 Cast requires Secure Context — redirecting to " + target);
        return core::Response::redirect(target);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Cast HTTPS redirect skipped: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace qiv::web::shell
