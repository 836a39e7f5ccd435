// The air-quality alarm's firing rules, text, arming and bad settings, on a fake clock with the
// alarm topic's messages captured.
#include "automation/air_quality_alarm.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "automation/air_reading.hpp"
#include "common/fs.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Wires an AirQualityAlarm to a temporary settings directory, a fake clock and callbacks that
// record what is sent. A test writes settings, feeds readings through read() and collects the
// resulting messages with take().
struct AlarmRig {
    test::TempDir dir{"qiv-air-alarm"};
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    std::vector<json> sent;
    std::vector<std::string> notes;  // "type|tag|body"
    bool fail_publish = false;
    // Declared last because its options use the directory and the clock and its callbacks capture
    // the rig, so those members have to be constructed first and destroyed later.
    automation::AirQualityAlarm alarm{[this] {
        automation::AirQualityAlarmOptions o;
        o.support_dir = dir.path();
        o.clock = clock;
        o.publish = [this](const std::string& topic, const std::string& payload) {
            // Throws before anything is recorded, so a failed send leaves `sent` empty.
            if (fail_publish) throw std::runtime_error("broker away");
            EXPECT_EQ(topic, "ZEM_Alarm");
            sent.push_back(json::parse(payload));
        };
        o.notify = [this](const std::string& category, const std::string& title, const std::string& body,
                          const std::string& type, const std::string& tag) {
            EXPECT_EQ(category, "sensor");
            EXPECT_EQ(title, "QIV");
            notes.push_back(type + "|" + tag + "|" + body);
        };
        return o;
    }()};

    explicit AlarmRig(const json& config) { write_config(config); }
    void write_config(const json& config) {
        common::write_file(dir.path() / "air_quality_config.json", config.dump());
    }
    void write_runtime(bool armed, double updated_at) {
        common::write_file(dir.path() / "air_quality_runtime.json",
                           json{{"armed", armed}, {"updated_at", updated_at}}.dump());
    }
    // Maps the payload the way a real reading is mapped and passes along the names of the values
    // it contains. This lets the alarm tell an absent value from a present one.
    void read(const json& payload, const std::string& serial = "2504") {
        const auto reading = automation::map_air_reading(ordered_json(payload));
        std::set<std::string> keys;
        for (const auto& [k, v] : reading.active_values()) keys.insert(k);
        alarm.evaluate(serial, reading, keys);
    }
    // The messages sent since the last call.
    std::vector<json> take() { return std::exchange(sent, {}); }
};

// Above 35 is a warning and above 75 is critical. The spaces around the serial are deliberate: it
// must still match readings from "2504".
const json kPm25 = {{"sensor_serial", " 2504 "},
                    {"thresholds", {{"pm25", {{"warn_max", 35}, {"crit_max", 75}}}}}};

}  // namespace

TEST(AirQualityAlarm, FiresOnNewHigherOrChangedLevelsAndAfterTheCoolDown) {
    AlarmRig rig(kPm25);
    rig.read({{"pm25", 40}});
    auto out = rig.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["text"], "PM2.5 40.0 µg/m³ — Warning");
    EXPECT_EQ(out[0]["color"], "yellow");
    EXPECT_EQ(out[0]["state"], true);
    EXPECT_EQ(out[0]["name"], "air_quality");
    EXPECT_EQ(out[0]["time"].get<std::string>().size(), 19u);
    EXPECT_FALSE(out[0].contains("alarm_file"));
    EXPECT_EQ(rig.notes, (std::vector<std::string>{"warning|sensor-air|PM2.5 40.0 µg/m³ — Warning"}));
    EXPECT_EQ(rig.alarm.snapshot().breaches.at(0).reason, "above_warn_max");

    // The same warning waits out the 300 s cool-down.
    rig.clock->advance(299s);
    // At 299 s the cool-down still holds. One more second makes exactly 300, and the alarm fires,
    // so the limit itself counts as elapsed.
    rig.read({{"pm25", 41}});
    EXPECT_TRUE(rig.take().empty());
    rig.clock->advance(1s);
    rig.read({{"pm25", 41}});
    EXPECT_EQ(rig.take().size(), 1u);

    // The clock hasn't moved since the last message. Going from warning to critical fires at once,
    // without regard to the cool-down.
    rig.read({{"pm25", 80}});
    out = rig.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["color"], "red");
    EXPECT_EQ(rig.notes.back().rfind("error|sensor-air|", 0), 0u);
    rig.read({{"pm25", 40}});  // a drop fires too
    out = rig.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["color"], "yellow");

    rig.read({{"pm25", 40}}, "9999");  // another sensor
    // The reading from sensor 9999 must change nothing, so the single message collected below is
    // the clear caused by this one.
    rig.read({{"pm10", 500}});         // no bounds for it, and pm25 absent: back to normal
    out = rig.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["text"], "Air quality normal");
    EXPECT_EQ(out[0]["color"], "white");
    EXPECT_EQ(out[0]["state"], false);
    rig.read({{"pm25", 20}});  // the clear goes once
    EXPECT_TRUE(rig.take().empty());
    EXPECT_FALSE(rig.alarm.snapshot().active);
}

TEST(AirQualityAlarm, TextFromTheTemplateWithFurtherBreachesCounted) {
    // `alarm` replaces the whole alarm section of the settings, `reading` is the payload and
    // `text` is the exact message expected.
    struct Case {
        json alarm;
        json reading;
        std::string text;
    };
    const Case cases[] = {
        {json::object(), {{"pm25", 40}, {"co2", 1200}}, "PM2.5 40.0 µg/m³ — Warning (+1)"},
        {{{"message_template", "{level}: {param}={value}{unit} {{x}}"}},
         {{"co2", 1600}},
         "Critical: CO2=1600.0 ppm {x}"},
        // Any other placeholder, or unpaired braces, fall back to the fixed form.
        {{{"message_template", "{param} at {where}"}}, {{"pm25", 40}}, "PM2.5: 40.0 µg/m³ — Warning"},
        {{{"message_template", "{param"}}, {{"temperature", 12.25}}, "Temperature: 12.2°C — Critical"},
        {{{"message_template", "x}"}}, {{"pm25", 40}}, "PM2.5: 40.0 µg/m³ — Warning"},
    };
    for (const auto& c : cases) {
        json cfg = kPm25;
        // A CO2 of 1200 is over 1000 but under 1500, so it is a warning and adds the (+1) to the
        // PM2.5 message; 1600 is critical.
        cfg["thresholds"]["co2"] = {{"warn_max", 1000}, {"crit_max", 1500}};
        // These are lower bounds: 12.25 lies below crit_min and is critical. It is shown as 12.2
        // because 12.25 is an exact binary tie, which rounds to the even digit.
        cfg["thresholds"]["temperature"] = {{"crit_min", 15}, {"warn_min", 18}};
        cfg["alarm"] = c.alarm;
        AlarmRig rig(cfg);
        rig.read(c.reading);
        const auto out = rig.take();
        ASSERT_EQ(out.size(), 1u) << c.text;
        // The built-in text has no colon after the name, while the fallback does, so "PM2.5: 40.0"
        // shows that the configured template was rejected.
        EXPECT_EQ(out[0]["text"], c.text);
    }
}

TEST(AirQualityAlarm, ArmingFromTheRuntimeFileAndTheSwitch) {
    json cfg = kPm25;
    cfg["alarm"] = {{"alarm_file", "siren.mp3"}, {"cooldown_sec", -1}};
    AlarmRig rig(cfg);
    rig.read({{"pm25", 40}});
    ASSERT_EQ(rig.take().at(0)["alarm_file"], "siren.mp3");
    rig.read({{"pm25", 40}});  // a negative cool-down does not wait
    EXPECT_EQ(rig.take().size(), 1u);

    // The state file is picked up by the very next reading, with no clock step in between.
    // Disarming drops the active alarm as well, so the later normal reading has nothing to clear.
    rig.write_runtime(false, 100);
    rig.read({{"pm25", 40}});
    EXPECT_TRUE(rig.take().empty());  // disarming sends no clear message
    EXPECT_FALSE(rig.alarm.snapshot().active);
    EXPECT_FALSE(rig.alarm.snapshot().armed);
    rig.read({{"pm25", 20}});
    EXPECT_TRUE(rig.take().empty());

    rig.write_runtime(true, 200);
    rig.read({{"pm25", 40}});
    EXPECT_EQ(rig.take().size(), 1u);

    // The web console's own switch.
    rig.alarm.set_armed(false);
    // The switch acts at once: the alarm is inactive before another reading arrives.
    EXPECT_FALSE(rig.alarm.snapshot().active);
    rig.alarm.set_armed(true);
    rig.read({{"pm25", 40}});
    EXPECT_EQ(rig.take().size(), 1u);
}

TEST(AirQualityAlarm, BadSettingsAndFailedSends) {
    AlarmRig rig(kPm25);
    rig.read({{"pm25", 80}});
    ASSERT_EQ(rig.take().size(), 1u);

    // A cool-down or bound that is no number fails the evaluation and keeps the state.
    json cfg = kPm25;
    cfg["alarm"] = {{"cooldown_sec", "abc"}};
    rig.write_config(cfg);
    // The clock moves 31 s after each rewrite of the settings, before the reading that has to see
    // them.
    rig.clock->advance(31s);
    // With valid settings a reading of 20 would clear the alarm. The exception comes before the
    // state changes, so the critical level from the first reading is still there after both bad
    // files.
    EXPECT_THROW(rig.read({{"pm25", 20}}), std::exception);
    cfg = kPm25;
    cfg["thresholds"]["pm25"]["warn_max"] = "high";
    rig.write_config(cfg);
    rig.clock->advance(31s);
    EXPECT_THROW(rig.read({{"pm25", 20}}), std::exception);
    EXPECT_TRUE(rig.alarm.snapshot().active);
    EXPECT_EQ(rig.alarm.snapshot().level, "critical");

    // Not JSON: no configuration, so nothing is evaluated at all.
    common::write_file(rig.dir.path() / "air_quality_config.json", "{nope");
    rig.clock->advance(31s);
    rig.read({{"pm25", 20}});
    // No clear is sent although 20 is below both bounds: without settings the active state is
    // frozen rather than reset.
    EXPECT_TRUE(rig.take().empty());
    EXPECT_TRUE(rig.alarm.snapshot().active);

    // A failed send leaves the fire time, so the next reading tries again.
    AlarmRig other(kPm25);
    other.fail_publish = true;
    // The publish error must not escape from evaluate(), or it would end the test here. The level
    // last fired stays at "ok" because nothing was delivered.
    other.read({{"pm25", 40}});
    EXPECT_EQ(other.alarm.snapshot().last_fire_level, "ok");
    other.fail_publish = false;
    // The clock hasn't advanced, so this only sends because the failed attempt didn't start the
    // cool-down.
    other.read({{"pm25", 40}});
    EXPECT_EQ(other.take().size(), 1u);
    EXPECT_EQ(other.alarm.snapshot().last_fire_level, "warning");
}
