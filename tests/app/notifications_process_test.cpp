// Notifications in the real QIV_UI: browser pushes to a loopback push service, the online notice
// after a broker restart, its copy on a TLS "cloud" broker, and the names thermostat notices carry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "runtime/cloud_identity.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/fake_push_service.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kSecret = "notify-secret";

json read_json(const std::filesystem::path& p) {
    return json::parse(common::read_file(p).value_or("null"), nullptr, false);
}

// A console "Hall" on a local broker, linked to a TLS "cloud" broker where the phone app listens
// for its notifications.
class NotificationsProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(local.start()) << local.error();
        ASSERT_TRUE(cloud.start()) << cloud.error();
        app = std::make_unique<common::MqttClient>(cloud.client_options(common::MqttTransport::WebSocketTls));
        app->set_message_callback(app_log.recorder());
        ASSERT_TRUE(app->connect(10s).ok());
        ASSERT_TRUE(app->subscribe(uuid + "/smartpanel/notification", 1).wait(5s));
        std::filesystem::create_directories(support);
        std::filesystem::create_directories(dir.path() / "userdata");
        common::write_file(support / "Set_Console.txt", json{{"console_account",
                                                              {{"Sp_Name", "Hall"},
                                                               {"MQTT IP", "127.0.0.1"},
                                                               {"Cloud MQTT Enabled", true},
                                                               {"Cloud MQTT Port", cloud.wss_port()}}},
                                                             {"sip_enabled", false}}
                                                            .dump(4));
    }

    void TearDown() override {
        if (child) test::stop_backend(*child, *out);
    }

    // Starts QIV_UI with the given notification settings, trusting the cloud broker and the
    // authorities of `more_ca` (PEM).
    void start(const std::string& settings, const std::string& more_ca = "") {
        common::write_file(support / "notification_settings.json", settings);
        const auto bundle = dir.path() / "trust.pem";
        common::write_file(bundle, common::read_file(cloud.ca_file()).value() + more_ca);
        common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env = test::cloud_console_env(dir.path(), "n1", kSecret, bundle);
        child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
        ASSERT_TRUE(child);
        out = std::make_unique<test::OutputWatch>(*child);
    }

    // The notifications the phone app heard so far.
    std::vector<json> heard() const {
        std::vector<json> all;
        for (const auto& m : app_log.all()) all.push_back(json::parse(m.payload, nullptr, false));
        return all;
    }

    test::TempDir dir{"qiv-notify-ui"};
    const std::string uuid = runtime::get_cloud_device_uuid();
    test::MosquittoBroker local{
        {.websocket = false, .tls = false, .username = "", .password = "", .tcp_port = 1883}};
    test::MosquittoBroker cloud{
        {.tls = true, .username = uuid, .password = runtime::derive_cloud_password(uuid, kSecret)}};
    test::MessageLog app_log;
    std::unique_ptr<common::MqttClient> app;
    const std::filesystem::path support = dir.path() / "root" / "Support";
    std::unique_ptr<common::Child> child;
    std::unique_ptr<test::OutputWatch> out;
    // Also what a backend that died or hung left behind.
    test::BackendGuard guard{child, dir.path() / "root"};
};

}  // namespace

TEST_F(NotificationsProcess, PushesToBrowsersAndTheCloud) {
    test::FakePushService push(dir.path() / "push");
    ASSERT_TRUE(push.ok()) << push.error();
    start(R"({"enabled": true, "categories": {"system": true}})", common::read_file(push.ca_file()).value());

    ASSERT_TRUE(out->wait_for("🔑 VAPID keys generated and saved to Support/vapid_keys.json", 60s))
        << out->text();
    struct stat st {};
    ASSERT_EQ(::stat((support / "vapid_keys.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(read_json(support / "vapid_keys.json")["public_key"].get<std::string>().size(), 87u);
    ASSERT_TRUE(out->wait_for("✅ Cloud MQTT bridge connected", 60s)) << out->text();

    common::MqttClient web(local.client_options());
    ASSERT_TRUE(web.connect(5s).ok());
    const auto browser = push.subscribe("browser");
    web.publish("smartpanel/push/subscribe", json{{"endpoint", "http://127.0.0.1:9/push/x"}}.dump(), 1)
        .wait(5s);
    web.publish("smartpanel/push/subscribe", "[1, 2]", 1).wait(5s);
    web.publish("smartpanel/push/subscribe", browser.dump(), 1).wait(5s);
    ASSERT_TRUE(out->wait_for("🔔 Push subscription saved (total: 1)", 10s)) << out->text();
    const auto stored = read_json(support / "push_subscriptions.json");
    ASSERT_EQ(stored.size(), 1u) << stored.dump();
    EXPECT_EQ(stored[0]["endpoint"], browser["endpoint"]);

    // The web console's test send is pushed unchanged.
    web.publish("smartpanel/notification", R"({"title": "T", "body": "B"})", 1).wait(5s);
    ASSERT_TRUE(push.wait_for(1, 15s)) << out->text();
    EXPECT_EQ(push.deliveries()[0].problem, "");
    EXPECT_EQ(json::parse(push.deliveries()[0].plaintext), (json{{"title", "T"}, {"body", "B"}}));

    // Back online after a broker restart: the browser and the cloud app hear it.
    ASSERT_TRUE(local.restart()) << local.error();
    ASSERT_TRUE(push.wait_for(2, 40s)) << out->text();
    const auto online = json::parse(push.deliveries()[1].plaintext, nullptr, false);
    EXPECT_EQ(online["body"], "اتصال سیستم برقرار شد");
    EXPECT_EQ(online["type"], "success");
    EXPECT_EQ(online["tag"].get<std::string>().rfind("system-online-", 0), 0u) << online.dump();
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto all = heard();
            return std::find(all.begin(), all.end(), online) != all.end();
        },
        10s));

    // An expired subscription goes; only one push reaches the service.
    push.set_status(410);
    ASSERT_TRUE(web.connect(5s).ok() || web.is_connected());
    web.publish("smartpanel/notification", R"({"title": "T", "body": "gone"})", 1).wait(5s);
    EXPECT_TRUE(out->wait_for("🗑️ Removed 1 expired push subscription(s)", 15s)) << out->text();
    EXPECT_EQ(read_json(support / "push_subscriptions.json"), json::array());
}

// A thermostat group's status is named by the panel's configuration, else by the speaker
// registry's group of that number, else by the group id itself.
TEST_F(NotificationsProcess, ThermostatNoticeNamesItsGroup) {
    common::MqttClient site(local.client_options());
    ASSERT_TRUE(site.connect(5s).ok());
    ASSERT_TRUE(site.publish("smartpanel/config/hall", R"({"name": "سالن"})", 1, true).wait(5s));
    ASSERT_TRUE(
        site.publish("smartpanel/speaker_groups",
                     R"([{"G.No": "601", "G.Name": "Lobby", "Extension.List": [1, 2], "Del": "False"}])", 1,
                     true)
            .wait(5s));
    start(R"({"enabled": true, "categories": {"thermostat": true}})");
    ASSERT_TRUE(out->wait_for("✅ Cloud MQTT bridge connected", 60s)) << out->text();
    // Both names are in: the group file and the configuration cache are written after them.
    ASSERT_TRUE(test::wait_until(
        [&] {
            return std::filesystem::exists(support / "Group.txt") &&
                   read_json(support / "smartpanel_config_cache.json").contains("smartpanel/config/hall");
        },
        30s))
        << out->text();

    const struct {
        const char* group;
        const char* name;
    } cases[] = {{"hall", "سالن"}, {"601", "Lobby"}, {"guest_room", "guest room"}};
    for (const auto& c : cases)
        ASSERT_TRUE(
            site.publish(std::string("smartpanel/status/") + c.group, R"({"set": 22, "power": "on"})", 1)
                .wait(5s));
    ASSERT_TRUE(test::wait_until([&] { return heard().size() >= 3; }, 20s)) << out->text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        const std::string tag = std::string("thermo-smartpanel/status/") + c.group + "-";
        const auto all = heard();
        const auto it = std::find_if(all.begin(), all.end(),
                                     [&](const json& n) { return n.value("tag", "").rfind(tag, 0) == 0; });
        ASSERT_NE(it, all.end());
        const std::string body = (*it)["body"];
        EXPECT_EQ(body.rfind(std::string("ترموستات ") + c.name + " روشن شد — تنظیم: 22° — ", 0), 0u) << body;
    }
}
