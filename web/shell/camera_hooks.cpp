/*
 * Fills the context through which the camera registry reaches the shell, so that the registry
 * needs no knowledge of sessions or the settings record. The callbacks hold `guards` by reference,
 * so it must outlive the context.
 */
#include "web/shell/camera_hooks.hpp"

#include <nlohmann/json.hpp>

#include "runtime/discovery_responder.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

devices::CamerasContext cameras_context(RouteGuards& guards, std::filesystem::path support_dir,
                                        std::filesystem::path install_root) {
    devices::CamerasContext ctx;
    ctx.support_dir = std::move(support_dir);
    ctx.install_root = std::move(install_root);
    ctx.require_login = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.require_login(g);
    };
    ctx.require_permission = [&guards](core::Request& req, std::string_view resource) {
        auto g = guard_request(req);
        return guards.require_permission(g, resource);
    };
    ctx.sip_settings = []() -> std::optional<devices::RelaySipSettings> {
        // Read at each call, so a changed setting counts without a restart.
        const ordered_json record = read_set_console();
        // `value()` throws on anything but an object, so this test must come first. A record with
        // `error` gives no settings at all, rather than defaults that look like real ones.
        if (!record.is_object() || record.contains("error")) return std::nullopt;
        const auto text = [&record](const char* key) {
            // A value of another type, such as a number, becomes empty text instead of throwing.
            const auto v = record.value(key, ordered_json());
            return v.is_string() ? v.get<std::string>() : std::string();
        };
        return devices::RelaySipSettings{
            parse_console_account_bool(record.value("sip_video_enabled", ordered_json()), false),
            text("sip_video_device"), text("sip_video_size")};
    };
    ctx.publish_async = [](const std::string& topic, const std::string& payload, bool retain) {
        MQTT_PUB_ASYNC(topic, payload, retain);
    };
    ctx.lan_address = [] { return runtime::outbound_ipv4_text(); };
    ctx.host_address = [] { return runtime::host_name_ipv4_text(); };
    return ctx;
}

}  // namespace qiv::web::shell
