/*
 * Handles what arrives from the device bus: relay status strings, air readings, IR remote
 * announcements, key commands, relay counts and energy topics. A relay status with new bits or a
 * new count is mirrored, stored and split into single relays, and relay_changed runs for those
 * whose state differs. Air readings pass through a stamper, are republished or mirrored on the
 * server console, and then feed thermostats, alarms and the log. The state maps are accessed under
 * state_mu_, which is released before a hook, the logger or the client is called.
 */
#include "automation/scenario_engine.hpp"

#include <algorithm>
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
#include "automation/scenario_engine_internal.hpp"

namespace qiv::automation {

namespace fs = std::filesystem;
using common::MqttClient;
using common::MqttMessage;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- device bus

void ScenarioEngine::_on_relay_string_message(const MqttMessage& msg) {
    try {
        const auto parts = common::split(msg.topic, '/');
        // The leading slash makes the first part empty, so "/QIV/relay56645/out/string" has its
        // board name at index 2. The size check refuses a bare "relay" with no serial.
        if (parts.size() < 5 || !parts[0].empty() || parts[1] != "QIV" || !parts[2].starts_with("relay") ||
            parts[2].size() <= 5 || parts[3] != "out" || parts[4] != "string")
            return;
        const std::string serial = parts[2].substr(5);
        if (!common::utf8_valid(msg.payload)) return;
        auto status = parse_relay_string_status(common::trim(msg.payload));
        if (!status) return;
        // The largest of the three figures decides, so a small count cannot hide a long bit
        // string. Seventy status bits sent with a count of 8 report 70 and are refused, although
        // status_bits has already been cut to 8.
        const std::size_t reported =
            std::max({status->sent_bits, status->input_bits.size(), static_cast<std::size_t>(status->count)});
        if (reported > static_cast<std::size_t>(kMaxBoardRelays)) {
            common::log_throttled("relay-status-too-long-" + serial,
                                  "[ScenarioEngine] ⚠️ Relay status of " + serial +
                                      " refused: " + std::to_string(reported) +
                                      " relays, a board has at most " + std::to_string(kMaxBoardRelays));
            return;
        }
        {
            // Only status bits and count are compared: a message that differs in its input bits
            // alone ends here, neither mirrored nor stored.
            std::lock_guard lk(state_mu_);
            auto it = latest_relay_string_states_.find(serial);
            if (it != latest_relay_string_states_.end() && it->second.status_bits == status->status_bits &&
                it->second.count == status->count)
                return;
        }
        if (hooks_.cloud && !check_skip(msg.topic))
            mirror(msg.topic, normalised_relay_string_status(*status), msg.qos, msg.retained);
        {
            std::lock_guard lk(state_mu_);
            latest_relay_string_states_[serial] = {status->status_bits, status->input_bits, status->count};
        }
        const double now = clock_->wall_seconds();
        // The bit string may be shorter than the count, so only relays that have a bit are
        // updated: "10:00:4" touches relays 1 and 2.
        const std::size_t n = std::min(status->status_bits.size(), static_cast<std::size_t>(status->count));
        for (std::size_t i = 0; i < n; ++i) {
            const int number = static_cast<int>(i) + 1;
            const std::string state = status->status_bits[i] == '1' ? "ON" : "OFF";
            std::optional<std::string> previous;
            {
                // An empty slot was just created by the lookup, so the relay has no known state
                // and previous stays nullopt. That differs from both ON and OFF, so relay_changed
                // runs for a first report too. The lock ends before that call because
                // relay_changed takes state_mu_ itself.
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

// Runs the follow-ups of one relay's change in order: reinforce entry, notifications, manual hold,
// device log, relay-relay rules. The steps that call out catch their own errors, so a failing
// notification or log write does not keep the rules from running.
void ScenarioEngine::relay_changed(const std::string& serial, int number, const std::string& state,
                                   const std::optional<std::string>& previous, double now) {
    const std::string ref = relay_ref(serial, number);
    {
        std::lock_guard lk(state_mu_);
        last_reinforce_[ref] = {state, now};
    }
    // Without a previous state this is a first report and not an observed change, so no
    // notification goes out.
    if (previous && hooks_.notices) {
        try {
            RelayNotices& notices = *hooks_.notices;
            const std::string when = notices.notif_time_str();
            const auto body = [&](const std::string& label, const std::string& verb) {
                std::string b = label + " " + verb;
                if (!when.empty()) b += " — " + when;
                return b;
            };
            if (auto name = notices.lookup_switch_group_name(serial, number); name && !name->key.empty()) {
                const std::string label = name->group.empty() ? name->key : name->group + ":" + name->key;
                notices.emit_notification("group", "QIV", body(label, state == "ON" ? "روشن شد" : "خاموش شد"),
                                          "info", "");
            }
            // A curtain is announced only when its relay goes ON, and the wording follows the
            // direction tied to that relay. A direction other than "open" is worded as closed.
            if (state == "ON") {
                if (auto cur = notices.lookup_curtain_for_relay(serial, number);
                    cur && !cur->direction.empty()) {
                    const std::string label = cur->name.empty() ? "پرده" : "پرده " + cur->name;
                    notices.emit_notification("curtain", "QIV",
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
            // A relay switched on outside its time window gets a hold that ends max_duration
            // seconds from now: at 1000 with 600 it lasts until 1600. cleanup() removes the entry
            // once that time has passed.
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
    if (server_console() && hooks_.rules) {
        bool own = false;
        {
            std::lock_guard lk(state_mu_);
            auto it = relay_publish_guard_.find(ref);
            // A change within kRelayGuardSec of a guarded command counts as that command's echo.
            // It does not trigger the dependent rules at once, so one rule's switching does not
            // immediately set off the next; the periodic tick still evaluates them.
            own = it != relay_publish_guard_.end() && now - it->second < kRelayGuardSec;
        }
        if (!own) {
            try {
                hooks_.rules->evaluate_relay_relay_rules_for_source(serial, number);
            } catch (const std::exception& e) {
                common::log(std::string("[ScenarioEngine] ⚠️ Error evaluating relay-relay rules: ") +
                            e.what());
            }
        }
    }
}

// Sorts bus messages by topic, and the order of the branches matters. A remote announcement is
// ingested and then carries on through the general path, while an air topic leaves through
// handle_air. Other topics are mirrored first and then tried as touch-key command, virtual key and
// relay count.
void ScenarioEngine::_on_air_message(const MqttMessage& msg) {
    const std::string& topic = msg.topic;
    try {
        const bool skip = check_skip(topic);
        // IR/RF blaster announces.
        std::string low = common::to_lower(common::trim(topic));
        // Case, outer blanks and one leading slash are ignored, so "/QIV/Remote" and "qiv/remote"
        // both match.
        if (low.starts_with("/")) low.erase(0, 1);
        if (low == "qiv/remote" || low.ends_with("/remote")) {
            try {
                const double now = clock_->wall_seconds();
                // ingest takes milliseconds while the clock gives seconds: 12.5 becomes 12500. The
                // list is published, retained, only when ingest returns one.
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
            // Mirroring comes before the command branches, so a retained command that is ignored
            // below has still been passed to the mirror.
            if (!skip) mirror(topic, msg.payload, msg.qos, msg.retained);
        } else {
            handle_air(topic, msg, skip);
            return;
        }
        // Touch-key commands on their own boards' in/string.
        if (topic.find("/in/string") != std::string::npos && topic.starts_with("/QIV/relay") &&
            !topic.starts_with("/QIV/relayGroup_key")) {
            // The test above finds "/in/string" anywhere in the topic; the split confirms that it
            // sits directly after the board name.
            const auto parts = common::split(topic, '/');
            if (parts.size() > 4 && parts[3] == "in" && parts[4] == "string" &&
                parts[2].starts_with("relay")) {
                const std::string serial = parts[2].substr(5);
                if (hooks_.key_panels && hooks_.key_panels->is_gilsa_serial(serial)) {
                    // A broker delivers retained messages again on a new subscription. Acting on
                    // one would repeat an old key press after a reconnect.
                    if (msg.retained) {
                        common::log("[Gilsa] ⏭️  ignored retained /in/string (reconnect replay): " +
                                    topic);
                        return;
                    }
                    try {
                        hooks_.key_panels->handle_qiv_in(serial, common::trim(msg.payload));
                    } catch (const std::exception& e) {
                        common::log(std::string("[Gilsa] in/string control error: ") + e.what());
                    }
                    return;
                }
            }
        }
        constexpr std::string_view kVirtualKey = "/QIV/relayGroup_key/in/r";
        if (topic.starts_with(kVirtualKey)) {
            // The text after the prefix is the key number: "/QIV/relayGroup_key/in/r7" gives 7. A
            // tail that is no number falls through to the count check.
            auto number = parse_int_text(std::string_view(topic).substr(kVirtualKey.size()));
            if (number && *number >= INT32_MIN && *number <= INT32_MAX) {
                if (msg.retained) {
                    common::log("[VirtualKey] ⏭️  ignored retained command (reconnect replay): " + topic);
                    return;
                }
                const std::string state = common::to_upper(common::trim(common::utf8_sanitize(msg.payload)));
                if (state.empty()) return;
                if (!hooks_.virtual_keys) {
                    common::log(
                        "[ScenarioEngine] ⚠️  Cannot handle virtual key control: app_instance not "
                        "available");
                    return;
                }
                common::log("[ScenarioEngine] 📨 Received virtual key control: Group_key/r" +
                            std::to_string(*number) + " = " + state);
                try {
                    hooks_.virtual_keys->handle_virtual_key_control(static_cast<int>(*number), state);
                } catch (const std::exception& e) {
                    common::log(std::string("[ScenarioEngine] ⚠️  Error handling virtual key control: ") +
                                e.what());
                }
                return;
            }
        }
        if (auto serial = relay_cnt_serial(topic)) {
            auto count = parse_int_text(msg.payload);
            if (!count || *count <= 0) return;
            if (*count > kMaxBoardRelays) {
                common::log_throttled("relay-count-too-high-" + *serial,
                                      "[ScenarioEngine] ⚠️ Relay count of " + *serial +
                                          " refused: " + std::to_string(*count) + ", a board has at most " +
                                          std::to_string(kMaxBoardRelays));
                return;
            }
            {
                // _build_relay_string_command falls back on this count while the board has no
                // status with a positive count.
                std::lock_guard lk(state_mu_);
                relay_channel_counts_[*serial] = static_cast<int>(*count);
            }
            if (*count == 3 && hooks_.key_panels) hooks_.key_panels->remember_smart_key_panel(*serial, 3);
        }
    } catch (const std::exception& e) {
        common::log("[ScenarioEngine] Parse sensor/relay data error (topic=" + topic + "): " + e.what());
    }
}

// Takes one air reading through stamping, publishing, storing and evaluation. Unusable JSON is
// reported by throwing, and _on_air_message catches that and logs it with the topic.
void ScenarioEngine::handle_air(const std::string& topic, const MqttMessage& msg, bool skip) {
    // Skips the eight characters of "/QIV/AIR", which the caller has already matched:
    // "/QIV/AIR123" gives "123".
    const std::string serial = common::trim(std::string_view(topic).substr(8));
    if (serial.empty()) return;
    std::string text = common::utf8_sanitize(msg.payload);
    // An empty payload becomes an empty object so that it gets through the parser, while one made
    // of blanks alone is dropped on the next line.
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
    // Only the server console publishes. republish_air mirrors the stamped reading itself, so the
    // raw payload is mirrored only when nothing is republished; otherwise the mirror would get
    // both.
    if (server_console()) {
        if (republish)
            republish_air(topic, common::dumps(stamped, common::JsonStyle::Spaced));
        else if (!skip)
            mirror(topic, msg.payload, msg.qos, true);
    }
    // Checked before the reading is stored, so a payload such as a bare number never replaces the
    // last reading or reaches the evaluations below.
    if (!stamped.is_object()) throw std::runtime_error("air reading is not a JSON object");
    const AirSensorReading reading = map_air_reading(stamped);
    {
        std::lock_guard lk(state_mu_);
        latest_air_[serial] = reading;
    }
    if (hooks_.thermostats) {
        try {
            hooks_.thermostats->feed_sensor(serial, reading.active_values(), now);
            // A fresh temperature is acted on at once instead of waiting for the next tick.
            if (server_console() && reading.is_active("temperature"))
                hooks_.thermostats->evaluate_software_thermostats(now);
        } catch (...) {
        }
    }
    if (hooks_.rules) {
        try {
            std::set<std::string> keys;
            for (const auto& [k, v] : reading.active_values()) keys.insert(k);
            hooks_.rules->evaluate_air_quality_alarms(serial, reading, keys);
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ⚠️ Air quality alarm evaluation failed: ") +
                        e.what());
        }
    }
    if (device_logger_) {
        bool due = false;
        {
            // The time is recorded under the same lock as the check, so two messages cannot both
            // find the entry due. A failed write therefore also waits a full interval before the
            // next try.
            std::lock_guard lk(state_mu_);
            auto it = last_sensor_log_time_.find(serial);
            due = it == last_sensor_log_time_.end() || now - it->second >= kSensorLogIntervalSec;
            if (due) last_sensor_log_time_[serial] = now;
        }
        if (due) {
            try {
                ordered_json values = ordered_json::object();
                // Writes every key in kAirKeys, not just the active ones, so each entry has the
                // same set of keys.
                for (const auto& k : kAirKeys) values[k.key] = reading.get(k.key);
                device_logger_->log_sensor_data(serial, values);
            } catch (const std::exception& e) {
                common::log(std::string("[ScenarioEngine] ⚠️  Error logging sensor data: ") + e.what());
            }
        }
    }
}

void ScenarioEngine::republish_air(const std::string& topic, const std::string& payload) {
    // Noted before the publish because the bus subscription can deliver the message back to this
    // engine before the publish call returns.
    if (hooks_.cloud) hooks_.cloud->note_local_publish_skip_mirror(topic, 5.0);
    auto c = client();
    auto r = c ? c->publish(topic, payload, 1, true) : common::MqttResult();
    // A result that is still pending counts as accepted. Only a missing client or an immediate
    // refusal keeps the reading from the mirror.
    if (!c || (r.done() && !r.ok())) {
        common::log("[ScenarioEngine] ⚠️  Air sensor retain publish failed (" + topic +
                    "): " + (c ? r.error() : std::string("no client")));
        return;
    }
    mirror(topic, payload, 1, true);
}

// Forwarded exactly as received and, unlike bus messages, without asking check_skip.
void ScenarioEngine::_on_energymon_message(const MqttMessage& msg) {
    mirror(msg.topic, msg.payload, msg.qos, msg.retained);
}

}  // namespace qiv::automation
