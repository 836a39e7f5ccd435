// Alarms in the backend: `ZEM_Alarm` messages onto the alarm board with their notification,
// the default SOS and alarm record, and the air-quality alarm behind the scenario engine.
#include <nlohmann/json.hpp>

#include "automation/air_quality_alarm.hpp"
#include "automation/relay_relay_rules.hpp"
#include "automation/scenario_engine.hpp"
#include "automation/scenario_hooks.hpp"
#include "automation/scenario_rules.hpp"
#include "automation/sensor_rules.hpp"
#include "common/log.hpp"
#include "app/qiv_app.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/notifications.hpp"
#include "runtime/task_threads.hpp"

namespace qiv::runtime::app {

void QIVApp::plug_in_alarms(MqttHubHooks& hooks) {
    const std::filesystem::path support = resolve_support_dir(s_path);
    ensure_alarm_sos_settings(support);

    automation::AirQualityAlarmOptions opts;
    opts.support_dir = support;
    opts.clock = clock_;
    opts.publish = [this](const std::string& topic, const std::string& payload) {
        const auto c = hub_ ? hub_->client() : nullptr;
        if (!c || !c->is_connected()) throw std::runtime_error("MQTT not connected");
        const auto r = c->publish(topic, payload, 1, false);
        if (r.done() && !r.ok())
            throw std::runtime_error("publish failed (rc " + std::to_string(r.rc()) + ")");
    };
    opts.notify = [n = notifications_.get()](const std::string& category, const std::string& title,
                                             const std::string& body, const std::string& type,
                                             const std::string& tag) {
        n->_emit_notification(category, title, body, type, tag);
    };
    air_alarm_ = std::make_shared<automation::AirQualityAlarm>(std::move(opts));

    hooks.routes["_handle_zem_alarm"] = [this](const std::string&, const std::string& payload) {
        auto msg = parse_alarm_message(payload);
        if (!msg) return;  // not JSON: the last alarm stays
        alarms_.post(*msg);
        if (!msg->state) return;
        // The network thread returns at once; the notification may push to browsers. The app
        // joins the task on stop, before the notifications go.
        tasks_->spawn_bounded("alarm-notify", 4, [n = notifications_.get(), m = std::move(*msg)] {
            n->_emit_notification("alarm", "QIV", m.text, alarm_notification_type(m.color),
                                  "alarm-" + (m.name.empty() ? std::string("qiv") : m.name));
        });
    };
}

void QIVApp::fill_sensor_scenario_hooks(automation::ScenarioHooks& hooks) {
    hooks.evaluate_air_quality_alarms =
        [a = air_alarm_](const std::string& serial, const automation::AirSensorReading& reading,
                         const std::set<std::string>& keys) { a->evaluate(serial, reading, keys); };
    sensor_rules_ = std::make_shared<automation::SensorRules>();
    relay_rules_ = std::make_shared<automation::RelayRelayRules>();
    hooks.evaluate_sensor_rules = [this, r = sensor_rules_](const automation::TickTime& t) {
        if (auto engine = scenario_engine()) r->evaluate(*engine, t);
    };
    hooks.evaluate_relay_relay_rules = [this, r = relay_rules_](const automation::TickTime& t) {
        if (auto engine = scenario_engine()) r->evaluate(*engine, t);
    };
    hooks.evaluate_relay_relay_rules_for_source = [this, r = relay_rules_](const std::string& serial,
                                                                           int number) {
        if (auto engine = scenario_engine()) r->evaluate_for_source(*engine, serial, number);
    };
    hooks.clear_rule_states = [s = sensor_rules_, r = relay_rules_](automation::RuleStates which) {
        s->clear(which);
        r->clear(which);
    };
    hooks.cleanup_rule_states = [r = relay_rules_](double now) { r->cleanup(now); };
    hooks.rule_state_sizes = [s = sensor_rules_, r = relay_rules_] {
        automation::ScenarioHooks::RuleStateSizes sizes;
        sizes.sensor_condition_states = s->condition_states();
        sizes.relay_relay_condition_states = r->condition_states();
        sizes.relay_relay_timers = r->timers();
        return sizes;
    };
}

}  // namespace qiv::runtime::app
