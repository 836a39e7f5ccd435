#pragma once
// The air-quality alarm: one configured sensor's readings against warning and critical bounds,
// raised and cleared on the site-wide alarm topic. Runs on every console, on the MQTT thread;
// the web console reads a snapshot and arms or disarms it.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"

namespace qiv::automation {

struct AirSensorReading;

struct AirBreach {
    std::string param;
    std::string label;
    double value = 0;
    std::string unit;
    std::string severity;  // "warning" or "critical"
    std::string reason;    // "below_crit_min", "above_crit_max", "below_warn_min", "above_warn_max"
};

struct AirQualityAlarmState {
    bool active = false;
    std::string level = "ok";  // "ok", "warning" or "critical"
    std::vector<AirBreach> breaches;
    double last_fire_time = 0;  // wall seconds
    std::string last_fire_level = "ok";
    bool armed = true;
    std::optional<double> runtime_updated_at;
};

struct AirQualityAlarmOptions {
    std::filesystem::path support_dir;
    std::shared_ptr<common::Clock> clock;  // empty: the system clock
    // Sends on the alarm topic at QoS 1, not retained; throws on failure.
    std::function<void(const std::string& topic, const std::string& payload)> publish;
    std::function<void(const std::string& category, const std::string& title, const std::string& body,
                       const std::string& type, const std::string& tag)>
        notify;
};

const char* air_param_label(const std::string& key);  // the key itself when unknown
const char* air_param_unit(const std::string& key);   // empty when unknown

// The alarm text from `message_template`: {param}, {value}, {unit} and {level} only; nullopt
// when the template names anything else or its braces do not pair.
std::optional<std::string> fill_alarm_template(const std::string& tmpl, const AirBreach& primary,
                                               const std::string& level_word);

class AirQualityAlarm {
public:
    explicit AirQualityAlarm(AirQualityAlarmOptions opts);

    // Throws when a bound or the cool-down is not a number; the state is then left as it was.
    void evaluate(const std::string& serial, const AirSensorReading& reading,
                  const std::set<std::string>& active_keys);

    AirQualityAlarmState snapshot() const;
    // The web console's arm switch: disarming drops an active alarm without a clear message,
    // arming lets a present breach fire at once.
    void set_armed(bool armed);

    std::filesystem::path config_path() const;
    std::filesystem::path runtime_path() const;

private:
    // An alarm message decided under eval_mu_ and sent after it.
    struct Announcement {
        bool fire = false;  // false: the all-clear
        std::string message;
        std::string text, color, level;
        double at = 0;
    };
    std::optional<Announcement> decide(const std::string& serial, const AirSensorReading& reading,
                                       const std::set<std::string>& active_keys);
    void announce(const Announcement& a);
    nlohmann::ordered_json load_config();
    bool sync_runtime_armed();
    double now() const;

    AirQualityAlarmOptions opts_;
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;  // state_ and the config cache; never held across publish
    AirQualityAlarmState state_;
    std::shared_ptr<const nlohmann::ordered_json> config_;
    double config_mtime_ = -1;
    double config_loaded_at_ = 0;  // monotonic
    std::mutex eval_mu_;           // one decision at a time; never held across publish
};

}  // namespace qiv::automation
