#pragma once
// The backend's automation core: the device bus under /QIV/ (relay strings, air sensors, IR
// announces, virtual keys, energy monitors), the rules of smartpanel/rouls with their 5 s tick,
// and the watchdog that keeps the tick and the MQTT connection alive.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "automation/air_reading.hpp"
#include "automation/ir_remotes.hpp"
#include "automation/relay_string.hpp"
#include "automation/scenario_hooks.hpp"
#include "automation/scenario_rules.hpp"
#include "common/clock.hpp"
#include "common/mqtt.hpp"

namespace qiv::automation {

class DeviceLogger;

inline constexpr const char* kRulesTopic = "smartpanel/rouls";
inline constexpr const char* kRulesFileName = "smartpanel_rules.json";

struct ScenarioEngineOptions {
    std::string support_dir;               // where smartpanel_rules.json lives; empty: not persisted
    std::string device_log_dir;            // empty: the installation's device log directory
    bool device_logger = true;             // false: run without one
    std::shared_ptr<common::Clock> clock;  // empty: the system clock
};

class ScenarioEngine {
public:
    struct RelayStringState {
        std::string status_bits;
        std::string input_bits;
        int count = 0;
    };
    struct ReinforceEntry {
        std::string state;
        double timestamp = 0;
    };
    struct LastAction {
        std::string state;
        std::string stamp;
        double timestamp = 0;
    };
    struct SlotTimer {
        double start_time = 0;
        int duration_minutes = 0;
        std::string serial;
        int number = 0;
    };

    ScenarioEngine(std::shared_ptr<common::MqttClient> client, ScenarioHooks hooks = {},
                   ScenarioEngineOptions opts = {});
    ~ScenarioEngine();
    ScenarioEngine(const ScenarioEngine&) = delete;
    ScenarioEngine& operator=(const ScenarioEngine&) = delete;

    // The hub hands over a new client after a rebuild, then calls on_connect after every connect.
    void set_client(std::shared_ptr<common::MqttClient> client);
    std::shared_ptr<common::MqttClient> client() const;
    void on_connect() { _resubscribe_topics(); }

    void start();
    void stop();
    bool bootstrap_rules_from_support();
    bool ensure_running();
    void start_watchdog();
    nlohmann::ordered_json get_health_status() const;
    bool _ensure_mqtt_connected();
    bool _resubscribe_topics();

    // One pass of the rule tick (the loop runs it every 5 s); one watchdog check.
    void _tick();
    void watchdog_check(std::stop_token st = {});

    // Relay commands.
    std::string _build_relay_string_command(const std::string& serial,
                                            const std::map<int, std::string>& changes) const;
    bool _publish_relay_string_changes(const std::string& serial, const std::map<int, std::string>& changes,
                                       int qos = 0);
    bool _publish(const std::string& serial, int number, const std::string& state);
    static std::optional<std::pair<std::string, int>> _parse_relay_ref(std::string_view ref) {
        return parse_relay_ref(ref);
    }

    // De-duplication per key, state and minute.
    bool _can_fire(const std::string& key, const std::string& state, const std::string& stamp) const;
    void _mark(const std::string& key, const std::string& state, const std::string& stamp);
    // The last action marked under `key`, if any.
    std::optional<LastAction> last_action(const std::string& key) const;
    std::pair<bool, double> _get_relay_time_window_info(const std::string& serial, int number,
                                                        double now) const;

    // Message handlers (registered per filter; public for the hub and tests).
    void _on_rules_message(const common::MqttMessage& msg);
    void _on_air_message(const common::MqttMessage& msg);
    void _on_relay_string_message(const common::MqttMessage& msg);
    void _on_energymon_message(const common::MqttMessage& msg);

    // Copies of the live state.
    std::map<std::string, std::string> latest_relay_states() const;
    std::map<std::string, RelayStringState> latest_relay_string_states() const;
    std::map<std::string, int> relay_channel_counts() const;
    std::map<std::string, AirSensorReading> latest_air() const;
    void forget_air_reading(const std::string& serial);
    std::optional<ReinforceEntry> last_reinforce(const std::string& relay) const;
    void set_last_reinforce(const std::string& relay, ReinforceEntry e);
    std::optional<double> manual_on_until(const std::string& relay) const;
    void set_relay_publish_guard(const std::string& relay, double when);
    // Seeds a board's relay count (the smart-key panel registry at start).
    void set_relay_channel_count(const std::string& serial, int count);

    // Rule lists (snapshots swapped whole by a rules message).
    std::shared_ptr<const nlohmann::ordered_json> time_rules() const;
    std::shared_ptr<const nlohmann::ordered_json> time_based_rules() const;
    std::shared_ptr<const nlohmann::ordered_json> sensor_rules() const;
    std::shared_ptr<const nlohmann::ordered_json> relay_relay_rules() const;

    std::shared_ptr<DeviceLogger> device_logger() const { return device_logger_; }
    common::Clock& clock() const { return *clock_; }
    bool verbose = false;

private:
    struct Gate;
    void register_topics(common::MqttClient& c, bool remove_first);
    common::MqttClient::MessageCallback guarded(void (ScenarioEngine::*fn)(const common::MqttMessage&));
    bool server_console() const;
    bool check_skip(const std::string& topic) const;
    void mirror(const std::string& topic, const std::string& payload, int qos, bool retain) const;
    bool publish_on(const std::string& topic, const std::string& payload, int qos, bool retain);
    void handle_air(const std::string& topic, const common::MqttMessage& msg, bool skip);
    void republish_air(const std::string& topic, const std::string& payload);
    void relay_changed(const std::string& serial, int number, const std::string& state,
                       const std::optional<std::string>& previous, double now);
    void persist_rules_payload(const std::string& text);
    void apply_rules(const nlohmann::ordered_json& parsed);
    void evaluate_time_rules(const TickTime& t);
    void evaluate_time_based_rules(const TickTime& t);
    void reinforce(const std::string& serial, int number, bool active, bool switch_never_seen_off,
                   long long interval, double now, const std::string& check_line);
    void cleanup(double now);
    void loop(std::stop_token st);
    void restart_loop();
    bool loop_alive() const;
    double tick_age() const;
    void full_reset();

    std::shared_ptr<Gate> gate_;
    ScenarioHooks hooks_;
    ScenarioEngineOptions opts_;
    std::shared_ptr<common::Clock> clock_;
    std::shared_ptr<DeviceLogger> device_logger_;
    const double air_republish_min_sec_;

    mutable std::mutex client_mu_;
    std::shared_ptr<common::MqttClient> client_;
    common::MqttResult rules_subscription_;

    // Device-bus and rule runtime maps: each access is one entry, never held across a publish.
    mutable std::mutex state_mu_;
    std::map<std::string, std::string> latest_relay_states_;
    std::map<std::string, RelayStringState> latest_relay_string_states_;
    std::map<std::string, int> relay_channel_counts_;
    std::map<std::string, AirSensorReading> latest_air_;
    std::map<std::string, double> relay_publish_guard_;
    std::map<std::string, double> last_sensor_log_time_;
    std::map<std::string, ReinforceEntry> last_reinforce_;
    std::map<std::string, double> manual_on_until_;
    std::map<std::string, LastAction> last_actions_;
    std::map<std::string, SlotTimer> time_based_timers_;
    AirStamper air_stamper_;
    IrRemoteRegistry ir_remotes_;

    mutable std::mutex rules_mu_;
    std::shared_ptr<const nlohmann::ordered_json> time_rules_, time_based_rules_, sensor_rules_,
        relay_relay_rules_;
    std::condition_variable rules_cv_;
    bool retained_rules_seen_ = false;

    // Loop and watchdog.
    std::mutex loop_mu_;  // one loop at a time
    std::jthread loop_;
    std::atomic<bool> loop_running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<double> last_tick_mono_{0};
    std::atomic<long long> tick_count_{0};
    std::atomic<long long> pass_count_{0};
    std::atomic<double> last_reconnect_try_{-1e9};
    std::mutex watchdog_mu_;
    std::jthread watchdog_;
    int watchdog_attempts_ = 0;  // watchdog thread only
    long long watchdog_healthy_ = 0;
};

}  // namespace qiv::automation
