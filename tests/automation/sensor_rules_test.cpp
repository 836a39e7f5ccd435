// Sensor rules on the engine's tick: a real broker, a fake relay board and a fake clock.
#include "automation/sensor_rules.hpp"

#include <gtest/gtest.h>

#include "automation/scenario_rules.hpp"
#include "rules_on_board.hpp"

using namespace qiv;
using namespace qiv::automation;
using namespace std::chrono_literals;

namespace {

// The engine's rule hooks are wired to the fixture's own SensorRules, so a test can also call
// rules_ directly. A reading given to air goes straight to the engine, not through the broker, and
// takes effect at the next tick.
class SensorRulesOnBroker : public test::RulesOnBoard {
protected:
    void start(const std::string& rules) {
        // The engine is looked up through live at each call instead of being captured here; while
        // live is null, a tick evaluates no sensor rule.
        hooks.evaluate_sensor_rules_fn = [this](const TickTime& t) {
            if (auto* e = live.load()) rules_.evaluate(*e, t);
        };
        hooks.clear_rule_states_fn = [this](RuleStates which) { rules_.clear(which); };
        RulesOnBoard::start(rules);
    }
    void air(const std::string& payload) { engine->_on_air_message(test::message("/QIV/AIR77", payload)); }

    SensorRules rules_;
};

}  // namespace

TEST(SensorCompare, OperatorsAndTheEqualityBand) {
    struct Case {
        double value;
        const char* op;
        double threshold;
        bool holds;
    };
    // Equality has a tolerance: 24.95 is 0.05 away from 25 and holds, 24.9 is 0.1 away and does
    // not. Spaces around the operator are ignored, and an unsupported operator, such as >= or an
    // empty one, is false even for 30 against 20.
    const Case cases[] = {{24.95, "=", 25, true}, {24.9, "=", 25, false},   {25.09, " = ", 25, true},
                          {28, ">", 27.5, true},  {27.5, ">", 27.5, false}, {19, "<", 20, true},
                          {20, "<", 20, false},   {30, ">=", 20, false},    {30, "", 20, false}};
    for (const auto& c : cases)
        EXPECT_EQ(_eval_sensor_compare(c.value, c.op, c.threshold), c.holds)
            << c.value << " " << c.op << " " << c.threshold;
}

TEST_F(SensorRulesOnBroker, ThresholdSendsItsEdgeAndRepeatsWhileItHolds) {
    // The padded serial and the threshold given as text must both be accepted.
    start(R"({"sensorRules": [{"relaySerial": " 9 ", "relayNumber": 1, "sensorSerial": "77",
              "param": "temperature", "operator": ">", "threshold": "27.5", "action": "on"}]})");
    air(R"({"temperature": 28})");
    EXPECT_EQ(tick(), 1u);
    EXPECT_TRUE(test::wait_until([&] { return board->relay(1); }));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tick(), 1u);  // 25 s: no repeat yet
    EXPECT_EQ(tick(), 2u);                              // 30 s
    air(R"({"temperature": 27})");
    // Switched off behind the rule's back, so the wait at the end can only succeed through a newly
    // sent ON.
    board->set_relay(1, false);
    EXPECT_EQ(tick(60), 2u);  // below the threshold: nothing, not even OFF
    air(R"({"temperature": 28})");
    EXPECT_EQ(tick(), 3u);  // a new edge
    EXPECT_TRUE(test::wait_until([&] { return board->relay(1); }));
}

TEST_F(SensorRulesOnBroker, BandKeepsItsSideAndFirstReadingInsideDoesNothing) {
    start(R"({"sensorRules": [{"relay_serial": "9", "relay_number": 2, "sensorSerial": "77",
              "param": "humidity", "mode": "Band", "onOperator": "<", "on_threshold": 20,
              "off_operator": ">", "offThreshold": "40"}]})");
    // 30 is neither below 20 nor above 40, and there is no earlier side to keep.
    air(R"({"humidity": 30})");
    EXPECT_EQ(tick(), 0u);
    air(R"({"humidity": 15})");
    EXPECT_EQ(tick(), 1u);
    EXPECT_TRUE(test::wait_until([&] { return board->relay(2); }));
    air(R"({"humidity": 30})");
    EXPECT_EQ(tick(), 1u);
    EXPECT_EQ(tick(30), 2u);  // kept ON, repeated
    air(R"({"humidity": 45})");
    EXPECT_EQ(tick(), 3u);
    EXPECT_TRUE(test::wait_until([&] { return !board->relay(2); }));
    air(R"({"humidity": 30})");
    // Back between the limits, the OFF side is kept; 5 s after its edge the repeat is not due yet.
    EXPECT_EQ(tick(), 3u);
    EXPECT_FALSE(board->relay(2));
    EXPECT_EQ(rules_.condition_states(), 0u);  // band sides are not conditions
}

TEST_F(SensorRulesOnBroker, ToggleOnBothChangesAndAMissingValueIsZero) {
    start(R"({"sensorRules": [{"relaySerial": "9", "relayNumber": 3, "sensorSerial": "77",
              "param": "co2", "operator": "<", "threshold": 1, "action": "TOGGLE"},
             {"relaySerial": "9", "relayNumber": 4, "sensorSerial": "77", "param": "bogus",
              "operator": "<", "threshold": 1},
             {"relaySerial": "9", "relayNumber": 5, "sensorSerial": "78", "param": "co2",
              "operator": "<", "threshold": 1}]})");
    air(R"({"temperature": 21})");  // no CO2: compared as 0, but a first evaluation never toggles
    EXPECT_EQ(tick(), 0u);
    air(R"({"temperature": 21, "co2": 600})");
    // 600 < 1 fails where 0 < 1 held before, and that change toggles.
    EXPECT_EQ(tick(), 1u);
    EXPECT_TRUE(test::wait_until([&] { return board->relay(3); }));
    EXPECT_EQ(tick(), 1u);
    air(R"({"temperature": 21})");
    EXPECT_EQ(tick(), 2u);
    EXPECT_TRUE(test::wait_until([&] { return !board->relay(3); }));
    EXPECT_FALSE(board->relay(4));  // an unknown parameter and an unheard sensor are skipped
    EXPECT_FALSE(board->relay(5));

    rules_.clear(RuleStates::WatchdogReset);  // back to a first evaluation
    // Against the state from before the clear, 600 would be a change from holding to not holding
    // and would toggle. The total staying at 2 shows that the state was forgotten.
    air(R"({"temperature": 21, "co2": 600})");
    EXPECT_EQ(tick(), 2u);
}
