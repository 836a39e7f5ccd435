// The cloud bridge's place in the backend: built with the app, reached by the hub and the
// scenario engine through their hooks.
#include <nlohmann/json.hpp>

#include "audio/music_backend.hpp"
#include "audio/music_library.hpp"
#include "audio/music_service.hpp"
#include "audio/speaker_registry.hpp"
#include "automation/gilsa_bridge.hpp"
#include "automation/home_modes.hpp"
#include "automation/scenario_engine.hpp"
#include "automation/scenario_hooks.hpp"
#include "common/text.hpp"
#include "app/qiv_app.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/cloud_snapshots.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/version_info.hpp"

namespace qiv::runtime::app {

// Builds the bridge from callbacks and start values, stores its device id in the settings, and
// only then sets up the snapshots, which take a plain pointer to the finished bridge.
void QIVApp::plug_in_cloud() {
    const auto st = settings_->snapshot();
    CloudBridgeContext ctx;
    ctx.install_root = s_path;
    ctx.support_dir = resolve_support_dir(s_path);
    // Asked anew on each use, so the bridge can be built before the hub; until the hub exists the
    // client is null.
    ctx.local_client = [this] { return hub_ ? hub_->client() : nullptr; };
    // The music backend's server id comes first; without a music backend the console name from the
    // current settings stands in.
    ctx.server_id = [this] {
        auto music = music_backend();
        return music ? music->backend().server_id() : settings_->snapshot().ConsoleName;
    };
    ctx.local_mqtt_host = [this] { return settings_->snapshot().Mqtt_server; };
    // Two answers are possible. A string such as " PUX " is trimmed and lowered to "pux" and
    // matches; another text, a value that is not a string, a missing key or a missing Set gives
    // "qiv".
    ctx.brand = [this] {
        auto set = settings_->Set();
        if (set && set->is_object()) {
            auto it = set->find("brand");
            if (it != set->end() && it->is_string() &&
                common::to_lower(common::trim(it->get<std::string>())) == "pux")
                return std::string("pux");
        }
        return std::string("qiv");
    };
    // The way back for ctx.settings below: the three values are read from the settings once at
    // start and written here in a single update when the bridge changes them.
    ctx.store_settings = [this](const CloudSettings& s) {
        settings_->update([&](ConsoleSettingsState& state) {
            state.cloud_mqtt_enabled = s.enabled;
            state.cloud_auto_update_enabled = s.auto_update;
            state.cloud_mqtt_port = s.port;
        });
    };
    // Filled by position, so the order must stay enabled, auto update, port, as CloudSettings
    // declares them. The two flags could be swapped without a compile error.
    ctx.settings = {st.cloud_mqtt_enabled, st.cloud_auto_update_enabled, st.cloud_mqtt_port};
    ctx.clock = clock_;
    ctx.scheduler = scheduler_;
    cloud_ = std::make_unique<CloudBridge>(std::move(ctx));
    // One device id serves as both user name and customer id. It comes from the bridge, so this
    // cannot move above its construction.
    settings_->update([this](ConsoleSettingsState& state) {
        state.cloud_mqtt_username = state.cloud_customer_id = cloud_->device_uuid();
    });
    plug_in_cloud_snapshots();
}

// Hands the cloud snapshots their view of the other parts as callbacks, then connects the finished
// snapshots to the bridge. The engine, music, speaker and touch key callbacks look their part up
// on each call and give an empty result or do nothing while it is absent.
void QIVApp::plug_in_cloud_snapshots() {
    CloudSnapshotsContext ctx;
    ctx.install_root = s_path;
    ctx.support_dir = resolve_support_dir(s_path);
    ctx.cloud = cloud_.get();
    ctx.clock = clock_;
    auto& h = ctx.hooks;
    h.has_engine = [this] { return scenario_engine() != nullptr; };
    h.relay_string_states = [this] {
        std::map<std::string, RelayBitmap> out;
        if (auto engine = scenario_engine())
            for (const auto& [serial, st] : engine->latest_relay_string_states())
                out[serial] = {st.status_bits, st.input_bits, st.count};
        return out;
    };
    // Only the keys are passed on; the relay states themselves are dropped.
    h.relay_state_keys = [this] {
        std::vector<std::string> out;
        if (auto engine = scenario_engine())
            for (const auto& [key, state] : engine->latest_relay_states()) out.push_back(key);
        return out;
    };
    h.relay_channel_counts = [this] {
        auto engine = scenario_engine();
        return engine ? engine->relay_channel_counts() : std::map<std::string, int>{};
    };
    h.set_relay_channel_count = [this](const std::string& serial, int count) {
        if (auto engine = scenario_engine()) engine->set_relay_channel_count(serial, count);
    };
    h.latest_air = [this] {
        std::map<std::string, std::map<std::string, double>> out;
        if (auto engine = scenario_engine())
            for (const auto& [serial, reading] : engine->latest_air()) out[serial] = reading.all_values();
        return out;
    };
    // Gives null when there is no engine or when all four lists are empty, so the caller can tell
    // "nothing to send" from real rules. One sensor rule alone gives an object with all four keys,
    // three of them holding empty arrays.
    h.memory_rules = [this]() -> nlohmann::ordered_json {
        auto engine = scenario_engine();
        if (!engine) return nullptr;
        const std::pair<const char*, std::shared_ptr<const nlohmann::ordered_json>> lists[] = {
            {"timeRules", engine->time_rules()},
            {"sensorRules", engine->sensor_rules()},
            {"relayRelayRules", engine->relay_relay_rules()},
            {"timeBasedRules", engine->time_based_rules()}};
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        bool any = false;
        for (const auto& [key, list] : lists) {
            // A missing list or one that is not an array becomes an empty array, so the object has
            // the same four keys whatever the engine returned.
            out[key] = list && list->is_array() ? *list : nlohmann::ordered_json::array();
            any = any || !out[key].empty();
        }
        return any ? out : nlohmann::ordered_json(nullptr);
    };
    // This and the two cache callbacks after it use hub_ without a null test, so they may run only
    // once the hub exists.
    h.status_cache = [this] { return hub_->smartpanel_status_cache(); };
    h.ac_cache = [this] { return hub_->midea_ac_state_cache(); };
    h.config_cache = [this] { return hub_->smartpanel_config_cache(); };
    // Once the retained home modes have been seen, the registry and configuration in memory are
    // used. Before that the snapshot from the file is returned, and it may be empty.
    h.home_modes = [this]() -> std::optional<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>> {
        if (home_modes_->home_modes_retained_seen())
            return std::pair{home_modes_->home_modes_registry(), home_modes_->home_modes_config()};
        return home_modes_->_home_modes_file_snapshot();
    };
    h.home_modes_active = [this] { return home_modes_->home_modes_active(); };
    h.publish_music_lists = [this] {
        auto music = music_backend();
        if (!music) return;
        music->library().publish_playlists(music->backend());
        music->library().send_music_list(music->backend());
        music->backend().send_active_clients_list(true);
    };
    h.republish_speakers = [this] {
        if (speakers_) speakers_->_publish_speaker_list(true, true);
    };
    // The pack id is a number in the bridge and a string here, so 12 becomes "12". The mode is
    // left unset for each device.
    h.touch_key_devices = [this] {
        std::vector<TouchKeyDevice> out;
        if (const auto bridge = gilsa_bridge())
            for (const auto& d : bridge->devices())
                out.push_back({.relay_serial = d.relay_serial,
                               .packid = std::to_string(d.packid),
                               .gangs = d.gangs,
                               .mode = std::nullopt});
        return out;
    };
    snapshots_ = std::make_unique<CloudSnapshots>(std::move(ctx));

    // The callbacks below keep plain pointers to the snapshots and the bridge, so both objects
    // must stay in place for as long as one of these callbacks can be called.
    CloudSnapshots* snap = snapshots_.get();
    // _init_gilsa_bridge tests this function before each call, so a change in the touch keys
    // reported before this line has run is passed over without error.
    gilsa_devices_changed = [snap] { snap->_push_gilsa_discovery_to_cloud(); };
    cloud_->set_full_state_push(
        [snap, cloud = cloud_.get()] { snap->_push_smartpanel_state_to_cloud(cloud->cloud_client()); });
    cloud_->set_relay_states_push([snap] { snap->_push_relay_string_states_to_cloud(); });
}

// Uses cloud_ and version_ without a test; both must have been built before this is called.
void QIVApp::_probe_and_store_runtime_capabilities() {
    cloud_->_probe_and_store_runtime_capabilities(version_->get_runtime_version(), true);
}

}  // namespace qiv::runtime::app
