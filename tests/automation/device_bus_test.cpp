/*
 * Feeds device messages and payloads into the parsers, the scenario engine, the air stamper and
 * the IR registry, then checks the state, hook calls, log samples and relay commands that result.
 * Engine tests call the message handlers directly and read the engine's state back. The engine has
 * no client here, so relay commands are compared as strings and none is sent. The stamper and the
 * registry take the time as an argument, which lets intervals and expiry be tested without
 * waiting.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "automation/air_reading.hpp"
#include "automation/ir_remotes.hpp"
#include "automation/relay_string.hpp"
#include "automation/scenario_engine.hpp"
#include "tests/automation/automation_test_util.hpp"
#include "automation/device_logger.hpp"
#include "tests/support/scenario_hook_fns.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::automation {
namespace {

using nlohmann::ordered_json;
using test::message;

TEST(RelayStringStatus, ParsesBitsInputsAndCount) {
    struct Case {
        const char* payload;
        bool parsed;
        const char* bits;
        const char* inputs;
        int count;
    };
    const Case cases[] = {
        {"101:000:abc", true, "101", "000", 3},  // count not an integer: length of the bits
        {"1111:0000:2", true, "11", "0000", 2},  // bits cut to the count
        {"11:00:4", true, "11", "00", 4},        // shorter bits keep their length
        {"10:01:2:extra", true, "10", "01", 2},  // segments after the third ignored
        {"101:000", false, "", "", 0},           // too few segments
        {"", false, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto s = parse_relay_string_status(c.payload);
        // An assertion rather than an expectation: if a payload that should parse did not, the
        // lines below would read an empty optional.
        ASSERT_EQ(s.has_value(), c.parsed);
        if (!s) continue;
        EXPECT_EQ(s->status_bits, c.bits);
        EXPECT_EQ(s->input_bits, c.inputs);
        EXPECT_EQ(s->count, c.count);
    }
    EXPECT_EQ(normalised_relay_string_status(*parse_relay_string_status("1111:010101:2")), "11:01:2");
}

// Each bit becomes one entry keyed by serial and relay number, counted from 1. Board 9 sends 101,
// so 9_1 is ON, 9_2 is OFF and 9_3 is ON.
TEST(RelayStringStatus, EngineAppliesStatusesPerRelay) {
    ScenarioEngine engine(nullptr, {}, test::no_logger());
    engine._on_relay_string_message(message("/QIV/relay9/out/string", "101:000:abc"));
    engine._on_relay_string_message(message("/QIV/relay5/out/string", "1111:0000:2"));
    engine._on_relay_string_message(message("/QIV/relay7/out/string", "11:00:4"));
    engine._on_relay_string_message(message("/QIV/relay8/out/string", "11:00"));  // too few segments
    engine._on_relay_string_message(message("/QIV/relay/out/string", "1:0:1"));   // empty serial
    auto states = engine.latest_relay_states();
    const std::map<std::string, std::string> expected = {
        {"9_1", "ON"}, {"9_2", "OFF"}, {"9_3", "ON"}, {"5_1", "ON"},
        {"5_2", "ON"}, {"7_1", "ON"},  {"7_2", "ON"},
    };
    // Comparing the whole map also proves what is absent: nothing for board 8, and no 7_3 or 7_4
    // although board 7 reports a count of 4.
    EXPECT_EQ(states, expected);
    EXPECT_EQ(engine.latest_relay_string_states()["7"].count, 4);
}

// A command has one character per relay: 1 for on, 0 for off, X where no change is asked for.
// Relay n sits at index n-1.
TEST(RelayStringCommand, BuildsFromTheBoardsKnownCount) {
    ScenarioEngine engine(nullptr, {}, test::no_logger());
    // The setup leaves the boards in different states: 9 and 4 have a count and stored relay
    // states, 12 has only a count, and 77 is unknown. Length follows the count, toggling the
    // stored state.
    engine._on_relay_string_message(message("/QIV/relay9/out/string", "00000000:00000000:8"));
    engine._on_relay_string_message(message("/QIV/relay4/out/string", "1:0:1"));
    engine.set_relay_channel_count("12", 4);
    struct Case {
        const char* serial;
        std::map<int, std::string> changes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"9", {{3, "ON"}}, "XX1XXXXX"},
        {"9", {{1, "OFF"}, {8, "ON"}}, "0XXXXXX1"},
        {"9", {{0, "ON"}, {-2, "ON"}, {2, "BLINK"}}, "XXXXXXXX"},  // numbers below 1 and other words
        {"77", {{2, "ON"}}, "X1" + std::string(30, 'X')},          // nothing known: 32
        {"77", {{40, "OFF"}}, std::string(39, 'X') + "0"},         // lengthened to the relay
        {"12", {{1, "ON"}}, "1XXX"},                               // count from out/relay_cnt
        {"77", {{1, "TOGGLE"}}, "1" + std::string(31, 'X')},       // no stored state: ON
        {"4", {{1, "TOGGLE"}}, "0"},                               // stored ON: OFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serial) + " -> " + c.expected);
        // The cases share one engine, so building a command must not alter it: board 77 is
        // lengthened to 40 in one case and is back at 32 in a later one.
        EXPECT_EQ(engine._build_relay_string_command(c.serial, c.changes), c.expected);
    }
}

TEST(RelayStringCommand, PublishRefusesWithoutSerialChangesOrClient) {
    ScenarioEngine engine(nullptr, {}, test::no_logger());
    EXPECT_FALSE(engine._publish_relay_string_changes("9", {{1, "ON"}}));  // no client
    EXPECT_FALSE(engine._publish_relay_string_changes("  ", {{1, "ON"}}));
    EXPECT_FALSE(engine._publish_relay_string_changes("9", {}));
}

// A serial may itself contain underscores, so just the last one splits off the relay number. What
// follows must be a whole number: 56645_3.5 is refused, not cut to 3.
TEST(RelayRef, SplitsAtTheLastUnderscore) {
    EXPECT_EQ(parse_relay_ref("56645_3"), std::make_pair(std::string("56645"), 3));
    EXPECT_EQ(parse_relay_ref("Group_key_5"), std::make_pair(std::string("Group_key"), 5));
    for (const char* bad : {"", "   ", "56645", "56645_x", "56645_3.5"})
        EXPECT_FALSE(parse_relay_ref(bad)) << bad;
    EXPECT_EQ(relay_cnt_serial("/QIV/relayAB_12/out/relay_cnt"), std::optional<std::string>("AB_12"));
    EXPECT_FALSE(relay_cnt_serial("/QIV/relayA-B/out/relay_cnt"));
    EXPECT_FALSE(relay_cnt_serial("/QIV/relay/out/relay_cnt"));
}

// Several payload keys can supply one reading, and unusable values are passed over: temperature
// holds #, so temp supplies 23.46, and pm1 stands in for the blank pm1.0. Numeric text counts as a
// number; booleans, null and words do not.
TEST(AirReading, MapsKeysFirstUsableWins) {
    const auto payload = ordered_json::parse(R"({
        "temperature": "#", "temp": "23.46", "hum": "#", "pm1.0": "", "pm1": 7,
        "co2": "abc", "light": 300, "smoke": true, "noise": null, "pm25": "12"
    })");
    const AirSensorReading r = map_air_reading(payload);
    struct Case {
        const char* key;
        double value;
        bool active;
    };
    const Case cases[] = {
        {"temperature", 23.46, true},
        {"humidity", 0, false},
        {"pm1", 7, true},
        {"co2", 0, false},
        {"hv", 300, true},
        {"smoke", 0, false},
        {"noise", 0, false},
        {"pm25", 12, true},
        {"pm10", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // An inactive key reads as 0, so the value alone cannot tell a real zero from a missing
        // reading.
        EXPECT_DOUBLE_EQ(r.get(c.key), c.value);
        EXPECT_EQ(r.is_active(c.key), c.active);
    }
    EXPECT_EQ(r.all_values().size(), kAirKeyCount);
}

// Equal signatures mean the same reading, whatever the key order and whether a number comes as
// text. Values count to one decimal: 23.41 and 23.44 both give 23.4, but 23.46 gives 23.5.
TEST(AirReading, SignatureIgnoresTimeKeysAndSubDecimalNoise) {
    const auto a = ordered_json::parse(R"({"temp": 23.41, "hum": "40", "name": "x", "updated_at": 5})");
    const auto b = ordered_json::parse(R"({"updated_at": 9, "name": "x", "hum": 40.0, "temp": 23.44})");
    const auto c = ordered_json::parse(R"({"temp": 23.46, "hum": 40, "name": "x"})");
    EXPECT_EQ(air_signature(a), air_signature(b));
    EXPECT_NE(air_signature(a), air_signature(c));
}

// One stamper remembers serial 77 from step to step, so the order of the table matters. The clock
// and the interval of 60 are in seconds, the stamp in milliseconds: a now of 163 gives 163000.
TEST(AirStamping, FollowsRetainedAndLiveRules) {
    AirStamper st;
    const auto reading = ordered_json::parse(R"({"temp": 21.0})");
    const auto stamped = ordered_json::parse(R"({"temp": 21.0, "updated_at": 1000})");
    const auto other = ordered_json::parse(R"({"temp": 22.0, "updated_at": 1000})");
    const auto other_unstamped = ordered_json::parse(R"({"temp": 22.0})");
    struct Step {
        const char* what;
        const ordered_json* data;
        bool retained;
        bool skip;
        double now;
        bool republish;
        const char* updated_at;  // "" text, "ms" a stamp, nullptr untouched
    };
    // The unchanged live message at 130 does not restart the interval: the one at 163 is stamped
    // only 33 seconds later, being at least 60 seconds after the steps up to 103. A changed
    // reading at 164 and a missing stamp at 166 do not wait at all.
    const Step steps[] = {
        {"retained unstamped first: bootstrap with empty stamp", &reading, true, false, 100, true, ""},
        {"same retained again: nothing", &reading, true, false, 101, false, nullptr},
        {"echo of our own republish: skipped", &other, false, true, 102, false, nullptr},
        {"retained unchanged since the echo: nothing", &other, true, false, 103, false, nullptr},
        {"live, stamped, unchanged within a minute: nothing", &other, false, false, 130, false, nullptr},
        {"live, stamped, unchanged after a minute: stamped", &other, false, false, 163, true, "ms"},
        {"live changed: stamped at once", &stamped, false, false, 164, true, "ms"},
        {"retained changed: stamped", &other, true, false, 165, true, "ms"},
        {"live unstamped, unchanged: stamped", &other_unstamped, false, false, 166, true, "ms"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        ordered_json out;
        EXPECT_EQ(st.merge("77", *s.data, s.retained, s.skip, s.now, 60, out), s.republish);
        if (!s.updated_at) {
            // The output is filled even when nothing is to be republished, and then equals the
            // input, old stamp included.
            EXPECT_EQ(out, *s.data);
        } else if (std::string(s.updated_at).empty()) {
            EXPECT_EQ(out["updated_at"], "");
        } else {
            EXPECT_EQ(out["updated_at"], static_cast<long long>(s.now * 1000));
        }
    }
    ordered_json out;
    EXPECT_FALSE(st.merge("78", ordered_json::array({1}), false, false, 1, 60, out));
}

TEST(AirStamping, RepublishIntervalFromEnvironment) {
    const std::pair<const char*, double> cases[] = {{"120", 120}, {"5", 15}, {"abc", 60}, {"", 60}};
    for (const auto& [value, expected] : cases) {
        // Each round expects another result, so the variable must be read at call time, not kept
        // from the first call. A value of 5 is raised to 15, and abc falls back to 60.
        test::ScopedEnv env("QIV_AIR_REPUBLISH_MIN_SEC", value);
        EXPECT_DOUBLE_EQ(air_republish_min_sec(), expected) << value;
    }
}

TEST(DeviceBus, AirMessageUpdatesStateFeedsHooksAndLogsASample) {
    // The directory, the counters and the hooks are declared before the engine and so outlive it,
    // which the lambdas' references depend on.
    test::TempDir logs{"qiv-airlog"};
    std::vector<std::map<std::string, double>> fed;
    int alarms = 0;
    test::ScenarioHookFns hooks;
    hooks.feed_sensor_fn = [&](const std::string&, const std::map<std::string, double>& v, double) {
        fed.push_back(v);
    };
    hooks.evaluate_air_quality_alarms_fn = [&](const std::string&, const AirSensorReading&,
                                               const std::set<std::string>&) { ++alarms; };
    ScenarioEngineOptions opts;
    opts.device_log_dir = logs.path().string();
    ScenarioEngine engine(nullptr, hooks.hooks(), opts);
    // State, feeding and alarm checks follow both readings of 77; only logging is limited, so the
    // second sets 25 without adding a sample. The other three messages must leave no trace.
    engine._on_air_message(message("/QIV/AIR77", R"({"temp": "23.46", "hum": "#"})"));
    engine._on_air_message(message("/QIV/AIR77", R"({"temp": "25"})"));  // within 300 s: no sample
    engine._on_air_message(message("/QIV/AIR", R"({"temp": 1})"));       // no serial
    engine._on_air_message(message("/QIV/AIR78", "[1, 2]"));             // not an object
    engine._on_air_message(message("/QIV/AIR79", "   "));                // blank
    auto air = engine.latest_air();
    ASSERT_EQ(air.size(), 1u);
    EXPECT_DOUBLE_EQ(air["77"].get("temperature"), 25);
    EXPECT_FALSE(air["77"].is_active("humidity"));
    ASSERT_EQ(fed.size(), 2u);
    EXPECT_EQ(fed[0], (std::map<std::string, double>{{"temperature", 23.46}}));
    EXPECT_EQ(alarms, 2);
    const auto samples = engine.device_logger()->get_logs("", "sensor")["sensors"];
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]["serial"], "77");
    // The sample is the first reading, 23.46 rounded to one decimal. The feed leaves inactive keys
    // out, but the log writes them as 0.0, so a sample has a fixed size: timestamp, serial and one
    // field per air key.
    EXPECT_EQ(samples[0]["temperature"], 23.5);
    EXPECT_EQ(samples[0]["humidity"], 0.0);
    EXPECT_EQ(samples[0].size(), 2 + kAirKeyCount);
}

TEST(DeviceBus, VirtualKeysRelayCountsAndTouchKeys) {
    std::vector<std::pair<int, std::string>> keys;
    std::vector<std::pair<std::string, int>> panels;
    std::vector<std::string> touch;
    test::ScenarioHookFns hooks;
    hooks.handle_virtual_key_control_fn = [&](int n, const std::string& s) { keys.emplace_back(n, s); };
    hooks.remember_smart_key_panel_fn = [&](const std::string& s, int c) { panels.emplace_back(s, c); };
    hooks.is_gilsa_serial_fn = [](const std::string& s) { return s == "G1"; };
    hooks.handle_qiv_in_fn = [&](const std::string& s, const std::string& c) {
        touch.push_back(s + "=" + c);
    };
    ScenarioEngine engine(nullptr, hooks.hooks(), test::no_logger());

    // The key number comes from the end of the topic, and the payload is trimmed and upper-cased.
    // A retained message is an old one the broker stored, so acting on it would repeat a past key
    // press.
    engine._on_air_message(message("/QIV/relayGroup_key/in/r5", " on "));
    engine._on_air_message(message("/QIV/relayGroup_key/in/r6", "ON", true));  // retained replay
    engine._on_air_message(message("/QIV/relayGroup_key/in/r7", "  "));
    // A count must be a positive integer to be stored. A stored count does not by itself make a
    // key panel: A1 with 3 is announced as one, A4 with 16 is not.
    engine._on_air_message(message("/QIV/relayA1/out/relay_cnt", "3"));
    engine._on_air_message(message("/QIV/relayA2/out/relay_cnt", "0"));
    engine._on_air_message(message("/QIV/relayA3/out/relay_cnt", "many"));
    engine._on_air_message(message("/QIV/relayA4/out/relay_cnt", "16"));
    engine._on_air_message(message("/QIV/relayG1/in/string", " 1X0 "));
    engine._on_air_message(message("/QIV/relayG1/in/string", "111", true));
    engine._on_air_message(message("/QIV/relay9/in/string", "111"));  // not a touch key

    EXPECT_EQ(keys, (std::vector<std::pair<int, std::string>>{{5, "ON"}}));
    EXPECT_EQ(panels, (std::vector<std::pair<std::string, int>>{{"A1", 3}}));
    EXPECT_EQ(engine.relay_channel_counts(), (std::map<std::string, int>{{"A1", 3}, {"A4", 16}}));
    EXPECT_EQ(touch, std::vector<std::string>{"G1=1X0"});
}

// Ids are trimmed and upper-cased, models lower-cased, and the model tv becomes irtemp. An
// accepted message returns the full device list, ordered by id, so A1 comes before B2 although it
// arrived later.
TEST(IrRemotes, NormalisesAndExpires) {
    IrRemoteRegistry reg;
    EXPECT_FALSE(reg.ingest(R"({"model": "irrf"})", 1000));
    EXPECT_FALSE(reg.ingest("not json", 1000));
    reg.ingest(R"({"id": " b2 ", "model": "IRRF", "ip": " 10.0.0.2 "})", 1000);
    auto out = ordered_json::parse(*reg.ingest(R"({"id": "a1", "model": "tv"})", 2000));
    ASSERT_EQ(out["devices"].size(), 2u);
    EXPECT_EQ(out["devices"][0]["id"], "A1");
    EXPECT_EQ(out["devices"][0]["model"], "irtemp");
    EXPECT_EQ(out["devices"][1]["model"], "irrf");
    EXPECT_EQ(out["devices"][1]["ip"], "10.0.0.2");
    // Times are in milliseconds. A1 was last heard 300 seconds ago, but this message renews it,
    // while B2 has been silent since 1000 and drops out.
    out = ordered_json::parse(*reg.ingest(R"({"id": "a1"})", 302000));  // B2 is now 301 s old
    ASSERT_EQ(out["devices"].size(), 1u);
    EXPECT_EQ(out["rev"], 302000);
}

}  // namespace
}  // namespace qiv::automation
