#pragma once
// What the device bus and the rule tick call in other parts of the backend, one small interface
// per part.
#include <cstddef>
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

// Each part below is optional: the engine reaches it through a pointer the application sets
// when it has that part, and a null one does what the system does when the part is absent
// (nothing, or the fallback named there). The application keeps every part alive as long as
// the engine.

// The console's role in the installation.
class ConsoleRole {
public:
    virtual ~ConsoleRole() = default;
    virtual bool is_server_mode() = 0;  // absent: no application object, which counts as the server
};

// The application's hold on the local broker. Absent: the client's own publish, and no
// reconnect beyond the engine's direct one.
class LocalBroker {
public:
    virtual ~LocalBroker() = default;
    // Publish that bypasses the cloud mirror.
    virtual bool mqtt_publish_original(const std::string& topic, const std::string& payload, int qos,
                                       bool retain) = 0;
    // Full reconnect through the background task manager.
    virtual bool request_mqtt_reconnect() = 0;
};

// The cloud bridge. Absent: no cloud client.
class CloudMirror {
public:
    virtual ~CloudMirror() = default;
    virtual void cloud_mirror_publish(const std::string& topic, const std::string& payload, int qos,
                                      bool retain) = 0;
    virtual void note_local_publish_skip_mirror(const std::string& topic, double seconds) = 0;
    virtual bool check_skip_mirror(const std::string& topic) = 0;
    virtual bool is_cloud_mirror_echo(const std::string& topic, const std::string& payload) = 0;
    virtual bool is_cloud_bridge_leader() = 0;
    virtual void push_scenario_rules_to_cloud(const std::string& payload, const std::string& source) = 0;
};

// Notifications about relays. Absent: none are raised.
class RelayNotices {
public:
    virtual ~RelayNotices() = default;
    virtual void emit_notification(const std::string& category, const std::string& title,
                                   const std::string& body, const std::string& type,
                                   const std::string& tag) = 0;
    virtual void emit_scenario_notification(const std::string& serial, int number,
                                            const std::string& state) = 0;
    virtual std::optional<SwitchName> lookup_switch_group_name(const std::string& serial, int number) = 0;
    virtual std::optional<CurtainRef> lookup_curtain_for_relay(const std::string& serial, int number) = 0;
    virtual std::string notif_time_str() = 0;
};

// Boards seen on the bus that other parts keep track of: smart-key panels and touch keys.
// Absent: neither is remembered, and every board's in/string is a relay command.
class KeyPanels {
public:
    virtual ~KeyPanels() = default;
    virtual void remember_smart_key_panel(const std::string& serial, int count) = 0;
    virtual bool is_gilsa_serial(const std::string& serial) = 0;
    virtual void handle_qiv_in(const std::string& serial, const std::string& command) = 0;
};

// The virtual keys (home modes). Absent: commands to them are published on their topic.
class VirtualKeys {
public:
    virtual ~VirtualKeys() = default;
    virtual void handle_virtual_key_control(int number, const std::string& state) = 0;
};

// Software thermostats and their weekly schedules. Absent: sensors feed no thermostat.
class Thermostats {
public:
    virtual ~Thermostats() = default;
    virtual void feed_sensor(const std::string& serial, const std::map<std::string, double>& values,
                             double ts) = 0;
    virtual void evaluate_software_thermostats(double now) = 0;
    virtual void evaluate_thermostat_schedules(double now, int weekday, const std::string& stamp) = 0;
};

// Sizes of the other rule kinds' states for the health record.
struct RuleStateSizes {
    std::size_t sensor_condition_states = 0;
    std::size_t relay_relay_condition_states = 0;
    std::size_t relay_relay_timers = 0;
};

// The rule kinds evaluated outside the engine: sensor rules, relay-to-relay rules and the
// air-quality alarms. Absent: only the engine's own rules run.
class RuleKinds {
public:
    virtual ~RuleKinds() = default;
    virtual void evaluate_air_quality_alarms(const std::string& serial, const AirSensorReading& reading,
                                             const std::set<std::string>& active_keys) = 0;
    virtual void evaluate_relay_relay_rules_for_source(const std::string& serial, int number) = 0;
    virtual void evaluate_sensor_rules(const TickTime& t) = 0;
    virtual void evaluate_relay_relay_rules(const TickTime& t) = 0;
    virtual void clear_rule_states(RuleStates which) = 0;
    virtual void cleanup_rule_states(double now) = 0;  // every 100th tick
    virtual RuleStateSizes rule_state_sizes() = 0;
};

struct ScenarioHooks {
    ConsoleRole* role = nullptr;
    LocalBroker* broker = nullptr;
    CloudMirror* cloud = nullptr;
    RelayNotices* notices = nullptr;
    KeyPanels* key_panels = nullptr;
    VirtualKeys* virtual_keys = nullptr;
    Thermostats* thermostats = nullptr;
    RuleKinds* rules = nullptr;

    std::vector<TopicRegistration> extra_topics;
};

}  // namespace qiv::automation
