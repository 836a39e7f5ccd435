// The cloud bridge in the real QIV_UI: a local broker on the default port and a "cloud" broker
// with a WebSocket-over-TLS listener, a CA made for the test and the device's password file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "runtime/cloud_topics.hpp"
#include "tests/support/cloud_site.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;

using test::CloudConsole;
using test::CloudSite;
using test::stop;

namespace {

using Console = CloudConsole;

bool connected_and_leading(Console& c) {
    const auto st = c.status();
    return st.is_object() && st.value("connected", false);
}

}  // namespace

TEST(CloudBridgeProcess, MirrorsInjectsAndAnswersItsReloadFlag) {
    CloudSite site;
    ASSERT_TRUE(site.start());
    // Left on the cloud before the console connects: a retained command snapshot (replayed on
    // subscription, never injected) and a per-channel relay topic (erased).
    site.command("smartpanel/config/hall", "stale", true);
    site.command("/QIV/relay5/out/r1", "1", true);

    Console c;
    site.launch(c, "Hall", "a1");
    ASSERT_TRUE(c.out->wait_for("✅ Cloud MQTT bridge connected", 60s)) << c.out->text();
    ASSERT_TRUE(test::wait_until([&] { return connected_and_leading(c); }, 25s)) << c.status().dump();
    EXPECT_TRUE(test::wait_until([&] { return c.status().value("is_leader", false); }, 25s))
        << c.status().dump();
    EXPECT_EQ(c.status().value("device_uuid", ""), site.uuid);
    EXPECT_EQ(c.status().value("local_mqtt_host", ""), "127.0.0.1");
    const auto caps =
        json::parse(common::read_file(c.support() / "runtime_capabilities.json").value_or("{}"));
    EXPECT_EQ(caps.value("cloud_supported", false), true) << caps.dump();

    // The brand, retained on both brokers.
    const std::string cloud_brand = runtime::cloud_topic_for(site.uuid, "smartpanel/brand");
    ASSERT_TRUE(site.app_log.wait_count(cloud_brand, 1, 10s));
    {
        test::MessageLog late;
        common::MqttClient fresh(site.cloud.client_options(common::MqttTransport::WebSocketTls));
        fresh.set_message_callback(late.recorder());
        ASSERT_TRUE(fresh.connect(10s).ok());
        fresh.subscribe(cloud_brand, 1);
        ASSERT_TRUE(late.wait_count(cloud_brand, 1, 5s));
        EXPECT_TRUE(late.all().at(0).retained);
        EXPECT_EQ(late.all().at(0).payload, "qiv");
    }
    EXPECT_TRUE(test::wait_until([&] { return site.injected("smartpanel/brand", "qiv") > 0; }, 5s));

    // The legacy relay topic was erased on the cloud broker.
    const std::string legacy = runtime::cloud_topic_for(site.uuid, "/QIV/relay5/out/r1");
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (const auto& m : site.app_log.all())
                if (m.topic == legacy && m.payload.empty()) return true;
            return false;
        },
        5s));

    // A command: announced, then injected with its payload. The call topic is never injected:
    // a later command arriving shows that it was handled.
    const std::string cmd = R"({"action":"status","n":1})", after = R"({"action":"status","n":2})";
    site.command("music/command", cmd);
    site.command("call_topic", "stop#stop#[101]#Hall");
    site.command("music/command", after);
    ASSERT_TRUE(test::wait_until([&] { return site.injected("music/command", cmd) == 1; }, 5s));
    const auto msgs = site.local_log.all();
    std::ptrdiff_t announced = -1, delivered = -1;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i].topic == "qiv/cloud_bridge/injected" && msgs[i].payload == "music/command" &&
            announced < 0)
            announced = static_cast<std::ptrdiff_t>(i);
        if (msgs[i].topic == "music/command" && msgs[i].payload == cmd)
            delivered = static_cast<std::ptrdiff_t>(i);
    }
    EXPECT_GE(announced, 0);
    EXPECT_LT(announced, delivered);
    ASSERT_TRUE(test::wait_until([&] { return site.injected("music/command", after) == 1; }, 5s));
    EXPECT_EQ(site.injected("call_topic", "stop#stop#[101]#Hall"), 0u);
    EXPECT_EQ(site.injected("smartpanel/config/hall", "stale"), 0u);

    // Reload flags: an old one stays, a fresh one restarts the bridge and goes.
    const auto flag = c.support() / "cloud_reload_request.flag";
    common::write_file(flag, "1");
    const auto old = std::time(nullptr) - 120;
    utimbuf times{old, old};
    ASSERT_EQ(::utime(flag.c_str(), &times), 0);
    // The health pass that reads the flag stamps the MQTT status record.
    const double placed = static_cast<double>(std::time(nullptr)) + 1;
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto rec = json::parse(common::read_file(c.support() / "mqtt_status.json").value_or("{}"),
                                         nullptr, false);
            return rec.is_object() && rec.value("timestamp", 0.0) > placed;
        },
        30s));
    EXPECT_TRUE(std::filesystem::exists(flag));
    EXPECT_EQ(c.count("بدون ریستارت اعمال شد"), 0u);
    common::write_file(flag, std::to_string(std::time(nullptr)));
    EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(flag); }, 15s));
    EXPECT_TRUE(c.out->wait_for("بدون ریستارت اعمال شد", 5s));
    EXPECT_TRUE(test::wait_until([&] { return c.count("✅ Cloud MQTT bridge connected") >= 2; }, 20s))
        << c.out->text();
    stop(c);
}

TEST(CloudBridgeProcess, ThirdRefusedConnectBlocksTheCloud) {
    CloudSite site;
    ASSERT_TRUE(site.start());
    Console c;
    site.launch(c, "Hall", "b2", "not-the-secret");
    ASSERT_TRUE(test::wait_until([&] { return c.status().value("legacy_blocked", false); }, 90s))
        << c.out->text();
    const auto st = c.status();
    EXPECT_EQ(st.value("reason", ""), "cloud_connect_failed_3");
    EXPECT_EQ(st.value("connected", true), false);
    EXPECT_EQ(st.value("is_leader", true), false);
    // Nothing tries again: neither the client, the health pass nor a reload flag. The health pass
    // takes the flag away once it has asked for the reload.
    const auto flag = c.support() / "cloud_reload_request.flag";
    common::write_file(flag, "1");
    EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(flag); }, 30s));
    const auto attempts = [&] {
        return c.count("اتصال کلاد رد شد") + c.count("Cloud MQTT bridge connect failed");
    };
    EXPECT_FALSE(test::wait_until([&] { return attempts() > 3; }, 5s)) << c.out->text();
    EXPECT_EQ(attempts(), 3u) << c.out->text();
    EXPECT_EQ(c.status().value("reason", ""), "cloud_connect_failed_3");
    stop(c);
}

TEST(CloudBridgeProcess, TwoConsolesShareOneIdentity) {
    CloudSite site;
    ASSERT_TRUE(site.start());
    Console hall, kitchen;
    site.launch(hall, "Hall", "c3");
    site.launch(kitchen, "Kitchen", "d4");
    for (Console* c : {&hall, &kitchen})
        ASSERT_TRUE(c->out->wait_for("✅ Cloud MQTT bridge connected", 60s)) << c->out->text();
    // Both claim on connecting; each hears the other's claim with the local broker's copy.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const std::string claims = "qiv/cloud_bridge/claim/" + site.uuid + "/";
            return site.local_log.count(claims + "Hall") > 0 && site.local_log.count(claims + "Kitchen") > 0;
        },
        30s));
    // One of them holds the lead once a probe comes through (a loaded machine settles later).
    bool led = false;
    for (int i = 0; !led && i < 30; ++i) {
        const std::string p = R"({"probe":)" + std::to_string(i) + "}";
        site.command("music/command", p);
        led = test::wait_until([&] { return site.injected("music/command", p) >= 1; }, 1s);
    }
    ASSERT_TRUE(led) << hall.out->text() << kitchen.out->text();

    const auto numbered = [&](int i) {
        return site.injected("music/command", R"({"n":)" + std::to_string(i) + "}");
    };
    for (int i = 0; i < 20; ++i) site.command("music/command", R"({"n":)" + std::to_string(i) + "}");
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (int i = 0; i < 20; ++i)
                if (numbered(i) == 0) return false;
            return true;
        },
        10s));
    // A second console injecting as well would show within a second of the first.
    EXPECT_FALSE(test::wait_until(
        [&] {
            for (int i = 0; i < 20; ++i)
                if (numbered(i) > 1) return true;
            return false;
        },
        1s));

    // The survivor takes over within 25 s of the other's death.
    test::kill_backend(*hall.child);
    const auto killed = std::chrono::steady_clock::now();
    bool took_over = false;
    for (int i = 0; !took_over && std::chrono::steady_clock::now() - killed < 25s; ++i) {
        const std::string p = R"({"after":)" + std::to_string(i) + "}";
        site.command("music/command", p);
        took_over = test::wait_until([&] { return site.injected("music/command", p) == 1; }, 1s);
    }
    EXPECT_TRUE(took_over) << kitchen.out->text();

    // A claim stamped an hour ahead holds the lead for 30 s from when it was heard, no longer.
    const double ahead = static_cast<double>(std::time(nullptr)) + 3600;
    site.local_watch
        ->publish("qiv/cloud_bridge/claim/" + site.uuid + "/forged", std::to_string(ahead), 0, false)
        .wait(5s);
    const auto forged = std::chrono::steady_clock::now();
    // The console shows nothing when it takes a claim in, so a shared status follows the claim
    // from the same publisher: the console takes the two in order, and declines to mirror the
    // status as the claim's follower. Only then comes the command, through the other broker.
    ASSERT_TRUE(site.local_watch->publish("smartpanel/status/probe", "{}", 0, false).wait(5s));
    ASSERT_TRUE(kitchen.out->wait_for("local→cloud skipped (not_leader): smartpanel/status/probe (me=", 10s))
        << kitchen.out->text();
    EXPECT_NE(kitchen.out->text().find(", leader=" + site.uuid + "/forged)"), std::string::npos)
        << kitchen.out->text();
    site.command("music/command", R"({"forged":0})");
    EXPECT_FALSE(
        test::wait_until([&] { return site.injected("music/command", R"({"forged":0})") > 0; }, 1500ms));
    bool back = false;
    double waited = 0;
    for (int i = 1; !back && std::chrono::steady_clock::now() - forged < 45s; ++i) {
        const std::string p = R"({"forged":)" + std::to_string(i) + "}";
        site.command("music/command", p);
        back = test::wait_until([&] { return site.injected("music/command", p) == 1; }, 1s);
        waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - forged).count();
    }
    EXPECT_TRUE(back);
    EXPECT_GE(waited, 28.0);
    EXPECT_LE(waited, 36.0);
    stop(kitchen);
}
