// The air-quality monitor through the real QIV_UI (web console in its thread) and a real broker:
// the settings the backend's alarm reads, arming, the live view of sensor messages, and the
// relay from a second broker standing in for an outside one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/web_backend.hpp"
#include "web/devices/air_quality.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Exceptions are off, so a body that is not JSON comes back as a discarded value. get_json relies
// on this: is_object() rejects that value and the reply's status and text land in the failure
// message.
ordered_json json_of(const test::HttpReply& r) {
    return ordered_json::parse(r.body, nullptr, false);
}

// Each test gets its own broker, console and sensor client. Readings go out through `sensor`, the
// console is asked over HTTP what it made of them, and alarms come back through `sensor` into
// `log`.
class AirQualityProcess : public ::testing::Test {
protected:
    void SetUp() override {
        test::BrokerOptions bo;
        bo.websocket = false;
        // MQTT's standard port, fixed here because the fixture hands the console no broker
        // address. Two of these tests cannot run side by side on one machine.
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        console = std::make_unique<test::WebBackend>("qiv-air");
        // Must come before start(), since a process receives its environment when it is launched.
        // It is the password posted below to unlock the session.
        console->set_env("QIV_LAST_RESORT_WEB_PASSWORD", "hallpw");
        ASSERT_TRUE(console->start()) << console->out().text();
        // The settings are an administrator's; the console's own session is not one.
        EXPECT_EQ(console->request("POST", "/api/air_quality/config", "{}").status, 403);
        // The console's own session unlocked with the administrator's password.
        const auto cookie = [](const test::HttpReply& r) {
            // Keeps the name=value part and drops the attributes: "sid=abc; Path=/" becomes
            // "sid=abc". Without a ';', find() returns npos and substr() keeps the whole header.
            return r.header("set-cookie").substr(0, r.header("set-cookie").find(';'));
        };
        // This request carries no cookie and is made for the session cookie in its reply. That
        // cookie goes along with the password, so it is this session that gets unlocked.
        const auto own = console->request("GET", "/api/air_quality/alarm_armed");
        const auto unlocked = console->request("POST", "/api/auth/verify-admin-password",
                                               R"({"password":"hallpw"})", "application/json", cookie(own));
        ASSERT_EQ(unlocked.status, 200) << unlocked.body;
        // Taken from the unlocking reply, not from `own`: the later posts need the cookie issued
        // after the password was accepted.
        admin = cookie(unlocked);
        sensor = std::make_unique<common::MqttClient>(broker->client_options());
        // The callback is set before connecting, and the subscription below is waited for. An
        // alarm raised early in a test therefore cannot slip by unrecorded.
        sensor->set_message_callback(log.recorder());
        ASSERT_TRUE(sensor->connect(10s).ok());
        ASSERT_TRUE(sensor->subscribe("ZEM_Alarm", 1).wait(5s));
    }

    test::HttpReply post(const std::string& path, const ordered_json& body) {
        return console->request("POST", path, body.dump(), "application/json", admin);
    }
    // An empty serial leaves the parameter out, so the console picks the serial to show. A given
    // one goes into the URL unescaped and must hold only characters that are valid there.
    ordered_json live(const std::string& serial = "") {
        return get_json(
            console->request("GET", "/api/air_quality/live" + (serial.empty() ? "" : "?serial=" + serial)));
    }
    ordered_json get_json(const test::HttpReply& r) {
        const auto j = json_of(r);
        EXPECT_TRUE(j.is_object()) << r.status << r.body << console->out().text();
        // A failed reply is recorded by the EXPECT above and then replaced by an empty object, so
        // callers can still index it by key without an exception.
        return j.is_object() ? j : ordered_json::object();
    }
    // Returning means that the broker acknowledged the message (QoS 1), not that the console
    // handled it; hence the polling in shown(). A failed ASSERT leaves just this helper, and the
    // test goes on.
    void send(const std::string& topic, const std::string& payload) {
        ASSERT_TRUE(sensor->publish(topic, payload, 1).wait(5s));
    }
    // Waits until the web's cache shows `value` for `key` of `serial`.
    bool shown(const std::string& serial, const std::string& key, double value) {
        return test::wait_until(
            [&] {
                const auto data = live(serial)["data"];
                // contains() has to come first: `data` is const, and a const operator[] on an
                // absent key is undefined behaviour. The cached number may be an integer, as 40
                // and 40.0 compare equal.
                return data.contains(key) && data[key] == value;
            },
            10s);
    }
    // Alarms in order of arrival. A payload that is not JSON stays in the list as a discarded
    // value, so indexes and size still match the messages received.
    std::vector<ordered_json> alarms() const {
        std::vector<ordered_json> out;
        for (const auto& m : log.all())
            if (m.topic == "ZEM_Alarm") out.push_back(ordered_json::parse(m.payload, nullptr, false));
        return out;
    }

    // Members are destroyed in reverse order, so `sensor` goes before the `log` its callback
    // writes to, and the console before its broker. Keep this order when adding members.
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<test::WebBackend> console;
    test::MessageLog log;
    std::unique_ptr<common::MqttClient> sensor;
    std::string admin;  // the administrator's session cookie
};

}  // namespace

TEST_F(AirQualityProcess, ConfiguredSensorRaisesTheBackendsAlarmUnlessDisarmed) {
    // The blanks around the serial must be trimmed before it is stored, because it has to match
    // the "2504" taken from the topic /QIV/AIR2504.
    const auto saved = post("/api/air_quality/config", {{"config", {{"sensor_serial", " 2504 "}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json_of(saved)["config"]["sensor_serial"], "2504");

    send("/QIV/AIR2504", R"({"pm25":40})");
    ASSERT_TRUE(log.wait_count("ZEM_Alarm", 1, 15s)) << console->out().text();
    EXPECT_EQ(alarms()[0]["color"], "yellow");
    EXPECT_EQ(alarms()[0]["name"], "air_quality");
    // The alarm's arrival does not prove that the web's cache holds the reading, so wait for it
    // before taking the view. The empty serial also checks that the configured sensor is the
    // default.
    ASSERT_TRUE(shown("", "pm25", 40));
    const auto view = live();
    EXPECT_EQ(view["serial"], "2504");
    EXPECT_EQ(view["active_keys"], ordered_json({"pm25"}));
    EXPECT_EQ(view["alarm_state"]["level"], "warning");
    EXPECT_TRUE(view["updated_at"].is_number());

    // Disarming resets the alert to normal; a breach then raises nothing.
    ASSERT_EQ(post("/api/air_quality/alarm_armed", {{"armed", false}}).status, 200);
    // The yellow alarm is already in the list, so at least two entries with a white one last means
    // the reset came after it.
    ASSERT_TRUE(
        test::wait_until([&] { return alarms().size() >= 2 && alarms().back()["color"] == "white"; }, 10s));
    EXPECT_EQ(json_of(console->request("GET", "/api/air_quality/alarm_armed"))["armed"], false);
    // Taken after the reset has arrived, this is both the count to compare with and the index of
    // the next alarm: with two alarms so far, the next one is alarms()[2].
    const auto quiet = alarms().size();
    send("/QIV/AIR2504", R"({"pm25":80})");
    // Once the cache shows 80, the console has taken in the breach, so the inactive state checked
    // next belongs to this reading and not to the one before.
    ASSERT_TRUE(shown("2504", "pm25", 80));
    EXPECT_EQ(live()["alarm_state"]["active"], false);
    // Arming lets the next breach fire at once, though the cool-down has not passed.
    ASSERT_EQ(post("/api/air_quality/alarm_armed", ordered_json::object()).status, 200);
    // The body posted above has no "armed" field, and that counts as arming.
    send("/QIV/AIR2504", R"({"pm25":81})");
    ASSERT_TRUE(log.wait_count("ZEM_Alarm", quiet + 1, 15s));
    EXPECT_EQ(alarms()[quiet]["color"], "red");
    // Colour alone could not tell an alarm for 80 from the one for 81. The exact count does: a
    // late alarm for 80 would make it quiet + 2.
    EXPECT_EQ(alarms().size(), quiet + 1);

    // Only the console itself or a logged-in session reads the settings.
    const auto from_elsewhere =
        test::http_request(console->port(), "GET", "/api/air_quality/config",
                           {{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}}, "", false, 10s);
    // The request reaches the console over loopback with a local Host, yet a foreign Origin and no
    // session cookie are enough to be turned away.
    EXPECT_EQ(from_elsewhere.status, 401) << from_elsewhere.body;
}

TEST_F(AirQualityProcess, ReadingsSettingsViewAndOutsideRelay) {
    // Sensor messages of both forms reach the cache (the merging is shown by the table below: the
    // backend republishes JSON readings, which would replace a merge here at any moment).
    send("/QIV/AIRS1", R"({"temp":"21.5","pm1.0":"#","pm1":7})");
    ASSERT_TRUE(shown("S1", "pm1", 7));
    // "temp" is filed as temperature, and its text "21.5" counts as a number. "pm1.0" and "pm1"
    // mean the same key; the "#" holds no value and does not displace the 7.
    EXPECT_EQ(live("S1")["active_keys"], ordered_json({"temperature", "pm1"}));
    send("/QIV/airS5/out/pm1.0", " 5 ");
    ASSERT_TRUE(shown("S5", "pm1", 5));
    // A "#" leaves no value to wait for with shown(), but the sensor still counts as discovered,
    // so the list of discovered serials is polled instead.
    send("/QIV/airS2/out/co2", "#");
    ASSERT_TRUE(test::wait_until([&] {
        const auto d = json_of(console->request("GET", "/api/air_quality/view_serial"))["discovered"];
        return d == ordered_json({"S1", "S2", "S5"});
    }));
    EXPECT_EQ(live("S2")["data"], ordered_json::object());

    // Settings: presets, cool-down and ports.
    struct Case {
        // The first four rows settle who wins on thresholds. A named preset overrides the posted 1
        // with its own 25 unless keep_custom_thresholds is set; "custom" keeps the posted 2;
        // thresholds that are not an object fall back to defaults.
        ordered_json body;
        const char* path;
        // In the later rows unusable values give way to defaults: a cool-down of 0 becomes 300, a
        // blank name the standard one. An empty alarm_params list is a valid choice and stays
        // empty, while aqi_params holding nothing but unknown names falls back to pm25 and co2.
        ordered_json expected;
    } cases[] = {
        {{{"preset", "office_comfort"}, {"thresholds", {{"pm25", {{"warn_max", 1}}}}}},
         "/thresholds/pm25/warn_max",
         25},
        {{{"config", {{"preset", "office_comfort"}, {"thresholds", {{"pm25", {{"warn_max", 1}}}}}}},
          {"keep_custom_thresholds", true}},
         "/thresholds/pm25/warn_max",
         1},
        {{{"thresholds", "x"}}, "/thresholds/co2/crit_max", 1500},
        {{{"preset", "custom"}, {"thresholds", {{"co2", {{"warn_max", 2}}}}}}, "/thresholds/co2/warn_max", 2},
        {{{"alarm", {{"cooldown_sec", 0}}}}, "/alarm/cooldown_sec", 300},
        {{{"alarm", {{"cooldown_sec", "45"}, {"message_template", ""}}}},
         "/alarm/message_template",
         "{param} {value}{unit} — {level}"},
        {{{"external_source", {{"mode", "MQTT"}, {"port", 0}, {"tcp_port", 0}}}},
         "/external_source/mode",
         "websocket"},
        {{{"aqi_params", {"co2", "bogus"}}, {"alarm_params", ordered_json::array()}},
         "/alarm_params",
         ordered_json::array()},
        {{{"aqi_params", {"bogus"}}}, "/aqi_params", {"pm25", "co2"}},
        {{{"display_name", " "}}, "/display_name", "Air Quality Monitor"},
    };
    for (const auto& c : cases) {
        const auto reply = post("/api/air_quality/config", c.body);
        ASSERT_EQ(reply.status, 200) << c.body.dump() << reply.body;
        const auto config = json_of(reply)["config"];
        EXPECT_EQ(config[ordered_json::json_pointer(c.path)], c.expected) << c.body.dump();
        // A second read shows that the reply was what got stored, not just an echo. ordered_json
        // compares objects with their key order, so the order must match too.
        EXPECT_EQ(json_of(console->request("GET", "/api/air_quality/config"))["config"], config);
    }
    EXPECT_EQ(json_of(post("/api/air_quality/config", ordered_json::array())).value("error", ""),
              "invalid_config");
    // Numbers may come as text, as "45" does in the table, but text that is no number ends in a
    // server error instead of a default.
    EXPECT_EQ(post("/api/air_quality/config", {{"alarm", {{"cooldown_sec", "soon"}}}}).status, 500);

    // The view: repeats and empties dropped, the rotation at least 5; deleted serials never shown.
    auto view = json_of(
        post("/api/air_quality/view_serial", {{"serials", {"A", " B ", "A", ""}}, {"rotation_sec", 2}}));
    // " B " is trimmed before repeats are dropped, which leaves A and B. The first of them becomes
    // view_serial, and a rotation of 2 is raised to 5.
    EXPECT_EQ(view["view_serials"], ordered_json({"A", "B"}));
    EXPECT_EQ(view["view_serial"], "A");
    EXPECT_EQ(view["rotation_sec"], 5);
    EXPECT_EQ(view["active_serial"], "A");
    const auto runtime_file = console->support() / "air_quality_runtime.json";
    // The file is changed behind the running console, so the next request must read it afresh.
    // Parsing first keeps its other fields; a missing file starts as an empty object.
    auto runtime = ordered_json::parse(common::read_file(runtime_file).value_or("{}"));
    runtime["deleted_serials"] = {"A", "S2"};
    ASSERT_TRUE(common::write_file(runtime_file, runtime.dump()));
    view = json_of(console->request("GET", "/api/air_quality/view_serial"));
    EXPECT_EQ(view["view_serials"], ordered_json({"B"}));
    // With A deleted, view_serial goes blank and does not move on to B; active_serial is what
    // falls back to the first serial left.
    EXPECT_EQ(view["view_serial"], "");
    EXPECT_EQ(view["active_serial"], "B");
    // B has sent nothing and is listed because it is in the view. S2 did send a message but is now
    // among the deleted.
    EXPECT_EQ(view["discovered"], ordered_json({"B", "S1", "S5"}));
    EXPECT_EQ(live("A")["serial"], "B");
    EXPECT_EQ(json_of(post("/api/air_quality/view_serial", {{"serial", "S2"}}))["view_serials"],
              ordered_json::array());

    // The outside relay in "tcp" mode: readings of the second broker under "EXTERNAL". The file
    // holding its account is the console's own.
    test::BrokerOptions outside_opts;
    outside_opts.websocket = false;
    outside_opts.username = "out";
    outside_opts.password = "outpw";
    test::MosquittoBroker outside(outside_opts);
    ASSERT_TRUE(outside.start()) << outside.error();
    common::MqttClient station(outside.client_options());
    ASSERT_TRUE(station.connect(10s).ok());
    // Retained, so the broker hands it over whenever the console subscribes. It is published
    // before the relay is even configured and would otherwise be lost.
    ASSERT_TRUE(station.publish("station/air", R"({"pm25":12,"hum":"40"})", 1, true).wait(5s));
    ASSERT_EQ(post("/api/air_quality/config", {{"external_source",
                                                {{"enabled", true},
                                                 {"mode", "tcp"},
                                                 {"host", "127.0.0.1"},
                                                 {"tcp_port", outside.tcp_port()},
                                                 {"username", "out"},
                                                 {"password", "outpw"},
                                                 {"topic", "station/air"}}}})
                  .status,
              200);
    ASSERT_TRUE(shown("EXTERNAL", "pm25", 12)) << console->out().text();
    // The keys come in the parser's order, not the message's: "hum" follows "pm25" in the payload,
    // yet humidity is listed first.
    EXPECT_EQ(live("EXTERNAL")["active_keys"], ordered_json({"humidity", "pm25"}));
    struct stat st {};
    ASSERT_EQ(::stat((console->support() / "air_quality_config.json").c_str(), &st), 0);
    // The mask strips the file type bits. What remains must be read and write for the owner and
    // nothing for anyone else, since the file holds the relay's password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(console->out().text().find("outpw"), std::string::npos);
}

// Sensor messages as the listener hands them over, one serial's cache growing message by message.
TEST(AirQualityParse, JsonAndLegacyTopicsBuildOneReading) {
    test::TempDir dir("qiv-air-parse");
    web::devices::AirQualityContext ctx;
    ctx.support_dir = dir.path();
    web::devices::AirQuality monitor(ctx);
    // The rows depend on their order. `reading` is the whole reading expected after that message,
    // not just what the message brought.
    struct Step {
        const char* topic;
        const char* payload;
        // Empty when the topic is not a sensor's, as for relayS1. A bad payload on a sensor's
        // topic still yields the serial, with an empty reading.
        std::optional<std::string> serial;
        ordered_json reading;
    } steps[] = {
        {"/QIV/AIRS1", R"({"temp":"21.5","pm1.0":"#","pm1":7})", "S1", {{"temperature", 21.5}, {"pm1", 7.0}}},
        {"/QIV/airS1/out/Temp", "22", "S1", {{"temperature", 22.0}, {"pm1", 7.0}}},
        {"/QIV/AIRS1/OUT/pm1.0", " 5 ", "S1", {{"temperature", 22.0}, {"pm1", 5.0}}},
        {"/QIV/airS1/out/PM2.5", "12", "S1", {{"temperature", 22.0}, {"pm1", 5.0}, {"pm25", 12.0}}},
        {"/QIV/airS1/out/light",
         "300",
         "S1",
         {{"temperature", 22.0}, {"pm1", 5.0}, {"pm25", 12.0}, {"hv", 300.0}}},
        {"/QIV/airS2/out/co2", "#", "S2", ordered_json::object()},
        {"/QIV/AIRS3", "not json", "S3", ordered_json::object()},
        {"/QIV/AIRS4", "[1]", "S4", ordered_json::object()},
        {"/QIV/relayS1", "{}", std::nullopt, ordered_json::object()},
    };
    for (const auto& s : steps) {
        // The parser merges a single-value topic into what is cached for the serial, and the loop
        // stores the result for the next row. In row two 22 replaces 21.5 while pm1 stays 7;
        // without the store, pm1 would be missing there.
        const auto parsed = monitor._parse_air_sensor_mqtt_payload(s.topic, s.payload);
        EXPECT_EQ(parsed.serial, s.serial) << s.topic;
        EXPECT_EQ(parsed.reading, s.reading) << s.topic;
        if (parsed.serial) monitor._cache_air_sensor_reading(*parsed.serial, parsed.reading, parsed.keys);
    }
    // The keys come in order of first arrival, with the new one last. "light" was filed as hv and
    // "hum" becomes humidity.
    const auto last = monitor._parse_air_sensor_mqtt_payload("/QIV/airS1/out/hum", "40");
    EXPECT_EQ(last.keys, (std::vector<std::string>{"temperature", "pm1", "pm25", "hv", "humidity"}));
}
