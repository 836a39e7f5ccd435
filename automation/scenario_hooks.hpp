#pragma once
// What the device bus and the rule tick call in other parts of the backend. The application
// fills the hooks of the parts it has; a hook left empty does what the system does when that
// part is absent (nothing, or the fallback named below).
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/mqtt.hpp"

namespace qiv::automation {

struct AirSensorReading;
struct TickTime;

struct SwitchName {
    std::string group;  // may be empty
    std::string key;
};
struct CurtainRef {
    std::string direction;  // "open" or "close"
    std::string name;       // may be empty
};

// An extra topic the engine registers with its own callback (home modes, curtains, thermostat
// schedules, talkback): registered again after every connect like the engine's own.
struct TopicRegistration {
    std::string filter;                                      // the callback's filter
    std::vector<std::pair<std::string, int>> subscriptions;  // empty: {filter, qos}
    int qos = 1;
    common::MqttClient::MessageCallback callback;
};

// Which rule states a rules message or a reset empties.
enum class RuleStates { All, Sensor, RelayRelay, WatchdogReset };

struct ScenarioHooks {
    // Settings: empty means "no application object", which counts as the server.
    std::function<bool()> is_server_mode;

    // Cloud bridge. `cloud_mirror_publish` empty: no cloud client.
    std::function<void(const std::string& topic, const std::string& payload, int qos, bool retain)>
        cloud_mirror_publish;
    std::function<void(const std::string& topic, double seconds)> note_local_publish_skip_mirror;
    std::function<bool(const std::string& topic)> check_skip_mirror;  // empty: false
    std::function<bool(const std::string& topic, const std::string& payload)> is_cloud_mirror_echo;
    std::function<bool()> is_cloud_bridge_leader;
    std::function<void(const std::string& payload, const std::string& source)> push_scenario_rules_to_cloud;
    // Publish that bypasses the mirror; empty: the client's own publish.
    std::function<bool(const std::string& topic, const std::string& payload, int qos, bool retain)>
        mqtt_publish_original;
    // Full reconnect through the background task manager; empty: there is none.
    std::function<bool()> request_mqtt_reconnect;

    // Notifications.
    std::function<void(const std::string& category, const std::string& title, const std::string& body,
                       const std::string& type, const std::string& tag)>
        emit_notification;
    std::function<void(const std::string& serial, int number, const std::string& state)>
        emit_scenario_notification;
    std::function<std::optional<SwitchName>(const std::string& serial, int number)> lookup_switch_group_name;
    std::function<std::optional<CurtainRef>(const std::string& serial, int number)> lookup_curtain_for_relay;
    std::function<std::string()> notif_time_str;

    // Smart-key panels, virtual keys, touch keys.
    std::function<void(const std::string& serial, int count)> remember_smart_key_panel;
    std::function<void(int number, const std::string& state)> handle_virtual_key_control;
    std::function<bool(const std::string& serial)> is_gilsa_serial;
    std::function<void(const std::string& serial, const std::string& command)> handle_qiv_in;

    // Thermostats and the other rule kinds.
    std::function<void(const std::string& serial, const std::map<std::string, double>& values, double ts)>
        feed_sensor;
    std::function<void(double now)> evaluate_software_thermostats;
    std::function<void(double now, int weekday, const std::string& stamp)> evaluate_thermostat_schedules;
    std::function<void(const std::string& serial, const AirSensorReading& reading,
                       const std::set<std::string>& active_keys)>
        evaluate_air_quality_alarms;
    std::function<void(const std::string& serial, int number)> evaluate_relay_relay_rules_for_source;
    std::function<void(const TickTime& t)> evaluate_sensor_rules;
    std::function<void(const TickTime& t)> evaluate_relay_relay_rules;
    std::function<void(RuleStates which)> clear_rule_states;
    std::function<void(double now)> cleanup_rule_states;  // every 100th tick
    // Sizes of the other rule kinds' states for the health record.
    struct RuleStateSizes {
        std::size_t sensor_condition_states = 0;
        std::size_t relay_relay_condition_states = 0;
        std::size_t relay_relay_timers = 0;
    };
    std::function<RuleStateSizes()> rule_state_sizes;

    std::vector<TopicRegistration> extra_topics;
};

}  // namespace qiv::automation
