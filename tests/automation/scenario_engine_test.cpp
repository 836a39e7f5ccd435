/*
 * Tests the scenario engine from its rule parsing helpers to its running loop. Most tests use a
 * real broker, a fake relay board and a fake clock: rules are published as a retained message, the
 * engine loads them, a tick compares them with the relay states it has heard, and its commands go
 * to the board, whose reports close the loop. Messages travel asynchronously, so a test waits for
 * the engine's view before it ticks, and sends a marker before it claims that nothing more was
 * sent. The last test runs the engine's own thread without a client.
 */
#include "automation/scenario_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "automation/device_logger.hpp"
#include "automation/log_queries.hpp"
#include "common/fs.hpp"
#include "tests/automation/automation_test_util.hpp"
#include "tests/support/fake_relay_board.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/scenario_hook_fns.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::automation {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WeeklyWindow, WrapsMidnightAndBelongsToItsStartDay) {
    // Weekdays count from Monday as 0, so this window runs from Monday 22:00 to Tuesday 08:00.
    const auto rule = ordered_json::parse(R"({"on": "22:00", "off": "08:00", "days": [0]})");
    struct Case {
        const char* when;
        int weekday;
        int minute;
        bool judged;  // effective weekday in days
        bool inside;
    };
    // At Tuesday 08:00 the window is over but still judged as Monday's, which lets the rule switch
    // OFF at its end. One minute later Tuesday counts. Monday 07:00 is inside the hours but
    // belongs to Sunday's window, which is not listed.
    const Case cases[] = {
        {"Mon 21:59", 0, 21 * 60 + 59, true, false}, {"Mon 23:00", 0, 23 * 60, true, true},
        {"Tue 07:59", 1, 7 * 60 + 59, true, true},   {"Tue 08:00", 1, 8 * 60, true, false},
        {"Tue 08:01", 1, 8 * 60 + 1, false, false},  {"Mon 07:00", 0, 7 * 60, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const WeeklyWindow w = weekly_window(rule, c.weekday, c.minute);
        EXPECT_EQ(days_contain(rule, w.effective_weekday), c.judged);
        EXPECT_EQ(w.inside, c.inside);
    }
    // With just a start, the window runs from 18:30 to the end of the same day. With just an end,
    // noon is outside. Equal start and end cover the whole day, so even 00:03 is inside.
    const auto on_only = ordered_json::parse(R"({"on": "18:30"})");
    EXPECT_TRUE(weekly_window(on_only, 3, 23 * 60 + 59).inside);
    EXPECT_FALSE(weekly_window(on_only, 3, 18 * 60 + 29).inside);
    EXPECT_FALSE(weekly_window(ordered_json::parse(R"({"off": "18:30"})"), 3, 12 * 60).inside);
    EXPECT_TRUE(weekly_window(ordered_json::parse(R"({"on": "07:00", "off": "07:00"})"), 3, 3).inside);
}

TEST(RuleFields, WholeSecondsAndSlots) {
    const auto rule = ordered_json::parse(
        R"({"a": "90", "b": -5, "c": "x", "d": null, "e": "", "f": 12.9, "g": true,
            "time_slots": [{"time": "6:00", "duration_minutes": "30"}, {"hour": 23, "duration_minutes": 20.7},
                           {"time": "6:xx", "duration_minutes": 5}, {"hour": 24, "minute": 0, "duration_minutes": 5},
                           {"hour": 1, "minute": 0, "duration_minutes": 0}]})");
    // Number texts are read and fractions cut, so "90" gives 90 and 12.9 gives 12. Negative
    // numbers, other text, null, booleans and missing keys give the default of 60.
    const std::pair<const char*, long long> ints[] = {{"a", 90}, {"b", 60}, {"c", 60}, {"d", 60},
                                                      {"e", 60}, {"f", 12}, {"g", 60}, {"missing", 60}};
    for (const auto& [key, expected] : ints) EXPECT_EQ(_rule_int(rule, key, 60), expected) << key;
    const auto slots = rule_slots(rule);
    // Bad slots stay in the list and are marked invalid, so positions still match the rule. Users
    // of the list must check the flag.
    ASSERT_EQ(slots.size(), 5u);
    EXPECT_TRUE(slots[0].valid);
    EXPECT_EQ(slots[0].start(), 360);
    EXPECT_EQ(slots[0].duration_minutes, 30);
    // A missing minute counts as 0 and the duration 20.7 is cut to 20, so this slot starts at
    // minute 1380.
    EXPECT_TRUE(slots[1].valid);
    EXPECT_EQ(slots[1].start(), 23 * 60);
    EXPECT_EQ(slots[1].duration_minutes, 20);
    // These three fail for different reasons: minutes that are not a number, hour 24, and a
    // duration of zero.
    EXPECT_FALSE(slots[2].valid);
    EXPECT_FALSE(slots[3].valid);
    EXPECT_FALSE(slots[4].valid);
    // An hour given as text throws instead of marking the slot invalid, so callers have to expect
    // an exception.
    EXPECT_THROW(rule_slots(ordered_json::parse(R"({"time_slots": [{"hour": "x", "duration_minutes": 5}]})")),
                 std::exception);
}

// A real broker, a fake clock and a fake relay board: rules run as closed loops.
class EngineOnBroker : public ::testing::Test {
protected:
    // Creates neither the engine nor the board, so a test can first set hooks, write files or
    // publish rules. The peer listens to the command topics of all boards and to the marker.
    void SetUp() override {
        ASSERT_TRUE(test::connect_with_peer(broker, client, peer, seen));
        for (const char* t : {"/QIV/+/in/string", test::kBarrierTopic})
            ASSERT_TRUE(peer->subscribe(t, 1).wait(2s));
    }
    // The engine goes first, while the board, the clients and the broker are still there.
    void TearDown() override {
        engine.reset();
        board.reset();
    }
    // The hooks are handed over here, so tests fill them in before this call. The rules file and
    // the device logs stay inside the temporary directory.
    void make_engine() {
        ScenarioEngineOptions o;
        o.support_dir = support.path().string();
        o.device_log_dir = (support.path() / "logs").string();
        o.clock = clock;
        engine = std::make_unique<ScenarioEngine>(client, hooks.hooks(), o);
    }
    void make_board(const std::string& serial = "9") {
        board = std::make_unique<test::FakeRelayBoard>(broker.client_options(), serial, 8);
        ASSERT_TRUE(board->connected());
    }
    // Retained, so an engine created afterwards still receives the rules when it subscribes.
    void publish_rules(const std::string& payload) {
        ASSERT_TRUE(peer->publish(kRulesTopic, payload, 1, true).wait(2s));
    }
    // Returns an empty string for a relay the engine has not heard of, which differs from a known
    // OFF.
    std::string relay(const std::string& ref) {
        auto s = engine->latest_relay_states();
        return s.contains(ref) ? s[ref] : "";
    }
    // Rules decide on the engine's view, which trails the board by a trip through the broker. Wait
    // for it before a tick that depends on the state.
    bool engine_sees(const std::string& ref, const std::string& state) {
        return test::wait_until([&] { return relay(ref) == state; });
    }
    void at(std::chrono::system_clock::time_point t) { clock->set_wall(t); }
    // Everything the engine has published so far has reached the peer: a marker it sends now
    // comes after it.
    void settle() { ASSERT_TRUE(test::broker_barrier(*client, seen)); }
    // The commands the engine sent the board, as the peer heard them.
    std::vector<std::string> commands_sent() const {
        std::vector<std::string> out;
        // The log also holds markers and other topics, so it is filtered by the board's command
        // topic.
        for (const auto& m : seen.all())
            if (m.topic == board->in_topic()) out.push_back(m.payload);
        return out;
    }

    test::MosquittoBroker broker;
    test::TempDir support{"qiv-support"};
    std::shared_ptr<common::FakeClock> clock =
        std::make_shared<common::FakeClock>(test::local_time(2026, 12, 14, 21, 59, 50));  // a Monday
    test::MessageLog seen;  // outlives the peer that records into it
    std::shared_ptr<common::MqttClient> client;
    std::unique_ptr<common::MqttClient> peer;
    test::ScenarioHookFns hooks;
    std::unique_ptr<ScenarioEngine> engine;
    std::unique_ptr<test::FakeRelayBoard> board;
};

// Relay 3 is ON from Monday 22:00 to Tuesday 08:00, and a state changed by hand is corrected after
// 60 seconds.
constexpr const char* kNightRule =
    R"({"timeRules": [{"relay_serial": "9", "relay_number": 3, "days": [0], "on": "22:00", "off": "08:00",
                      "reinforce": 60, "name": "night"}]})";

TEST_F(EngineOnBroker, TimeRuleSwitchesOnItsEdgeOnceAndReinforces) {
    publish_rules(kNightRule);
    make_engine();
    make_board();
    ASSERT_TRUE(test::wait_until([&] { return engine->time_rules()->size() == 1; }));
    ASSERT_TRUE(engine_sees("9_3", "OFF"));

    at(test::local_time(2026, 12, 14, 21, 59, 55));
    engine->_tick();  // outside the window, relay OFF: nothing to do
    at(test::local_time(2026, 12, 14, 22, 0, 0));
    engine->_tick();
    ASSERT_TRUE(engine_sees("9_3", "ON"));
    // Eleven more ticks reach 22:00:55. They all fall in the edge minute, so a rule that fired per
    // tick would send more than one command.
    for (int i = 1; i < 12; ++i) {  // the rest of the edge minute
        clock->advance(5s);
        engine->_tick();
    }
    settle();
    // Position in the command is the relay number, and X leaves a relay as it is: this one
    // switches relay 3 ON and touches no other.
    EXPECT_EQ(commands_sent(), std::vector<std::string>{"XX1XXXXX"});
    const auto mark = engine->last_action("9_3");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->state, "ON");
    // The stamp is the local time down to the minute, which is how fine the edge is recorded.
    EXPECT_EQ(mark->stamp, "202612142200");
    EXPECT_FALSE(engine->last_action("9_4"));

    // Switched OFF by hand: tolerated for `reinforce` seconds, then switched ON again.
    at(test::local_time(2026, 12, 14, 22, 1, 0));
    board->set_relay(3, false);
    ASSERT_TRUE(engine_sees("9_3", "OFF"));
    // 55 s after the change by hand is still within the 60 s, so no second command may go out. At
    // 22:02:00 the time is up.
    at(test::local_time(2026, 12, 14, 22, 1, 55));
    engine->_tick();
    settle();
    EXPECT_EQ(commands_sent().size(), 1u);
    EXPECT_FALSE(board->relay(3));
    at(test::local_time(2026, 12, 14, 22, 2, 0));
    engine->_tick();
    EXPECT_TRUE(test::wait_until([&] { return board->relay(3); }));
    EXPECT_EQ(board->commands().size(), 2u);
}

TEST_F(EngineOnBroker, WrappingWindowBelongsToTheDayItStarted) {
    publish_rules(kNightRule);
    make_engine();
    make_board();
    ASSERT_TRUE(test::wait_until([&] { return engine->time_rules()->size() == 1; }));
    ASSERT_TRUE(engine_sees("9_3", "OFF"));

    at(test::local_time(2026, 12, 15, 7, 59, 30));  // Tuesday, still Monday's window
    engine->_tick();
    ASSERT_TRUE(test::wait_until([&] { return board->relay(3); }));
    ASSERT_TRUE(engine_sees("9_3", "ON"));
    // Monday's window ends here. Although it is Tuesday, the end is judged by the day the window
    // started, so the relay is switched OFF.
    at(test::local_time(2026, 12, 15, 8, 0, 0));
    engine->_tick();
    ASSERT_TRUE(test::wait_until([&] { return !board->relay(3); }));
    EXPECT_EQ(board->commands(), (std::vector<std::string>{"XX1XXXXX", "XX0XXXXX"}));

    // Tuesday's own night is not in `days`: a relay switched ON by hand is left alone.
    ASSERT_TRUE(engine_sees("9_3", "OFF"));
    at(test::local_time(2026, 12, 15, 22, 0, 0));
    board->set_relay(3, true);
    ASSERT_TRUE(engine_sees("9_3", "ON"));
    // These times cover the start of the window and two later moments past the 60 s of
    // reinforcement, when a listed day would have caused a command.
    for (int m : {0, 2, 5}) {
        at(test::local_time(2026, 12, 15, 22, m, 0));
        engine->_tick();
    }
    // The end of Tuesday's window must not switch the relay OFF either, as that day is not listed.
    at(test::local_time(2026, 12, 16, 8, 0, 0));
    engine->_tick();
    settle();
    EXPECT_EQ(commands_sent().size(), 2u);
    EXPECT_TRUE(board->relay(3));
}

TEST_F(EngineOnBroker, TimeBasedSlotSwitchesOffAfterItsDurationAcrossMidnight) {
    publish_rules(R"({"timeBasedRules": [{"relay_serial": "9", "relay_number": 2, "days": [0], "reinforce": 0,
                      "time_slots": [{"time": "23:50", "duration_minutes": 20}]}]})");
    make_engine();
    make_board();
    ASSERT_TRUE(test::wait_until([&] { return engine->time_based_rules()->size() == 1; }));
    ASSERT_TRUE(engine_sees("9_2", "OFF"));
    at(test::local_time(2026, 12, 14, 23, 50, 3));
    // Two ticks in the same slot give a single ON command.
    engine->_tick();
    engine->_tick();
    ASSERT_TRUE(test::wait_until([&] { return board->relay(2); }));
    at(test::local_time(2026, 12, 15, 0, 9, 0));  // Tuesday, not listed: the timer still runs out
    engine->_tick();
    settle();
    EXPECT_EQ(commands_sent(), std::vector<std::string>{"X1XXXXXX"});
    EXPECT_TRUE(board->relay(2));
    // 20 minutes after 23:50:03 is 00:10:03, so the timer has run out by now. At 00:09 it still
    // had about a minute left.
    at(test::local_time(2026, 12, 15, 0, 10, 5));
    engine->_tick();
    ASSERT_TRUE(test::wait_until([&] { return !board->relay(2); }));
    EXPECT_EQ(board->commands(), (std::vector<std::string>{"X1XXXXXX", "X0XXXXXX"}));
}

TEST_F(EngineOnBroker, RelayStatusIsLoggedOnceAndLogRequestsAreAnswered) {
    make_engine();
    ASSERT_TRUE(engine->device_logger());
    LogQueries queries([&] { return engine->device_logger(); }, "", clock);
    queries.register_on(client);
    ASSERT_TRUE(peer->subscribe(kLogsResponseTopic, 1).wait(2s));

    // The same status arrives twice but is logged once. Its last field is not a number, and the
    // three relays are still taken from the three digits.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(peer->publish("/QIV/relay9/out/string", "101:000:abc", 1).wait(2s));
    ASSERT_TRUE(peer->publish("/QIV/relay9/out/string", "101:111:3", 1).wait(2s));  // inputs only
    ASSERT_TRUE(peer->publish("/QIV/relay5/out/string", "1:0:1", 1).wait(2s));      // marks the end
    // Messages are handled in order, so once this later status is visible, the ones for board 9
    // have been dealt with. It has another serial and stays out of the query below.
    ASSERT_TRUE(engine_sees("5_1", "ON"));
    const auto day = engine->device_logger()->get_logs("", "relay", "9");
    ASSERT_EQ(day["relays"].size(), 3u);

    // The request names no date, and the answer uses the current day of the fake clock.
    ASSERT_TRUE(peer->publish(kLogsRequestTopic, R"({"requestId": "q1", "type": "relay", "serial": "9"})", 1)
                    .wait(2s));
    ASSERT_TRUE(seen.wait_count(kLogsResponseTopic, 1));
    const auto answer = ordered_json::parse(seen.all().back().payload);
    EXPECT_EQ(answer["requestId"], "q1");
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["date"], "2026-12-14");
    ASSERT_EQ(answer["logs"].size(), 1u);
    const auto& relays = answer["logs"]["relays"];
    ASSERT_EQ(relays.size(), 3u);
    // The digits 101 are read from the left: relay 1 ON, relay 2 OFF, relay 3 ON.
    const std::pair<int, const char*> expected[] = {{1, "ON"}, {2, "OFF"}, {3, "ON"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(relays[i]["serial"], "9");
        EXPECT_EQ(relays[i]["number"], expected[i].first);
        EXPECT_EQ(relays[i]["state"], expected[i].second);
        EXPECT_EQ(relays[i]["timestamp"], "2026-12-14T21:59:50");
    }

    // A request that cannot be parsed still gets an answer. Its id is unknown, so it comes back
    // empty together with an error.
    ASSERT_TRUE(peer->publish(kLogsRequestTopic, "{oops", 1).wait(2s));
    ASSERT_TRUE(seen.wait_count(kLogsResponseTopic, 2));
    const auto failed = ordered_json::parse(seen.all().back().payload);
    EXPECT_EQ(failed["requestId"], "");
    EXPECT_EQ(failed["success"], false);
    EXPECT_TRUE(failed.contains("error"));
}

TEST_F(EngineOnBroker, StoredRulesReplayOnlyWhenTheBrokerHoldsNone) {
    const fs::path file = support.path() / kRulesFileName;
    ASSERT_TRUE(common::write_file(file, kNightRule));
    const std::string newer = R"({"timeRules": [{"relay_serial": "9", "relay_number": 1, "on": "06:00"},
                                               {"relay_serial": "9", "relay_number": 2, "on": "07:00"}]})";
    publish_rules(newer);
    make_engine();
    // False means that nothing was replayed: the broker already holds rules, and they win over the
    // file. The file has been overwritten with exactly the text the broker sent.
    EXPECT_FALSE(engine->bootstrap_rules_from_support());
    EXPECT_EQ(engine->time_rules()->size(), 2u);
    EXPECT_EQ(*common::read_file(file), newer);

    // Cleared: the file goes, and nothing is left to replay.
    publish_rules("");
    ASSERT_TRUE(test::wait_until([&] { return !fs::exists(file); }));
    EXPECT_TRUE(engine->time_rules()->empty());

    // Broker without retained rules: the file's copy is published and loaded.
    engine.reset();
    ASSERT_TRUE(common::write_file(file, kNightRule));
    make_engine();
    EXPECT_TRUE(engine->bootstrap_rules_from_support());
    EXPECT_TRUE(test::wait_until([&] { return engine->time_rules()->size() == 1; }));
}

TEST_F(EngineOnBroker, RulesMessageFormsAndNonServerConsole) {
    bool server = false;
    // The hook reads the variable when it is called, so changing it later turns this console into
    // the server without a new engine.
    hooks.is_server_mode_fn = [&] { return server; };
    make_engine();
    make_board();
    ASSERT_TRUE(engine_sees("9_1", "OFF"));
    publish_rules(R"({"timeRules": [{"relay_serial": "9", "relay_number": 1, "on": "22:00"}],
                      "sensorRules": [{"a": 1}], "relayRelayRules": [{"b": 1}, {"c": 2}]})");
    ASSERT_TRUE(test::wait_until([&] { return engine->relay_relay_rules()->size() == 2; }));
    publish_rules(R"({"timeRules": []})");  // other lists kept
    ASSERT_TRUE(test::wait_until([&] { return engine->time_rules()->empty(); }));
    EXPECT_EQ(engine->sensor_rules()->size(), 1u);
    EXPECT_EQ(engine->relay_relay_rules()->size(), 2u);
    // Nothing visible follows a refused message. The valid one sent next shows when it has been
    // passed, and the other lists must still be there then.
    publish_rules("{bad json");  // keeps rules and file
    // A bare array is taken as the list of time rules and leaves the other kinds alone.
    publish_rules(R"([{"relay_serial": "9", "relay_number": 1, "on": "22:00"}])");
    ASSERT_TRUE(test::wait_until([&] { return engine->time_rules()->size() == 1; }));
    EXPECT_EQ(engine->sensor_rules()->size(), 1u);

    at(test::local_time(2026, 12, 14, 22, 0, 0));
    engine->_tick();  // not the server: stored, never sent
    settle();
    EXPECT_TRUE(commands_sent().empty());
    server = true;
    // The earlier tick at this same minute did not use up the edge, so the rule still fires once
    // the console is the server.
    engine->_tick();
    EXPECT_TRUE(test::wait_until([&] { return board->relay(1); }));
}

TEST_F(EngineOnBroker, GroupKeyCommandsGoToTheVirtualKeys) {
    std::vector<std::pair<int, std::string>> keys;
    hooks.handle_virtual_key_control_fn = [&](int n, const std::string& s) { keys.emplace_back(n, s); };
    make_engine();
    // Listens to everything below /QIV/, so a command wrongly sent to the broker would show up in
    // the log.
    ASSERT_TRUE(peer->subscribe("/QIV/#", 1).wait(2s));
    EXPECT_TRUE(engine->_publish("Group_key", 5, "ON"));
    // Checked without waiting, because the hook runs inside the publish call.
    EXPECT_EQ(keys, (std::vector<std::pair<int, std::string>>{{5, "ON"}}));
    settle();
    for (const auto& m : seen.all()) EXPECT_EQ(m.topic, test::kBarrierTopic) << m.payload;
}

// The relay handler runs on the client's network thread, inside the client library's lock, and
// takes the engine's state lock; the health pass takes the state lock and asks the client whether
// it is connected. While a relay status is being handled, a health pass on another thread still
// finishes at once: neither side waits on the other's lock.
TEST_F(EngineOnBroker, HealthPassFinishesWhileARelayStatusIsHandled) {
    std::atomic<bool> reached{false}, handled{false}, in_time{false}, connected{false};
    std::thread pass;
    hooks.evaluate_relay_relay_rules_for_source_fn = [&](const std::string&, int) {
        // Only the first status starts a health pass. A second one would assign to a thread that
        // is still joinable, which ends the program.
        if (reached.exchange(true)) return;
        std::promise<bool> done;
        auto answer = done.get_future();
        // The promise moves into the thread, so it stays valid if the wait below gives up and the
        // hook returns first. The lambda is mutable because setting the value changes the promise.
        pass = std::thread([this, done = std::move(done)]() mutable {
            const auto h = engine->get_health_status();
            done.set_value(h.value("mqtt_connected", false));
        });
        // The wait has a limit, so if the two sides did block each other, the handler would return
        // after 3 s and the test would fail instead of hanging.
        in_time = answer.wait_for(3s) == std::future_status::ready;
        // Taking the answer blocks until it is there, so this happens only after the wait has
        // succeeded.
        if (in_time) connected = answer.get();
        handled = true;
    };
    make_engine();
    // Retained: it reaches the engine once its subscription is in place, whenever that is.
    ASSERT_TRUE(peer->publish("/QIV/relay77/out/string", "1:0:1", 1, true).wait(2s));
    // The flag is set after the thread has been assigned, so seeing it makes the join below valid.
    ASSERT_TRUE(test::wait_until([&] { return handled.load(); }, 10s));
    pass.join();
    EXPECT_TRUE(in_time.load());
    EXPECT_TRUE(connected.load());
}

// A status reports at most the relays a board has; longer ones are refused with a line and leave
// the board's state as it was.
TEST_F(EngineOnBroker, RelayStatusLongerThanABoardIsRefused) {
    test::LogCapture lines(support.path());
    make_engine();
    ASSERT_TRUE(peer->publish("/QIV/relay5/out/string", "1:0:1", 1, true).wait(2s));
    ASSERT_TRUE(engine_sees("5_1", "ON"));  // subscribed
    struct Case {
        const char* serial;
        std::string payload;
        bool kept;
    };
    // Board 61 is exactly at the limit and is kept. The others exceed it in one place or more: the
    // output digits, the input digits or the stated count.
    const Case cases[] = {
        {"61", std::string(kMaxBoardRelays, '1') + ":0:" + std::to_string(kMaxBoardRelays), true},
        {"62", std::string(100000, '1') + ":0:100000", false},
        {"63", std::string(100000, '1') + ":0:8", false},  // the bits as sent, not as cut
        {"64", "1:" + std::string(kMaxBoardRelays + 1, '0') + ":1", false},
        {"65", "1:0:" + std::to_string(kMaxBoardRelays + 1), false},
    };
    // Acknowledged on the network thread the engine's handler shares: waited on together.
    std::vector<common::MqttResult> sent;
    for (const auto& c : cases)
        sent.push_back(peer->publish(std::string("/QIV/relay") + c.serial + "/out/string", c.payload, 1));
    sent.push_back(peer->publish("/QIV/relay66/out/relay_cnt", "100000", 1));
    // Board 5 was ON before, so its change to OFF shows that the engine has worked through the
    // messages ahead of it.
    sent.push_back(peer->publish("/QIV/relay5/out/string", "0:0:1", 1));  // marks the end
    for (auto& r : sent) ASSERT_TRUE(r.wait(10s)) << r.error();
    ASSERT_TRUE(test::wait_until([&] { return relay("5_1") == "OFF"; }, 10s));
    const auto states = engine->latest_relay_string_states();
    for (const auto& c : cases) {
        // A refused status must not leave even a shortened entry for its board.
        EXPECT_EQ(states.contains(c.serial), c.kept) << c.serial;
        if (!c.kept) {
            EXPECT_TRUE(
                lines.has(std::string("[ScenarioEngine] ⚠️ Relay status of ") + c.serial + " refused"))
                << c.serial;
        }
    }
    EXPECT_FALSE(engine->relay_channel_counts().contains("66"));
    EXPECT_TRUE(lines.has("[ScenarioEngine] ⚠️ Relay count of 66 refused: 100000"));
}

TEST_F(EngineOnBroker, BrokerOutageDoesNotStallTheTick) {
    // The rules start at 00:00 and have no end or days, so they are active at whatever real time
    // the test runs.
    ordered_json rules = ordered_json::array();
    for (int n = 1; n <= 10; ++n)
        rules.push_back({{"relay_serial", "9"}, {"relay_number", n}, {"on", "00:00"}});
    publish_rules(rules.dump());
    ScenarioEngineOptions o;
    o.device_logger = false;  // the system clock: the reconnection waits are real
    engine = std::make_unique<ScenarioEngine>(client, hooks.hooks(), o);
    ASSERT_TRUE(test::wait_until([&] { return engine->time_rules()->size() == 10; }));
    broker.stop();
    // Wait until the client has noticed the outage; otherwise the tick could still hand commands
    // to a connection it believes is up.
    ASSERT_TRUE(test::wait_until([&] { return !client->is_connected(); }));
    const auto start = std::chrono::steady_clock::now();
    engine->_tick();  // ten reinforcements, each a command that cannot go out
    // The limit covers all ten commands together, so waits of 0.3 s for each would already fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace qiv::automation

namespace qiv::automation {
namespace {

TEST(EngineLoop, StartsStopsAndTheWatchdogRestartsADeadLoop) {
    // Without a client no broker is needed, and the health status has to report the connection as
    // down instead of failing.
    ScenarioEngine engine(nullptr, {}, test::no_logger());
    auto h = engine.get_health_status();
    EXPECT_EQ(h["thread_alive"], false);
    EXPECT_EQ(h["mqtt_connected"], false);
    EXPECT_EQ(h["rules_count"]["time_rules"], 0);
    EXPECT_TRUE(h["memory_tracking"].contains("timers"));

    engine.watchdog_check();  // loop not running: restarted
    EXPECT_EQ(engine.get_health_status()["thread_alive"], true);
    // The restarted loop must really tick: a living thread alone would not bring this value below
    // one second.
    EXPECT_TRUE(test::wait_until([&] { return engine.get_health_status()["time_since_last_tick"] < 1.0; }));
    const auto begun = std::chrono::steady_clock::now();
    engine.stop();  // wakes the 5 s wait at once
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
    EXPECT_EQ(engine.get_health_status()["thread_alive"], false);
    // A stop is final for this engine. If it could be started again here, a late watchdog check
    // might revive a loop that is being shut down.
    EXPECT_FALSE(engine.ensure_running());  // stopping: stays down
}

}  // namespace
}  // namespace qiv::automation
