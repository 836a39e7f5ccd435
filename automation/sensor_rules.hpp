#pragma once
// Sensor rules: switch a relay when an air-sensor value crosses a threshold ("single") or keep it
// on one side of a band with two thresholds ("band"). Evaluated on the server console's tick;
// a rule's state is keyed by its content, so reordering the list keeps it.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "automation/scenario_hooks.hpp"

namespace qiv::automation {

class ScenarioEngine;
struct TickTime;

// ">" value > threshold, "<" value < threshold, "=" within 0.1; any other operator is false.
bool _eval_sensor_compare(double value, const std::string& op, double threshold);

class SensorRules {
public:
    void evaluate(ScenarioEngine& engine, const TickTime& t);
    // All and Sensor empty everything; the watchdog's reset keeps the band sides.
    void clear(RuleStates which);
    std::size_t condition_states() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, bool> conditions_;         // single-mode rule -> last condition
    std::map<std::string, std::string> band_sides_;  // band rule -> "ON" or "OFF"
};

}  // namespace qiv::automation
