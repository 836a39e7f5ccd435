#pragma once
// A scenario engine on a real broker with a fake relay board "9" (8 relays) and a fake clock,
// for the rule kinds that plug into the engine's hooks.
#include <atomic>

#include "automation_test_util.hpp"
#include "tests/support/fake_relay_board.hpp"
#include "tests/support/scenario_hook_fns.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::test {

class RulesOnBoard : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        ASSERT_TRUE(connect_with_peer(broker, client, peer, seen));
        // The engine's client answers an echo with a marker, after its callbacks before it.
        client->add_filter_callback(kEcho, [](common::MqttClient& c, const common::MqttMessage&) {
            c.publish(kBarrierTopic, "", 0, false);
        });
        ASSERT_TRUE(client->subscribe(kEcho, 1).wait(5s));
        for (const char* t : {kBarrierTopic, "/QIV/relay9/in/string"})
            ASSERT_TRUE(peer->subscribe(t, 1).wait(5s));
        board = std::make_unique<FakeRelayBoard>(broker.client_options(), "9", 8);
        ASSERT_TRUE(board->connected());
    }
    void TearDown() override {
        live = nullptr;
        engine.reset();
        board.reset();
    }
    // Publishes the rules retained and starts the engine with `hooks`; they reach it through `live`.
    void start(const std::string& rules) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(peer->publish(automation::kRulesTopic, rules, 1, true).wait(2s));
        automation::ScenarioEngineOptions o = no_logger();
        o.support_dir = support.path().string();
        o.clock = clock;
        engine = std::make_unique<automation::ScenarioEngine>(client, hooks.hooks(), o);
        live = engine.get();
        ASSERT_TRUE(wait_until(
            [&] { return !engine->sensor_rules()->empty() || !engine->relay_relay_rules()->empty(); }));
        ASSERT_TRUE(wait_until([&] { return engine->latest_relay_states().size() == 8; }));
    }
    // One tick `seconds` later; the number of board commands after it.
    std::size_t tick(int seconds = 5) {
        clock->advance(std::chrono::seconds(seconds));
        engine->_tick();
        settle();
        return board->commands().size();
    }
    // Until the board has every command the engine sent so far, from its message callbacks too:
    // the peer hears them before the marker that answers its echo (the engine's QoS 0 order).
    void settle() {
        using namespace std::chrono_literals;
        const std::size_t n = seen.count(kBarrierTopic);
        EXPECT_TRUE(peer->publish(kEcho, "", 1, false).wait(5s));
        EXPECT_TRUE(seen.wait_count(kBarrierTopic, n + 1));
        EXPECT_TRUE(wait_until([&] { return board->commands().size() == seen.count(board->in_topic()); }));
        // The next tick decides on the board's report of them: the engine has it once its view is
        // the board's (an unchanged report changes nothing there).
        EXPECT_TRUE(wait_until([&] {
            const auto states = engine->latest_relay_states();
            for (int i = 1; i <= 8; ++i) {
                const auto it = states.find("9_" + std::to_string(i));
                if (it == states.end() || it->second != (board->relay(i) ? "ON" : "OFF")) return false;
            }
            return true;
        }));
    }
    static constexpr const char* kEcho = "qiv-test/echo";

    MosquittoBroker broker;
    TempDir support{"qiv-rules"};
    std::shared_ptr<common::FakeClock> clock =
        std::make_shared<common::FakeClock>(local_time(2026, 12, 14, 21, 59, 55));
    std::shared_ptr<common::MqttClient> client;
    std::unique_ptr<common::MqttClient> peer;
    MessageLog seen;
    ScenarioHookFns hooks;
    std::unique_ptr<automation::ScenarioEngine> engine;
    std::atomic<automation::ScenarioEngine*> live{nullptr};
    std::unique_ptr<FakeRelayBoard> board;
};

}  // namespace qiv::test
