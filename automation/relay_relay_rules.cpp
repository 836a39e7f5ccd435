/*
 * Switches target relays when a source relay enters a wanted state, and can put the target back
 * after a set time. A full pass first serves expired timers, then checks the rules; a second entry
 * point checks just the rules of one source relay. Both go through the same rule check, which
 * compares the engine's stored relay state with the result remembered from the previous check, so
 * whichever entry sees a change first uses it up. The remembered conditions, source states and
 * timers share one mutex, which is released before relays are published.
 */
#include "automation/relay_relay_rules.hpp"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "automation/relay_string.hpp"
#include "automation/scenario_engine.hpp"
#include "automation/scenario_rules.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

namespace {

// Minimum seconds before a rule may send the same ON or OFF again; for TOGGLE it limits every
// repeat.
constexpr double kDebounceSec = 5.0;
constexpr double kTimerKeepSec = 300.0;

// The first key that is present and not null wins, even if its text is blank; `alt` is then not
// tried. Values that are not strings are taken as their JSON text, so the number 12 gives "12".
std::string text(const ordered_json& rule, const char* key, const char* alt = nullptr) {
    for (const char* k : {key, alt}) {
        if (!k) continue;
        if (auto it = rule.find(k); it != rule.end() && !it->is_null())
            return common::trim(it->is_string() ? it->get<std::string>() : it->dump());
    }
    return "";
}

// Returns 0 for a missing, fractional or out-of-range number (2.5 or 100001), which callers treat
// as invalid. The range check comes before the cast, so the value always fits an int.
int relay_number(const ordered_json& rule, const char* key) {
    const auto it = rule.find(key);
    if (it == rule.end()) return 0;
    const auto v = common::number_value(*it);
    return v && *v >= 1 && *v <= 100000 && std::floor(*v) == *v ? static_cast<int>(*v) : 0;
}

// A relay with no stored state counts as OFF, so a rule waiting for OFF matches it too.
std::string stored_state(ScenarioEngine& engine, const std::string& ref) {
    const auto states = engine.latest_relay_states();
    const auto it = states.find(ref);
    return it == states.end() ? "OFF" : common::to_upper(it->second);
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", s);
    return buf;
}

}  // namespace

void RelayRelayRules::evaluate(ScenarioEngine& engine, const TickTime& t) {
    // Due timers are moved out under the lock and fired after it is released, so the engine calls
    // below run without mu_ held.
    std::vector<std::pair<std::string, Timer>> due;
    {
        std::lock_guard lk(mu_);
        for (auto it = timers_.begin(); it != timers_.end();) {
            // A timer started at 1000 for 30 s is due on the first pass at or after 1030.
            if (it->second.duration > 0 && t.now - it->second.start_time >= it->second.duration) {
                due.emplace_back(it->first, it->second);
                it = timers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [id, timer] : due) {
        try {
            const std::string key = relay_ref(timer.target_serial, timer.target_number);
            // The check and the mark use the target relay as key, not the rule id, so a revert
            // leaves the rule's own debounce record alone. The timer is already erased here: a
            // refused revert is dropped, not tried again.
            if (!engine._can_fire(key, timer.revert_state, t.stamp)) continue;
            engine._publish(timer.target_serial, timer.target_number, timer.revert_state);
            engine._mark(key, timer.revert_state, t.stamp);
            common::log("[ScenarioEngine] ⏰ Duration expired: " + key + " -> " + timer.revert_state);
        } catch (const std::exception& e) {
            common::log("[ScenarioEngine] Relay-relay timer " + id + " error: " + e.what());
        }
    }
    // Timers were served before this point, so pending reverts still go out when the rule list is
    // empty.
    const auto rules = engine.relay_relay_rules();
    if (!rules || !rules->is_array() || rules->empty()) return;
    common::log("[ScenarioEngine] 🔗 Evaluating " + std::to_string(rules->size()) + " relay-relay rules");
    int index = 0;
    for (const auto& rule : *rules) {
        ++index;
        try {
            // Each rule has its own try block, so one that throws does not stop those after it.
            evaluate_rule(engine, rule, index, t.stamp, nullptr);
        } catch (const std::exception& e) {
            common::log("[ScenarioEngine] Relay-relay rule " + std::to_string(index) + " error: " + e.what());
        }
    }
}

// Checks the rules of one source relay without waiting for the full pass. Expired timers are not
// served here.
void RelayRelayRules::evaluate_for_source(ScenarioEngine& engine, const std::string& serial, int number) {
    const auto rules = engine.relay_relay_rules();
    if (!rules || !rules->is_array()) return;
    const std::string source = relay_ref(serial, number);
    const std::string stamp = tick_time(engine.clock()).stamp;
    int index = 0;
    for (const auto& rule : *rules) {
        ++index;
        try {
            evaluate_rule(engine, rule, index, stamp, &source);
        } catch (const std::exception& e) {
            common::log("[ScenarioEngine] Relay-relay rule " + std::to_string(index) + " error: " + e.what());
        }
    }
}

void RelayRelayRules::evaluate_rule(ScenarioEngine& engine, const ordered_json& rule, int index,
                                    const std::string& stamp, const std::string* only_source) {
    const std::string tag = "[ScenarioEngine] Relay-relay rule " + std::to_string(index);
    if (!rule.is_object() || rule.empty() || !rule_enabled(rule)) {
        if (!only_source) common::log(tag + ": skipped (empty or disabled)");
        return;
    }
    const std::string src_serial = text(rule, "sourceSerial");
    const int src_number = relay_number(rule, "sourceNumber");
    // Leaves before any history is touched, so rules of other sources keep their remembered state.
    if (only_source && relay_ref(src_serial, src_number) != *only_source) return;
    const std::string wanted = common::to_upper(text(rule, "sourceState"));
    const std::string tgt_serial = text(rule, "targetSerial");
    const int tgt_number = relay_number(rule, "targetNumber");
    std::string action = common::to_upper(text(rule, "action"));
    if (action.empty()) action = "ON";
    long long duration = _rule_int(rule, "duration", 0);
    const std::string kind = common::to_lower(text(rule, "durationType", "duration_type"));
    // A duration of 0 means that no timer is started and the target stays as set.
    if (kind == "always" || kind == "forever") duration = 0;
    if (src_serial.empty() || src_number < 1 || wanted.empty() || tgt_serial.empty() || tgt_number < 1) {
        common::log(tag + ": invalid parameters, skipped");
        return;
    }
    const std::string source = relay_ref(src_serial, src_number);
    const std::string target = relay_ref(tgt_serial, tgt_number);
    // The wanted state is part of the id, so rules for ON and for OFF on the same pair of relays
    // keep separate histories.
    const std::string id = source + "|" + wanted + "|" + target;
    const std::string current = stored_state(engine, source);
    const bool cond = current == wanted;
    std::optional<bool> prev_cond;
    std::string prev_source;
    {
        // Reading the old values and storing the new ones under one lock keeps two threads from
        // both acting on the same previous value. The new values are stored before the action, so
        // a failed publish is not repeated until the source leaves the wanted state and enters it
        // again.
        std::lock_guard lk(mu_);
        if (auto it = conditions_.find(id); it != conditions_.end()) prev_cond = it->second;
        if (auto it = sources_.find(id); it != sources_.end()) prev_source = it->second;
        conditions_[id] = cond;
        sources_[id] = current;
    }
    if (engine.verbose)
        common::log(tag + ": " + source + "=" + current + " (wants " + wanted + ") -> " + target + " " +
                    action);
    if (!prev_cond) return;  // the state found at start never fires
    // Fires on entering the wanted state, not while it lasts: with ON wanted, the sequence OFF,
    // ON, ON fires once. TOGGLE compares the source's state text instead of the earlier match.
    const bool fire = action == "TOGGLE" ? prev_source != current && cond : cond && !*prev_cond;
    if (!fire) {
        if (engine.verbose) common::log(tag + ": no change into " + wanted);
        return;
    }
    _fire_relay_relay_action(engine, tgt_serial, tgt_number, action, "relay_relay|" + id, duration, stamp);
}

void RelayRelayRules::_fire_relay_relay_action(ScenarioEngine& engine, const std::string& target_serial,
                                               int target_number, const std::string& action,
                                               const std::string& rule_id, long long duration,
                                               const std::string& stamp) {
    const double now = engine.clock().wall_seconds();
    const std::string target = relay_ref(target_serial, target_number);
    // Read before publishing, because both the toggle result and its revert state depend on what
    // the target was.
    const std::string before = stored_state(engine, target);
    const std::string state = action == "TOGGLE" ? (before == "ON" ? "OFF" : "ON") : action;
    const auto last = engine.last_action(rule_id);
    // If ON was sent at 100, another ON at 103 is held back and one at 105 goes out. A fixed
    // action that differs from the last recorded state passes at once.
    const bool allowed =
        !last || now - last->timestamp >= kDebounceSec || (action != "TOGGLE" && last->state != action);
    if (allowed) {
        engine._publish(target_serial, target_number, state);
        engine._mark(rule_id, state, stamp);
        common::log("[ScenarioEngine] 🔗 Relay-relay action: " + target + " -> " + state);
    } else {
        common::log("[ScenarioEngine] 🛡️ Relay-relay debounce protection: " + target + " " + state +
                    " sent " + seconds_text(now - last->timestamp) + "s ago");
    }
    // Reached after a debounced action as well, so a repeat trigger still renews the timer.
    if (duration <= 0) return;
    // ON and OFF revert to their opposite whatever the target was before; TOGGLE goes back to the
    // earlier state.
    const std::string revert = action == "ON"    ? "OFF"
                               : action == "OFF" ? "ON"
                                                 : (before == "ON" ? "ON" : "OFF");
    {
        std::lock_guard lk(mu_);
        // One timer per rule id: a 60 s timer started at 1000 and triggered again at 1040 now ends
        // at 1100.
        timers_[rule_id] = {now, static_cast<double>(duration), target_serial, target_number, revert};
    }
    common::log("[ScenarioEngine] ⏰ Timer started: " + target + " back to " + revert + " in " +
                std::to_string(duration) + "s");
}

// Sensor resets leave everything here untouched. For the others, clearing the conditions makes the
// next check of each rule a new baseline that cannot fire, and pending reverts are dropped. A
// watchdog reset keeps the source states.
void RelayRelayRules::clear(RuleStates which) {
    std::lock_guard lk(mu_);
    if (which == RuleStates::Sensor) return;
    conditions_.clear();
    timers_.clear();
    if (which != RuleStates::WatchdogReset) sources_.clear();
}

// Drops timers more than 300 s past their end without sending the revert: one started at 1000 for
// 60 s goes once `now` is beyond 1360.
void RelayRelayRules::cleanup(double now) {
    std::lock_guard lk(mu_);
    std::erase_if(timers_, [now](const auto& e) {
        return now - (e.second.start_time + e.second.duration) > kTimerKeepSec;
    });
}

std::size_t RelayRelayRules::condition_states() const {
    std::lock_guard lk(mu_);
    return conditions_.size();
}

std::size_t RelayRelayRules::timers() const {
    std::lock_guard lk(mu_);
    return timers_.size();
}

}  // namespace qiv::automation
