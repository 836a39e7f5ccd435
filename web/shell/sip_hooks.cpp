/*
 * Builds the object through which the SIP routes reach the shell. Its callbacks forward to the
 * publisher, the settings record, the guards, the media object and the relay, asking them again on
 * each call instead of keeping values. The finished context is shared and const.
 */
#include "web/shell/sip_hooks.hpp"

#include <nlohmann/json.hpp>

#include "runtime/console_settings.hpp"
#include "web/devices/go2rtc_relay.hpp"
#include "web/media/web_media.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/shell_context.hpp"

namespace qiv::web::shell {

// The guards, media and relay are captured by reference, so they must outlive the returned
// context; the two paths are owned by it.
std::shared_ptr<const devices::SipRoutesContext> sip_routes_context(RouteGuards& guards,
                                                                    std::filesystem::path support_dir,
                                                                    std::filesystem::path alarm_dir,
                                                                    media::WebMedia& media,
                                                                    devices::Go2rtcRelay& relay) {
    auto ctx = std::make_shared<devices::SipRoutesContext>();
    ctx->support_dir = std::move(support_dir);
    ctx->alarm_dir = std::move(alarm_dir);
    ctx->publish = [](const std::string& topic, const std::string& payload, bool retain) {
        return MQTT_PUB(topic, payload, retain);
    };
    ctx->console_name = [] { return get_mqtt_config().value("sp_name", std::string()); };
    // A settings file that does not exist counts as an empty object, not a failure. A record whose
    // sole key is "error", such as {"error": "x"}, means the read failed: the result is nullopt
    // and "x" goes to *error if given. "error" beside other keys is returned as ordinary settings.
    ctx->read_settings = [](std::string* error) -> std::optional<ordered_json> {
        if (!runtime::settings_file_exists(set_console_dir())) return ordered_json::object();
        auto record = read_set_console();
        if (record.is_object() && !(record.size() == 1 && record.contains("error"))) return record;
        if (error) *error = record.is_object() ? record.value("error", std::string()) : std::string();
        return std::nullopt;
    };
    ctx->update_settings = [](const std::function<bool(ordered_json&)>& change, std::string* error) {
        return update_set_console(change, error);
    };
    ctx->require_login = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.require_login(g);
    };
    ctx->stop_microphones = [&media] { media._stop_all_microphone_streams_on_hangup(); };
    ctx->sip_video_offered = [&relay] { return relay._sip_video_display_spec().has_value(); };
    ctx->go2rtc_config_path = [&relay] { return relay.config_path(); };
    ctx->regenerate_go2rtc = [&relay] { return relay.apply_stored_cameras(); };
    return ctx;
}

}  // namespace qiv::web::shell
