/*
 * Fills the two context structs through which the burglar and SOS code reaches the shell, so that
 * code needs no knowledge of guards, broker or type file. Almost everything is passed as a
 * callback and runs when the device code calls it, not while the context is built. The permission
 * callbacks hold references to the guards, which must outlive both contexts.
 */
#include "web/shell/alarm_hooks.hpp"

#include <nlohmann/json.hpp>

#include "web/shell/auth_http.hpp"
#include "web/shell/master_volume.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/type_config.hpp"
#include "web/shell/web_app.hpp"

namespace qiv::web::shell {

devices::BurglarContext burglar_context(RouteGuards& guards, std::filesystem::path support_dir,
                                        const BackendView& backend) {
    devices::BurglarContext ctx;
    ctx.support_dir = std::move(support_dir);
    ctx.broker = configured_broker;
    ctx.publish_confirmed = [](const std::string& topic, const std::string& payload,
                               std::chrono::milliseconds wait) {
        return MQTT_PUB_CONFIRMED(topic, payload, false, wait);
    };
    // Copies the backend's function, so the view itself may go away. If none was set, the feed
    // gets an empty list.
    ctx.backend_panels = [panels = backend.burglar_panels] {
        return panels ? panels() : nlohmann::ordered_json::array();
    };
    // Three answers are possible: true, false, and nullopt when no backend function was given, so
    // unknown is not taken for disconnected.
    ctx.backend_connected = [connected = backend.mqtt_connected]() -> std::optional<bool> {
        if (!connected) return std::nullopt;
        return connected();
    };
    ctx.allowed = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.require_permission(g, "page.burglar");
    };
    return ctx;
}

devices::SosContext sos_context(RouteGuards& guards, const WebPaths& paths, std::filesystem::path support_dir,
                                media::WebMedia& media) {
    devices::SosContext ctx;
    ctx.alarm_dir = paths.alarm_dir;
    ctx.icon_dir = paths.icon_dir;
    ctx.support_dir = std::move(support_dir);
    ctx.static_dir = paths.install_root / "static";
    ctx.media = &media;
    ctx.publish = [](const std::string& topic, const std::string& payload, bool retain) {
        return MQTT_PUB(topic, payload, retain);
    };
    // Reads the settings on each call and gives an empty name when "sp_name" is missing.
    ctx.console_name = [] { return get_mqtt_config().value("sp_name", std::string()); };
    ctx.alert_access = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.ensure_alert_access(g);
    };
    ctx.logged_in = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.logged_in(g);
    };
    ctx.read_type_config = read_type_config_raw;
    ctx.write_type_config = [](const nlohmann::ordered_json& record, std::string* error) {
        return write_type_config_raw(record, error);
    };
    ctx.system_volume = get_volume;
    return ctx;
}

}  // namespace qiv::web::shell
