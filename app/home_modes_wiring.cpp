// Home modes in the backend: the component, what it reaches in the other parts, and the hub's
// hooks that reach it.
#include "audio/music_backend.hpp"
#include "audio/music_service.hpp"
#include "audio/port_arbitration.hpp"
#include "automation/home_modes.hpp"
#include "automation/scenario_engine.hpp"
#include "image/smartpanel_ix.hpp"
#include "common/log.hpp"
#include "app/qiv_app.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/notifications.hpp"

namespace qiv::runtime::app {

// Gives home modes its access to the other parts as callbacks, so it needs no knowledge of the
// app. The hub, engine and music backend are looked up on each call and may be absent; settings_
// is used untested, and notifications_ must exist already because its pointer is taken here.
void QIVApp::_init_home_modes() {
    automation::HomeModesHooks hooks;
    hooks.client = [this]() -> ClientPtr { return hub_ ? hub_->client() : nullptr; };
    hooks.is_server_mode = [this] { return settings_->is_server_mode(); };
    // No engine means no command at all, which the caller can tell apart from an empty string.
    hooks.build_relay_command = [this](
                                    const std::string& serial,
                                    const std::map<int, std::string>& changes) -> std::optional<std::string> {
        auto engine = scenario_engine();
        if (!engine) return std::nullopt;
        return engine->_build_relay_string_command(serial, changes);
    };
    // False covers both a missing music backend and a command that was not published.
    hooks.publish_music_command = [this](const std::string& text) {
        auto music = music_backend();
        return music && music->arbitration()._publish_music_command_raw(text);
    };
    // Without a music backend the id is empty here; the console name does not stand in for it,
    // unlike in the cloud bridge's server_id.
    hooks.server_id = [this] {
        auto music = music_backend();
        return music ? music->backend().server_id() : std::string();
    };
    // This and the other notification callbacks capture the pointer itself, not the app, so the
    // notifications must outlive home_modes_ or at least its last call to them.
    hooks.emit_notification = [n = notifications_.get()](const std::string& category,
                                                         const std::string& title, const std::string& body,
                                                         const std::string& type, const std::string& tag) {
        n->_emit_notification(category, title, body, type, tag);
    };
    hooks.notif_state_changed = [n = notifications_.get()](const std::string& key, const std::string& value) {
        return n->_notif_state_changed(key, value);
    };
    hooks.notif_time_str = [n = notifications_.get()] { return n->_notif_time_str(); };
    hooks.render_mode_icon = [](const std::string& icon_class) {
        return image::ix::render_fa_ix(icon_class, 64, image::ix::IX_MODE_ICON_CAP);
    };
    // Pictures go out with the client's own publish, never through the cloud mirror.
    hooks.mqtt_publish_original = [this](const std::string& topic, const std::string& payload, int qos,
                                         bool retain) {
        return publish_unmirrored(topic, payload, qos, retain);
    };
    // The clock and scheduler are the app's own, the same ones the cloud bridge is given, so both
    // parts work on one notion of time.
    automation::HomeModesOptions opts;
    opts.support_dir = resolve_support_dir(s_path);
    opts.clock = clock_;
    opts.scheduler = scheduler_;
    home_modes_ = std::make_shared<automation::HomeModes>(std::move(hooks), std::move(opts));
}

// Needs both home_modes_ and hub_. Home modes reads the file and is given the hub's present cache
// to compare with; the hub then takes in the result itself, so its cache is changed only through
// its own method.
void QIVApp::_load_smartpanel_config_cache_from_disk() {
    auto additions = home_modes_->_load_smartpanel_config_cache_from_disk(hub_->smartpanel_config_cache());
    hub_->seed_smartpanel_config_cache(std::move(additions));
    // The number is the size of the hub's cache after seeding, not of what came from the disk:
    // topics the hub already held are counted too.
    common::log("[ScenarioEngine] ✅ Loaded smartpanel_config_cache.json (" +
                std::to_string(hub_->smartpanel_config_cache().size()) + " topics)");
}

}  // namespace qiv::runtime::app
