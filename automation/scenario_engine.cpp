#include "automation/scenario_engine.hpp"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stdexcept>

#include "automation/device_logger.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::automation {

namespace fs = std::filesystem;
using common::MqttClient;
using common::MqttMessage;
using nlohmann::ordered_json;

namespace {

constexpr auto kInterval = std::chrono::seconds(5);
constexpr auto kWatchdogInterval = std::chrono::seconds(15);
constexpr double kStalledTickSec = 15.0;
constexpr int kMaxRecoveryAttempts = 5;
constexpr double kSensorLogIntervalSec = 300.0;
constexpr double kRelayGuardSec = 2.0;
// While the broker is away, one reconnection attempt per loop interval: a tick that sends many
// commands must not wait 0.5 s (plus 1 s) for each of them and stall past the watchdog.
constexpr double kReconnectRetrySec = 5.0;
constexpr const char* kRelayStringFilter = "/QIV/+/out/string";
constexpr const char* kBusFilter = "/QIV/#";
constexpr const char* kEnergyFilter = "energymon/#";

const std::shared_ptr<const ordered_json>& empty_list() {
    static const auto e = std::make_shared<const ordered_json>(ordered_json::array());
    return e;
}

std::shared_ptr<const ordered_json> as_list(const ordered_json& v) {
    return std::make_shared<const ordered_json>(v.is_array() ? v : ordered_json::array());
}

std::string fmt_seconds(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

struct ScenarioEngine::Gate {
    std::shared_mutex mu;
    bool alive = true;
};

ScenarioEngine::ScenarioEngine(std::shared_ptr<MqttClient> client, ScenarioHooks hooks,
                               ScenarioEngineOptions opts)
    : gate_(std::make_shared<Gate>()),
      hooks_(std::move(hooks)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : common::system_clock()),
      air_republish_min_sec_(air_republish_min_sec()),
      client_(std::move(client)),
      time_rules_(empty_list()),
      time_based_rules_(empty_list()),
      sensor_rules_(empty_list()),
      relay_relay_rules_(empty_list()) {
    last_tick_mono_ = clock_->monotonic_seconds();
    if (opts_.device_logger) {
        try {
            device_logger_ = std::make_shared<DeviceLogger>(opts_.device_log_dir, 1.0, clock_);
            common::log("[ScenarioEngine] ✅ DeviceLogger initialized (" + device_logger_->log_dir() + ")");
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ⚠️  Failed to initialize DeviceLogger: ") +
                        e.what());
        }
    }
    if (auto c = this->client()) register_topics(*c, false);
}

ScenarioEngine::~ScenarioEngine() {
    stop();
    {
        std::unique_lock lk(gate_->mu);  // waits for callbacks in flight
        gate_->alive = false;
    }
    if (auto c = client()) {
        c->remove_filter_callback(kRulesTopic);
        c->remove_filter_callback(kRelayStringFilter);
        c->remove_filter_callback(kBusFilter);
        c->remove_filter_callback(kEnergyFilter);
        for (const auto& t : hooks_.extra_topics) c->remove_filter_callback(t.filter);
    }
}

// ---------------------------------------------------------------- client and topics

void ScenarioEngine::set_client(std::shared_ptr<MqttClient> client) {
    std::lock_guard lk(client_mu_);
    client_ = std::move(client);
}

std::shared_ptr<MqttClient> ScenarioEngine::client() const {
    std::lock_guard lk(client_mu_);
    return client_;
}

MqttClient::MessageCallback ScenarioEngine::guarded(void (ScenarioEngine::*fn)(const MqttMessage&)) {
    return [gate = gate_, this, fn](MqttClient&, const MqttMessage& m) {
        std::shared_lock lk(gate->mu);
        if (!gate->alive) return;
        try {
            (this->*fn)(m);
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ❌ Handler error (") + m.topic + "): " + e.what());
        } catch (...) {
        }
    };
}

void ScenarioEngine::register_topics(MqttClient& c, bool) {
    try {
        c.add_filter_callback(kRulesTopic, guarded(&ScenarioEngine::_on_rules_message));
        auto rules_sub = c.subscribe(kRulesTopic, 1);
        {
            std::lock_guard lk(client_mu_);
            rules_subscription_ = rules_sub;
        }
        for (const auto& t : hooks_.extra_topics) {
            auto gate = gate_;
            auto cb = t.callback;
            c.add_filter_callback(t.filter, [gate, cb](MqttClient& cl, const MqttMessage& m) {
                std::shared_lock lk(gate->mu);
                if (gate->alive && cb) cb(cl, m);
            });
            if (t.subscriptions.empty())
                c.subscribe(t.filter, t.qos);
            else
                for (const auto& [filter, qos] : t.subscriptions) c.subscribe(filter, qos);
        }
        c.add_filter_callback(kEnergyFilter, guarded(&ScenarioEngine::_on_energymon_message));
        c.subscribe("energymon/+/state", 0);
        c.subscribe("energymon/+/status", 1);
        // The relay filter comes first so a status reaches the relay handler before the bus handler.
        c.add_filter_callback(kRelayStringFilter, guarded(&ScenarioEngine::_on_relay_string_message));
        c.add_filter_callback(kBusFilter, guarded(&ScenarioEngine::_on_air_message));
        c.subscribe(kBusFilter, 1);
        c.subscribe(kRelayStringFilter, 1);
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Subscribe error: ") + e.what());
    }
}

bool ScenarioEngine::_resubscribe_topics() {
    auto c = client();
    if (!c || !c->is_connected()) {
        common::log("[ScenarioEngine] ⚠️  Cannot re-subscribe: MQTT not connected");
        return false;
    }
    register_topics(*c, true);
    common::log("[ScenarioEngine] 🔄 Re-subscribed smartpanel/rouls, energymon/#, /QIV/#, /QIV/+/out/string");
    return true;
}

bool ScenarioEngine::_ensure_mqtt_connected() {
    auto c = client();
    if (!c) {
        common::log_throttled("scenario-no-client", "[ScenarioEngine] ⚠️  No MQTT client");
        return false;
    }
    if (c->is_connected()) return true;
    const double now = clock_->monotonic_seconds();
    double last = last_reconnect_try_.load();
    if (now - last < kReconnectRetrySec || !last_reconnect_try_.compare_exchange_strong(last, now))
        return false;

    const auto wait_connected = [&](std::chrono::milliseconds total) {
        for (auto waited = std::chrono::milliseconds(0); waited < total;
             waited += std::chrono::milliseconds(50)) {
            auto cur = client();
            if (cur && cur->is_connected()) return true;
            clock_->sleep_for(std::chrono::milliseconds(50));
        }
        auto cur = client();
        return cur && cur->is_connected();
    };
    common::log("[ScenarioEngine] ⚠️  MQTT disconnected, attempting reconnection...");
    auto r = c->reconnect();
    if (r.done() && !r.ok()) common::log("[ScenarioEngine] ⚠️  Direct reconnect failed: " + r.error());
    if (wait_connected(std::chrono::milliseconds(500))) {
        common::log("[ScenarioEngine] ✅ MQTT reconnected successfully (direct)");
        _resubscribe_topics();
        return true;
    }
    if (hooks_.request_mqtt_reconnect) {
        common::log("[ScenarioEngine] 🔄 Requesting full MQTT reconnect via bg_task_manager");
        hooks_.request_mqtt_reconnect();
        if (wait_connected(std::chrono::milliseconds(1000))) {
            common::log("[ScenarioEngine] ✅ MQTT reconnected successfully (via bg_task_manager)");
            _resubscribe_topics();
            return true;
        }
    }
    common::log("[ScenarioEngine] ❌ MQTT reconnection failed after all attempts");
    return false;
}

bool ScenarioEngine::server_console() const {
    return !hooks_.is_server_mode || hooks_.is_server_mode();
}

bool ScenarioEngine::check_skip(const std::string& topic) const {
    if (!hooks_.check_skip_mirror) return false;
    try {
        return hooks_.check_skip_mirror(topic);
    } catch (...) {
        return false;
    }
}

void ScenarioEngine::mirror(const std::string& topic, const std::string& payload, int qos,
                            bool retain) const {
    if (!hooks_.cloud_mirror_publish) return;
    try {
        hooks_.cloud_mirror_publish(topic, payload, qos, retain);
    } catch (...) {
    }
}

bool ScenarioEngine::publish_on(const std::string& topic, const std::string& payload, int qos, bool retain) {
    auto c = client();
    if (!c) return false;
    // Accepted unless the client refused it at once; never waits on the acknowledgement.
    auto r = c->publish(topic, payload, qos, retain);
    return !(r.done() && !r.ok());
}

// ---------------------------------------------------------------- relay commands

std::string ScenarioEngine::_build_relay_string_command(const std::string& serial,
                                                        const std::map<int, std::string>& changes) const {
    int length = 0;
    std::map<std::string, std::string> states;
    {
        std::lock_guard lk(state_mu_);
        if (auto it = latest_relay_string_states_.find(serial); it != latest_relay_string_states_.end())
            length = it->second.count;
        if (length <= 0)
            if (auto it = relay_channel_counts_.find(serial); it != relay_channel_counts_.end())
                length = it->second;
        for (const auto& [number, state] : changes)
            if (state == "TOGGLE")
                if (auto it = latest_relay_states_.find(relay_ref(serial, number));
                    it != latest_relay_states_.end())
                    states[it->first] = it->second;
    }
    return build_relay_string_command(length, changes, [&](int number) {
        auto it = states.find(relay_ref(serial, number));
        return it != states.end() && it->second == "ON";
    });
}

bool ScenarioEngine::_publish_relay_string_changes(const std::string& serial_in,
                                                   const std::map<int, std::string>& changes, int qos) {
    const std::string serial = common::trim(serial_in);
    if (serial.empty() || changes.empty() || !client()) return false;
    try {
        const std::string cmd = _build_relay_string_command(serial, changes);
        return publish_on("/QIV/relay" + serial + "/in/string", cmd, qos, false);
    } catch (const std::exception& e) {
        common::log("[ScenarioEngine] publish relay changes error (" + serial + "): " + e.what());
        return false;
    }
}

bool ScenarioEngine::_publish(const std::string& serial, int number, const std::string& state) {
    try {
        if (!_ensure_mqtt_connected()) {
            common::log("[ScenarioEngine] ⚠️  Cannot publish: MQTT not connected (serial=" + serial +
                        ", number=" + std::to_string(number) + ", state=" + state + ")");
            return false;
        }
        if (serial == "Group_key") {
            common::log("[ScenarioEngine] 🎯 Publishing to virtual key Group_key/r" + std::to_string(number) +
                        " = " + state);
            if (hooks_.handle_virtual_key_control) {
                hooks_.handle_virtual_key_control(number, state);
                common::log("[ScenarioEngine] ✅ Virtual key control sent via handle_virtual_key_control");
                return true;
            }
            return publish_on("/QIV/relayGroup_key/in/r" + std::to_string(number), state, 0, false);
        }
        const std::string ref = relay_ref(serial, number);
        std::optional<std::string> stored;
        {
            std::lock_guard lk(state_mu_);
            if (auto it = latest_relay_states_.find(ref); it != latest_relay_states_.end())
                stored = it->second;
            relay_publish_guard_[ref] = clock_->wall_seconds();
        }
        const std::string topic = "/QIV/relay" + serial + "/in/string";
        const std::string cmd = _build_relay_string_command(serial, {{number, state}});
        auto c = client();
        auto r = c ? c->publish(topic, cmd, 0, false) : common::MqttResult();
        const bool ok = c && !(r.done() && !r.ok());
        common::log(std::string("[ScenarioEngine] ") + (ok ? "✅" : "❌") + " Command " + topic + " <- " + cmd +
                    " (rc=" + std::to_string(r.done() ? r.rc() : 0) + ")");
        if (ok && hooks_.emit_scenario_notification) {
            const std::string up = common::to_upper(state);
            const bool unchanged = (state == "ON" || state == "OFF") && stored && *stored == state;
            if (!unchanged) {
                try {
                    hooks_.emit_scenario_notification(serial, number, up);
                } catch (...) {
                }
            }
        }
        return ok;
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Command send error: ") + e.what());
        return false;
    }
}

// ---------------------------------------------------------------- device bus

void ScenarioEngine::_on_relay_string_message(const MqttMessage& msg) {
    try {
        const auto parts = common::split(msg.topic, '/');
        if (parts.size() < 5 || !parts[0].empty() || parts[1] != "QIV" || !parts[2].starts_with("relay") ||
            parts[2].size() <= 5 || parts[3] != "out" || parts[4] != "string")
            return;
        const std::string serial = parts[2].substr(5);
        if (!common::utf8_valid(msg.payload)) return;
        auto status = parse_relay_string_status(common::trim(msg.payload));
        if (!status) return;
        {
            std::lock_guard lk(state_mu_);
            auto it = latest_relay_string_states_.find(serial);
            if (it != latest_relay_string_states_.end() && it->second.status_bits == status->status_bits &&
                it->second.count == status->count)
                return;
        }
        if (hooks_.cloud_mirror_publish && !check_skip(msg.topic))
            mirror(msg.topic, normalised_relay_string_status(*status), msg.qos, msg.retained);
        {
            std::lock_guard lk(state_mu_);
            latest_relay_string_states_[serial] = {status->status_bits, status->input_bits, status->count};
        }
        const double now = clock_->wall_seconds();
        const std::size_t n = std::min(status->status_bits.size(), static_cast<std::size_t>(status->count));
        for (std::size_t i = 0; i < n; ++i) {
            const int number = static_cast<int>(i) + 1;
            const std::string state = status->status_bits[i] == '1' ? "ON" : "OFF";
            std::optional<std::string> previous;
            {
                std::lock_guard lk(state_mu_);
                auto& slot = latest_relay_states_[relay_ref(serial, number)];
                if (!slot.empty()) previous = slot;
                slot = state;
            }
            if (previous != state) relay_changed(serial, number, state, previous, now);
        }
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Error in _on_relay_string_message: ") + e.what());
    }
}

void ScenarioEngine::relay_changed(const std::string& serial, int number, const std::string& state,
                                   const std::optional<std::string>& previous, double now) {
    const std::string ref = relay_ref(serial, number);
    {
        std::lock_guard lk(state_mu_);
        last_reinforce_[ref] = {state, now};
    }
    if (previous && hooks_.emit_notification) {
        try {
            const std::string when = hooks_.notif_time_str ? hooks_.notif_time_str() : "";
            const auto body = [&](const std::string& label, const std::string& verb) {
                std::string b = label + " " + verb;
                if (!when.empty()) b += " — " + when;
                return b;
            };
            if (hooks_.lookup_switch_group_name) {
                if (auto name = hooks_.lookup_switch_group_name(serial, number); name && !name->key.empty()) {
                    const std::string label = name->group.empty() ? name->key : name->group + ":" + name->key;
                    hooks_.emit_notification("group", "QIV",
                                             body(label, state == "ON" ? "روشن شد" : "خاموش شد"), "info", "");
                }
            }
            if (state == "ON" && hooks_.lookup_curtain_for_relay) {
                if (auto cur = hooks_.lookup_curtain_for_relay(serial, number);
                    cur && !cur->direction.empty()) {
                    const std::string label = cur->name.empty() ? "پرده" : "پرده " + cur->name;
                    hooks_.emit_notification("curtain", "QIV",
                                             body(label, cur->direction == "open" ? "باز شد" : "بسته شد"),
                                             "info", "");
                }
            }
        } catch (...) {
        }
    }
    if (state == "ON") {
        try {
            auto [inside, max_duration] = _get_relay_time_window_info(serial, number, now);
            if (!inside && max_duration > 0) {
                std::lock_guard lk(state_mu_);
                manual_on_until_[ref] = now + max_duration;
            }
        } catch (...) {
        }
    }
    if (device_logger_) {
        try {
            device_logger_->log_relay_change(serial, number, state);
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ⚠️ Error logging relay change: ") + e.what());
        }
    }
    if (server_console() && hooks_.evaluate_relay_relay_rules_for_source) {
        bool own = false;
        {
            std::lock_guard lk(state_mu_);
            auto it = relay_publish_guard_.find(ref);
            own = it != relay_publish_guard_.end() && now - it->second < kRelayGuardSec;
        }
        if (!own) {
            try {
                hooks_.evaluate_relay_relay_rules_for_source(serial, number);
            } catch (const std::exception& e) {
                common::log(std::string("[ScenarioEngine] ⚠️ Error evaluating relay-relay rules: ") +
                            e.what());
            }
        }
    }
}

void ScenarioEngine::_on_air_message(const MqttMessage& msg) {
    const std::string& topic = msg.topic;
    try {
        const bool skip = check_skip(topic);
        // IR/RF blaster announces.
        std::string low = common::to_lower(common::trim(topic));
        if (low.starts_with("/")) low.erase(0, 1);
        if (low == "qiv/remote" || low.ends_with("/remote")) {
            try {
                const double now = clock_->wall_seconds();
                if (auto list = ir_remotes_.ingest(common::utf8_sanitize(msg.payload),
                                                   static_cast<long long>(now * 1000.0))) {
                    publish_on(kIrRemoteListTopic, *list, 1, true);
                    mirror(kIrRemoteListTopic, *list, 1, true);
                }
            } catch (const std::exception& e) {
                common::log(std::string("IR remote discovery ingest error: ") + e.what());
            }
        }
        if (!topic.starts_with("/QIV/AIR")) {
            if (!skip) mirror(topic, msg.payload, msg.qos, msg.retained);
        } else {
            handle_air(topic, msg, skip);
            return;
        }
        // Touch-key commands on their own boards' in/string.
        if (topic.find("/in/string") != std::string::npos && topic.starts_with("/QIV/relay") &&
            !topic.starts_with("/QIV/relayGroup_key")) {
            const auto parts = common::split(topic, '/');
            if (parts.size() > 4 && parts[3] == "in" && parts[4] == "string" &&
                parts[2].starts_with("relay")) {
                const std::string serial = parts[2].substr(5);
                if (hooks_.is_gilsa_serial && hooks_.handle_qiv_in && hooks_.is_gilsa_serial(serial)) {
                    if (msg.retained) {
                        common::log("[Gilsa] ⏭️  ignored retained /in/string (reconnect replay): " +
                                    topic);
                        return;
                    }
                    try {
                        hooks_.handle_qiv_in(serial, common::trim(msg.payload));
                    } catch (const std::exception& e) {
                        common::log(std::string("[Gilsa] in/string control error: ") + e.what());
                    }
                    return;
                }
            }
        }
        constexpr std::string_view kVirtualKey = "/QIV/relayGroup_key/in/r";
        if (topic.starts_with(kVirtualKey)) {
            auto number = parse_int_text(std::string_view(topic).substr(kVirtualKey.size()));
            if (number && *number >= INT32_MIN && *number <= INT32_MAX) {
                if (msg.retained) {
                    common::log("[VirtualKey] ⏭️  ignored retained command (reconnect replay): " + topic);
                    return;
                }
                const std::string state = common::to_upper(common::trim(common::utf8_sanitize(msg.payload)));
                if (state.empty()) return;
                if (!hooks_.handle_virtual_key_control) {
                    common::log(
                        "[ScenarioEngine] ⚠️  Cannot handle virtual key control: app_instance not "
                        "available");
                    return;
                }
                common::log("[ScenarioEngine] 📨 Received virtual key control: Group_key/r" +
                            std::to_string(*number) + " = " + state);
                try {
                    hooks_.handle_virtual_key_control(static_cast<int>(*number), state);
                } catch (const std::exception& e) {
                    common::log(std::string("[ScenarioEngine] ⚠️  Error handling virtual key control: ") +
                                e.what());
                }
                return;
            }
        }
        if (auto serial = relay_cnt_serial(topic)) {
            auto count = parse_int_text(msg.payload);
            if (!count || *count <= 0 || *count > 100000) return;
            {
                std::lock_guard lk(state_mu_);
                relay_channel_counts_[*serial] = static_cast<int>(*count);
            }
            if (*count == 3 && hooks_.remember_smart_key_panel) hooks_.remember_smart_key_panel(*serial, 3);
        }
    } catch (const std::exception& e) {
        common::log("[ScenarioEngine] Parse sensor/relay data error (topic=" + topic + "): " + e.what());
    }
}

void ScenarioEngine::handle_air(const std::string& topic, const MqttMessage& msg, bool skip) {
    const std::string serial = common::trim(std::string_view(topic).substr(8));
    if (serial.empty()) return;
    std::string text = common::utf8_sanitize(msg.payload);
    if (text.empty()) text = "{}";
    if (common::trim(text).empty()) return;
    auto parsed = common::lenient_parse(text);
    if (!parsed.value) throw std::runtime_error(parsed.error);
    const double now = clock_->wall_seconds();
    ordered_json stamped;
    // An empty payload clears a retained reading (a sensor renamed or removed): stamping it would
    // publish the reading back.
    const bool republish =
        air_stamper_.merge(serial, *parsed.value, msg.retained, skip, now, air_republish_min_sec_, stamped) &&
        !msg.payload.empty();
    if (server_console()) {
        if (republish)
            republish_air(topic, common::dumps(stamped, common::JsonStyle::Spaced));
        else if (!skip)
            mirror(topic, msg.payload, msg.qos, true);
    }
    if (!stamped.is_object()) throw std::runtime_error("air reading is not a JSON object");
    const AirSensorReading reading = map_air_reading(stamped);
    {
        std::lock_guard lk(state_mu_);
        latest_air_[serial] = reading;
    }
    if (hooks_.feed_sensor) {
        try {
            hooks_.feed_sensor(serial, reading.active_values(), now);
            if (server_console() && reading.is_active("temperature") && hooks_.evaluate_software_thermostats)
                hooks_.evaluate_software_thermostats(now);
        } catch (...) {
        }
    }
    if (hooks_.evaluate_air_quality_alarms) {
        try {
            std::set<std::string> keys;
            for (const auto& [k, v] : reading.active_values()) keys.insert(k);
            hooks_.evaluate_air_quality_alarms(serial, reading, keys);
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ⚠️ Air quality alarm evaluation failed: ") +
                        e.what());
        }
    }
    if (device_logger_) {
        bool due = false;
        {
            std::lock_guard lk(state_mu_);
            auto it = last_sensor_log_time_.find(serial);
            due = it == last_sensor_log_time_.end() || now - it->second >= kSensorLogIntervalSec;
            if (due) last_sensor_log_time_[serial] = now;
        }
        if (due) {
            try {
                ordered_json values = ordered_json::object();
                for (const auto& k : kAirKeys) values[k.key] = reading.get(k.key);
                device_logger_->log_sensor_data(serial, values);
            } catch (const std::exception& e) {
                common::log(std::string("[ScenarioEngine] ⚠️  Error logging sensor data: ") + e.what());
            }
        }
    }
}

void ScenarioEngine::republish_air(const std::string& topic, const std::string& payload) {
    if (hooks_.note_local_publish_skip_mirror) hooks_.note_local_publish_skip_mirror(topic, 5.0);
    auto c = client();
    auto r = c ? c->publish(topic, payload, 1, true) : common::MqttResult();
    if (!c || (r.done() && !r.ok())) {
        common::log("[ScenarioEngine] ⚠️  Air sensor retain publish failed (" + topic +
                    "): " + (c ? r.error() : std::string("no client")));
        return;
    }
    mirror(topic, payload, 1, true);
}

void ScenarioEngine::_on_energymon_message(const MqttMessage& msg) {
    mirror(msg.topic, msg.payload, msg.qos, msg.retained);
}

// ---------------------------------------------------------------- rules

void ScenarioEngine::_on_rules_message(const MqttMessage& msg) {
    const bool skip = check_skip(msg.topic);
    const bool empty = common::trim(msg.payload).empty();
    if (hooks_.cloud_mirror_publish && !skip && hooks_.push_scenario_rules_to_cloud) {
        try {
            const bool echo =
                hooks_.is_cloud_mirror_echo && hooks_.is_cloud_mirror_echo(msg.topic, msg.payload);
            const bool leader = hooks_.is_cloud_bridge_leader && hooks_.is_cloud_bridge_leader();
            if (!echo && leader)
                hooks_.push_scenario_rules_to_cloud(empty ? "" : msg.payload,
                                                    empty ? "rules_message_clear" : "rules_message");
        } catch (...) {
        }
    }
    if (empty) {
        common::log("[ScenarioEngine] 📨 Empty retain on smartpanel/rouls — clearing all scenario rules");
        {
            std::lock_guard lk(rules_mu_);
            time_rules_ = time_based_rules_ = sensor_rules_ = relay_relay_rules_ = empty_list();
        }
        if (hooks_.clear_rule_states) hooks_.clear_rule_states(RuleStates::All);
        persist_rules_payload("");
        return;
    }
    auto parsed = common::parse_json(common::utf8_sanitize(msg.payload));
    if (!parsed) {
        common::log("[ScenarioEngine] ❌ Parse rules error: invalid JSON on smartpanel/rouls");
        return;
    }
    apply_rules(*parsed);
    persist_rules_payload(msg.payload);
    if (msg.retained) {
        std::lock_guard lk(rules_mu_);
        retained_rules_seen_ = true;
    }
    rules_cv_.notify_all();
}

void ScenarioEngine::apply_rules(const ordered_json& p) {
    std::size_t old_sensor = 0, old_rr = 0, new_sensor = 0, new_rr = 0, n_time = 0;
    bool rr_kept = false;
    {
        std::lock_guard lk(rules_mu_);
        old_sensor = sensor_rules_->size();
        old_rr = relay_relay_rules_->size();
        if (p.is_array()) {
            time_rules_ = as_list(p);
        } else if (p.is_object() && p.contains("rules") && p["rules"].is_array()) {
            time_rules_ = as_list(p["rules"]);
            if (p.contains("sensorRules")) sensor_rules_ = as_list(p["sensorRules"]);
            if (p.contains("relayRelayRules")) relay_relay_rules_ = as_list(p["relayRelayRules"]);
        } else if (p.is_object()) {
            if (p.contains("timeRules")) time_rules_ = as_list(p["timeRules"]);
            if (p.contains("timeBasedRules")) time_based_rules_ = as_list(p["timeBasedRules"]);
            if (p.contains("sensorRules")) sensor_rules_ = as_list(p["sensorRules"]);
            if (p.contains("relayRelayRules"))
                relay_relay_rules_ = as_list(p["relayRelayRules"]);
            else
                rr_kept = true;
        } else {
            time_rules_ = empty_list();
        }
        new_sensor = sensor_rules_->size();
        new_rr = relay_relay_rules_->size();
        n_time = time_rules_->size();
    }
    if (rr_kept)
        common::log(
            "[ScenarioEngine] ℹ️ No relayRelayRules in message; existing relay-relay rules remain");
    if (hooks_.clear_rule_states) {
        if (new_sensor != old_sensor) hooks_.clear_rule_states(RuleStates::Sensor);
        if (new_rr != old_rr) hooks_.clear_rule_states(RuleStates::RelayRelay);
    }
    common::log("[ScenarioEngine] 📋 Rules loaded: " + std::to_string(n_time) + " time, " +
                std::to_string(new_sensor) + " sensor, " + std::to_string(new_rr) + " relay-relay, " +
                std::to_string(time_based_rules()->size()) + " time-based");
    for (const auto& r : *relay_relay_rules()) {
        if (!r.is_object()) continue;
        const auto f = [&](const char* k) {
            auto it = r.find(k);
            return it == r.end() ? std::string("-") : (it->is_string() ? it->get<std::string>() : it->dump());
        };
        common::log("[ScenarioEngine]    relay-relay: " + f("sourceSerial") + "_" + f("sourceNumber") + " " +
                    f("sourceState") + " -> " + f("targetSerial") + "_" + f("targetNumber") + " " +
                    f("action") + " enabled=" + f("enabled"));
    }
}

void ScenarioEngine::persist_rules_payload(const std::string& text) {
    if (opts_.support_dir.empty()) return;
    const fs::path path = fs::path(opts_.support_dir) / kRulesFileName;
    if (common::trim(text).empty()) {
        std::error_code ec;
        if (fs::remove(path, ec))
            common::log("[ScenarioEngine] 🧹 Cleared persisted rules file " + path.string());
        return;
    }
    std::string err;
    if (!common::write_store(path, text, &err))
        common::log("[ScenarioEngine] ⚠️ Could not persist rules to " + path.string() + ": " + err);
}

bool ScenarioEngine::bootstrap_rules_from_support() {
    if (opts_.support_dir.empty()) return false;
    auto c = client();
    if (!c) return false;
    const fs::path path = fs::path(opts_.support_dir) / kRulesFileName;
    try {
        std::error_code ec;
        if (!fs::exists(path, ec)) return false;
        auto text = common::read_file(path);
        if (!text) throw std::runtime_error("cannot read");
        const std::string trimmed = common::trim(*text);
        if (trimmed.empty() || trimmed == "{}" || trimmed == "[]") return false;
        // The broker's retained rules are the site's newest: the file only stands in when the
        // broker holds none. The broker sends retained messages right after the subscription's ack.
        common::MqttResult sub;
        {
            std::lock_guard lk(client_mu_);
            sub = rules_subscription_;
        }
        if (c->is_connected()) {
            sub.wait(std::chrono::seconds(2));
            std::unique_lock lk(rules_mu_);
            rules_cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return retained_rules_seen_; });
            if (retained_rules_seen_) {
                common::log("[ScenarioEngine] ℹ️ Broker holds retained smartpanel/rouls; not replaying " +
                            path.string());
                return false;
            }
        }
        bool ok = hooks_.mqtt_publish_original ? hooks_.mqtt_publish_original(kRulesTopic, *text, 1, true)
                                               : publish_on(kRulesTopic, *text, 1, true);
        if (!ok) throw std::runtime_error("publish refused");
        common::log("[ScenarioEngine] ✅ Bootstrapped smartpanel/rouls from disk (" +
                    std::to_string(text->size()) + ")");
        if (hooks_.cloud_mirror_publish && hooks_.push_scenario_rules_to_cloud) {
            try {
                hooks_.push_scenario_rules_to_cloud(*text, "bootstrap");
            } catch (...) {
            }
        }
        return true;
    } catch (const std::exception& e) {
        common::log("[ScenarioEngine] ⚠️ bootstrap rules from " + path.string() + ": " + e.what());
        return false;
    }
}

std::shared_ptr<const ordered_json> ScenarioEngine::time_rules() const {
    std::lock_guard lk(rules_mu_);
    return time_rules_;
}
std::shared_ptr<const ordered_json> ScenarioEngine::time_based_rules() const {
    std::lock_guard lk(rules_mu_);
    return time_based_rules_;
}
std::shared_ptr<const ordered_json> ScenarioEngine::sensor_rules() const {
    std::lock_guard lk(rules_mu_);
    return sensor_rules_;
}
std::shared_ptr<const ordered_json> ScenarioEngine::relay_relay_rules() const {
    std::lock_guard lk(rules_mu_);
    return relay_relay_rules_;
}

// ---------------------------------------------------------------- tick

bool ScenarioEngine::_can_fire(const std::string& key, const std::string& state,
                               const std::string& stamp) const {
    std::lock_guard lk(state_mu_);
    auto it = last_actions_.find(key);
    return it == last_actions_.end() || it->second.state != state || it->second.stamp != stamp;
}

void ScenarioEngine::_mark(const std::string& key, const std::string& state, const std::string& stamp) {
    std::lock_guard lk(state_mu_);
    last_actions_[key] = {state, stamp, clock_->wall_seconds()};
}

std::optional<ScenarioEngine::LastAction> ScenarioEngine::last_action(const std::string& key) const {
    std::lock_guard lk(state_mu_);
    auto it = last_actions_.find(key);
    if (it == last_actions_.end()) return std::nullopt;
    return it->second;
}

void ScenarioEngine::_tick() {
    last_tick_mono_ = clock_->monotonic_seconds();
    if (hooks_.is_server_mode && !hooks_.is_server_mode()) return;
    const TickTime t = tick_time(*clock_);
    const long long n = ++tick_count_;
    if (n % 100 == 0) cleanup(t.now);
    if (n % 60 == 0) {
        common::log("[ScenarioEngine] 💓 Tick " + std::to_string(n) + " at " + t.hhmm + ": " +
                    std::to_string(time_rules()->size()) + " time, " +
                    std::to_string(time_based_rules()->size()) + " time-based, " +
                    std::to_string(sensor_rules()->size()) + " sensor, " +
                    std::to_string(relay_relay_rules()->size()) + " relay-relay rules; MQTT " +
                    (client() && client()->is_connected() ? "connected" : "disconnected"));
    }
    const auto step = [](const char* text, const auto& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ❌ ") + text + " evaluation failed: " + e.what());
        }
    };
    step("Time rules", [&] { evaluate_time_rules(t); });
    step("Time-based rules", [&] { evaluate_time_based_rules(t); });
    step("Sensor rules", [&] {
        if (hooks_.evaluate_sensor_rules) hooks_.evaluate_sensor_rules(t);
    });
    step("Relay-relay rules", [&] {
        if (hooks_.evaluate_relay_relay_rules) hooks_.evaluate_relay_relay_rules(t);
    });
    step("Thermostat schedule", [&] {
        if (hooks_.evaluate_thermostat_schedules)
            hooks_.evaluate_thermostat_schedules(t.now, t.weekday, t.stamp);
    });
    step("Software thermostat", [&] {
        if (hooks_.evaluate_software_thermostats) hooks_.evaluate_software_thermostats(t.now);
    });
}

void ScenarioEngine::reinforce(const std::string& serial, int number, bool active, bool switch_never_seen_off,
                               long long interval, double now, const std::string& check_line) {
    if (interval <= 0) return;
    const std::string ref = relay_ref(serial, number);
    std::optional<std::string> current;
    std::optional<double> hold;
    {
        std::lock_guard lk(state_mu_);
        if (auto it = last_reinforce_.find(ref);
            it != last_reinforce_.end() && now - it->second.timestamp < interval)
            return;
        if (auto it = latest_relay_states_.find(ref); it != latest_relay_states_.end()) current = it->second;
        if (auto it = manual_on_until_.find(ref); it != manual_on_until_.end()) hold = it->second;
    }
    const std::string cur = current.value_or("UNKNOWN");
    // The weekly rules log every check; the others only with `verbose`.
    if (!check_line.empty() || verbose)
        common::log("[ScenarioEngine] 🔁 Reinforce check " + check_line + ref + ": current=" + cur +
                    " expected=" + (active ? "ON" : "OFF"));
    std::string record = cur;
    if (active && cur != "ON") {
        _publish(serial, number, "ON");
        record = "ON";
    } else if (!active && (cur == "ON" || (switch_never_seen_off && !current))) {
        if (hold && *hold > now) {
            record = cur;
        } else {
            {
                std::lock_guard lk(state_mu_);
                manual_on_until_.erase(ref);
            }
            _publish(serial, number, "OFF");
            record = "OFF";
        }
    }
    std::lock_guard lk(state_mu_);
    last_reinforce_[ref] = {record, now};
}

void ScenarioEngine::evaluate_time_rules(const TickTime& t) {
    const auto rules = time_rules();
    int index = 0;
    for (const auto& rule : *rules) {
        ++index;
        try {
            if (!rule.is_object() || !rule_enabled(rule) || days_empty_list(rule)) continue;
            auto relay = rule_relay(rule);
            if (!relay) continue;
            const WeeklyWindow w = weekly_window(rule, t.weekday, t.minute);
            if (!days_contain(rule, w.effective_weekday)) continue;
            const std::string key = relay_ref(relay->serial, relay->number);
            for (const auto& [field, state] : {std::pair{"on", "ON"}, std::pair{"off", "OFF"}}) {
                auto it = rule.find(field);
                if (it == rule.end() || !it->is_string() || common::trim(it->get<std::string>()) != t.hhmm)
                    continue;
                if (!_can_fire(key, state, t.stamp)) continue;
                common::log("[ScenarioEngine] ⏰ Time rule " + std::to_string(index) + ": " + key + " " +
                            state + " at " + t.hhmm);
                _publish(relay->serial, relay->number, state);
                _mark(key, state, t.stamp);
            }
            const auto text = [&](const char* k) {
                auto it = rule.find(k);
                return it != rule.end() && it->is_string() ? it->get<std::string>() : std::string("-");
            };
            reinforce(relay->serial, relay->number, w.inside, false, _rule_int(rule, "reinforce", 60), t.now,
                      "rule " + std::to_string(index) + " (" + text("on") + "-" + text("off") + ") ");
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] Time rule error: ") + e.what());
        }
    }
}

void ScenarioEngine::evaluate_time_based_rules(const TickTime& t) {
    const auto rules = time_based_rules();
    int index = 0;
    for (const auto& rule : *rules) {
        ++index;
        try {
            if (!rule.is_object() || !rule_enabled(rule)) continue;
            auto relay = rule_relay(rule);
            if (!relay) continue;
            const auto slots = rule_slots(rule);
            if (slots.empty()) continue;
            const std::string ref = relay_ref(relay->serial, relay->number);
            const bool today = days_contain(rule, t.weekday);
            const auto slot_key = [&](const TimeSlot& s) { return ref + "_slot_" + std::to_string(s.index); };
            if (today) {
                for (const auto& s : slots) {
                    if (!s.valid || t.minute != s.start() || !_can_fire(slot_key(s), "ON", t.stamp)) continue;
                    _publish(relay->serial, relay->number, "ON");
                    _mark(slot_key(s), "ON", t.stamp);
                    {
                        std::lock_guard lk(state_mu_);
                        time_based_timers_[slot_key(s)] = {t.now, s.duration_minutes, relay->serial,
                                                           relay->number};
                    }
                    common::log("[ScenarioEngine] ⏰ Time-based rule " + std::to_string(index) + " slot " +
                                std::to_string(s.index + 1) + " ON at " + t.hhmm + " -> /QIV/relay" +
                                relay->serial + "/in/string");
                }
            }
            bool live_timer = false;
            for (const auto& s : slots) {
                if (!s.valid) continue;
                std::optional<SlotTimer> timer;
                {
                    std::lock_guard lk(state_mu_);
                    if (auto it = time_based_timers_.find(slot_key(s)); it != time_based_timers_.end())
                        timer = it->second;
                }
                if (!timer) continue;
                if ((t.now - timer->start_time) / 60.0 >= timer->duration_minutes) {
                    if (_can_fire(slot_key(s), "OFF", t.stamp)) {
                        _publish(timer->serial, timer->number, "OFF");
                        _mark(slot_key(s), "OFF", t.stamp);
                    }
                    std::lock_guard lk(state_mu_);
                    time_based_timers_.erase(slot_key(s));
                } else {
                    live_timer = true;
                }
            }
            if (!today) continue;
            bool active = live_timer;
            for (const auto& s : slots)
                if (s.valid && t.minute >= s.start() && t.minute < s.start() + s.duration_minutes)
                    active = true;
            reinforce(relay->serial, relay->number, active, true, _rule_int(rule, "reinforce", 60), t.now,
                      "");
        } catch (const std::exception& e) {
            common::log("[ScenarioEngine] Time-based rule " + std::to_string(index) + " error: " + e.what());
        }
    }
}

std::pair<bool, double> ScenarioEngine::_get_relay_time_window_info(const std::string& serial, int number,
                                                                    double now) const {
    const std::time_t tt = static_cast<std::time_t>(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const int weekday = (tm.tm_wday + 6) % 7;
    const int minute = tm.tm_hour * 60 + tm.tm_min;
    bool inside = false;
    double max_duration = 0;
    const auto same_relay = [&](const ordered_json& rule) {
        auto r = rule_relay(rule);
        return r && r->serial == serial && r->number == number;
    };
    for (const auto& rule : *time_rules()) {
        if (!same_relay(rule)) continue;
        max_duration =
            std::max(max_duration, static_cast<double>(_rule_int(rule, "outside_time_duration", 0)));
        const WeeklyWindow w = weekly_window(rule, weekday, minute);
        if (days_contain(rule, w.effective_weekday) && w.inside) inside = true;
    }
    const std::string ref = relay_ref(serial, number);
    for (const auto& rule : *time_based_rules()) {
        if (!same_relay(rule)) continue;
        max_duration =
            std::max(max_duration, static_cast<double>(_rule_int(rule, "outside_time_duration", 0)));
        if (!days_contain(rule, weekday)) continue;
        try {
            for (const auto& s : rule_slots(rule)) {
                if (!s.valid) continue;
                if (minute >= s.start() && minute < s.start() + s.duration_minutes) inside = true;
                std::lock_guard lk(state_mu_);
                if (time_based_timers_.contains(ref + "_slot_" + std::to_string(s.index))) inside = true;
            }
        } catch (...) {
        }
    }
    return {inside, max_duration};
}

void ScenarioEngine::cleanup(double now) {
    try {
        {
            std::lock_guard lk(state_mu_);
            std::erase_if(last_actions_, [&](const auto& kv) { return now - kv.second.timestamp > 86400; });
            std::erase_if(last_reinforce_, [&](const auto& kv) { return now - kv.second.timestamp > 86400; });
            std::erase_if(manual_on_until_, [&](const auto& kv) { return kv.second <= now; });
            std::erase_if(last_sensor_log_time_, [&](const auto& kv) { return now - kv.second > 172800; });
            std::erase_if(time_based_timers_, [&](const auto& kv) {
                return now - kv.second.start_time > kv.second.duration_minutes * 60.0 + 300;
            });
        }
        if (hooks_.cleanup_rule_states) hooks_.cleanup_rule_states(now);
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Periodic cleanup error: ") + e.what());
    }
}

// ---------------------------------------------------------------- loop and watchdog

void ScenarioEngine::loop(std::stop_token st) {
    common::log("[ScenarioEngine] 🚀 Main loop started");
    while (!st.stop_requested()) {
        const long long pass = ++pass_count_;
        if (pass % 10 == 0 && !_ensure_mqtt_connected()) {
            common::log("[ScenarioEngine] ⚠️  MQTT not connected, skipping tick...");
            clock_->sleep_for(kInterval, st);
            continue;
        }
        try {
            _tick();
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ❌ Tick error: ") + e.what());
        }
        clock_->sleep_for(kInterval, st);
    }
    loop_running_ = false;
    common::log("[ScenarioEngine] 🛑 Main loop stopped");
}

void ScenarioEngine::restart_loop() {
    std::lock_guard lk(loop_mu_);
    if (loop_.joinable()) {
        loop_.request_stop();
        loop_.join();
    }
    if (stopping_) return;
    loop_running_ = true;
    last_tick_mono_ = clock_->monotonic_seconds();
    loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

bool ScenarioEngine::loop_alive() const {
    return loop_running_;
}

double ScenarioEngine::tick_age() const {
    return clock_->monotonic_seconds() - last_tick_mono_.load();
}

void ScenarioEngine::start() {
    try {
        stopping_ = false;
        if (!loop_alive()) restart_loop();
        start_watchdog();
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Thread start error: ") + e.what());
    }
}

void ScenarioEngine::start_watchdog() {
    std::lock_guard lk(watchdog_mu_);
    if (watchdog_.joinable() && !watchdog_.get_stop_token().stop_requested()) return;
    if (watchdog_.joinable()) watchdog_.join();
    watchdog_ = std::jthread([this](std::stop_token st) {
        while (!st.stop_requested()) {
            if (!clock_->sleep_for(kWatchdogInterval, st) || st.stop_requested()) break;
            watchdog_check(st);
        }
    });
    common::log("[ScenarioEngine] ✅ Watchdog started");
}

void ScenarioEngine::stop() {
    stopping_ = true;
    {
        std::lock_guard lk(watchdog_mu_);
        if (watchdog_.joinable()) {
            watchdog_.request_stop();
            watchdog_.join();  // its waits end on the stop token
        }
    }
    std::lock_guard lk(loop_mu_);
    if (loop_.joinable()) {
        loop_.request_stop();
        loop_.join();
    }
    loop_running_ = false;
}

bool ScenarioEngine::ensure_running() {
    if (stopping_) return false;
    try {
        const double age = tick_age();
        if (!loop_alive() || age > kStalledTickSec) {
            common::log(std::string("[ScenarioEngine] ⚠️ Thread not healthy (alive=") +
                        (loop_alive() ? "true" : "false") + ", last tick " + fmt_seconds(age) + " s ago)");
            restart_loop();
            common::log("[ScenarioEngine] ✅ Watchdog: Thread restarted successfully");
        }
        return loop_alive();
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ ensure_running error: ") + e.what());
        return false;
    }
}

void ScenarioEngine::full_reset() {
    if (hooks_.clear_rule_states) hooks_.clear_rule_states(RuleStates::WatchdogReset);
    {
        std::lock_guard lk(state_mu_);
        time_based_timers_.clear();
        last_reinforce_.clear();
    }
    restart_loop();
}

void ScenarioEngine::watchdog_check(std::stop_token st) {
    try {
        bool alive = false, mqtt = false;
        double age = 999;
        const ordered_json h = get_health_status();
        if (!h.contains("error")) {
            alive = h["thread_alive"].get<bool>();
            age = h["time_since_last_tick"].get<double>();
            mqtt = h["mqtt_connected"].get<bool>();
        }
        const bool loop_issue = !alive || age > kStalledTickSec;
        if (!loop_issue && mqtt) {
            watchdog_attempts_ = 0;
            if (watchdog_healthy_++ % 8 == 0)
                common::log("[ScenarioEngine] 💚 Watchdog: Healthy (last tick " + fmt_seconds(age) +
                            " s ago, MQTT " + (mqtt ? "connected" : "disconnected") + ")");
            return;
        }
        ++watchdog_attempts_;
        common::log("[ScenarioEngine] ⚠️ Watchdog issues (attempt " + std::to_string(watchdog_attempts_) +
                    "/" + std::to_string(kMaxRecoveryAttempts) +
                    "):" + (loop_issue ? " loop not healthy" : "") + (mqtt ? "" : " MQTT not connected"));
        if (loop_issue && ensure_running()) watchdog_attempts_ = 0;
        if (!mqtt) {
            _ensure_mqtt_connected();
            _resubscribe_topics();
        }
        if (watchdog_attempts_ >= kMaxRecoveryAttempts) {
            common::log(
                "[ScenarioEngine] 🚨🚨🚨 Watchdog: Maximum recovery attempts reached, performing full reset...");
            full_reset();
            watchdog_attempts_ = 0;
            common::log("[ScenarioEngine] ✅ Watchdog: Full reset completed");
        }
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Watchdog error: ") + e.what());
        clock_->sleep_for(std::chrono::seconds(10), st);
    }
}

ordered_json ScenarioEngine::get_health_status() const {
    try {
        ordered_json h = ordered_json::object();
        h["thread_alive"] = loop_alive();
        h["time_since_last_tick"] = tick_age();
        h["rules_count"] = {{"time_rules", time_rules()->size()},
                            {"sensor_rules", sensor_rules()->size()},
                            {"relay_relay_rules", relay_relay_rules()->size()},
                            {"time_based_rules", time_based_rules()->size()}};
        ScenarioHooks::RuleStateSizes other;
        if (hooks_.rule_state_sizes) other = hooks_.rule_state_sizes();
        std::lock_guard lk(state_mu_);
        h["memory_tracking"] = {{"last_actions", last_actions_.size()},
                                {"last_reinforce", last_reinforce_.size()},
                                {"sensor_condition_states", other.sensor_condition_states},
                                {"relay_relay_condition_states", other.relay_relay_condition_states},
                                {"timers", time_based_timers_.size() + other.relay_relay_timers}};
        auto c = client();
        h["mqtt_connected"] = c && c->is_connected();
        return h;
    } catch (const std::exception& e) {
        return ordered_json{{"error", e.what()}};
    }
}

// ---------------------------------------------------------------- state access

std::map<std::string, std::string> ScenarioEngine::latest_relay_states() const {
    std::lock_guard lk(state_mu_);
    return latest_relay_states_;
}
std::map<std::string, ScenarioEngine::RelayStringState> ScenarioEngine::latest_relay_string_states() const {
    std::lock_guard lk(state_mu_);
    return latest_relay_string_states_;
}
std::map<std::string, int> ScenarioEngine::relay_channel_counts() const {
    std::lock_guard lk(state_mu_);
    return relay_channel_counts_;
}
std::map<std::string, AirSensorReading> ScenarioEngine::latest_air() const {
    std::lock_guard lk(state_mu_);
    return latest_air_;
}
void ScenarioEngine::forget_air_reading(const std::string& serial) {
    std::lock_guard lk(state_mu_);
    latest_air_.erase(serial);
}
std::optional<ScenarioEngine::ReinforceEntry> ScenarioEngine::last_reinforce(const std::string& relay) const {
    std::lock_guard lk(state_mu_);
    auto it = last_reinforce_.find(relay);
    if (it == last_reinforce_.end()) return std::nullopt;
    return it->second;
}
void ScenarioEngine::set_last_reinforce(const std::string& relay, ReinforceEntry e) {
    std::lock_guard lk(state_mu_);
    last_reinforce_[relay] = std::move(e);
}
std::optional<double> ScenarioEngine::manual_on_until(const std::string& relay) const {
    std::lock_guard lk(state_mu_);
    auto it = manual_on_until_.find(relay);
    if (it == manual_on_until_.end()) return std::nullopt;
    return it->second;
}
void ScenarioEngine::set_relay_publish_guard(const std::string& relay, double when) {
    std::lock_guard lk(state_mu_);
    relay_publish_guard_[relay] = when;
}
void ScenarioEngine::set_relay_channel_count(const std::string& serial, int count) {
    std::lock_guard lk(state_mu_);
    relay_channel_counts_[serial] = count;
}

}  // namespace qiv::automation
