// Relay-to-relay rules: immediate and tick evaluation against a fake relay board on a real
// broker, with a fake clock for the debounce and the revert timers.
#include "automation/relay_relay_rules.hpp"

#include <gtest/gtest.h>

#include "automation/scenario_rules.hpp"
#include "rules_on_board.hpp"

using namespace qiv;
using namespace qiv::automation;
using namespace std::chrono_literals;

namespace {

class RelayRelayOnBroker : public test::RulesOnBoard {
protected:
    void start(const std::string& rules) {
        hooks.evaluate_relay_relay_rules_fn = [this](const TickTime& t) {
            if (auto* e = live.load()) rules_.evaluate(*e, t);
        };
        hooks.evaluate_relay_relay_rules_for_source_fn = [this](const std::string& serial, int number) {
            if (auto* e = live.load()) rules_.evaluate_for_source(*e, serial, number);
        };
        RulesOnBoard::start(rules);
    }
    // Switches a source by hand and waits until the engine has seen it and the board has what it sent.
    void source(int number, bool on) {
        board->set_relay(number, on);
        const std::string ref = "9_" + std::to_string(number);
        ASSERT_TRUE(
            test::wait_until([&] { return engine->latest_relay_states()[ref] == (on ? "ON" : "OFF"); }));
        settle();
    }

    RelayRelayRules rules_;
};

}  // namespace

TEST_F(RelayRelayOnBroker, SourceOnSwitchesTheTargetAtOnceAndRevertsAfterTheDuration) {
    start(R"({"relayRelayRules": [{"sourceSerial": "9", "sourceNumber": 1, "sourceState": "on",
              "targetSerial": "9", "targetNumber": 2, "action": "ON", "duration": 60}]})");
    EXPECT_EQ(tick(), 0u);  // the first observation only records
    source(1, true);
    EXPECT_EQ(board->commands().size(), 1u);  // before any tick
    EXPECT_TRUE(board->relay(2));
    source(1, false);
    clock->advance(2s);
    source(1, true);  // within 5 s: debounced, but the timer restarts
    EXPECT_EQ(board->commands().size(), 1u);
    EXPECT_EQ(rules_.timers(), 1u);
    EXPECT_EQ(tick(59), 1u);  // 59 s after the restart
    EXPECT_TRUE(board->relay(2));
    EXPECT_EQ(tick(1), 2u);
    EXPECT_TRUE(test::wait_until([&] { return !board->relay(2); }));
    EXPECT_EQ(rules_.timers(), 0u);
    source(1, false);  // leaving the state does nothing
    EXPECT_EQ(tick(), 2u);
}

TEST_F(RelayRelayOnBroker, ToggleRevertsToTheStateBeforeAndTheStartStateNeverFires) {
    board->set_relay(5, true);
    start(R"({"relayRelayRules": [{"sourceSerial": "9", "sourceNumber": 3, "sourceState": "ON",
              "targetSerial": "9", "targetNumber": 4, "action": "toggle", "duration": 30},
             {"sourceSerial": "9", "sourceNumber": 5, "sourceState": "ON", "targetSerial": "9",
              "targetNumber": 6, "duration": 5, "durationType": "Forever"},
             {"sourceSerial": "9", "sourceNumber": 0, "sourceState": "ON", "targetSerial": "9",
              "targetNumber": 7}]})");
    EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(tick(), 0u);  // relay 5 was ON from the start
    EXPECT_EQ(rules_.condition_states(), 2u);
    source(3, true);
    EXPECT_TRUE(test::wait_until([&] { return board->relay(4); }));
    EXPECT_EQ(tick(29), 1u);
    EXPECT_EQ(tick(1), 2u);
    EXPECT_TRUE(test::wait_until([&] { return !board->relay(4); }));

    // Fires after a change into the state; "forever" leaves the target on.
    source(5, false);
    source(5, true);
    EXPECT_TRUE(test::wait_until([&] { return board->relay(6); }));
    EXPECT_EQ(rules_.timers(), 0u);
    EXPECT_EQ(tick(60), 3u);

    rules_.clear(RuleStates::WatchdogReset);  // conditions go, the source states stay
    EXPECT_EQ(rules_.condition_states(), 0u);
    EXPECT_EQ(tick(), 3u);
}
