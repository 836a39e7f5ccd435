/*
 * Builds the set of callbacks through which the music routes read settings, prepare the MQTT
 * configuration for a browser and write JSON, each forwarding to a shell function.
 */
#include "web/shell/music_hooks.hpp"

#include <nlohmann/json.hpp>

#include "web/shell/json_store.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/backend_view.hpp"

namespace qiv::web::shell {

media::MusicWebHooks music_web_hooks(const BackendView& backend) {
    media::MusicWebHooks h;
    h.console_settings = [] { return read_set_console(); };
    h.mqtt_config = [] { return get_mqtt_config(); };
    h.browser_mqtt_config = [](const ordered_json& config, core::Request& req) {
        return enrich_mqtt_config_for_browser(config, &req);
    };
    h.write_json = [](const std::filesystem::path& path, const ordered_json& data, int indent,
                      std::string* error) { return write_json_locked(path, data, indent, error); };
    // Copies the writer, so the hook does not refer back to backend. Without a writer it returns
    // false.
    h.save_music_presets = [saver = backend.save_music_presets](const ordered_json& presets) {
        return saver && saver(presets);
    };
    return h;
}

}  // namespace qiv::web::shell
