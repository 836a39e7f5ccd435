/*
 * Adapts plain functions to the five interfaces through which the scenario engine reaches its
 * surroundings. A test sets the function members, then calls hooks(), which puts this object's
 * address into each slot whose group has a function set. The engine's virtual calls then land in
 * the overrides, which forward to those functions. The set of groups is fixed when hooks() runs,
 * so a function that is to bring in its group has to be set before that.
 */
#pragma once
// The scenario engine's hooks filled with functions, so a test states only what it watches. A
// part reaches the engine when one of its functions is set; an empty function in it does what
// the engine does without that part.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "automation/scenario_hooks.hpp"

namespace qiv::test {

// hooks() hands out raw pointers to this object, so it must neither move nor be destroyed while
// they are in use. Copying it does not redirect hooks already taken: they still point at the first
// object.
struct ScenarioHookFns final : automation::ConsoleRole,
                               automation::KeyPanels,
                               automation::VirtualKeys,
                               automation::Thermostats,
                               automation::RuleKinds {
    // This is its group's only function, so a filled role slot implies it is set and the override
    // calls it unchecked. The same holds for the virtual key and thermostat groups.
    std::function<bool()> is_server_mode_fn;

    std::function<void(const std::string& serial, int count)> remember_smart_key_panel_fn;
    std::function<bool(const std::string& serial)> is_gilsa_serial_fn;
    std::function<void(const std::string& serial, const std::string& command)> handle_qiv_in_fn;

    std::function<void(int number, const std::string& state)> handle_virtual_key_control_fn;

    std::function<void(const std::string& serial, const std::map<std::string, double>& values, double ts)>
        feed_sensor_fn;

    std::function<void(const std::string& serial, const automation::AirSensorReading& reading,
                       const std::set<std::string>& active_keys)>
        evaluate_air_quality_alarms_fn;
    std::function<void(const std::string& serial, int number)> evaluate_relay_relay_rules_for_source_fn;
    std::function<void(const automation::TickTime& t)> evaluate_sensor_rules_fn;
    std::function<void(const automation::TickTime& t)> evaluate_relay_relay_rules_fn;
    std::function<void(automation::RuleStates which)> clear_rule_states_fn;

    // Lives as long as the engine built with them.
    automation::ScenarioHooks hooks() {
        // Slots of groups without a function keep the defaults of ScenarioHooks.
        automation::ScenarioHooks h;
        if (is_server_mode_fn) h.role = this;
        // One function of a group is enough to fill its slot, so the others may still be empty
        // when their overrides are called. Setting only remember_smart_key_panel_fn, for example,
        // also routes is_gilsa_serial here.
        if (remember_smart_key_panel_fn || is_gilsa_serial_fn || handle_qiv_in_fn) h.key_panels = this;
        if (handle_virtual_key_control_fn) h.virtual_keys = this;
        if (feed_sensor_fn) h.thermostats = this;
        if (evaluate_air_quality_alarms_fn || evaluate_relay_relay_rules_for_source_fn ||
            evaluate_sensor_rules_fn || evaluate_relay_relay_rules_fn || clear_rule_states_fn)
            h.rules = this;
        return h;
    }

    bool is_server_mode() override { return is_server_mode_fn(); }

    void remember_smart_key_panel(const std::string& serial, int count) override {
        if (remember_smart_key_panel_fn) remember_smart_key_panel_fn(serial, count);
    }
    bool is_gilsa_serial(const std::string& serial) override {
        // Answers true only if handle_qiv_in_fn is set as well, so a caller that asks this first
        // never sends a command to an empty function.
        return is_gilsa_serial_fn && handle_qiv_in_fn && is_gilsa_serial_fn(serial);
    }
    void handle_qiv_in(const std::string& serial, const std::string& command) override {
        // Unchecked because is_gilsa_serial guards it; called directly with an empty function, it
        // throws std::bad_function_call.
        handle_qiv_in_fn(serial, command);
    }

    void handle_virtual_key_control(int number, const std::string& state) override {
        handle_virtual_key_control_fn(number, state);
    }

    void feed_sensor(const std::string& serial, const std::map<std::string, double>& values,
                     double ts) override {
        feed_sensor_fn(serial, values, ts);
    }
    // Setting feed_sensor_fn replaces the whole thermostat part, so software thermostats and
    // schedules do nothing in such a test.
    void evaluate_software_thermostats(double) override {}
    void evaluate_thermostat_schedules(double, int, const std::string&) override {}

    void evaluate_air_quality_alarms(const std::string& serial, const automation::AirSensorReading& reading,
                                     const std::set<std::string>& active_keys) override {
        // Each rule override checks its own function, because any one of the five fills the shared
        // slot.
        if (evaluate_air_quality_alarms_fn) evaluate_air_quality_alarms_fn(serial, reading, active_keys);
    }
    void evaluate_relay_relay_rules_for_source(const std::string& serial, int number) override {
        if (evaluate_relay_relay_rules_for_source_fn)
            evaluate_relay_relay_rules_for_source_fn(serial, number);
    }
    void evaluate_sensor_rules(const automation::TickTime& t) override {
        if (evaluate_sensor_rules_fn) evaluate_sensor_rules_fn(t);
    }
    void evaluate_relay_relay_rules(const automation::TickTime& t) override {
        if (evaluate_relay_relay_rules_fn) evaluate_relay_relay_rules_fn(t);
    }
    void clear_rule_states(automation::RuleStates which) override {
        if (clear_rule_states_fn) clear_rule_states_fn(which);
    }
    // Rule states are not kept here, so there is nothing to clean up and the sizes below are
    // value-initialised.
    void cleanup_rule_states(double) override {}
    automation::RuleStateSizes rule_state_sizes() override { return {}; }
};

}  // namespace qiv::test
