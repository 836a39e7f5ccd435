/*
 * Connects the scenario engine to the rest of the backend: one object stands behind six groups of
 * engine hooks and forwards each call to the component that does the work. Calls go out to the
 * settings, the local broker, the cloud bridge and its snapshots, the notifications and the
 * touch-key bridge. The rule calls also run the other way, since the relay and sensor rules are
 * handed the engine to work on. The engine and the touch-key bridge can be absent, so they are
 * fetched from the app on every call and never stored here.
 */
#include "app/scenario_links.hpp"

#include "app/qiv_app.hpp"
#include "automation/air_quality_alarm.hpp"
#include "automation/gilsa_bridge.hpp"
#include "automation/relay_relay_rules.hpp"
#include "automation/scenario_engine.hpp"
#include "automation/sensor_rules.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/cloud_snapshots.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/mqtt_reconnect_queue.hpp"
#include "runtime/notifications.hpp"

namespace qiv::runtime::app {

ScenarioLinks::ScenarioLinks(Parts parts) : p_(std::move(parts)) {}

// Hands out plain pointers to this object, so it must stay alive and in place for as long as an
// engine built from these hooks can call them.
void ScenarioLinks::add_to(automation::ScenarioHooks& hooks) {
    hooks.role = this;
    hooks.broker = this;
    hooks.cloud = this;
    hooks.notices = this;
    hooks.key_panels = this;
    hooks.rules = this;
}

// ---------------------------------------------------------------- settings and local broker

bool ScenarioLinks::is_server_mode() {
    return p_.settings.is_server_mode();
}

// Goes through the app's own publish, which the cloud mirror never sees. False means there was no
// client or the publish failed.
bool ScenarioLinks::mqtt_publish_original(const std::string& topic, const std::string& payload, int qos,
                                          bool retain) {
    return p_.app.publish_unmirrored(topic, payload, qos, retain);
}

// True says only that a request was queued for the broker address now in the settings, not that a
// connection exists. With an empty address nothing is queued and the result is false.
bool ScenarioLinks::request_mqtt_reconnect() {
    const std::string server = p_.settings.snapshot().Mqtt_server;
    if (server.empty()) return false;
    p_.reconnect_queue.request_mqtt_reconnect(server);
    return true;
}

// ---------------------------------------------------------------- cloud bridge

void ScenarioLinks::cloud_mirror_publish(const std::string& topic, const std::string& payload, int qos,
                                         bool retain) {
    p_.cloud._cloud_mirror_publish(topic, payload, qos, retain);
}

void ScenarioLinks::note_local_publish_skip_mirror(const std::string& topic, double seconds) {
    p_.cloud._note_local_publish_skip_mirror(topic, seconds);
}

bool ScenarioLinks::check_skip_mirror(const std::string& topic) {
    return p_.cloud.skip_mirror(topic);
}

bool ScenarioLinks::is_cloud_mirror_echo(const std::string& topic, const std::string& payload) {
    return p_.cloud._is_cloud_mirror_echo(topic, payload);
}

bool ScenarioLinks::is_cloud_bridge_leader() {
    return p_.cloud._is_cloud_bridge_leader();
}

void ScenarioLinks::push_scenario_rules_to_cloud(const std::string& payload, const std::string& source) {
    p_.snapshots._push_scenario_rules_to_cloud(payload, source);
}

// ---------------------------------------------------------------- notifications

void ScenarioLinks::emit_notification(const std::string& category, const std::string& title,
                                      const std::string& body, const std::string& type,
                                      const std::string& tag) {
    p_.notifications._emit_notification(category, title, body, type, tag);
}

void ScenarioLinks::emit_scenario_notification(const std::string& serial, int number,
                                               const std::string& state) {
    p_.notifications._emit_scenario_notification(serial, number, state);
}

// An unknown switch stays an empty optional, so the engine can tell "no name" from a name that is
// blank.
std::optional<automation::SwitchName> ScenarioLinks::lookup_switch_group_name(const std::string& serial,
                                                                              int number) {
    auto names = p_.notifications._lookup_switch_group_name(serial, number);
    if (!names) return std::nullopt;
    return automation::SwitchName{names->first, names->second};
}

std::optional<automation::CurtainRef> ScenarioLinks::lookup_curtain_for_relay(const std::string& serial,
                                                                              int number) {
    auto c = p_.notifications._lookup_curtain_for_relay(serial, number);
    if (!c) return std::nullopt;
    // The lookup's pair is in the opposite order to CurtainRef, hence second before first;
    // swapping them back would exchange the two values.
    return automation::CurtainRef{c->second, c->first};
}

std::string ScenarioLinks::notif_time_str() {
    return p_.notifications._notif_time_str();
}

// ---------------------------------------------------------------- smart-key panels and touch keys

void ScenarioLinks::remember_smart_key_panel(const std::string& serial, int count) {
    p_.snapshots._remember_smart_key_panel(serial, count);
}

bool ScenarioLinks::is_gilsa_serial(const std::string& serial) {
    // The local shared pointer keeps the bridge alive until the call returns, even if the app
    // drops its own reference meanwhile. Without a bridge no serial counts as one of its own.
    auto bridge = p_.app.gilsa_bridge();
    return bridge && bridge->is_gilsa_serial(serial);
}

void ScenarioLinks::handle_qiv_in(const std::string& serial, const std::string& command) {
    // Without a bridge the command is dropped silently.
    if (auto bridge = p_.app.gilsa_bridge()) bridge->handle_qiv_in(serial, command);
}

// ---------------------------------------------------------------- rule kinds

void ScenarioLinks::evaluate_air_quality_alarms(const std::string& serial,
                                                const automation::AirSensorReading& reading,
                                                const std::set<std::string>& active_keys) {
    // Needs no engine, unlike the rule evaluations below, so alarms are judged even while none is
    // built.
    p_.air_alarm->evaluate(serial, reading, active_keys);
}

void ScenarioLinks::evaluate_relay_relay_rules_for_source(const std::string& serial, int number) {
    // Does nothing until the engine exists. The pointer held here keeps the engine alive while the
    // rules use the reference.
    if (auto engine = p_.app.scenario_engine()) p_.relay_rules->evaluate_for_source(*engine, serial, number);
}

void ScenarioLinks::evaluate_sensor_rules(const automation::TickTime& t) {
    if (auto engine = p_.app.scenario_engine()) p_.sensor_rules->evaluate(*engine, t);
}

void ScenarioLinks::evaluate_relay_relay_rules(const automation::TickTime& t) {
    if (auto engine = p_.app.scenario_engine()) p_.relay_rules->evaluate(*engine, t);
}

// Passes the same selector to both rule kinds, and works without an engine because the states live
// in the rule objects.
void ScenarioLinks::clear_rule_states(automation::RuleStates which) {
    p_.sensor_rules->clear(which);
    p_.relay_rules->clear(which);
}

// Reaches the relay rules only; the sensor rules' states are left as they are.
void ScenarioLinks::cleanup_rule_states(double now) {
    p_.relay_rules->cleanup(now);
}

// The counts come from three separate calls, so they need not describe one single moment.
automation::RuleStateSizes ScenarioLinks::rule_state_sizes() {
    automation::RuleStateSizes sizes;
    sizes.sensor_condition_states = p_.sensor_rules->condition_states();
    sizes.relay_relay_condition_states = p_.relay_rules->condition_states();
    sizes.relay_relay_timers = p_.relay_rules->timers();
    return sizes;
}

}  // namespace qiv::runtime::app
