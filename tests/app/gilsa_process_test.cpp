// Touch keys and burglar panels in the real QIV_UI: a key discovered and switched like a relay
// board, a stale retained command cleared after a restart, a burglar alarm notified and cached,
// and the bridge disabled or refused at start while the console runs on.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/ping_barrier.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kStatus = "v1/devices/me/rpc/responsemain/newmessage";
constexpr const char* kOut = "/QIV/relay5001/out/string";
constexpr const char* kIn = "/QIV/relay5001/in/string";
constexpr const char* kRequest = "v1/devices/me/rpc/request/5001";

class GilsaProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start()) << broker.error();
        peer = std::make_unique<common::MqttClient>(broker.client_options());
        peer->set_message_callback(seen.recorder());
        ASSERT_TRUE(peer->connect(5s).ok());
        for (const char* f : {"/QIV/#", "v1/devices/me/rpc/request/#", "smartpanel/pong"})
            ASSERT_TRUE(peer->subscribe(f, 1).wait(5s));
        test::write_local_console(root, dir.path() / "userdata");
        common::write_file(
            support / "notification_settings.json",
            R"({"enabled": true, "categories": {"burglar_alarm": true, "burglar_status": true}})");
    }
    std::unique_ptr<common::Child> start(std::map<std::string, std::string> extra = {}) {
        common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env = test::backend_test_env(root, dir.path() / "userdata");
        for (auto& [k, v] : extra) opts.extra_env[k] = v;
        return common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    }
    static void stop(common::Child& child, test::OutputWatch& out) {
        ::kill(child.pid(), SIGTERM);
        EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 20s)) << out.text();
        EXPECT_EQ(child.wait(10s), 0);
    }
    std::string retained(const std::string& topic) {
        return test::retained_payload(broker.client_options(), topic);
    }
    bool barrier() { return test::ping_barrier(*peer, seen); }

    test::TempDir dir{"qiv-gilsa-ui"};
    std::filesystem::path root = dir.path() / "root";
    std::filesystem::path support = root / "Support";
    test::MosquittoBroker broker{
        {.websocket = false, .tls = false, .username = "", .password = "", .tcp_port = 1883}};
    test::MessageLog seen;
    std::unique_ptr<common::MqttClient> peer;  // after the broker started
};

}  // namespace

TEST_F(GilsaProcess, KeysActAsRelayBoardsAndBurglarAlarmsNotify) {
    auto child = start();
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ Gilsa bridge ready (shared MQTT client)", 60s)) << out.text();
    ASSERT_TRUE(out.wait_for("✅ Scenario Engine started", 60s)) << out.text();

    // Discovery: the out string retained, the key remembered.
    peer->publish(kStatus, R"({"command":"status","id":5001,"status":[1,0]})", 1).wait(5s);
    ASSERT_TRUE(seen.wait_count(kOut, 1, 10s)) << out.text();
    EXPECT_EQ(retained(kOut), "10:11:2");
    const auto config =
        json::parse(common::read_file(root / "gilsa_config.json").value_or("null"), nullptr, false);
    EXPECT_EQ(config["devices"],
              json::parse(R"j([{"packid":5001,"gangs":2,"relay_serial":"5001","name":"دو پل (5001)"}])j"));
    EXPECT_EQ(config["last_out"], json::parse(R"({"5001":"10:11:2"})"));

    // The same report again publishes nothing; a command becomes one request for gang 2.
    peer->publish(kStatus, R"({"command":"status","id":5001,"status":[1,0]})", 1).wait(5s);
    peer->publish(kIn, "X1", 1).wait(5s);
    ASSERT_TRUE(seen.wait_count(kRequest, 1, 10s)) << out.text();
    ASSERT_TRUE(barrier()) << out.text();  // a second state or request would be here by now
    EXPECT_EQ(seen.count(kOut), 1u);
    ASSERT_EQ(seen.count(kRequest), 1u);
    for (const auto& m : seen.all()) {
        if (m.topic != kRequest) continue;
        EXPECT_NE(m.payload.find(R"("method":"Light/api/changerele")"), std::string::npos) << m.payload;
        EXPECT_EQ(json::parse(m.payload)["params"],
                  json::parse(
                      R"({"command":"control","id":"5002","packid":"5001","result":"Device","status":"1"})"));
    }

    // A burglar alarm: the first state is a baseline, the change is notified and cached.
    const std::string partition = "burglar-0a1b2c/partition/2/state";
    peer->publish(partition, R"({"s":"disarmed"})", 1).wait(5s);
    peer->publish(partition, R"({"s":"triggered","zone":["0","1"],"dev":[{"id":1,"name":"door","s":"1"}]})",
                  1)
        .wait(5s);
    EXPECT_TRUE(out.wait_for(
        "🔔 notif emit [burglar_alarm]: پارتیشن «پارتیشن 2» تحریک شد — سنسور: door — زون: 2 — ", 10s))
        << out.text();
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto cache = json::parse(
                common::read_file(support / "burglar_panels_cache.json").value_or("null"), nullptr, false);
            return cache.is_object() && cache["panels"].size() == 1 &&
                   cache["panels"][0]["partitions"]["2"]["s"] == "triggered";
        },
        10s));
    stop(*child, out);
    EXPECT_EQ(out.text().find("burglar_status"), std::string::npos);

    // A command left retained while the console was down is cleared, never executed.
    peer->publish(kIn, "X0", 1, true).wait(5s);
    const auto requests = seen.count(kRequest);
    const auto before_restart = seen.all().size();
    child = start();
    ASSERT_TRUE(child);
    test::OutputWatch again(*child);
    ASSERT_TRUE(again.wait_for("Gilsa OUT [connect] /QIV/relay5001/out/string -> 10:11:2", 60s))
        << again.text();
    ASSERT_TRUE(again.wait_for("🧹 cleared stale retained /in/string for 1 Gilsa serial(s)", 30s))
        << again.text();
    // The line comes as the clear is sent; the broker holds it once it passes the clear on.
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto all = seen.all();
            for (auto i = before_restart; i < all.size(); ++i)
                if (all[i].topic == kIn && all[i].payload.empty()) return true;
            return false;
        },
        10s));
    EXPECT_EQ(retained(kIn), "");
    ASSERT_TRUE(again.wait_for("✅ Scenario Engine started", 60s)) << again.text();
    ASSERT_TRUE(barrier()) << again.text();  // a request from the retained command would be here by now
    EXPECT_EQ(seen.count(kRequest), requests);
    stop(*child, again);
}

TEST_F(GilsaProcess, BridgeDisabledOrRefusedAndTheConsoleRunsOn) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string config;  // empty: none
        std::string line;
    };
    const std::vector<Case> cases = {
        {{{"QIV_GILSA_BRIDGE", "0"}}, "", "ℹ️ Gilsa bridge disabled (QIV_GILSA_BRIDGE=0)"},
        {{{"QIV_GILSA_BRIDGE", "off"}}, "", "ℹ️ Gilsa bridge disabled (QIV_GILSA_BRIDGE=0)"},
        {{}, R"({"devices":[{"packid":5001,"gangs":5}]})", "⚠️ Gilsa bridge init failed: "},
    };
    for (const auto& c : cases) {
        if (!c.config.empty()) common::write_file(root / "gilsa_config.json", c.config);
        auto child = start(c.env);
        test::BackendGuard child_guard(child);
        ASSERT_TRUE(child);
        test::OutputWatch out(*child);
        EXPECT_TRUE(out.wait_for(c.line, 60s)) << out.text();
        ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
        // No bridge: a key's report goes unanswered.
        peer->publish(kStatus, R"({"command":"status","id":5001,"status":[1,0]})", 1).wait(5s);
        ASSERT_TRUE(barrier()) << out.text();  // an answer would be here by now
        EXPECT_EQ(seen.count(kOut), 0u);
        EXPECT_EQ(out.text().find("✅ Gilsa topics subscribed"), std::string::npos);
        stop(*child, out);
    }
}
