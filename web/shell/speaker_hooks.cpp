/*
 * Fills the callback structures through which the media routes reach the shell's login checks,
 * MQTT publishing, settings and JSON writing. Both builders only store callables; the work happens
 * when a route invokes one. The callbacks that check a request keep a reference to guards, which
 * must therefore outlive the returned structures.
 */
#include "web/shell/speaker_hooks.hpp"

#include <nlohmann/json.hpp>

#include "web/shell/auth_http.hpp"
#include "web/shell/json_store.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

namespace {

// A plain function, so both builders can store the same callable.
void publish(const std::string& topic, const std::string& payload, bool retain) {
    MQTT_PUB(topic, payload, retain);
}

}  // namespace

media::SpeakerRoutesContext speaker_routes_context(RouteGuards& guards, std::filesystem::path support_dir) {
    media::SpeakerRoutesContext ctx;
    ctx.support_dir = std::move(support_dir);
    // The localhost test comes first and short-circuits: a request from the console itself never
    // reaches require_login.
    ctx.may_control = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return is_localhost(g) || guards.require_login(g);
    };
    ctx.publish = publish;
    ctx.broker = configured_broker;
    ctx.console_name = configured_console_name;
    ctx.write_json = [](const std::filesystem::path& path, const ordered_json& data, int indent,
                        std::string* error) { return write_json_locked(path, data, indent, error); };
    return ctx;
}

media::BluetoothHooks bluetooth_hooks(RouteGuards& guards) {
    media::BluetoothHooks h;
    h.console_or_login = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return is_localhost(g) || guards.require_login(g);
    };
    // Differs from console_or_login in asking logged_in instead of require_login for remote
    // requests.
    h.console_or_session = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return is_localhost(g) || guards.logged_in(g);
    };
    // Returns no verdict: it ensures a session for localhost requests and leaves others as they
    // are.
    h.kiosk_auto_login = [&guards](core::Request& req) {
        auto g = guard_request(req);
        if (is_localhost(g)) guards.ensure_localhost_session(g);
    };
    h.console_settings = [] { return read_set_console(); };
    h.update_console_settings = [](const std::function<bool(ordered_json&)>& change, std::string* error) {
        return update_set_console(change, error);
    };
    h.publish = publish;
    h.console_name = configured_console_name;
    return h;
}

}  // namespace qiv::web::shell
