#pragma once
// Relay-to-relay rules: a target relay follows a source relay entering a given state, optionally
// switched back after a duration. Evaluated on the tick and at once when the source changes, on
// the server console only. State is keyed by the rule's content.
#include <cstddef>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "automation/scenario_hooks.hpp"

namespace qiv::automation {

class ScenarioEngine;
struct TickTime;

class RelayRelayRules {
public:
    // Expired revert timers first, then every rule.
    void evaluate(ScenarioEngine& engine, const TickTime& t);
    // The rules whose source is the relay that just changed.
    void evaluate_for_source(ScenarioEngine& engine, const std::string& serial, int number);
    // All and RelayRelay empty everything; the watchdog's reset keeps the source states.
    void clear(RuleStates which);
    // Drops timers that ran out more than 300 s ago.
    void cleanup(double now);
    std::size_t condition_states() const;
    std::size_t timers() const;

private:
    struct Timer {
        double start_time = 0;
        double duration = 0;
        std::string target_serial;
        int target_number = 0;
        std::string revert_state;
    };
    void evaluate_rule(ScenarioEngine& engine, const nlohmann::ordered_json& rule, int index,
                       const std::string& stamp, const std::string* only_source);
    void _fire_relay_relay_action(ScenarioEngine& engine, const std::string& target_serial, int target_number,
                                  const std::string& action, const std::string& rule_id, long long duration,
                                  const std::string& stamp);

    mutable std::mutex mu_;
    std::map<std::string, bool> conditions_;
    std::map<std::string, std::string> sources_;
    std::map<std::string, Timer> timers_;
};

}  // namespace qiv::automation
