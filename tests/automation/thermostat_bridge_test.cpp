/*
 * Checks thermostat schedules first as plain functions, with tables for slot lookup, command
 * building and hand-change detection, and then as a whole bridge on a real MQTT broker. In the
 * broker tests a peer client publishes schedules as retained messages, the bridge stores them in
 * the support directory, and a tick at a chosen fake time makes it send commands, which the peer
 * records. A test therefore starts the bridge and engine, loads schedules, ticks, and only then
 * reads the recorded messages. Files that the bridge reads at startup have to be written before it
 * is told to load them.
 */
#include "automation/thermostat_bridge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "automation/scenario_engine.hpp"
#include "automation/thermostat_schedules.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "tests/automation/automation_test_util.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::automation {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives seconds since the epoch, the form that next_boundary takes and that tick_at turns back
// into a clock time. It is built from local time because slots are written in local hours.
double at(int day, int h, int m) {  // December 2026: the 14th is a Monday
    return std::chrono::duration<double>(test::local_time(2026, 12, day, h, m).time_since_epoch()).count();
}

TEST(ScheduleSlots, TodaysListOnlyAndWrappingSlots) {
    // Key "0" is Monday. The first slot wraps past midnight and the 13:00 to 13:00 one is empty.
    // The last two have impossible start times and must be dropped: read as wrapping slots, they
    // would cover 06:00 and 14:10, where the cases expect nothing.
    const auto days = ordered_json::parse(R"({"0": [{"start": "22:00", "end": "06:00", "mode": "heat"},
                                                     {"start": "08:00", "end": "12:00"},
                                                     {"start": "13:00", "end": "13:00"},
                                                     {"start": "24:00", "end": "23:00"},
                                                     {"start": "14:75", "end": "15:00"}],
                                               "3": "not a list"})");
    struct Case {
        int weekday, minute;
        const char* start;  // "" when no slot holds
    };
    // A slot includes its start and excludes its end, so 05:59 is inside the night slot and 06:00
    // is not. The wrapped part belongs to the list it is written in: Monday 00:00 matches Monday's
    // own 22:00 slot, while Tuesday 01:00 finds nothing. A day without a list, or with something
    // else in its place, has no slots.
    const Case cases[] = {
        {0, 0, "22:00"},
        {0, 5 * 60 + 59, "22:00"},
        {0, 6 * 60, ""},
        {0, 22 * 60, "22:00"},
        {0, 8 * 60, "08:00"},
        {0, 12 * 60, ""},
        {0, 13 * 60, ""},
        {0, 14 * 60 + 10, ""},
        {0, 23 * 60 + 30, "22:00"},
        {1, 60, ""},
        {3, 60, ""},
        {6, 23 * 60, ""},
    };
    for (const auto& c : cases) {
        const auto slot = find_slot(days, c.weekday, c.minute);
        EXPECT_EQ(slot ? (*slot)["start"].get<std::string>() : "", c.start) << c.weekday << " " << c.minute;
    }

    // The next edge: later today, else the first one of the coming days, up to the same weekday.
    const auto monday = ordered_json::parse(R"({"0": [{"start": "08:00", "end": "12:00"}]})");
    EXPECT_EQ(next_boundary(monday, at(14, 10, 0)), at(14, 12, 0));
    // Thirty seconds into the slot its start is already past, so the end is next.
    EXPECT_EQ(next_boundary(monday, at(14, 8, 0) + 30), at(14, 12, 0));
    // An edge is not its own successor: asked exactly at 12:00, the search passes through the
    // whole week to the next Monday.
    EXPECT_EQ(next_boundary(monday, at(14, 12, 0)), at(21, 8, 0));
    EXPECT_EQ(next_boundary(monday, at(16, 9, 0)), at(21, 8, 0));
    // A start that cannot be read and a missing end leave no edge at all, so the result is empty.
    EXPECT_FALSE(next_boundary(ordered_json::parse(R"({"1": [{"start": "x"}]})"), at(14, 9, 0)));
}

TEST(ScheduleCommands, GroupAndAirConditionerForms) {
    struct Case {
        const char* slot;  // empty: outside every slot
        bool ac;
        const char* expected;
    };
    // Groups know fewer modes than air conditioners: "dry" becomes "cool" for a group but stays
    // "dry" for an air conditioner. A missing or unreadable setpoint becomes 24, an unknown mode
    // becomes "cool", fan_auto wins over fan_speed, and a null power counts as on. A switched-off
    // command carries no setpoint.
    const Case cases[] = {
        {R"({"mode": "cooling", "setpoint": 23})", false,
         R"({"thermostat":{"enabled":true,"mode":"cool","setpoint":23.0}})"},
        {"", false, R"({"thermostat":{"enabled":false,"mode":"cool","fan_speed":"off"}})"},
        {"", true, R"({"power":false})"},
        {R"({"mode": "dry", "target": 21, "fan_speed": "high"})", false,
         R"({"thermostat":{"enabled":true,"mode":"cool","setpoint":21.0,"fan_speed":"high"}})"},
        {R"({"mode": "dry", "target": 21, "fan_speed": "high"})", true,
         R"({"power":true,"mode":"dry","target":21.0,"fan":"high"})"},
        {R"({"mode": "Ventilate", "setpoint": "warm", "fan_auto": true, "fan_speed": "low"})", true,
         R"({"power":true,"mode":"fan_only","target":24.0,"fan":"auto"})"},
        {R"({"mode": "sauna", "power": null})", false,
         R"({"thermostat":{"enabled":true,"mode":"cool","setpoint":24.0}})"},
        {R"({"power": "off", "fan_speed": "low"})", false,
         R"({"thermostat":{"enabled":false,"mode":"cool","fan_speed":"low"}})"},
    };
    for (const auto& c : cases) {
        const ScheduleSettings s = *c.slot ? slot_settings(ordered_json::parse(c.slot)) : off_settings(c.ac);
        const ordered_json cmd = c.ac ? air_conditioner_command(s) : group_command(s);
        // The dumped text is compared, so key order counts too; ordered_json keeps the keys in the
        // order they were inserted.
        EXPECT_EQ(cmd.dump(), c.expected) << c.slot;
    }

    // Addresses: the key's prefix picks the kind unless the schedule names one.
    const auto addr = [](const char* key, const char* body) {
        return schedule_address(key, ordered_json::parse(body));
    };
    EXPECT_EQ(addr("midea:abc", "{}").kind, ScheduleTarget::AirConditioner);
    EXPECT_EQ(addr("midea:abc", "{}").id, "abc");
    EXPECT_EQ(addr("software:t1", "{}").kind, ScheduleTarget::Software);
    EXPECT_EQ(addr("software:t1", "{}").id, "t1");
    // The named type is matched regardless of case, and target_id replaces the key as the id.
    EXPECT_EQ(addr("x", R"({"target_type": "AC", "target_id": "c9"})").kind, ScheduleTarget::AirConditioner);
    EXPECT_EQ(addr("living", "{}").kind, ScheduleTarget::Group);
    EXPECT_EQ(addr("living", "{}").type, "thermostat");
}

TEST(ScheduleCommands, WhatCountsAsAHandChange) {
    struct Case {
        const char* seen;
        bool last_power;
        const char* last_mode;  // "" unknown
        double last_setpoint;   // 0 unknown
        bool manual;
    };
    // A setpoint 0.1 away from the last one is taken as an echo, while 23.2 against 23, even as
    // text, is a hand change. Mode "auto" is never held against the schedule, "fan_only" equals
    // "fan", and text that is not JSON reports nothing. A power word that is not understood reads
    // as on, so "maybe" differs from a last power of false.
    const Case cases[] = {
        {R"({"thermostat": {"enabled": true, "mode": "cool", "setpoint": 23.1}})", true, "cool", 23, false},
        {R"({"thermostat": {"enabled": true, "mode": "cool", "setpoint": 26}})", true, "cool", 23, true},
        {R"({"thermostat": {"enabled": true, "setpoint": "23.2"}})", true, "cool", 23, true},
        {R"({"thermostat": {"enabled": true, "mode": "auto", "setpoint": 23}})", true, "cool", 23, false},
        {R"({"thermostat": {"enabled": true, "mode": "heating"}})", true, "cool", 23, true},
        {R"({"thermostat": {"enabled": "OFF"}})", true, "cool", 23, true},
        {R"({"power": "off", "target": 19})", false, "", 0, false},
        {R"({"power": 1})", false, "", 0, true},
        {R"({"power": "maybe"})", false, "", 0, true},
        {R"({"enabled": true, "mode": "fan_only", "target_temp": 23})", true, "fan", 23, false},
        {"not json", true, "cool", 23, false},
    };
    for (const auto& c : cases) {
        // Unknown values become empty optionals, and what is unknown is not compared: with no last
        // setpoint, a target of 19 is no hand change.
        const auto mode = *c.last_mode ? std::optional<std::string>(c.last_mode) : std::nullopt;
        const auto sp = c.last_setpoint ? std::optional<double>(c.last_setpoint) : std::nullopt;
        EXPECT_EQ(is_manual_change(observe_settings(c.seen), c.last_power, mode, sp), c.manual) << c.seen;
    }
}

// The bridge on a real broker, its engine driven tick by tick with a fake clock.
class BridgeOnBroker : public ::testing::Test {
protected:
    // The peer subscribes before any bridge exists, so even the first command is recorded. The
    // barrier topic is needed by on, which waits for its marker to come back.
    void SetUp() override {
        ASSERT_TRUE(test::connect_with_peer(broker, client, peer, seen));
        for (const char* t : {"smartpanel/status/#", "ac/+/set", kScheduleStatusTopic, "/QIV/+/in/string",
                              test::kBarrierTopic})
            ASSERT_TRUE(peer->subscribe(t, 1).wait(5s));
    }
    // The engine goes first because it holds hooks that the bridge added.
    void TearDown() override {
        stop_engine();
        bridge.reset();
    }
    // The pointer is swapped out under the lock but released after it. If this is the last
    // reference, the engine is then destroyed without engine_mu held, so a bridge callback asking
    // for the engine meanwhile cannot deadlock.
    void stop_engine() {
        std::shared_ptr<ScenarioEngine> e;
        {
            std::lock_guard lk(engine_mu);
            e.swap(engine);
        }
    }
    // The bridge comes first because it fills the hooks that the engine is built with. Both share
    // one fake clock and one support directory.
    void start() {
        ThermostatBridgeOptions o;
        o.support_dir = support.path().string();
        o.clock = clock;
        // Returns a copy of the shared pointer, which keeps the engine alive while the caller uses
        // it. It is null until start has finished and again after stop_engine.
        o.engine = [this] {
            std::lock_guard lk(engine_mu);
            return engine;
        };
        bridge = std::make_unique<ThermostatBridge>(o);
        ScenarioHooks hooks;
        bridge->add_to(hooks);
        ScenarioEngineOptions eo;
        eo.support_dir = support.path().string();
        eo.device_logger = false;
        eo.clock = clock;
        // Built before the lock is taken, so a call to the getter during construction sees null
        // instead of blocking.
        auto e = std::make_shared<ScenarioEngine>(client, hooks, eo);
        std::lock_guard lk(engine_mu);
        engine = e;
    }
    // Suits only payloads that the bridge accepts, since it waits for the stored file to equal the
    // payload byte for byte. A failed ASSERT here leaves only this helper; the calling test goes
    // on.
    void load_schedules(const std::string& payload, std::size_t expected) {
        ASSERT_TRUE(peer->publish(kSchedulesTopic, payload, 1, true).wait(5s));
        // Taken in once stored: the count alone may be the one before.
        ASSERT_TRUE(test::wait_until(
            [&] { return common::read_file(support.path() / kSchedulesFileName) == payload; }));
        ASSERT_EQ(bridge->schedule_count(), expected);
    }
    // The clock jumps straight to t and a single tick runs on the calling thread. Times in between
    // are not evaluated, so an edge shows up at the first tick at or after it.
    void tick_at(double t) {
        // Seconds held in a double do not convert to the system clock's integer duration by
        // themselves, hence the explicit cast.
        clock->set_wall(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(t))));
        engine->_tick();
    }
    // Messages on `topic` once those in flight arrived: the engine's client sends them all, and a
    // marker it sends now comes after them.
    std::vector<ordered_json> on(const std::string& topic) {
        EXPECT_TRUE(test::broker_barrier(*client, seen));
        std::vector<ordered_json> out;
        // Empty payloads are skipped because parsing them would throw; in MQTT they clear a
        // retained message.
        for (const auto& m : seen.all())
            if (m.topic == topic && !m.payload.empty()) out.push_back(ordered_json::parse(m.payload));
        return out;
    }
    // Takes the newest status message only. The result is null when there is no message yet or the
    // key is not in it, so the comparisons in the tests fail instead of matching.
    ordered_json runtime(const std::string& key) {
        auto msgs = on(kScheduleStatusTopic);
        return msgs.empty() ? ordered_json() : msgs.back()["runtime"].value(key, ordered_json());
    }

    // Members are destroyed in reverse order, so the broker outlasts both clients.
    test::MosquittoBroker broker;
    test::TempDir support{"qiv-support"};
    // Starts on Monday at 07:00, an hour before the 08:00 slots used below.
    std::shared_ptr<common::FakeClock> clock =
        std::make_shared<common::FakeClock>(test::local_time(2026, 12, 14, 7, 0));
    std::shared_ptr<common::MqttClient> client;
    std::unique_ptr<common::MqttClient> peer;
    test::MessageLog seen;
    std::unique_ptr<ThermostatBridge> bridge;
    // Held while engine is set, swapped out or copied for the bridge.
    std::mutex engine_mu;
    std::shared_ptr<ScenarioEngine> engine;
};

constexpr const char* kLiving =
    R"({"schedules": {"living": {"days": {"0": [{"start": "08:00", "end": "12:00", "mode": "cool", "setpoint": 23}]}}}})";
// The exact text expected for kLiving inside and outside its slot; 23 is sent as 23.0.
const char* const kOn = R"({"thermostat":{"enabled":true,"mode":"cool","setpoint":23.0}})";
const char* const kOff = R"({"thermostat":{"enabled":false,"mode":"cool","fan_speed":"off"}})";

TEST_F(BridgeOnBroker, GroupScheduleSendsAtItsEdgesAndHoldsAfterAHandChange) {
    start();
    load_schedules(kLiving, 1);
    EXPECT_TRUE(
        test::wait_until([&] { return common::read_file(support.path() / kSchedulesFileName) == kLiving; }));
    const std::string topic = "smartpanel/status/living";
    const auto sent = [&] {
        std::vector<std::string> out;
        for (const auto& m : on(topic)) out.push_back(m.dump());
        return out;
    };

    tick_at(at(14, 7, 0));  // loaded outside its slot: OFF once
    // Still outside the slot and already switched off, so nothing more is sent.
    tick_at(at(14, 7, 30));
    EXPECT_EQ(sent(), std::vector<std::string>{kOff});
    // 24 ticks from 08:00 to 09:55, of which only the first, at the slot's edge, sends.
    for (int m = 8 * 60; m < 10 * 60; m += 5) tick_at(at(14, m / 60, m % 60));
    EXPECT_EQ(sent(), (std::vector<std::string>{kOff, kOn}));
    EXPECT_EQ(runtime("living")["active"], true);

    // The panel's echoes: inside the own-command window, within 0.2 degrees, or in auto.
    clock->set_wall(test::local_time(2026, 12, 14, 8, 0, 20));
    bridge->_thermo_sched_note_manual_change("living", "thermostat",
                                             R"({"thermostat": {"enabled": true, "setpoint": 26}})");
    clock->set_wall(test::local_time(2026, 12, 14, 9, 0));
    for (const char* echo : {R"({"thermostat": {"enabled": true, "mode": "cool", "setpoint": 23.1}})",
                             R"({"thermostat": {"enabled": true, "mode": "auto", "setpoint": 23}})"})
        bridge->_thermo_sched_note_manual_change("living", "thermostat", echo);
    tick_at(at(14, 9, 0));
    EXPECT_EQ(runtime("living")["held"], false);

    // Set to 26 by hand at 10:00: held until 12:00, which sends OFF again.
    clock->set_wall(test::local_time(2026, 12, 14, 10, 0));
    bridge->_thermo_sched_note_manual_change("living", "thermostat",
                                             R"({"thermostat": {"enabled": true, "setpoint": 26}})");
    // The hold shows in the status that this tick publishes: a held slot is reported with its
    // start, but not as active.
    tick_at(at(14, 10, 0));
    const auto rt = runtime("living");
    EXPECT_EQ(rt["held"], true);
    EXPECT_EQ(rt["active"], false);
    EXPECT_EQ(rt["slot_start"], "08:00");
    EXPECT_EQ(rt["target_type"], "thermostat");
    // Ticks up to 11:55 stay inside the held slot and must not send the setpoint of 23 again.
    for (int m = 10 * 60 + 5; m < 12 * 60; m += 5) tick_at(at(14, m / 60, m % 60));
    EXPECT_EQ(sent().size(), 2u);
    tick_at(at(14, 12, 0));
    // The edge at 12:00 has been dealt with, so OFF is not repeated five minutes later.
    tick_at(at(14, 12, 5));
    EXPECT_EQ(sent(), (std::vector<std::string>{kOff, kOn, kOff}));
    EXPECT_EQ(runtime("living")["held"], false);
}

TEST_F(BridgeOnBroker, AirConditionerAndSoftwareUnitTargets) {
    // Has to be in place before the bootstrap reads it. Unit t1 controls the group "office", while
    // t2 has no group.
    common::write_file(support.path() / kSoftwareThermostatsFileName,
                       R"({"version": 1, "thermostats": {"t1": {"group_id": "office"}, "t2": {}}})");
    start();
    bridge->bootstrap_software_thermostats_from_support();
    // Five entries, of which three load: the blank key and the value that is not an object are
    // dropped without spoiling the others.
    load_schedules(
        R"({"midea:abc": {"days": {"0": [{"start": "08:00", "end": "12:00", "mode": "fan", "setpoint": 25}]}},
                      "software:t1": {"days": {"0": [{"start": "08:00", "end": "12:00", "mode": "dry", "setpoint": 22}]}},
                      "software:t2": {"days": {"0": [{"start": "08:00", "end": "12:00"}]}},
                      " ": {}, "bad": 5})",
        3);
    // 09:00 lies inside all three slots and 12:00 is their end, so each reachable target gets one
    // ON and one OFF.
    tick_at(at(14, 9, 0));
    tick_at(at(14, 12, 0));
    std::vector<std::string> ac;
    for (const auto& m : on("ac/abc/set")) ac.push_back(m.dump());
    EXPECT_EQ(ac, (std::vector<std::string>{R"({"power":true,"mode":"fan_only","target":25.0})",
                                            R"({"power":false})"}));
    std::vector<ordered_json> office;  // the commands, not the unit's own states
    for (const auto& m : on("smartpanel/status/office"))
        if (!m.contains("origin")) office.push_back(m);
    ASSERT_EQ(office.size(), 2u);
    // A software unit's command goes out on its group's topic in the group form, so "dry" arrives
    // as "cool" here too.
    EXPECT_EQ(office[0]["thermostat"]["mode"], "cool");
    EXPECT_EQ(office[0]["thermostat"]["setpoint"], 22.0);
    EXPECT_EQ(runtime("software:t2")["target_id"], "t2");  // no group: nothing sent anywhere

    // An air conditioner switched off by hand holds its schedule; disabling and enabling again
    // reapplies the current slot.
    load_schedules(R"({"midea:abc": {"days": {"0": [{"start": "12:00", "end": "13:00", "mode": "cool"}]}}})",
                   1);
    // The third air conditioner command, after the ON and OFF of the morning.
    tick_at(at(14, 12, 1));
    EXPECT_EQ(on("ac/abc/set").size(), 3u);
    // A minute after that command, late enough for the report to count as a hand change and not as
    // an echo.
    clock->set_wall(test::local_time(2026, 12, 14, 12, 2));
    // Reports name the bare id and the type; the bridge has to match them to the schedule key
    // "midea:abc".
    bridge->_thermo_sched_note_manual_change("abc", "midea", R"({"power": false})");
    tick_at(at(14, 12, 2));
    EXPECT_EQ(runtime("midea:abc")["held"], true);
    load_schedules(
        R"({"midea:abc": {"enabled": false, "days": {"0": [{"start": "12:00", "end": "13:00", "mode": "cool"}]}}})",
        1);
    // At 13:00 the slot ends, which would send OFF if the schedule were enabled. The total of 4
    // further down shows that nothing was sent.
    tick_at(at(14, 13, 0));
    EXPECT_EQ(runtime("midea:abc")["schedule_enabled"], false);
    load_schedules(R"({"midea:abc": {"days": {"0": [{"start": "13:00", "end": "14:00", "mode": "heat"}]}}})",
                   1);
    tick_at(at(14, 13, 1));
    const auto last = on("ac/abc/set");
    ASSERT_EQ(last.size(), 4u);
    EXPECT_EQ(last.back()["mode"], "heat");
}

TEST_F(BridgeOnBroker, BadInputLeavesSchedulesAndUnitsAsTheyWere) {
    test::TempDir logs("qiv-log");
    const auto log_file = logs.path() / "terminal_logs.txt";
    // Rejected input changes nothing that a test could wait for, so the log lines serve as the
    // sign that both messages were handled.
    ASSERT_TRUE(common::log_open(log_file, false));
    const std::string registry = R"({"version": 1, "thermostats": {"t1": {"group_id": "office"}}})";
    common::write_file(support.path() / kSoftwareThermostatsFileName, registry);
    start();
    bridge->bootstrap_software_thermostats_from_support();
    EXPECT_EQ(bridge->unit_count(), 1u);
    load_schedules(kLiving, 1);

    // Cut off in the middle of the object, so it cannot be parsed. It is published directly
    // because load_schedules would wait for a file that is not written.
    ASSERT_TRUE(peer->publish(kSchedulesTopic, "{\"living\": ", 1, true).wait(5s));
    // Overwritten before the reload message goes out, so the reload finds the broken text.
    common::write_file(support.path() / kSoftwareThermostatsFileName, "not json");
    ASSERT_TRUE(peer->publish(kThermostatReloadTopic, R"({"ts": 1})", 1, false).wait(5s));
    const auto logged = [&](const std::string& line) {
        return test::wait_until(
            [&] { return common::read_file(log_file).value_or("").find(line) != std::string::npos; });
    };
    EXPECT_TRUE(logged("[ScenarioEngine] ❌ thermostat_schedules parse error: "));
    EXPECT_TRUE(logged("[ScenarioEngine] ❌ software_thermostats load error (" +
                       (support.path() / kSoftwareThermostatsFileName).string() + "): "));
    common::log_close();
    // The counts and the stored file are checked only after both errors were logged; before that
    // they would match even if the bad input were about to be taken in.
    EXPECT_EQ(bridge->schedule_count(), 1u);
    EXPECT_EQ(common::read_file(support.path() / kSchedulesFileName), kLiving);
    EXPECT_EQ(bridge->unit_count(), 1u);

    // "{}" loads nothing, and the same text again is no change; an empty retain clears schedules.
    common::write_file(support.path() / kSoftwareThermostatsFileName, " {} ");
    // The return value tells whether the registry changed: true for the step from one unit to
    // none, false when the same text is read again.
    EXPECT_TRUE(bridge->_load_software_thermostats_from_disk());
    EXPECT_EQ(bridge->unit_count(), 0u);
    EXPECT_FALSE(bridge->_load_software_thermostats_from_disk());
    common::write_file(support.path() / kSoftwareThermostatsFileName, registry);
    EXPECT_TRUE(bridge->_load_software_thermostats_from_disk());
    EXPECT_FALSE(bridge->_load_software_thermostats_from_disk());

    // Gives "living" a runtime entry first, so that the empty runtime at the end is a real change.
    tick_at(at(14, 9, 0));
    ASSERT_TRUE(peer->publish(kSchedulesTopic, "", 1, true).wait(5s));
    ASSERT_TRUE(test::wait_until([&] { return bridge->schedule_count() == 0; }));
    EXPECT_FALSE(fs::exists(support.path() / kSchedulesFileName));
    // Waits because the new status may arrive after the schedule count has already dropped to 0.
    ASSERT_TRUE(test::wait_until([&] {
        auto msgs = on(kScheduleStatusTopic);
        return !msgs.empty() && msgs.back()["runtime"].empty();
    }));
}

TEST_F(BridgeOnBroker, MigrationAdoptsPanelGroupsOnceAndLegacyUnitsTakeNoCommands) {
    // Only the first group qualifies. The second has a relay number of 1.5, which is not a whole
    // number, and the thermostat of the third is disabled.
    common::write_file(support.path() / "smartpanel_config_cache.json", R"({
        "smartpanel/config/g1": {"id": "living-room", "name": "Living", "air_sensor": {"serial": " 77 "},
            "thermostat": {"enabled": true, "fan_relays": {"low": {"serial": "9", "number": 1},
                                                           "medium": {"serial": "9", "number": 2}}}},
        "smartpanel/config/g2": {"id": "hall", "thermostat": {"enabled": true,
            "fan_relays": {"low": {"serial": "9", "number": 1.5}}}},
        "smartpanel/config/g3": {"id": "off", "thermostat": {"enabled": false,
            "fan_relays": {"low": {"serial": "9", "number": 4}}}}})");
    start();
    bridge->bootstrap_software_thermostats_from_support();
    bridge->migrate_group_thermostats_to_software_registry();
    ASSERT_EQ(bridge->unit_count(), 1u);
    // The unit's id is made from the group's id with the hyphen turned into an underscore:
    // "living-room" gives "swt_grp_living_room".
    const auto unit = bridge->unit("swt_grp_living_room");
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->authority, Authority::LegacyPanel);
    EXPECT_EQ(unit->group_id, "living-room");
    EXPECT_EQ(unit->air_sensor, "77");
    EXPECT_EQ(unit->name, "Living");
    EXPECT_EQ(unit->relays.size(), 2u);
    const auto written = common::read_file(support.path() / kSoftwareThermostatsFileName);
    ASSERT_TRUE(written);

    const ThermostatState before = unit->state;
    // With LegacyPanel authority the unit ignores commands, so its state must equal the copy taken
    // just before.
    bridge->handle_group_thermostat_command("living-room", R"({"thermostat": {"enabled": true, "set": 22}})");
    EXPECT_EQ(bridge->unit("swt_grp_living_room")->state, before);

    // A second start adopts nothing more and leaves the registry file as it was.
    stop_engine();
    start();
    bridge->bootstrap_software_thermostats_from_support();
    bridge->migrate_group_thermostats_to_software_registry();
    EXPECT_EQ(bridge->unit_count(), 1u);
    EXPECT_EQ(common::read_file(support.path() / kSoftwareThermostatsFileName), written);
}

}  // namespace
}  // namespace qiv::automation
