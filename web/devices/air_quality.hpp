#pragma once
// The air-quality monitor of the web console: the latest reading of every sensor, the monitor's
// settings and runtime files the backend's alarm reads, the live view, and a relay that brings
// readings from an outside broker.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class MqttClient;
}
namespace qiv::web::core {
class Request;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::devices {

using ordered_json = nlohmann::ordered_json;

// A sensor message read: the serial (none for other topics), the values found and their keys in
// the fixed key order.
struct AirParse {
    std::optional<std::string> serial;
    ordered_json reading;  // key -> number
    std::vector<std::string> keys;
};

// What the backend in this process shows of its air-quality alarm; each empty without one.
struct AirQualityBackend {
    std::function<ordered_json()>
        snapshot;  // active, level, breaches, last_fire_time, last_fire_level, armed
    std::function<void(bool)> set_armed;
    // serial -> {key: value} of the engine's latest readings, in the key order.
    std::function<ordered_json()> latest_air;
};

struct AirQualityContext {
    std::filesystem::path support_dir;
    // `ensure_localhost_session`, then `require_login`.
    std::function<bool(core::Request&)> logged_in;
    std::function<bool(core::Request&)> admin_allowed;
    // The red-status alert back to normal, source "air_quality".
    std::function<void()> reset_alert;
    std::function<AirQualityBackend()> backend;
};

// The limit presets by name; an unknown name gives who_indoor.
ordered_json air_quality_preset(const std::string& name);
ordered_json normalize_air_quality_config(const ordered_json& config);

class AirQuality {
public:
    explicit AirQuality(AirQualityContext ctx);
    ~AirQuality();  // stops the relay
    AirQuality(const AirQuality&) = delete;
    AirQuality& operator=(const AirQuality&) = delete;

    void register_routes(core::Router& router);

    AirParse _parse_air_sensor_mqtt_payload(const std::string& topic, const std::string& payload);
    void _cache_air_sensor_reading(const std::string& serial, const ordered_json& reading,
                                   const std::vector<std::string>& keys);
    // Both of the above for a message of the red-status listener.
    void on_sensor_message(const std::string& topic, const std::string& payload);

    ordered_json _load_air_quality_config();
    // Throws when the file cannot be written.
    void _save_air_quality_config(const ordered_json& config);
    ordered_json _load_air_quality_runtime();
    ordered_json _save_air_quality_runtime(const ordered_json& runtime);

    // A deleted sensor: out of the live cache and the views, remembered as deleted, and no
    // longer the configured sensor. Failures are logged.
    void forget_sensor(const std::string& serial);

    // (Re)starts or ends the relay as the settings ask; failures are logged.
    void _aq_apply_external_relay();
    void stop_relay();

private:
    struct CacheEntry {
        ordered_json mapped;
        std::vector<std::string> active;
        double updated_at = 0;
    };
    ordered_json load_runtime_locked();
    ordered_json save_runtime_locked(const ordered_json& runtime);
    ordered_json set_view(const ordered_json& serials, const ordered_json& rotation);
    void set_armed(bool armed);
    ordered_json alarm_snapshot();
    std::vector<std::string> discovered(const ordered_json& config, const ordered_json& runtime);
    std::string resolve(const std::string& config_serial, const std::string& requested,
                        const ordered_json& runtime, const std::vector<std::string>& known);
    ordered_json live(const std::string& requested);
    ordered_json view_answer();

    AirQualityContext ctx_;
    std::mutex cache_mu_;  // the cache and every read-modify-write of the runtime file
    std::map<std::string, CacheEntry> cache_;
    std::mutex relay_mu_;
    std::unique_ptr<common::MqttClient> relay_;
    std::string relay_identity_;
};

}  // namespace qiv::web::devices
