/*
 * Connects the smart-home routes, the air-quality routes and the red status to the shell through
 * structs of callbacks. Request callbacks first build a guard view of the request and ask the
 * guards about it, while the monitor callbacks read its stored state anew each time. The guards
 * and the monitor are held by reference, so both must outlive the structs returned here.
 */
#include "web/shell/smart_home_hooks.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/media/music_routes.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/backend_view.hpp"

namespace qiv::web::shell {

namespace {

bool loopback_name(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// The smart-home page's own broker connection: unlike the music page, a loopback address is
// replaced for local requests too, since the page may be opened on a panel.
nlohmann::ordered_json browser_mqtt_config(core::Request& req) {
    auto cfg = get_mqtt_config();
    // Kept before any replacement, because the page also receives the stored address.
    const std::string settings_ip = common::field_text(cfg, "mqtt_ip");
    const std::string host = req.host_without_port();
    const auto use_web_host = common::json_field(cfg, "use_web_host_for_mqtt");
    // With the web-host flag on, the host the browser used becomes the broker address, unless it
    // is a loopback name. With it off, only an empty or loopback setting is replaced: a stored
    // "localhost" becomes the outward address, or failing that the request's own non-loopback
    // host. Another stored address is left as it is.
    if (use_web_host && parse_console_account_bool(*use_web_host, false)) {
        if (!loopback_name(host)) cfg["mqtt_ip"] = host;
    } else if (settings_ip.empty() || loopback_name(settings_ip)) {
        if (const auto outward = media::outward_address())
            cfg["mqtt_ip"] = *outward;
        else if (!host.empty() && !loopback_name(host))
            cfg["mqtt_ip"] = host;
    }
    // Runs after the address is chosen, so it works on the replaced value; settings_mqtt_ip is
    // written last and so holds the stored one.
    cfg = enrich_mqtt_config_for_browser(cfg, &req);
    cfg["settings_mqtt_ip"] = settings_ip;
    return cfg;
}

}  // namespace

devices::SmartHomeContext smart_home_context(RouteGuards& guards, std::filesystem::path support_dir,
                                             std::filesystem::path install_root) {
    devices::SmartHomeContext ctx;
    ctx.support_dir = std::move(support_dir);
    ctx.install_root = std::move(install_root);
    ctx.publish = [](const std::string& topic, const std::string& payload, bool retain) {
        return MQTT_PUB(topic, payload, retain);
    };
    ctx.publish_async = [](const std::string& topic, const std::string& payload, bool retain) {
        MQTT_PUB_ASYNC(topic, payload, retain);
    };
    ctx.local_or_logged_in = [&guards](core::Request& req) {
        auto g = guard_request(req);
        // Comes before the login test and uses the same guard view, so the test sees what this
        // call did.
        guards.ensure_localhost_session(g);
        return is_localhost(g) || guards.logged_in(g);
    };
    ctx.local_auto_login = [&guards](core::Request& req) {
        auto g = guard_request(req);
        guards.ensure_localhost_session(g);
    };
    ctx.browser_mqtt_config = browser_mqtt_config;
    return ctx;
}

devices::AirQualityContext air_quality_context(RouteGuards& guards, std::filesystem::path support_dir,
                                               std::function<void()> reset_alert,
                                               const BackendView& backend) {
    devices::AirQualityContext ctx;
    ctx.support_dir = std::move(support_dir);
    ctx.logged_in = [&guards](core::Request& req) {
        auto g = guard_request(req);
        guards.ensure_localhost_session(g);
        return guards.require_login(g);
    };
    ctx.admin_allowed = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards._admin_api_allowed(g);
    };
    ctx.reset_alert = std::move(reset_alert);
    // The backend's three members are put into the view now and held by the lambda; later calls
    // hand out that same set and do not read `backend` again.
    ctx.backend = [view = devices::AirQualityBackend{backend.air_alarm_snapshot, backend.air_alarm_set_armed,
                                                     backend.latest_air}] { return view; };
    return ctx;
}

devices::AirQualityHooks air_quality_hooks(devices::AirQuality& monitor) {
    devices::AirQualityHooks hooks;
    hooks.reading = [&monitor](const std::string& topic, const std::string& payload) {
        monitor.on_sensor_message(topic, payload);
    };
    // A runtime record without "armed" counts as armed.
    hooks.armed = [&monitor]() -> std::optional<bool> {
        return monitor._load_air_quality_runtime().value("armed", true);
    };
    hooks.enabled = [&monitor]() -> std::optional<bool> {
        // Held as a copy, so it does not depend on the loaded settings living past this line. An
        // alarm object without "enabled" counts as on.
        const auto alarm = monitor._load_air_quality_config()["alarm"];
        return alarm.value("enabled", true);
    };
    return hooks;
}

}  // namespace qiv::web::shell
