/*
 * Switches relays by the clock for a given tick: a rule's exact minute publishes ON or OFF as an
 * edge, and reinforce() then repeats the wanted state where the last known relay state calls for
 * it. Each edge is checked with _can_fire and recorded with _mark, under the relay's key for
 * weekly rules and a relay-and-slot key for slot rules. Slot rules also start a timer, which later
 * ends the slot with OFF. state_mu_ guards the shared maps and is released before each _publish. A
 * rule that throws is logged and the next one still runs.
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

// ---------------------------------------------------------------- tick

bool ScenarioEngine::_can_fire(const std::string& key, const std::string& state,
                               const std::string& stamp) const {
    std::lock_guard lk(state_mu_);
    auto it = last_actions_.find(key);
    // Refuses only a repeat of the last marked state within the same minute. Several ticks during
    // 08:00 thus send ON once, while OFF in that minute, or ON at 08:00 tomorrow, goes through.
    return it == last_actions_.end() || it->second.state != state || it->second.stamp != stamp;
}

// Must follow the publish it records, or the next tick in the same minute would send the command
// again.
void ScenarioEngine::_mark(const std::string& key, const std::string& state, const std::string& stamp) {
    std::lock_guard lk(state_mu_);
    last_actions_[key] = {state, stamp, clock_->wall_seconds()};
}

// Hands out a copy, so the caller can read it after the lock is gone.
std::optional<ScenarioEngine::LastAction> ScenarioEngine::last_action(const std::string& key) const {
    std::lock_guard lk(state_mu_);
    auto it = last_actions_.find(key);
    if (it == last_actions_.end()) return std::nullopt;
    return it->second;
}
// Brings a relay back to the wanted state when its last known one differs. An unknown state counts
// as not ON, so an active rule sends ON; an inactive rule sends OFF to an unknown relay only with
// switch_never_seen_off. A non-empty check_line also forces the log line.
void ScenarioEngine::reinforce(const std::string& serial, int number, bool active, bool switch_never_seen_off,
                               long long interval, double now, const std::string& check_line) {
    if (interval <= 0) return;
    const std::string ref = relay_ref(serial, number);
    std::optional<std::string> current;
    std::optional<double> hold;
    {
        // The last check, relay state and manual hold are copied out under one lock, so they
        // belong together and logging and publishing run without it.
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
        // A manual hold that still runs wins over the rule: the relay stays on and its present
        // state is recorded. Once the hold has expired it is erased and OFF goes out.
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
    // Recorded even when nothing was published, so the interval spaces checks, not commands. With
    // 60 and a check at 1000, a call at 1059 returns early and one at 1060 checks again.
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
            // On other days the rule sends neither edge nor reinforcement, so a relay it left on
            // is not switched off here.
            if (!days_contain(rule, w.effective_weekday)) continue;
            const std::string key = relay_ref(relay->serial, relay->number);
            for (const auto& [field, state] : {std::pair{"on", "ON"}, std::pair{"off", "OFF"}}) {
                auto it = rule.find(field);
                // The edge needs a tick within the exact minute. If none came, reinforce() below
                // still catches up from the window.
                if (it == rule.end() || !it->is_string() || common::trim(it->get<std::string>()) != t.hhmm)
                    continue;
                // The key is the relay alone, so two weekly rules that turn the same relay ON in
                // the same minute publish once.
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
            // The false leaves a relay of unknown state alone outside the window; w.inside decides
            // the wanted state whether or not an edge fired.
            reinforce(relay->serial, relay->number, w.inside, false, _rule_int(rule, "reinforce", 60), t.now,
                      "rule " + std::to_string(index) + " (" + text("on") + "-" + text("off") + ") ");
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] Time rule error: ") + e.what());
        }
    }
}

// Works through each rule in a fixed order: start timers for slots that begin now, end those that
// have run out, then reinforce from what is left. Reinforcing earlier would treat an expired slot
// as still running.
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
                        // The timer keeps its own start, duration and relay, so changing the
                        // slot's duration later does not move the end of a run in progress.
                        std::lock_guard lk(state_mu_);
                        time_based_timers_[slot_key(s)] = {t.now, s.duration_minutes, relay->serial,
                                                           relay->number};
                    }
                    common::log("[ScenarioEngine] ⏰ Time-based rule " + std::to_string(index) + " slot " +
                                std::to_string(s.index + 1) + " ON at " + t.hhmm + " -> /QIV/relay" +
                                relay->serial + "/in/string");
                }
            }
            // This pass also runs on days the rule doesn't list. A 60-minute slot started Monday
            // at 23:30 still gets its OFF on Tuesday at 00:30.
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
                // Times are in seconds and the duration in minutes: a 30-minute timer started at
                // 1000 ends at 2800.
                if ((t.now - timer->start_time) / 60.0 >= timer->duration_minutes) {
                    if (_can_fire(slot_key(s), "OFF", t.stamp)) {
                        _publish(timer->serial, timer->number, "OFF");
                        _mark(slot_key(s), "OFF", t.stamp);
                    }
                    // The timer goes even when _can_fire held back the OFF, otherwise it would
                    // expire again on each later tick.
                    std::lock_guard lk(state_mu_);
                    time_based_timers_.erase(slot_key(s));
                } else {
                    live_timer = true;
                }
            }
            if (!today) continue;
            // Either source makes the slot active. The clock window covers a start minute that had
            // no tick, for example minutes 420 to 449 for 07:00 and 30 minutes. It doesn't wrap at
            // midnight, so past 23:59 only the timer counts.
            bool active = live_timer;
            for (const auto& s : slots)
                if (s.valid && t.minute >= s.start() && t.minute < s.start() + s.duration_minutes)
                    active = true;
            // The true sends OFF to a relay whose state was never seen when no slot is active.
            reinforce(relay->serial, relay->number, active, true, _rule_int(rule, "reinforce", 60), t.now,
                      "");
        } catch (const std::exception& e) {
            common::log("[ScenarioEngine] Time-based rule " + std::to_string(index) + " error: " + e.what());
        }
    }
}

// Tells whether some rule's window covers this relay at `now`, and the largest
// outside_time_duration among its rules, 0 if none sets one.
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
        // Taken before the day is checked, so the limit also counts on days the rule doesn't run.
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
        // rule_slots throws before the first slot is looked at, so a malformed rule adds nothing
        // to inside, though its duration limit has been counted.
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

}  // namespace qiv::automation
