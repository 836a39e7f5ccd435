// Alarms in the backend: `ZEM_Alarm` messages onto the alarm board with their notification,
// the default SOS and alarm record, and the air-quality alarm behind the scenario engine.
#include <nlohmann/json.hpp>

#include "automation/air_quality_alarm.hpp"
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

}  // namespace qiv::runtime::app
