/*
 * Compares the latest air readings with the sensor rules and sends relay commands through the
 * engine. A single rule acts when its condition turns true; a band rule remembers its side and
 * changes it when the reading meets the other threshold. While the result holds, the command is
 * repeated at the rule's interval. Earlier results are kept under mu_, keyed by text built from
 * the rule's content, so a rule with a changed threshold starts with no history. The engine's
 * action marks are keyed by relay and shared with the weekly time rules.
 */
#include "automation/sensor_rules.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "automation/air_reading.hpp"
#include "automation/relay_string.hpp"
#include "automation/scenario_engine.hpp"
#include "automation/scenario_rules.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

namespace {

// Null counts as absent, so the alternative name is tried next. The pointer refers into the rule
// and is valid only as long as the rule is.
const ordered_json* field(const ordered_json& rule, const char* key, const char* alt = nullptr) {
    for (const char* k : {key, alt}) {
        if (!k) continue;
        if (auto it = rule.find(k); it != rule.end() && !it->is_null()) return &*it;
    }
    return nullptr;
}

std::string text(const ordered_json& rule, const char* key, const char* alt = nullptr, const char* def = "") {
    const auto* v = field(rule, key, alt);
    if (!v) return def;
    return common::trim(v->is_string() ? v->get<std::string>() : v->dump());
}

std::optional<double> number_of(const ordered_json& rule, const char* key, const char* alt = nullptr) {
    const auto* v = field(rule, key, alt);
    return v ? common::number_value(*v) : std::nullopt;
}

std::string number_text(double v) {
    // The JSON form keeps close thresholds distinct in the state ids, where a fixed number of
    // decimals could merge them.
    return ordered_json(v).dump();
}

bool air_key(const std::string& key) {
    for (const auto& k : kAirKeys)
        if (key == k.key) return true;
    return false;
}

}  // namespace

// Equality has a tolerance, since readings are fractional: 25.05 equals 25, 25.2 does not. An
// unknown operator gives false, so such a comparison never holds.
bool _eval_sensor_compare(double value, const std::string& op_in, double threshold) {
    const std::string op = common::trim(op_in);
    if (op == ">") return value > threshold;
    if (op == "<") return value < threshold;
    if (op == "=") return std::fabs(value - threshold) < 0.1;
    return false;
}

// RelayRelay leaves everything here in place and WatchdogReset keeps the band sides, so a reading
// between two thresholds still has a side to repeat. Once conditions_ is cleared, a condition that
// is still true counts as newly met and fires again.
void SensorRules::clear(RuleStates which) {
    std::lock_guard lk(mu_);
    if (which == RuleStates::RelayRelay) return;
    conditions_.clear();
    if (which != RuleStates::WatchdogReset) band_sides_.clear();
}

std::size_t SensorRules::condition_states() const {
    std::lock_guard lk(mu_);
    return conditions_.size();
}

void SensorRules::evaluate(ScenarioEngine& engine, const TickTime& t) {
    const auto rules = engine.sensor_rules();
    if (!rules || !rules->is_array() || rules->empty()) return;
    const auto air = engine.latest_air();
    int index = 0;
    for (const auto& rule : *rules) {
        ++index;
        try {
            if (!rule.is_object() || rule.empty() || !rule_enabled(rule)) continue;
            const std::string serial = text(rule, "relaySerial", "relay_serial");
            const auto number_v = number_of(rule, "relayNumber", "relay_number");
            const std::string sensor = text(rule, "sensorSerial");
            const std::string param = text(rule, "param");
            // The number must be whole and at least 1 before it is cast, so 1.5 drops the rule
            // instead of switching relay 1.
            if (serial.empty() || !number_v || *number_v < 1 || std::floor(*number_v) != *number_v ||
                sensor.empty() || param.empty())
                continue;
            const int number = static_cast<int>(*number_v);
            // A parameter the last reading lacked holds 0; an unknown one has no value at all.
            const auto reading = air.find(sensor);
            if (reading == air.end() || !air_key(param)) continue;
            const double value = reading->second.get(param);
            const std::string key = relay_ref(serial, number);
            const long long reinforce = _rule_int(rule, "reinforce", 30);

            // Used for a change of result. It also sets the reinforcement time, so with an
            // interval of 30 an edge at 1000 is first repeated at 1030.
            const auto edge = [&](const std::string& state) {
                if (!engine._can_fire(key, state, t.stamp)) return;
                engine._publish(serial, number, state);
                engine._mark(key, state, t.stamp);
                engine.set_last_reinforce(key, {state, t.now});
            };
            // Used while the result holds. Unlike ScenarioEngine::reinforce it doesn't look at the
            // relay's known state. If the last recorded command differs or there is none, it
            // publishes at once without waiting for the interval.
            const auto repeat = [&](const std::string& state) {
                if (reinforce <= 0) return;
                const auto last = engine.last_reinforce(key);
                if (last && last->state == state && t.now - last->timestamp < static_cast<double>(reinforce))
                    return;
                engine._publish(serial, number, state);
                engine.set_last_reinforce(key, {state, t.now});
            };

            if (common::to_lower(text(rule, "mode", nullptr, "single")) == "band") {
                const auto on_t = number_of(rule, "on_threshold", "onThreshold");
                const auto off_t = number_of(rule, "off_threshold", "offThreshold");
                if (!on_t || !off_t) continue;
                const std::string on_op = text(rule, "on_operator", "onOperator", "<");
                const std::string off_op = text(rule, "off_operator", "offOperator", ">");
                const std::string id = "band|" + sensor + "|" + param + "|" + on_op + "|" +
                                       number_text(*on_t) + "|" + off_op + "|" + number_text(*off_t) + "|" +
                                       key;
                std::optional<std::string> stored, side;
                {
                    std::lock_guard lk(mu_);
                    if (auto it = band_sides_.find(id); it != band_sides_.end()) stored = it->second;
                }
                // ON is tested first and wins if both comparisons hold. With on < 20 and off > 25,
                // a reading of 19 gives ON, 22 keeps ON, and 26 gives OFF.
                if (_eval_sensor_compare(value, on_op, *on_t))
                    side = "ON";
                else if (_eval_sensor_compare(value, off_op, *off_t))
                    side = "OFF";
                else
                    side = stored;
                // Between the thresholds with no history there is no side to choose, so the relay
                // is left alone.
                if (!side) continue;
                {
                    // Stored before acting, so if _can_fire holds the edge back, the next
                    // evaluation on the same side goes to repeat.
                    std::lock_guard lk(mu_);
                    band_sides_[id] = *side;
                }
                // The first side ever found differs from the empty stored one and therefore counts
                // as an edge.
                if (side != stored)
                    edge(*side);
                else
                    repeat(*side);
                continue;
            }

            const std::string op = text(rule, "operator");
            const auto threshold = number_of(rule, "threshold");
            if (op.empty() || !threshold) continue;
            const std::string action = common::to_upper(text(rule, "action", nullptr, "ON"));
            const std::string id =
                "single|" + sensor + "|" + param + "|" + op + "|" + text(rule, "threshold") + "|" + key;
            const bool cond = _eval_sensor_compare(value, op, *threshold);
            std::optional<bool> prev;
            {
                // The old value is read and the new one written under one lock, so the comparison
                // below sees exactly the preceding evaluation.
                std::lock_guard lk(mu_);
                if (auto it = conditions_.find(id); it != conditions_.end()) prev = it->second;
                conditions_[id] = cond;
            }
            if (action == "TOGGLE") {
                // Toggles on a change in either direction. The first evaluation only sets the
                // starting point, and nothing is repeated, because a second TOGGLE would undo the
                // first.
                if (prev && *prev != cond) engine._publish(serial, number, "TOGGLE");
            } else if (action == "ON" || action == "OFF") {
                // A condition already true at its first evaluation counts as an edge. Turning
                // false sends nothing, so switching back takes another rule or a band.
                if (cond && (!prev || !*prev))
                    edge(action);
                else if (cond)
                    repeat(action);
            }
        } catch (const std::exception& e) {
            common::log("[ScenarioEngine] Sensor rule " + std::to_string(index) + " error: " + e.what());
        }
    }
}

}  // namespace qiv::automation
