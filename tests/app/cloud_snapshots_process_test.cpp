// The cloud snapshot in the real QIV_UI: the app's ping, the full retained snapshot when a cloud
// user comes online, the rules tombstone and the smart-key panel registry across a restart.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.hpp"
#include "runtime/cloud_topics.hpp"
#include "tests/support/cloud_site.hpp"
#include "tests/support/ping_barrier.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
using test::CloudConsole;
using test::CloudSite;

namespace {

// Started, connected to the cloud, leading it, and past the retained replay of the connect.
void launch_ready(CloudSite& site, CloudConsole& c) {
    ASSERT_NO_FATAL_FAILURE(site.launch(c, "Hall", "e5"));
    ASSERT_TRUE(c.out->wait_for("✅ Cloud MQTT bridge connected", 60s)) << c.out->text();
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::wait_until([&] { return c.status().value("is_leader", false); }, 25s))
        << c.status().dump();
    ASSERT_TRUE(c.out->wait_for("✅ Scenario Engine started", 20s));
    // The bridge ignores retained messages for its first 6 s on the cloud, timed by the process's
    // own clock, which a test cannot move: only waiting them out tells.
    std::this_thread::sleep_until(connected + 7s);
}

void local_publish(CloudSite& site, const std::string& topic, const std::string& payload,
                   bool retain = false) {
    ASSERT_TRUE(site.local_watch->publish(topic, payload, 1, retain).wait(5s));
}

// What a client that subscribes now finds retained under the device's namespace.
std::map<std::string, std::string> retained_on_cloud(CloudSite& site) {
    test::MessageLog late;
    common::MqttClient fresh(site.cloud.client_options(common::MqttTransport::WebSocketTls));
    fresh.set_message_callback(late.recorder());
    std::map<std::string, std::string> out;
    if (!fresh.connect(10s).ok() || !fresh.subscribe(site.uuid + "/#", 1).wait(5s)) return out;
    // The broker sends what it holds right after the subscription, before a later publication.
    const std::string sentinel = site.uuid + "/qiv-test/sentinel";
    if (!fresh.publish(sentinel, "", 1, false).wait(5s) || !late.wait_count(sentinel, 1, 5s)) return out;
    for (const auto& m : late.all())
        if (m.retained) out[m.topic.substr(site.uuid.size() + 1)] = m.payload;
    return out;
}

bool held_all(const std::map<std::string, std::string>& held, std::initializer_list<const char*> topics) {
    for (const char* t : topics)
        if (!held.contains(t)) return false;
    return true;
}

// The pongs to the test's pings, past those of barriers.
std::vector<json> pongs(CloudSite& site) {
    std::vector<json> out;
    for (const auto& m : site.local_log.all())
        if (m.topic == "smartpanel/pong" && m.payload.find("qiv-test-barrier-") == std::string::npos)
            out.push_back(json::parse(m.payload, nullptr, false));
    return out;
}

// Counts the writes of one file in `dir`, straight or by a rename onto its name.
class FileWrites {
public:
    FileWrites(const std::filesystem::path& dir, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0;
    }
    ~FileWrites() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileWrites(const FileWrites&) = delete;
    FileWrites& operator=(const FileWrites&) = delete;
    bool ok() const { return ok_; }
    // The writes so far: those whose calls have returned are all counted.
    int count() {
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len > 0 && name_ == e->name) ++writes_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return writes_;
    }

private:
    int fd_;
    bool ok_ = false;
    std::string name_;
    int writes_ = 0;
};

}  // namespace

TEST(CloudSnapshotsProcess, PingPresenceAndRulesTombstone) {
    CloudSite site;
    ASSERT_TRUE(site.start());
    CloudConsole c;
    std::filesystem::create_directories(c.support());
    common::write_file(c.support() / "smartpanel_virtual_key_groups.json", R"({
        "hall": {"name": "Hall", "id": "G7", "keys": [{"relay_serial": "R8", "relay_number": 2},
                                                      {"relay_serial": "R5"}]},
        "k2": {"name": "Up/Down", "id": "X1", "keys": [{"relay_serial": "GROUP_KEY", "relay_number": 1}]},
        "k3": {"name": "All", "id": "k3", "global": [{"sub_group": ["G7", "Up_Down"]}]}})");
    common::write_file(c.support() / "smartpanel_curtains.json", R"({"curtains": [{"name": "پرده"}]})");
    common::write_file(c.support() / "smartpanel_relay_serial_names.json", R"({"R8": "Lights"})");
    ASSERT_NO_FATAL_FAILURE(launch_ready(site, c));

    // The device bus and a panel, on the local broker while no cloud user is about.
    local_publish(site, "/QIV/relayR8/out/string", "1010:1:4");
    local_publish(site, "/QIV/relayK1/out/relay_cnt", "3");
    local_publish(site, "smartpanel/status/p1", R"({"on":1})");

    // Pings: the id under either name, an empty one, and a payload that is no object. No pause:
    // the hub's client takes the reports above before the first ping, one publisher's order at
    // QoS 1, so they come while no cloud user is about.
    const std::string groupkeys = runtime::cloud_topic_for(site.uuid, "smartpanel/groupkeys");
    local_publish(site, "smartpanel/ping", R"({"requestId": "abc"})");
    ASSERT_TRUE(site.local_log.wait_count("smartpanel/pong", 1, 2s));
    ASSERT_TRUE(site.app_log.wait_count(groupkeys, 1, 10s)) << c.out->text();
    const auto snapshot_seen = std::chrono::steady_clock::now();
    // The next pings come after the snapshot, inside its 8 s spacing.
    local_publish(site, "smartpanel/ping", R"({"request_id": "r2"})");
    ASSERT_TRUE(site.local_log.wait_count("smartpanel/pong", 2, 2s));
    local_publish(site, "smartpanel/ping", "");
    ASSERT_TRUE(site.local_log.wait_count("smartpanel/pong", 3, 2s));
    local_publish(site, "smartpanel/ping", "[]");
    EXPECT_TRUE(c.out->wait_for("Smartpanel ping handler: ", 3s));
    ASSERT_TRUE(test::ping_barrier(*site.local_watch, site.local_log));  // a fourth pong would be in
    const auto answers = pongs(site);
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& [i, id] : {std::pair{0, "abc"}, {1, "r2"}, {2, ""}}) {
        EXPECT_EQ(answers[i].value("requestId", "?"), id) << answers[i].dump();
        EXPECT_TRUE(answers[i]["ts"].is_number_float()) << answers[i].dump();
        EXPECT_NEAR(answers[i]["ts"].get<double>(), static_cast<double>(std::time(nullptr)), 30.0);
    }
    // The pong reaches the cloud too; the second ping only refreshed the activity.
    EXPECT_GE(site.app_log.count(runtime::cloud_topic_for(site.uuid, "smartpanel/pong")), 1u);
    EXPECT_EQ(site.app_log.count(groupkeys), 1u);

    // The app comes online: the whole snapshot, retained. Past the first snapshot's 8 s spacing,
    // timed by the process's own clock: only waiting it out tells.
    std::this_thread::sleep_until(snapshot_seen + 9s);
    site.command("smartpanel/cloud_presence", R"({"online": true})");
    ASSERT_TRUE(site.app_log.wait_count(groupkeys, 2, 10s)) << c.out->text();
    std::map<std::string, std::string> held;
    ASSERT_TRUE(test::wait_until(
        [&] {
            held = retained_on_cloud(site);
            return held_all(held,
                            {"smartpanel/groupkeys", "smartpanel/config/G7", "smartpanel/config/Up_Down",
                             "smartpanel/config/All", "smartpanel/curtains", "smartpanel/relayids",
                             "smartpanel/keyids", "QIV/relayR8/out/string", "smartpanel/status/p1"});
        },
        15s))
        << c.out->text();
    EXPECT_EQ(json::parse(held["smartpanel/groupkeys"]).size(), 3u) << held["smartpanel/groupkeys"];
    EXPECT_EQ(json::parse(held["smartpanel/config/G7"]).value("name", ""), "Hall");
    EXPECT_EQ(json::parse(held["smartpanel/config/Up_Down"]).value("id", ""), "X1");
    EXPECT_EQ(json::parse(held["smartpanel/config/All"])["global"][0]["Sub_Group"],
              json::parse(R"(["Hall","Up/Down"])"));
    EXPECT_EQ(held.count("smartpanel/config/X1") + held.count("smartpanel/config/k3"), 0u);
    EXPECT_EQ(held["smartpanel/curtains"], R"([{"name": "پرده"}])");
    EXPECT_EQ(json::parse(held["smartpanel/relayids"]),
              json::parse(R"([{"serial":"R5","count":32},{"serial":"R8","count":4,"name":"Lights"}])"));
    EXPECT_EQ(json::parse(held["smartpanel/keyids"]), json::parse(R"(["G7","K1","X1","k3"])"));
    EXPECT_EQ(held["QIV/relayR8/out/string"], "1010:1000:4");
    EXPECT_EQ(held["smartpanel/status/p1"], R"({"on":1})");
    EXPECT_TRUE(
        c.out->wait_for("Cloud: pushed smartpanel/relayids → " + site.uuid + "/smartpanel/relayids", 1s));

    // An emptied rule set: a retained tombstone on the cloud, whose echo stays there.
    local_publish(site, "smartpanel/rouls", R"({"timeRules":[{"id":"t1"}]})", true);
    ASSERT_TRUE(c.out->wait_for("[rules_message]", 5s)) << c.out->text();
    local_publish(site, "smartpanel/rouls", "", true);
    ASSERT_TRUE(c.out->wait_for("Cloud: pushed smartpanel/rouls (retained) (clear/tombstone) → " + site.uuid +
                                    "/smartpanel/rouls [rules_message_clear]",
                                5s))
        << c.out->text();
    const std::string rouls = runtime::cloud_topic_for(site.uuid, "smartpanel/rouls");
    const auto tombstone_seen = [&] {
        for (const auto& m : site.app_log.all())
            if (m.topic == rouls && m.payload.empty()) return true;
        return false;
    };
    ASSERT_TRUE(test::wait_until(tombstone_seen));
    // The broker queued the tombstone's echo for the console before the app had the tombstone, so
    // the console takes it before a message the app sends now: once that one is injected, so
    // would the echo be.
    site.command("smartpanel/status/marker", "m");
    ASSERT_TRUE(test::wait_until([&] {
        return site.injected("qiv/cloud_bridge/injected", "smartpanel/status/marker") > 0;
    })) << c.out->text();
    held = retained_on_cloud(site);
    EXPECT_EQ(held.count("smartpanel/rouls"), 0u) << held["smartpanel/rouls"];
    EXPECT_EQ(site.injected("qiv/cloud_bridge/injected", "smartpanel/rouls"), 0u);
    test::stop(c);
}

TEST(CloudSnapshotsProcess, SmartKeyPanelsSurviveARestart) {
    CloudSite site;
    ASSERT_TRUE(site.start());
    CloudConsole c;
    ASSERT_NO_FATAL_FAILURE(launch_ready(site, c));
    const auto file = c.support() / "smartpanel_smart_key_panels.json";

    local_publish(site, "/QIV/relayK4/out/relay_cnt", "4");
    local_publish(site, "/QIV/relayK1/out/relay_cnt", "3");
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(file); }, 5s));
    const auto written = common::read_file(file).value_or("");
    const auto doc = json::parse(written);
    EXPECT_EQ(doc["panels"], json::parse(R"({"K1":{"relay_cnt":3}})")) << written;
    EXPECT_TRUE(doc["last_updated"].is_string());
    EXPECT_TRUE(written.ends_with("}\n"));
    EXPECT_NE(written.find("\n  \"panels\""), std::string::npos) << written;
    FileWrites writes(c.support(), file.filename().string());
    ASSERT_TRUE(writes.ok());
    local_publish(site, "/QIV/relayK1/out/relay_cnt", "3");
    // A count the engine refuses, after it: once that is logged, a rewrite would have been done.
    local_publish(site, "/QIV/relayK9/out/relay_cnt", "100000");
    ASSERT_TRUE(c.out->wait_for("[ScenarioEngine] ⚠️ Relay count of K9 refused: 100000", 10s))
        << c.out->text();
    EXPECT_EQ(writes.count(), 0);
    test::stop(c);

    // Restarted, the engine counts K1's three channels before the board says anything: the
    // device lists name it a key panel, never a relay board.
    ASSERT_NO_FATAL_FAILURE(launch_ready(site, c));
    // No pause: the hub's client takes the report before the ping, one publisher's order at QoS 1.
    local_publish(site, "/QIV/relayR2/out/string", "11:00:2");
    local_publish(site, "smartpanel/ping", "{}");
    const std::string relayids = runtime::cloud_topic_for(site.uuid, "smartpanel/relayids");
    ASSERT_TRUE(site.app_log.wait_count(relayids, 1, 10s)) << c.out->text();
    std::map<std::string, std::string> held;
    ASSERT_TRUE(test::wait_until(
        [&] {
            held = retained_on_cloud(site);
            // Those of the run before the restart may still be held: wait for the new ones.
            return held.contains("smartpanel/relayids") && held.contains("smartpanel/keyids") &&
                   json::parse(held["smartpanel/keyids"], nullptr, false) == json::parse(R"(["K1"])") &&
                   json::parse(held["smartpanel/relayids"], nullptr, false) ==
                       json::parse(R"([{"serial":"R2","count":2}])");
        },
        15s))
        << c.out->text();
    EXPECT_EQ(json::parse(held.at("smartpanel/relayids")), json::parse(R"([{"serial":"R2","count":2}])"));
    EXPECT_EQ(json::parse(held.at("smartpanel/keyids")), json::parse(R"(["K1"])"));
    test::stop(c);
}
