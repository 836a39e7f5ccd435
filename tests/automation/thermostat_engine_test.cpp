// The software thermostats' control loop, driven through the engine with a clock of its own.
#include "automation/thermostat_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

using namespace qiv::automation;
using nlohmann::ordered_json;

namespace {

constexpr double kStart = 1'000'000;  // seconds; long after the runtime's "far in the past"
constexpr double kNone = NAN;

// One step of a scenario: an optional intent and reading, then a control step at `at` seconds.
struct Step {
    // An offset from kStart, not from the step before, so the lock and dwell times of a row can be
    // read as differences between two `at` values.
    double at;
    double temp = kNone;  // no reading fed when NaN
    double humidity = kNone;
    const char* intent = "";
    // Compared as text, so the names must stand in the order in which the status lists its relays:
    // "fan_low+pump", not "pump+fan_low".
    const char* on = "";  // roles switched on, joined by "+"
    int stage = 0;
    const char* more = "";  // checks of the status: "fault=..", "aux=1", "lock=..", "prewet=..",
                            // "dryout=..", "active=.."
};

// The steps share one engine, so each builds on the timers and stages left by those above it; a
// row inserted in the middle can change what later rows expect.
struct Scenario {
    const char* name;
    const char* record;
    std::vector<Step> steps;
};

std::string on_roles(const ThermostatStatus& s) {
    std::string out;
    for (const auto& [role, relay] : s.relays)
        if (relay.on) out += (out.empty() ? "" : "+") + role_name(role);
    return out;
}

// The keys are the words that Step::more may use. run() looks them up with at(), so a misspelt key
// throws and fails the test instead of passing unnoticed.
std::map<std::string, std::string> status_facts(const ThermostatStatus& s) {
    return {{"fault", s.fault},
            {"aux", s.aux_on ? "1" : "0"},
            {"lock", std::to_string(s.compressor_lock)},
            {"prewet", std::to_string(s.prewet)},
            {"dryout", std::to_string(s.dryout)},
            {"active", mode_name(s.active_mode)}};
}

// Plays one scenario on a fresh engine. A failed ASSERT returns from this function only, so the
// test goes on with the next scenario.
void run(const Scenario& sc) {
    SCOPED_TRACE(sc.name);
    double now = kStart;
    // The clock captures `now` by reference: each assignment in the loop moves the engine's time,
    // with no real waiting.
    ThermostatEngine engine([&] { return now; });
    ASSERT_TRUE(engine.upsert("t1", ordered_json::parse(sc.record)));
    for (const auto& st : sc.steps) {
        SCOPED_TRACE("at " + std::to_string(st.at));
        now = kStart + st.at;
        if (*st.intent) {
            ASSERT_TRUE(engine.apply_intent("t1", ordered_json::parse(st.intent)));
        }
        if (!std::isnan(st.temp)) {
            ordered_json values = {{"temperature", st.temp}};
            if (!std::isnan(st.humidity)) values["humidity"] = st.humidity;
            engine.feed_sensor("AIR1", values);
        }
        const auto result = engine.step();
        const auto& status = result.statuses.at("t1");
        EXPECT_EQ(on_roles(status), st.on);
        EXPECT_EQ(status.fan_stage, st.stage);
        const auto facts = status_facts(status);
        std::string more = st.more;
        // Splits on single spaces. For "lock=180 aux=1" the first item ends at 8 and the next
        // starts at 9; there find() gives npos, min() turns it into the length 14, and pos becomes
        // 15, which ends the loop. An empty text never enters it.
        for (std::size_t pos = 0; pos < more.size();) {
            const auto end = std::min(more.find(' ', pos), more.size());
            const std::string item = more.substr(pos, end - pos);
            const auto eq = item.find('=');
            EXPECT_EQ(facts.at(item.substr(0, eq)), item.substr(eq + 1)) << item;
            pos = end + 1;
        }
        if (std::string(st.more).find("fault=") == std::string::npos) {
            EXPECT_EQ(status.fault, "");
        }
        // Relay targets: every wired relay of a software thermostat, nothing of the others.
        const auto cfg = *engine.get_config("t1");
        if (cfg.authority != Authority::Software) {
            EXPECT_TRUE(result.relay_targets.empty());
        } else {
            // Equal counts plus at() for each relay of the status mean that no target is missing
            // and none is extra. The counts agree because no scenario wires two roles to one
            // relay; a shared relay gives fewer targets, as OnWinsOnASharedRelay shows.
            ASSERT_EQ(result.relay_targets.size(), cfg.relays.size());
            for (const auto& [role, relay] : status.relays)
                EXPECT_EQ(result.relay_targets.at(relay.ref), relay.on ? "ON" : "OFF") << role_name(role);
        }
    }
}

}  // namespace

// In the first scenario, with setpoint 24, the fan starts at 24.5 and wants medium at 26.0, but
// the stage entered at second 1 holds until 21. Falling back waits as well: high from 41 stays at
// 55 and drops at 61. Switching off does not wait, as 24.0 at 62 stops the fan one second after a
// change. With two speeds, a manual Medium reports stage 2 while it drives the fan_high relay, as
// no medium one is wired.
TEST(ThermostatControl, Scenarios) {
    // The ducted split starts its compressor at 0 with 180 s of minimum run, so 23.9 at 60 cannot
    // stop it. Off at 180, it stays locked for 300 s, until 480, while the fan runs on for 60 s,
    // until 240. Changeover counts from the start of heating at 100, so cooling waits until 1000.
    // The evaporative pump wets for 120 s, from 10 to 130, before aux reports 1. A reading taken
    // at 1 is stale at 122, 121 s later, yet a manual fan speed still runs.
    const Scenario scenarios[] = {
        {"fan-coil staging with the 20 s dwell",
         R"({"air_sensor": "AIR1", "relays": {"fan_low": "F_1", "fan_med": "F_2", "fan_high": "F_3",
             "valve": "F_4"}, "state": {"power": true, "mode": "cool", "setpoint": 24}})",
         {
             {0, 24.4},
             {1, 24.5, kNone, "", "fan_low+valve", 1},
             {11, 26.0, kNone, "", "fan_low+valve", 1},
             {21, 26.0, kNone, "", "fan_med+valve", 2},
             {41, 26.5, kNone, "", "fan_high+valve", 3},
             {51, 26.3, kNone, "", "fan_high+valve", 3},
             {55, 26.0, kNone, "", "fan_high+valve", 3},
             {61, 26.0, kNone, "", "fan_med+valve", 2},
             {62, 24.0},
         }},
        {"two fan speeds",
         R"({"air_sensor": "AIR1", "relays": {"fan_low": "F_1", "fan_high": "F_3"},
             "tuning": {"fan_speed_count": 2}, "state": {"power": "on", "setpoint": 24}})",
         {
             {0, 26.0, kNone, "", "fan_low", 1},
             {30, 26.5, kNone, "", "fan_high", 3},
             {31, 24.2, kNone, R"({"fan_auto": "false", "fan_speed": "Medium"})", "fan_high", 2},
         }},
        {"ducted split anti-short-cycle and run-on",
         R"({"air_sensor": "AIR1", "unit_type": "ducted_split",
             "relays": {"compressor": "D_1", "fan_low": "D_2", "fan_high": "D_3"},
             "state": {"power": true, "setpoint": 24}})",
         {
             {0, 25.0, kNone, "", "fan_low+compressor", 1, "lock=180 aux=1"},
             {60, 23.9, kNone, "", "fan_low+compressor", 1, "lock=120 aux=1"},
             {180, 23.9, kNone, "", "fan_low", 1, "lock=300 aux=0"},
             {239, 23.9, kNone, "", "fan_low", 1, "lock=241"},
             {240, 23.9, kNone, "", "", 0, "lock=240"},
             {280, 25.0, kNone, "", "fan_low", 1, "lock=200 aux=0"},
             {380, 25.0, kNone, "", "fan_low", 1, "lock=100"},
             {480, 25.0, kNone, "", "fan_low+compressor", 1, "lock=180 aux=1"},
         }},
        {"changeover lockout of 900 s",
         R"({"air_sensor": "AIR1", "unit_type": "ducted_split", "capabilities": {"auto_changeover": "yes"},
             "relays": {"compressor": "D_1", "fan_low": "D_2", "aux_heat": "D_4", "reversing_valve": "D_5"},
             "tuning": {"fan_speed_count": 1, "compressor_min_on_sec": 30, "compressor_min_off_sec": 30},
             "state": {"power": true, "mode": "auto", "setpoint": 24}})",
         {
             {0, 26.0, kNone, "", "fan_low+compressor", 1, "active=cool"},
             {100, 22.0, kNone, "", "fan_low+compressor+aux_heat+reversing_valve", 1, "active=heat"},
             {200, 26.0, kNone, "", "fan_low+reversing_valve", 1, "active=heat"},
             {999, 26.0, kNone, "", "reversing_valve", 0, "active=heat"},
             {1000, 26.0, kNone, "", "fan_low+compressor", 1, "active=cool"},
         }},
        {"evaporative: heat runs as cool, humidity inhibit, pre-wet and dry-out",
         R"({"air_sensor": "AIR1", "unit_type": "evaporative",
             "relays": {"pump": "E_1", "fan_low": "E_2", "fan_high": "E_3"},
             "tuning": {"humidity_inhibit_enabled": "1", "humidity_limit": 70},
             "state": {"power": true, "mode": "heat", "setpoint": 24}})",
         {
             {0, 26.0, 75, R"({"mode": "auto"})", "fan_low", 1, "aux=0 active=cool"},
             {10, 26.0, 50, "", "fan_low+pump", 1, "aux=0 prewet=120"},
             {129, 26.0, 50, "", "fan_low+pump", 1, "aux=0 prewet=1"},
             {130, 26.0, 50, "", "fan_low+pump", 1, "aux=1 prewet=0"},
             {140, 24.0, 50, "", "fan_low", 1, "aux=0 dryout=50"},
             {190, 24.0, 50, "", "", 0, "dryout=0"},
         }},
        {"missing and stale readings, with and without a manual fan",
         R"({"air_sensor": "AIR1", "relays": {"fan_low": "F_1", "fan_med": "F_2", "fan_high": "F_3"},
             "state": {"power": true, "setpoint": 24}})",
         {
             {0, kNone, kNone, "", "", 0, "fault=sensor_missing"},
             {1, 26.0, kNone, "", "fan_med", 2},
             {122, kNone, kNone, "", "", 0, "fault=sensor_stale"},
             {123, kNone, kNone, R"({"fan_auto": false, "fan_speed": "high"})", "fan_high", 3,
              "fault=sensor_stale"},
         }},
        {"a panel runs its own loop",
         R"({"air_sensor": "AIR1", "authority": "Legacy_Panel", "relays": {"fan_low": "F_1"},
             "state": {"power": true, "setpoint": 24}})",
         {
             {0, 28.0, kNone, "", "", 0, "fault=observe_only"},
         }},
        {"a unit switched off by text",
         R"({"air_sensor": "AIR1", "enabled": " FALSE ", "relays": {"fan_low": "F_1"},
             "state": {"power": true, "setpoint": 24}})",
         {
             {0, 28.0}, {1, 28.0, kNone, R"({"enabled": true})"},  // `enabled` of an intent is the power
         }},
    };
    for (const auto& sc : scenarios) run(sc);
}

// Two thermostats share the fan relay S_1, one of them calling and the other satisfied. The merged
// targets must keep the relay on, or the satisfied one would cut the other's fan.
TEST(ThermostatControl, OnWinsOnASharedRelay) {
    double now = kStart;
    ThermostatEngine engine([&] { return now; });
    for (const auto& [id, valve] : {std::pair{"a", "S_2"}, std::pair{"b", "S_3"}}) {
        ASSERT_TRUE(engine.upsert(id, {{"air_sensor", std::string("AIR_") + id},
                                       {"relays", {{"fan_low", "S_1"}, {"valve", valve}}},
                                       {"state", {{"power", true}, {"setpoint", 24}}}}));
    }
    const RelayRef shared{"S", 1};
    // Both ways round, so the result cannot depend on which of the two is handled last.
    for (const auto& [hot, cold] : {std::pair{"AIR_a", "AIR_b"}, std::pair{"AIR_b", "AIR_a"}}) {
        engine.feed_sensor(hot, {{"temperature", 24.8}});  // fan low
        engine.feed_sensor(cold, {{"temperature", "21"}});
        const auto r = engine.step();
        EXPECT_EQ(r.relay_targets.at(shared), "ON") << hot;
        EXPECT_EQ(r.relay_targets.size(), 3u);
        // Longer than the 20 s dwell, so the first round's stages do not hold back the swap.
        now += 60;
    }
}

TEST(ThermostatRecord, Normalisers) {
    struct TuningCase {
        const char* unit;
        const char* tuning;
        const char* field;
        double expected;
    };
    // A maximum below the minimum becomes the minimum plus one: 30 and 20 give 30 and 31. Numbers
    // out of range move to a limit, which can depend on the unit, as a fan count of 5 becomes 3
    // for fcu and 2 for evaporative. Text is read as a number, "12.7" being cut to 12 whole
    // seconds, and text that is no number leaves the default, here 0.5.
    const TuningCase tunings[] = {
        {"fcu", R"({"setpoint_min": 30, "setpoint_max": 20})", "setpoint_min", 30},
        {"fcu", R"({"setpoint_min": 30, "setpoint_max": 20})", "setpoint_max", 31},
        {"fcu", R"({"fan_speed_count": 5})", "fan_speed_count", 3},
        {"evaporative", R"({"fan_speed_count": 5})", "fan_speed_count", 2},
        {"fcu", R"({"hysteresis": 9})", "hysteresis", 5.0},
        {"fcu", R"({"stale_timeout_sec": 5})", "stale_timeout_sec", 15},
        {"fcu", R"({"stage_dwell_sec": "12.7"})", "stage_dwell_sec", 12},
        {"fcu", R"({"hysteresis": "abc"})", "hysteresis", 0.5},
        {"ducted_split", R"({})", "fan_postrun_sec", 60},
    };
    for (const auto& c : tunings) {
        SCOPED_TRACE(std::string(c.unit) + " " + c.tuning);
        auto cfg = normalize_config("t", {{"unit_type", c.unit}, {"tuning", ordered_json::parse(c.tuning)}});
        ASSERT_TRUE(cfg);
        EXPECT_EQ(config_to_json(*cfg)["tuning"][c.field].get<double>(), c.expected);
    }
    EXPECT_FALSE(
        config_to_json(*normalize_config("t", {{"unit_type", "fcu"}}))["tuning"].contains("pump_prewet_sec"));

    // A text is split at its last underscore, so "AB_12_3" is relay 3 of serial "AB_12". An object
    // and a two-element array are read too, with spaces trimmed and the number allowed as text.
    // Number 0, the unknown role "blower" and a text without an underscore are dropped without an
    // error, and the other roles survive.
    const auto relays = normalize_relays(ordered_json::parse(
        R"({"fan_low": "AB_12_3", "fan_med": "S_0", "blower": "S_1", "valve": {"serial": " V ", "number": "2"},
            "pump": "nounderscore", "purge": [" P", 4]})"));
    const RoleRelays expected_relays = {
        {RelayRole::FanLow, {"AB_12", 3}}, {RelayRole::Valve, {"V", 2}}, {RelayRole::Purge, {"P", 4}}};
    EXPECT_EQ(relays, expected_relays);

    // The truth value of power, enabled and fan_auto.
    const std::pair<ordered_json, bool> powers[] = {
        {"false", false}, {" OFF ", false}, {"0", false}, {"no", false}, {"", false},  {0, false},
        {nullptr, false}, {"yes", true},    {"on", true}, {"1", true},   {true, true}, {2, true},
    };
    // Each value goes in under both names, because a state takes `enabled` as another word for its
    // power. Text is trimmed and read without regard to case; null and an empty text count as off.
    for (const auto& [value, on] : powers) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(normalize_state(UnitType::Fcu, default_tuning(UnitType::Fcu), {{"power", value}}).power,
                  on);
        EXPECT_EQ(normalize_state(UnitType::Fcu, default_tuning(UnitType::Fcu), {{"enabled", value}}).power,
                  on);
    }
    EXPECT_FALSE(normalize_config("t", {{"state", {{"fan_auto", "off"}}}})->state.fan_auto);

    // Modes.
    EXPECT_EQ(normalize_mode(" Heating ", UnitType::Fcu, std::nullopt), ThermostatMode::Heat);
    EXPECT_EQ(normalize_mode("ventilate", UnitType::Evaporative, std::nullopt), ThermostatMode::Fan);
    EXPECT_EQ(normalize_mode("auto", UnitType::Evaporative, std::nullopt), ThermostatMode::Cool);
    // An unknown word gives no mode, so the caller can keep what it has:
    // BadInputIsSkippedOrRefused sends "dry" and finds cool still set.
    EXPECT_EQ(normalize_mode("dry", UnitType::Fcu, std::nullopt), std::nullopt);

    // The stored form reads back as the same record.
    auto cfg = normalize_config(" t9 ", ordered_json::parse(R"({"name": "Hall", "unit_type": "DUCTED_SPLIT",
        "air_sensor": " 9 ", "relays": {"compressor": "AB_12_3"}, "tuning": {"purge_enabled": true},
        "state": {"power": "1", "mode": "Heating", "setpoint": 50, "fan_speed": "HIGH",
                  "manual_override": {"by": "panel"}}})"));
    ASSERT_TRUE(cfg);
    const auto stored = config_to_json(*cfg);
    EXPECT_EQ(stored["id"], "t9");
    EXPECT_EQ(stored["air_sensor"], "9");
    EXPECT_EQ(stored["relays"]["compressor"], "AB_12_3");
    EXPECT_EQ(stored["state"]["setpoint"], 40.0);
    EXPECT_EQ(stored["state"]["fan_speed"], "high");
    EXPECT_EQ(stored["state"]["manual_override"]["by"], "panel");
    EXPECT_FALSE(stored["tuning"].contains("purge_enabled"));
    // With an empty id argument the id comes from the record itself, so the comparison covers it
    // as well. Normalising a stored record must change nothing, or each save and load would alter
    // it.
    EXPECT_EQ(normalize_config("", stored), cfg);
}

TEST(ThermostatRecord, SensorsAreFoundByAnySpellingOfTheirSerial) {
    struct Case {
        const char* fed;
        const char* followed;
    };
    for (const auto& c : {Case{"AIR9", "9"}, Case{"AIR9", "air9"}, Case{"9", "AIR9"}, Case{"9", " air9"}}) {
        SCOPED_TRACE(std::string(c.fed) + " -> " + c.followed);
        double now = kStart;
        ThermostatEngine engine([&] { return now; });
        ASSERT_TRUE(engine.upsert("t", {{"air_sensor", c.followed}, {"state", {{"power", true}}}}));
        // The explicit time, 3 s in the past, is what sensor_age is measured from. The unreadable
        // humidity is dropped by itself and does not spoil the temperature beside it, which is
        // rounded to two decimals, 23.456 to 23.46.
        engine.feed_sensor(c.fed, {{"temperature", "23.456"}, {"humidity", "#"}}, now - 3);
        const auto s = engine.step().statuses.at("t");
        EXPECT_EQ(s.fault, "");
        EXPECT_EQ(s.indoor_temp, 23.46);
        EXPECT_EQ(s.humidity, std::nullopt);
        EXPECT_EQ(s.sensor_age, 3.0);
    }
    // Without its prefix "AIR" is empty. The exact spelling must still match, while "Air" must not
    // match through that empty rest, or a thermostat could follow an unrelated sensor.
    ThermostatEngine engine([] { return kStart; });
    ASSERT_TRUE(engine.upsert("t", {{"air_sensor", "AIR"}, {"state", {{"power", true}}}}));
    engine.feed_sensor("AIR", {{"temperature", 20}});
    EXPECT_EQ(engine.step().statuses.at("t").fault, "");  // the exact serial
    ASSERT_TRUE(engine.upsert("t", {{"air_sensor", "Air"}, {"state", {{"power", true}}}}));
    EXPECT_EQ(engine.step().statuses.at("t").fault, "sensor_missing");  // an empty form matches nothing
}

TEST(ThermostatRecord, LegacySlots) {
    const auto r1_only = ordered_json::parse(R"({"r1": {"serial": "S1", "number": 1}})");
    EXPECT_EQ(legacy_fan_relays_to_roles(UnitType::DuctedSplit, r1_only),
              ordered_json({{"compressor", "S1_1"}}));
    EXPECT_EQ(
        roles_to_legacy_fan_relays(UnitType::DuctedSplit, {{"compressor", "S1_1"}}),
        ordered_json::parse(R"({"low": {"serial": "S1", "number": 1}, "medium": {"serial": "", "number": 0},
                                      "high": {"serial": "", "number": 0}})"));
    // True although r1 comes back as low: what counts is the relay a slot resolves to, not the
    // slot's spelling.
    EXPECT_TRUE(legacy_roundtrip_matches(UnitType::DuctedSplit, r1_only));

    // For an evaporative unit low is the pump. Medium has number 0 and so counts as unwired, high
    // is accepted with spaces and a text number, and r1 is passed over because low is present.
    const auto slots =
        ordered_json::parse(R"({"low": {"serial": "E", "number": 1}, "medium": {"serial": "E", "number": 0},
                                              "high": {"serial": " E ", "number": "3"}, "r1": {"serial": "X", "number": 9}})");
    EXPECT_EQ(legacy_fan_relays_to_roles(UnitType::Evaporative, slots),
              ordered_json({{"pump", "E_1"}, {"fan_high", "E_3"}}));
    EXPECT_TRUE(legacy_roundtrip_matches(UnitType::Evaporative, slots));
    EXPECT_FALSE(legacy_roundtrip_matches(UnitType::Fcu,
                                          ordered_json::parse(R"({"low": {"serial": "S", "number": 2.5}})")));
    EXPECT_EQ(legacy_role_order(unit_type_from_name("wall_unit")), legacy_role_order(UnitType::Fcu));
}

TEST(ThermostatEngine, BadInputIsSkippedOrRefused) {
    double now = kStart;
    ThermostatEngine engine([&] { return now; });
    engine.load_registry(ordered_json::parse(R"({"version": 1, "thermostats": {
        "a": "not an object", "": {"name": "no id"},
        "b": {"air_sensor": "AIR1", "relays": {"fan_low": "B_1"}, "state": {"power": true, "setpoint": 24}},
        "c": {"name": "C"}}})"));
    ASSERT_EQ(engine.controllers().size(), 2u);
    EXPECT_EQ(engine.controllers()[0].first, "b");
    EXPECT_EQ(engine.get_config("c")->name, "C");
    EXPECT_FALSE(engine.upsert("d", "text"));
    EXPECT_FALSE(engine.upsert("", {{"name", "no id"}}));
    EXPECT_EQ(engine.controllers().size(), 2u);

    EXPECT_EQ(engine.apply_intent("b", {{"setpoint", "abc"}})->setpoint, 24.0);
    // Fields are taken independently: the unknown mode is ignored while the setpoint of the same
    // intent is applied. A bad number, as in the line above, leaves the old value.
    EXPECT_EQ(engine.apply_intent("b", {{"setpoint", "27.5"}, {"mode", "dry"}})->setpoint, 27.5);
    EXPECT_EQ(engine.get_config("b")->state.mode, ThermostatMode::Cool);
    EXPECT_EQ(engine.apply_intent("nobody", {{"power", true}}), std::nullopt);

    // A reload keeps the runtime of known ids: the fan stays in its stage and the dwell holds.
    engine.apply_intent("b", {{"setpoint", 24}});
    engine.feed_sensor("AIR1", {{"temperature", 24.6}});
    EXPECT_EQ(engine.step().statuses.at("b").fan_stage, 1);
    auto registry = engine.export_registry();
    EXPECT_EQ(registry["version"], 1);
    registry["thermostats"].erase("c");
    // Only the inner map is passed, so load_registry takes the registry with or without its
    // wrapper. The id missing from it, c, is gone afterwards.
    engine.load_registry(registry["thermostats"]);
    now += 5;
    // Only 5 s after stage 1 began. A fresh runtime would go to medium at once, as 26.0 does on
    // the first reading of the stale-reading scenario, so stage 1 here proves that the old runtime
    // survived.
    engine.feed_sensor("AIR1", {{"temperature", 26.0}});
    const auto after = engine.step();
    EXPECT_EQ(after.statuses.at("b").fan_stage, 1);  // medium refused within the dwell
    EXPECT_EQ(after.statuses.size(), 1u);
    EXPECT_TRUE(engine.remove("b"));
    EXPECT_FALSE(engine.remove("b"));
}
