// Notifications in the real QIV_UI: browser pushes to a loopback push service, the online notice
// after a broker restart, and its copy on a TLS "cloud" broker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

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

// Used both to derive the cloud broker's password and in the console's environment; the two must
// agree for the console to log in.
constexpr const char* kSecret = "notify-secret";

// A missing file reads as JSON null and malformed text as a discarded value, so parsing does not
// throw and the caller's comparison fails instead.
json read_json(const std::filesystem::path& p) {
    return json::parse(common::read_file(p).value_or("null"), nullptr, false);
}

}  // namespace

TEST(NotificationsProcess, PushesToBrowsersAndTheCloud) {
    test::TempDir dir{"qiv-notify-ui"};
    const std::string uuid = runtime::get_cloud_device_uuid();
    // The console settings written below name an IP but no port for this broker, so it takes the
    // standard MQTT port 1883, which must be free on the test machine.
    test::MosquittoBroker local{
        {.websocket = false, .tls = false, .username = "", .password = "", .tcp_port = 1883}};
    test::MosquittoBroker cloud{
        {.tls = true, .username = uuid, .password = runtime::derive_cloud_password(uuid, kSecret)}};
    ASSERT_TRUE(local.start()) << local.error();
    ASSERT_TRUE(cloud.start()) << cloud.error();
    test::FakePushService push(dir.path() / "push");
    ASSERT_TRUE(push.ok()) << push.error();
    // One trust file for both TLS peers of the console.
    const auto bundle = dir.path() / "trust.pem";
    // PEM files can be joined end to end, so one bundle can hold both CA certificates. It is built
    // once both servers are up.
    common::write_file(
        bundle, common::read_file(cloud.ca_file()).value() + common::read_file(push.ca_file()).value());

    // The log is declared before the client so that it outlives the callback writing to it.
    // Subscribing before the console starts means an early notice cannot be missed.
    test::MessageLog app_log;
    common::MqttClient app(cloud.client_options(common::MqttTransport::WebSocketTls));
    app.set_message_callback(app_log.recorder());
    ASSERT_TRUE(app.connect(10s).ok());
    ASSERT_TRUE(app.subscribe(uuid + "/smartpanel/notification", 1).wait(5s));

    const auto root = dir.path() / "root";
    const auto support = root / "Support";
    std::filesystem::create_directories(support);
    std::filesystem::create_directories(dir.path() / "userdata");
    // Settings must be on disk before the console is spawned. The cloud port is read from the
    // running broker.
    common::write_file(support / "Set_Console.txt", json{{"console_account",
                                                          {{"Sp_Name", "Hall"},
                                                           {"MQTT IP", "127.0.0.1"},
                                                           {"Cloud MQTT Enabled", true},
                                                           {"Cloud MQTT Port", cloud.wss_port()}}},
                                                         {"sip_enabled", false}}
                                                        .dump(4));
    common::write_file(support / "notification_settings.json",
                       R"({"enabled": true, "categories": {"system": true}})");
    common::Child::Options opts;
    // The steps below synchronise on messages the console prints, so its stdout has to be piped to
    // the watcher.
    opts.pipe_stdout = true;
    opts.extra_env = test::cloud_console_env(dir.path(), "n1", kSecret, bundle);
    auto child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    const auto finish = [&] { test::stop_backend(*child, out); };

    // The key file is examined after this message, since the console creates it during startup.
    ASSERT_TRUE(out.wait_for("🔑 VAPID keys generated and saved to Support/vapid_keys.json", 60s))
        << out.text();
    struct stat st {};
    ASSERT_EQ(::stat((support / "vapid_keys.json").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the keys must be readable and
    // writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // An uncompressed P-256 public key is 65 bytes, which is 87 characters in unpadded base64url.
    EXPECT_EQ(read_json(support / "vapid_keys.json")["public_key"].get<std::string>().size(), 87u);
    ASSERT_TRUE(out.wait_for("✅ Cloud MQTT bridge connected", 60s)) << out.text();

    common::MqttClient web(local.client_options());
    ASSERT_TRUE(web.connect(5s).ok());
    const auto browser = push.subscribe("browser");
    // An object with just an http endpoint and then an array go first, and neither may be stored.
    // The waits cover the publish itself, not the console's handling, so the log line is awaited
    // too; its total of 1 shows that only the third payload was kept.
    web.publish("smartpanel/push/subscribe", json{{"endpoint", "http://127.0.0.1:9/push/x"}}.dump(), 1)
        .wait(5s);
    web.publish("smartpanel/push/subscribe", "[1, 2]", 1).wait(5s);
    web.publish("smartpanel/push/subscribe", browser.dump(), 1).wait(5s);
    ASSERT_TRUE(out.wait_for("🔔 Push subscription saved (total: 1)", 10s)) << out.text();
    const auto stored = read_json(support / "push_subscriptions.json");
    ASSERT_EQ(stored.size(), 1u) << stored.dump();
    EXPECT_EQ(stored[0]["endpoint"], browser["endpoint"]);

    // The web console's test send is pushed unchanged.
    web.publish("smartpanel/notification", R"({"title": "T", "body": "B"})", 1).wait(5s);
    ASSERT_TRUE(push.wait_for(1, 15s)) << out.text();
    // An empty problem means the push service found nothing wrong with the request. The decrypted
    // text is compared as parsed JSON, so key order does not matter.
    EXPECT_EQ(push.deliveries()[0].problem, "");
    EXPECT_EQ(json::parse(push.deliveries()[0].plaintext), (json{{"title", "T"}, {"body", "B"}}));

    // Back online after a broker restart: the browser and the cloud app hear it.
    ASSERT_TRUE(local.restart()) << local.error();
    // The count is cumulative, so 2 means one more push after the test send, found at index 1. The
    // long limit leaves time for the console to reconnect.
    ASSERT_TRUE(push.wait_for(2, 40s)) << out.text();
    const auto online = json::parse(push.deliveries()[1].plaintext, nullptr, false);
    EXPECT_EQ(online["body"], "اتصال سیستم برقرار شد");
    EXPECT_EQ(online["type"], "success");
    // rfind with position 0 is a prefix test; the rest of the tag is left unchecked.
    EXPECT_EQ(online["tag"].get<std::string>().rfind("system-online-", 0), 0u) << online.dump();
    // The cloud copy travels separately from the push and may arrive later, hence the polling.
    // Whole objects are compared, so it must match the browser's notice, tag included. Payloads
    // that are not JSON simply do not match.
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (const auto& m : app_log.all())
                if (json::parse(m.payload, nullptr, false) == online) return true;
            return false;
        },
        10s));

    // An expired subscription goes; only one push reaches the service.
    push.set_status(410);
    // The broker restart dropped this client's connection. It may have reconnected by itself
    // already, so being connected is accepted even if this connect call fails.
    ASSERT_TRUE(web.connect(5s).ok() || web.is_connected());
    web.publish("smartpanel/notification", R"({"title": "T", "body": "gone"})", 1).wait(5s);
    EXPECT_TRUE(out.wait_for("🗑️ Removed 1 expired push subscription(s)", 15s)) << out.text();
    // The file must remain, holding an empty array; a deleted file would read as null and fail
    // here.
    EXPECT_EQ(read_json(support / "push_subscriptions.json"), json::array());
    finish();
}
