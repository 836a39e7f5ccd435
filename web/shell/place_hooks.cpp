/*
 * Fills one PlaceContext with callbacks, so that the device routes can check access and publish
 * without touching the shell's classes. Each access callback builds a new guard view of the
 * request and puts the question to the RouteGuards object, which it holds by reference; that
 * object therefore has to outlive the context.
 */
#include "web/shell/place_hooks.hpp"

#include <nlohmann/json.hpp>

#include "web/shell/auth_http.hpp"
#include "web/shell/auth_routes.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/web_app.hpp"

namespace qiv::web::shell {

devices::PlaceContext place_context(RouteGuards& guards, const WebPaths& paths,
                                    std::filesystem::path support_dir) {
    devices::PlaceContext ctx;
    ctx.support_dir = std::move(support_dir);
    ctx.azan_dir = paths.azan_dir;
    ctx.publish = [](const std::string& topic, const std::string& payload, bool retain) {
        return MQTT_PUB(topic, payload, retain);
    };
    ctx.alert_access = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.ensure_alert_access(g);
    };
    ctx.rbac_access = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards._ensure_rbac_access(g);
    };
    ctx.permitted = [&guards](core::Request& req, const std::string& resource) {
        auto g = guard_request(req);
        return guards.require_permission(g, resource);
    };
    // A local request is signed in as the console user first; if that fails, a session that passes
    // logged_in() is enough.
    ctx.weather_access = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.ensure_localhost_session(g) || guards.logged_in(g);
    };
    // The console settings are read at each call, not captured here once.
    ctx.language = [] { return get_current_language_code(read_set_console()); };
    ctx.weather = devices::WeatherProviders::from_env();
    return ctx;
}

}  // namespace qiv::web::shell
