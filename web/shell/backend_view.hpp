#pragma once
// What the web reads of the backend object when both run in one process. The web console is
// handed it before its threads start and never changes it; each member is empty without a
// backend (its tests, the standalone program).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::automation {
class VoiceApp;
}

namespace qiv::web::shell {

struct BackendView {
    // `get_burglar_panels()`: copies of the panels' snapshots sorted by base (a JSON list).
    std::function<nlohmann::ordered_json()> burglar_panels;
    // Whether the backend's local MQTT client (`client`) is connected.
    std::function<bool()> mqtt_connected;
    // The air-quality alarm's state ({active, level, breaches, last_fire_time, last_fire_level,
    // armed}), its arm switch, and the engine's latest readings ({serial: {key: value}}).
    std::function<nlohmann::ordered_json()> air_alarm_snapshot;
    std::function<void(bool)> air_alarm_set_armed;
    std::function<nlohmann::ordered_json()> latest_air;
    // Runs a window or typing action on the backend's main thread and returns once it ran;
    // throws on time-out (8 s).
    std::function<void(std::function<void()>)> run_on_main_thread;
    // The cloud bridge: apply changed cloud settings now, the wall-clock seconds of its last
    // connect (0 before one) and its cloud user name (the device id it runs with).
    std::function<void()> reload_cloud_settings_and_apply;
    std::function<double()> cloud_connected_at;
    std::function<std::string()> cloud_user;
    // Forgetting a device: empty retained messages on the cloud link under the device id (the
    // number published), and the serial out of the panel caches and the latest air readings.
    std::function<int(const std::vector<std::string>& topics)> clear_cloud_retained;
    std::function<void(const std::string& serial)> forget_panel_serial;
    std::function<void(const std::string& serial)> forget_air_reading;
    // What the voice routes read of the backend.
    std::shared_ptr<automation::VoiceApp> voice_app;
    // The backend music service's presets writer (under its presets lock).
    std::function<bool(const nlohmann::ordered_json& presets)> save_music_presets;
};

}  // namespace qiv::web::shell
