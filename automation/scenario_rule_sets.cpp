/*
 * Turns a rules payload from MQTT into the four in-memory rule lists and keeps the last usable
 * payload on disk. A message goes to the cloud hook first, then is parsed, applied and saved; an
 * empty one clears both the lists and the file. At startup the saved text can be published back to
 * the broker as a retained message, which needs the client and its rules subscription to be set up
 * beforehand. The lists and the retained flag share rules_mu_, and a list is replaced whole, not
 * edited in place.
 */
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
#include "automation/scenario_engine_internal.hpp"

namespace qiv::automation {

namespace fs = std::filesystem;
using common::MqttClient;
using common::MqttMessage;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- rules

void ScenarioEngine::_on_rules_message(const MqttMessage& msg) {
    const bool skip = check_skip(msg.topic);
    const bool empty = common::trim(msg.payload).empty();
    // Echoes of the cloud's own messages are not sent back, which would loop, and only the bridge
    // leader pushes. Exceptions are swallowed so that a cloud failure cannot keep the rules from
    // being applied locally.
    if (hooks_.cloud && !skip) {
        try {
            const bool echo = hooks_.cloud->is_cloud_mirror_echo(msg.topic, msg.payload);
            const bool leader = hooks_.cloud->is_cloud_bridge_leader();
            if (!echo && leader)
                hooks_.cloud->push_scenario_rules_to_cloud(empty ? "" : msg.payload,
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
        // Called after rules_mu_ is released: the mutex is not recursive, so a hook that reads a
        // rule list through the getters would deadlock under it.
        if (hooks_.rules) hooks_.rules->clear_rule_states(RuleStates::All);
        persist_rules_payload("");
        return;
    }
    // On a parse failure the current lists and the saved file both stay as they were.
    auto parsed = common::parse_json(common::utf8_sanitize(msg.payload));
    if (!parsed) {
        common::log("[ScenarioEngine] ❌ Parse rules error: invalid JSON on smartpanel/rouls");
        return;
    }
    apply_rules(*parsed);
    persist_rules_payload(msg.payload);
    if (msg.retained) {
        // Set under the mutex that bootstrap_rules_from_support waits with, so the wakeup cannot
        // be lost. A live message leaves the flag alone.
        std::lock_guard lk(rules_mu_);
        retained_rules_seen_ = true;
    }
    rules_cv_.notify_all();
}

// Accepts a bare array of time rules, an object with a "rules" array, or an object with one key
// per list. An absent key keeps the old list, while a present key that is not an array empties it.
// For example, {"rules":[a,b],"sensorRules":[]} gives 2 time rules, 0 sensor rules and unchanged
// relay-relay rules.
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
            // The contains() test has to come first: p is const, and operator[] on a const object
            // is undefined for a missing key.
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
    // The list size decides: going from 3 to 4 sensor rules clears their states, while a new list
    // of 3 keeps them.
    if (hooks_.rules) {
        if (new_sensor != old_sensor) hooks_.rules->clear_rule_states(RuleStates::Sensor);
        if (new_rr != old_rr) hooks_.rules->clear_rule_states(RuleStates::RelayRelay);
    }
    common::log("[ScenarioEngine] 📋 Rules loaded: " + std::to_string(n_time) + " time, " +
                std::to_string(new_sensor) + " sensor, " + std::to_string(new_rr) + " relay-relay, " +
                std::to_string(time_based_rules()->size()) + " time-based");
    for (const auto& r : *relay_relay_rules()) {
        if (!r.is_object()) continue;
        // Gives "-" for a missing key, strings without quotes and other values as JSON text, such
        // as 3 or true.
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
    // Deleting the file keeps cleared rules from coming back at the next start. The error_code
    // overload does not throw, and it returns true only if a file was really removed.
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

// Returns true only once the publish is accepted. It does not touch the rule lists itself.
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
            // Copied out so that client_mu_ is not held during the wait below.
            std::lock_guard lk(client_mu_);
            sub = rules_subscription_;
        }
        // Waits at most 2 s for the ack and 0.5 s for a retained message. wait_for releases
        // rules_mu_ meanwhile, so the handler can set the flag, and returns at once if it is
        // already set.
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
        // Retained, so the broker hands the rules to later subscribers too. The broker hook
        // bypasses the cloud mirror, hence the explicit push further down.
        bool ok = hooks_.broker ? hooks_.broker->mqtt_publish_original(kRulesTopic, *text, 1, true)
                                : publish_on(kRulesTopic, *text, 1, true);
        if (!ok) throw std::runtime_error("publish refused");
        common::log("[ScenarioEngine] ✅ Bootstrapped smartpanel/rouls from disk (" +
                    std::to_string(text->size()) + ")");
        if (hooks_.cloud) {
            try {
                hooks_.cloud->push_scenario_rules_to_cloud(*text, "bootstrap");
            } catch (...) {
            }
        }
        return true;
    } catch (const std::exception& e) {
        common::log("[ScenarioEngine] ⚠️ bootstrap rules from " + path.string() + ": " + e.what());
        return false;
    }
}

// Copies the pointer under the lock, as do the getters below. Keep the returned pointer while
// reading the list, since a new message drops the engine's own reference.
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

}  // namespace qiv::automation
