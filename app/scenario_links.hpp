#pragma once
// What the scenario engine reaches in the rest of the backend: the settings, the local broker,
// the cloud bridge, the notifications, the touch keys and the rule kinds outside the engine.
#include <memory>
#include <string>

#include "automation/scenario_hooks.hpp"

namespace qiv::automation {
class AirQualityAlarm;
class RelayRelayRules;
class SensorRules;
}  // namespace qiv::automation

namespace qiv::runtime {
class CloudBridge;
class CloudSnapshots;
class ConsoleSettings;
class MqttReconnectQueue;
class Notifications;
}  // namespace qiv::runtime

namespace qiv::runtime::app {

class QIVApp;

// Lives as long as the app that owns it, and longer than the engine built with it.
class ScenarioLinks final : public automation::ConsoleRole,
                            public automation::LocalBroker,
                            public automation::CloudMirror,
                            public automation::RelayNotices,
                            public automation::KeyPanels,
                            public automation::RuleKinds {
public:
    struct Parts {
        QIVApp& app;  // the engine and the touch-key bridge, each looked up when used
        ConsoleSettings& settings;
        MqttReconnectQueue& reconnect_queue;
        CloudBridge& cloud;
        CloudSnapshots& snapshots;
        Notifications& notifications;
        std::shared_ptr<automation::AirQualityAlarm> air_alarm;
        std::shared_ptr<automation::SensorRules> sensor_rules;
        std::shared_ptr<automation::RelayRelayRules> relay_rules;
    };
    explicit ScenarioLinks(Parts parts);

    // Points the hooks at every part this object stands for.
    void add_to(automation::ScenarioHooks& hooks);

    bool is_server_mode() override;

    bool mqtt_publish_original(const std::string& topic, const std::string& payload, int qos,
                               bool retain) override;
    bool request_mqtt_reconnect() override;

    void cloud_mirror_publish(const std::string& topic, const std::string& payload, int qos,
                              bool retain) override;
    void note_local_publish_skip_mirror(const std::string& topic, double seconds) override;
    bool check_skip_mirror(const std::string& topic) override;
    bool is_cloud_mirror_echo(const std::string& topic, const std::string& payload) override;
    bool is_cloud_bridge_leader() override;
    void push_scenario_rules_to_cloud(const std::string& payload, const std::string& source) override;

    void emit_notification(const std::string& category, const std::string& title, const std::string& body,
                           const std::string& type, const std::string& tag) override;
    void emit_scenario_notification(const std::string& serial, int number, const std::string& state) override;
    std::optional<automation::SwitchName> lookup_switch_group_name(const std::string& serial,
                                                                   int number) override;
    std::optional<automation::CurtainRef> lookup_curtain_for_relay(const std::string& serial,
                                                                   int number) override;
    std::string notif_time_str() override;

    void remember_smart_key_panel(const std::string& serial, int count) override;
    bool is_gilsa_serial(const std::string& serial) override;
    void handle_qiv_in(const std::string& serial, const std::string& command) override;

    void evaluate_air_quality_alarms(const std::string& serial, const automation::AirSensorReading& reading,
                                     const std::set<std::string>& active_keys) override;
    void evaluate_relay_relay_rules_for_source(const std::string& serial, int number) override;
    void evaluate_sensor_rules(const automation::TickTime& t) override;
    void evaluate_relay_relay_rules(const automation::TickTime& t) override;
    void clear_rule_states(automation::RuleStates which) override;
    void cleanup_rule_states(double now) override;
    automation::RuleStateSizes rule_state_sizes() override;

private:
    Parts p_;
};

}  // namespace qiv::runtime::app
