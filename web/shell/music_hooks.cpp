#include "web/shell/music_hooks.hpp"

#include <nlohmann/json.hpp>

#include "web/shell/auth_http.hpp"
#include "web/shell/json_store.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/session_record.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/backend_view.hpp"

namespace qiv::web::shell {

media::MusicWebHooks music_web_hooks(const std::unique_ptr<RouteGuards>& guards, const BackendView& backend) {
    media::MusicWebHooks h;
    h.require_login = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards && guards->require_login(g);
    };
    h.require_permission = [&guards](core::Request& req, std::string_view resource) {
        auto g = guard_request(req);
        return guards && guards->require_permission(g, resource);
    };
    h.logged_in = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards && guards->logged_in(g);
    };
    h.ensure_localhost_session = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards && guards->ensure_localhost_session(g);
    };
    h.caller = [](core::Request& req) {
        auto g = guard_request(req);
        media::WebCaller c;
        c.user_id = session_user_id(g.session);
        if (const auto it = g.session.find("username"); it != g.session.end() && it->is_string())
            c.username = it->get<std::string>();
        c.is_admin = session_flag(g.session, "is_admin");
        c.is_localhost = is_localhost(g);
        return c;
    };
    h.console_settings = [] { return read_set_console(); };
    h.mqtt_config = [] { return get_mqtt_config(); };
    h.browser_mqtt_config = [](const ordered_json& config, core::Request& req) {
        return enrich_mqtt_config_for_browser(config, &req);
    };
    h.write_json = [](const std::filesystem::path& path, const ordered_json& data, int indent,
                      std::string* error) { return write_json_locked(path, data, indent, error); };
    h.save_music_presets = [saver = backend.save_music_presets](const ordered_json& presets) {
        return saver && saver(presets);
    };
    return h;
}

}  // namespace qiv::web::shell
