// Alarms in the real QIV_UI: the air-quality alarm raised and cleared on ZEM_Alarm, received
// alarms shown once with their notification, the default SOS and alarm record, a sensor
// rule and a relay-to-relay rule.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/fake_relay_board.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/ping_barrier.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

TEST(AlarmProcess, AirQualityAlarmAndReceivedAlarms) {
    test::TempDir dir{"qiv-alarm-ui"};
    test::MosquittoBroker broker{
        {.websocket = false, .tls = false, .username = "", .password = "", .tcp_port = 1883}};
    ASSERT_TRUE(broker.start()) << broker.error();
    test::MessageLog seen;
    common::MqttClient peer(broker.client_options());
    peer.set_message_callback(seen.recorder());
    ASSERT_TRUE(peer.connect(5s).ok());
    for (const char* topic : {"ZEM_Alarm", "smartpanel/pong"}) ASSERT_TRUE(peer.subscribe(topic, 1).wait(5s));
    test::FakeRelayBoard board(broker.client_options(), "9", 8);
    ASSERT_TRUE(board.connected());
    const std::string rules = R"({"sensorRules": [{"relaySerial": "9", "relayNumber": 1,
        "sensorSerial": "77", "param": "temperature", "operator": ">", "threshold": 27.5}],
        "relayRelayRules": [{"sourceSerial": "9", "sourceNumber": 3, "sourceState": "ON",
        "targetSerial": "9", "targetNumber": 4}]})";
    ASSERT_TRUE(peer.publish("smartpanel/rouls", rules, 1, true).wait(5s));

    const auto support = dir.path() / "root" / "Support";
    test::write_local_console(dir.path() / "root", dir.path() / "userdata");
    common::write_file(support / "notification_settings.json",
                       R"({"enabled": true, "categories": {"sensor": true, "alarm": true}})");
    common::write_file(support / "air_quality_config.json",
                       R"({"sensor_serial":"2504","thresholds":{"pm25":{"warn_max":35,"crit_max":75}}})");
    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.extra_env = test::backend_test_env(dir.path() / "root", dir.path() / "userdata");
    auto child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ Scenario Engine started", 60s)) << out.text();

    // Written at start as compact JSON.
    const auto sos = common::read_file(support / "alarm_sos.txt").value_or("");
    EXPECT_EQ(sos.rfind(R"({"sos1_active":false,"sos2_active":false,)", 0), 0u) << sos;
    EXPECT_EQ(json::parse(sos).size(), 64u);

    auto alarms = [&] {
        std::vector<json> v;
        for (const auto& m : seen.all())
            if (m.topic == "ZEM_Alarm")
                if (auto doc = json::parse(m.payload, nullptr, false);
                    doc.is_object() && doc.value("name", "") == "air_quality")
                    v.push_back(doc);
        return v;
    };
    // Until the engine has subscribed; repeats of the same warning wait out the cool-down.
    const auto send = [&](const char* payload) { peer.publish("/QIV/AIR2504", payload, 1).wait(5s); };
    ASSERT_TRUE(test::wait_until(
        [&] {
            send(R"({"pm25":40})");
            return seen.wait_count("ZEM_Alarm", 1, 500ms);
        },
        30s))
        << out.text();
    auto got = alarms();
    EXPECT_EQ(got[0]["text"], "PM2.5 40.0 µg/m³ — Warning");
    EXPECT_EQ(got[0]["color"], "yellow");
    EXPECT_EQ(got[0]["state"], true);
    EXPECT_EQ(got[0]["name"], "air_quality");
    EXPECT_TRUE(out.wait_for("🔔 notif emit [sensor]: PM2.5 40.0 µg/m³ — Warning", 10s)) << out.text();

    send(R"({"pm25":80})");
    ASSERT_TRUE(seen.wait_count("ZEM_Alarm", 2, 10s));
    send(R"({"pm25":20})");
    ASSERT_TRUE(seen.wait_count("ZEM_Alarm", 3, 10s));
    send(R"({"pm25":20})");
    send(R"({"pm25":40})");  // another sensor's reading changes nothing
    peer.publish("/QIV/AIR7", R"({"pm25":90})", 1).wait(5s);
    ASSERT_TRUE(seen.wait_count("ZEM_Alarm", 4, 10s));
    ASSERT_TRUE(test::ping_barrier(peer, seen)) << out.text();  // a fifth alarm would be here by now
    got = alarms();
    ASSERT_EQ(got.size(), 4u) << json(got).dump();
    EXPECT_EQ(got[1]["color"], "red");
    EXPECT_EQ(got[1]["text"], "PM2.5 80.0 µg/m³ — Critical");
    EXPECT_EQ(got[2]["text"], "Air quality normal");
    EXPECT_EQ(got[2]["color"], "white");
    EXPECT_EQ(got[2]["state"], false);
    EXPECT_EQ(got[3]["color"], "yellow");
    EXPECT_TRUE(out.wait_for("[ScenarioEngine] ✅ Air quality alarm cleared", 10s)) << out.text();

    // Received alarms: loose state and colour texts, shown once by the dialog pass.
    peer.publish("ZEM_Alarm", R"({"text":"Fire","color":"RED","state":"yes","name":"Lobby"})", 1).wait(5s);
    EXPECT_TRUE(out.wait_for("🚨 Alarm: red - Fire - Lobby", 10s)) << out.text();
    EXPECT_TRUE(out.wait_for("🔔 notif emit [alarm]: Fire", 10s)) << out.text();
    peer.publish("ZEM_Alarm", "not json", 1).wait(5s);
    peer.publish("ZEM_Alarm", R"({"text":"Drill","color":"orange","state":"0","name":"Lobby"})", 1).wait(5s);
    // Room for a dialog pass (every 1.5 s) to show Fire again or Drill, which it must not. The pass
    // runs on the process's own timer and shows nothing when it has nothing new: only time tells.
    std::this_thread::sleep_for(2s);

    // A sensor rule switches the board on the engine's tick.
    peer.publish("/QIV/AIR77", R"({"temperature": 28})", 1).wait(5s);
    EXPECT_TRUE(test::wait_until([&] { return board.relay(1); }, 20s)) << out.text();
    EXPECT_FALSE(board.relay(2));
    // A relay-to-relay rule follows its source once a tick has seen the source's first state.
    ASSERT_TRUE(out.wait_for("🔗 Evaluating 1 relay-relay rules", 20s)) << out.text();
    board.set_relay(3, true);
    EXPECT_TRUE(test::wait_until([&] { return board.relay(4); }, 10s)) << out.text();

    // A settings file that is no JSON means no alarm.
    common::write_file(support / "air_quality_config.json", "{broken");
    send(R"({"pm25":95})");
    EXPECT_TRUE(out.wait_for("[ScenarioEngine] ⚠️ Could not load air quality config: ", 10s))
        << out.text();
    ASSERT_TRUE(test::ping_barrier(peer, seen)) << out.text();  // an alarm from them would be here by now
    EXPECT_EQ(alarms().size(), 4u);

    // A stop with alarm notifications still being sent: none may reach a part already gone
    // (under the sanitizers a late one ends the process with an error).
    for (int i = 0; i < 50; ++i) {
        const json alarm = {{"text", "Flood " + std::to_string(i)}, {"color", "red"}, {"state", true}};
        peer.publish("ZEM_Alarm", alarm.dump(), 0);
    }
    ASSERT_TRUE(out.wait_for("🔔 notif emit [alarm]: Flood ", 10s)) << out.text();
    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 15s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0) << out.text();
    // Everything the backend wrote is read by now.
    EXPECT_EQ(occurrences(out.text(), "[ScenarioEngine] ✅ Air quality alarm cleared"), 1u);
    EXPECT_EQ(occurrences(out.text(), "🚨 Alarm: red - Fire - Lobby"), 1u) << out.text();
    EXPECT_EQ(occurrences(out.text(), "[alarm]: Drill"), 0u);
}
