// Burglar panels: the topic grammar, merged snapshots, the transitions that raise notifications
// with their cool-down, and the cache file shared with the web console.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "automation/burglar_panels.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using automation::_parse_burglar_topic;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// One call of the notify callback, with its arguments in order.
struct Raised {
    std::string category, title, body, type, tag;
    json extra;
};

// Feeds MQTT topics and payloads straight into BurglarPanels, with no broker involved.
// Notifications are collected in `raised`, and the cool-down runs on a fake clock that only the
// tests move.
class BurglarPanelsTest : public ::testing::Test {
protected:
    BurglarPanelsTest() {
        automation::BurglarPanelsOptions o;
        o.cache_path = cache;
        o.clock = clock;
        o.notify = [this](const std::string& c, const std::string& t, const std::string& b,
                          const std::string& ty, const std::string& tag, const ordered_json& extra) {
            // Going through text turns the ordered object into a plain json, so comparisons don't
            // depend on key order.
            raised.push_back({c, t, b, ty, tag, json::parse(extra.dump())});
        };
        panels = std::make_unique<automation::BurglarPanels>(std::move(o));
    }
    // For topics that belong to a panel. A false return means that the topic wasn't recognised,
    // which fails the test.
    void send(const std::string& topic, const std::string& payload) {
        EXPECT_TRUE(panels->_ingest_burglar_mqtt(topic, payload)) << topic;
    }
    void partition(int n, const json& state) {
        send("burglar-0a1b2c/partition/" + std::to_string(n) + "/state", state.dump());
    }
    // Bodies raised since the last call, without their " — HH:MM:SS".
    std::vector<std::string> bodies() {
        // The time of day varies from run to run, so it is checked for its form and cut off,
        // leaving text that can be compared exactly.
        static const std::regex stamp(" — \\d\\d:\\d\\d:\\d\\d$");
        std::vector<std::string> out;
        for (const auto& r : raised) {
            EXPECT_TRUE(std::regex_search(r.body, stamp)) << r.body;
            out.push_back(std::regex_replace(r.body, stamp, ""));
        }
        // Emptying the list makes each call cover only new notifications. Tests that look at
        // `raised` directly must do so before calling this.
        raised.clear();
        return out;
    }
    // A missing file gives null and broken JSON gives a discarded value instead of an exception,
    // so the caller can print the file's content when its check fails.
    json cache_json() const { return json::parse(common::read_file(cache).value_or("null"), nullptr, false); }

    test::TempDir dir{"qiv-burglar"};
    std::filesystem::path cache = dir.path() / "burglar_panels_cache.json";
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    std::vector<Raised> raised;
    // Declared last, so it is destroyed first, while the list its callback writes to still exists.
    std::unique_ptr<automation::BurglarPanels> panels;
};

}  // namespace

TEST(BurglarTopic, Grammar) {
    // An empty `want` means the topic isn't a panel's at all. That differs from kind "other",
    // where the base is recognised but the rest isn't.
    struct Case {
        const char* topic;
        std::optional<std::tuple<std::string, std::string, int>> want;
    };
    const std::vector<Case> cases = {
        {"/burglar-0a1b2c/partition/2/state", {{"burglar-0a1b2c", "partition", 2}}},
        {"burglar-0A1B2C3D4E5F/status/", {{"burglar-0A1B2C3D4E5F", "status", 0}}},
        {"burglar-abcdef/system", {{"burglar-abcdef", "system", 0}}},
        {"burglar-abcdef/partition/0/state", {{"burglar-abcdef", "other", 0}}},
        {"burglar-abcdef/partition/x/state", {{"burglar-abcdef", "other", 0}}},
        {"burglar-abcdef/partition/2/cmd", {{"burglar-abcdef", "other", 0}}},
        {"burglar-abcdef", {{"burglar-abcdef", "other", 0}}},
        {"burglar-0a1b2/status", std::nullopt},          // five digits
        {"burglar-0a1b2c3d4e5f6/status", std::nullopt},  // thirteen
        {"burglar-0a1b2g/status", std::nullopt},
        {"x/burglar-0a1b2c/status", std::nullopt},
        {"/QIV/relay5/status", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = _parse_burglar_topic(c.topic);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.topic;
        // Both sides are known to agree here, so an empty result was the expected one and there
        // are no fields to compare.
        if (!got) continue;
        EXPECT_EQ(std::tie(got->base, got->kind, got->n), *c.want) << c.topic;
    }
}

TEST_F(BurglarPanelsTest, PartitionTransitionsRaiseOncePerCoolDown) {
    partition(2, {{"s", "disarmed"}, {"name", "Home"}});
    EXPECT_TRUE(raised.empty());  // the first state is only a baseline

    // The state is trimmed and compared without case. Zones in a list are numbered from 1, so the
    // "1" at index 1 is reported as zone 2. Only the device whose s is "1" is named as the cause.
    const json triggered = {{"s", " Triggered "},
                            {"zone", {"0", "1"}},
                            {"dev", {{{"id", 4}, {"name", "door"}, {"s", "1"}}, {{"id", 5}, {"s", "0"}}}}};
    partition(2, triggered);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].category, "burglar_alarm");
    EXPECT_EQ(raised[0].title, "دزدگیر: آلارم!");
    EXPECT_EQ(raised[0].type, "error");
    EXPECT_EQ(raised[0].tag, "qiv-burglar");
    EXPECT_EQ(raised[0].extra, json::parse(R"({"source":"burglar","base":"burglar-0a1b2c","partition":2,
                                               "event":"triggered","url":"#burglar"})"));
    // The label stays the earlier state's name.
    EXPECT_EQ(bodies(), std::vector<std::string>{"پارتیشن «Home» تحریک شد — سنسور: door — زون: 2"});

    // Again within 15 s: only the disarm, which has its own key.
    partition(2, {{"s", "disarmed"}, {"event", {{"user", "Ali"}}}});
    // This second trigger stays silent because the first was raised at the same clock time. The
    // disarm before it carried no name, and neither did the state it replaced, so its label falls
    // back to the partition number.
    partition(2, triggered);
    EXPECT_EQ(bodies(), std::vector<std::string>{"پارتیشن «پارتیشن 2» غیرمسلح شد توسط Ali"});
    clock->advance(16s);
    partition(2, {{"s", "armed_home"}});
    // Zones given as an object are reported by position, not by key: "1" comes first and is
    // closed, so the two open ones are 2 and 3, and key 10 never appears. A name in the new state
    // is used at once.
    partition(2, {{"s", "triggered"}, {"name", "Shop"}, {"zone", {{"2", "true"}, {"10", "1"}, {"1", "0"}}}});
    EXPECT_EQ(bodies(), (std::vector<std::string>{"پارتیشن «پارتیشن 2» مسلح شد (در خانه)",
                                                  "پارتیشن «Shop» تحریک شد — زون: 2، 3"}));
    // Another partition has its own baseline; an unknown state raises nothing.
    partition(3, {{"s", "armed_away"}});
    // Had the baseline been shared with partition 2, the armed state just before would have raised
    // a notification.
    partition(3, {{"s", "maintenance"}});
    EXPECT_TRUE(raised.empty());
}

TEST_F(BurglarPanelsTest, SensorTamperAndLowBattery) {
    // Keeps the partition armed throughout, so only its devices can raise anything.
    const auto with = [](json dev) { return json{{"s", "armed_away"}, {"dev", std::move(dev)}}; };
    partition(1, with({{{"id", "7"}, {"name", "hall"}, {"bat", 25}}}));
    // The fall from 25 to 15.9 raises the battery warning, with the level cut to 15 in the text.
    // The further fall to 10 adds nothing.
    partition(1, with({{{"id", "7"}, {"name", "hall"}, {"bat", 15.9}}}));
    partition(1, with({{{"id", "7"}, {"name", "hall"}, {"bat", 10}}}));
    // Sensor 8 is first seen with a low battery, sent as text, and is reported straight away under
    // its id as it has no name. State "2" on sensor 7 means tamper, and repeating it in the next
    // message doesn't report it again.
    partition(1, with({{{"id", "8"}, {"bat", "5"}}, {{"id", "7"}, {"s", "2"}, {"bat", 10}}}));
    partition(1, with({{{"id", "7"}, {"s", "2"}}}));
    EXPECT_EQ(bodies(), (std::vector<std::string>{"باتری سنسور «hall» پایین است (15٪)",
                                                  "باتری سنسور «8» پایین است (5٪)",
                                                  "سنسور «7» (پارتیشن «پارتیشن 1») تمپر شد"}));
}

TEST_F(BurglarPanelsTest, PanelStatusAndPower) {
    send("burglar-0a1b2c/status", "offline");  // unknown -> offline
    send("burglar-0a1b2c/status", "\"Online\"");
    // An empty status payload counts as offline, which gives the second event below.
    send("burglar-0a1b2c/status", "");
    // The first power report is only a baseline. After it, ac going to 0 raises ac_off, and the
    // next message raises two events: mains back and battery missing. The last one raises none,
    // because true and "1" mean the same.
    send("burglar-0a1b2c/system", R"({"power":{"ac":1,"status":1}})");
    send("burglar-0a1b2c/system", R"({"power":{"ac":0,"status":1}})");
    send("burglar-0a1b2c/system", R"({"power":{"ac":"1","status":0}})");
    send("burglar-0a1b2c/system", R"({"power":{"ac":true,"status":0}})");
    std::vector<std::string> events;
    for (const auto& r : raised) events.push_back(r.extra["event"].get<std::string>() + "/" + r.type);
    EXPECT_EQ(events, (std::vector<std::string>{"online/info", "offline/warning", "ac_off/warning",
                                                "ac_on/info", "bat_missing/warning"}));
    // Events about the whole panel carry a null partition. This is read before bodies() empties
    // the list.
    EXPECT_TRUE(raised[0].extra["partition"].is_null());
    EXPECT_EQ(bodies()[2], "برق شهر پنل burglar-0a1b2c قطع شد — روی باتری");
}

TEST_F(BurglarPanelsTest, BadPayloadsKeepTheStoredState) {
    EXPECT_FALSE(panels->_ingest_burglar_mqtt("home/status", "online"));
    // The panel is listed and counts as online because it was heard from, but the unreadable
    // payload stores no partition, leaves lastSeen at 0 and writes no cache file.
    send("burglar-abcdef/partition/1/state", "not json");
    auto list = panels->get_burglar_panels();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["status"], "online");
    EXPECT_EQ(list[0]["partitions"], ordered_json::object());
    EXPECT_EQ(list[0]["lastSeen"], 0);
    EXPECT_FALSE(std::filesystem::exists(cache));

    // Zones may arrive as JSON text inside the JSON, and are stored decoded. An object of outputs
    // becomes the list of its values in key order, so a=1 and b=2 give [1,2].
    partition(1, {{"s", "disarmed"}, {"zone", "[\"1\",\"0\"]"}, {"pgm", {{"b", 2}, {"a", 1}}}});
    // Neither the broken partition message nor the blank system message may replace what is
    // stored.
    send("burglar-0a1b2c/partition/1/state", "{broken");
    send("burglar-0a1b2c/system", "  ");
    list = panels->get_burglar_panels();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["base"], "burglar-0a1b2c");  // sorted by base
    const auto& p = list[0]["partitions"]["1"];
    EXPECT_EQ(p["s"], "disarmed");
    EXPECT_EQ(p["zone"], ordered_json::parse(R"(["1","0"])"));
    EXPECT_EQ(p["pgm"], ordered_json::parse("[1,2]"));
    EXPECT_EQ(p["_ts"], list[0]["lastSeen"]);
    EXPECT_TRUE(list[0]["system"].is_null());
}

TEST_F(BurglarPanelsTest, CacheMergesWithTheFileOnDisk) {
    // Two objects back to back, as an interrupted concurrent write leaves them.
    const std::string first = R"({"ts": 1, "panels": [
        {"base": "burglar-ffffff", "status": "offline", "system": null, "partitions": {}, "lastSeen": 5},
        {"base": "burglar-0a1b2c", "status": "online", "system": {"from": "file"},
         "partitions": {"1": {"s": "armed_away", "_ts": 9e15}, "2": {"s": "old", "_ts": 1}},
         "lastSeen": 9e15}]})";
    // Only the first of the two objects knows burglar-ffffff, so finding that panel later shows
    // that the first one was recovered.
    common::write_file(cache, first + R"({"ts": 2, "panels": []})");
    send("burglar-0a1b2c/status", "offline");
    // Partitions are merged one by one on _ts. The file's partition 1 is stamped 9e15 and beats
    // this message, while partition 2 is stamped 1 and loses to the next.
    partition(1, {{"s", "disarmed"}});
    partition(2, {{"s", "disarmed"}});
    const auto doc = cache_json();
    ASSERT_TRUE(doc.is_object()) << common::read_file(cache).value_or("");
    EXPECT_TRUE(doc["ts"].is_number());
    const auto& list = doc["panels"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["base"], "burglar-ffffff");  // only in the file: stays
    const auto& p = list[0];
    // The status comes from the message just received, although the file's lastSeen is far higher.
    EXPECT_EQ(p["status"], "offline");
    EXPECT_EQ(p["partitions"]["1"]["s"], "armed_away");  // the file's is newer
    EXPECT_EQ(p["partitions"]["2"]["s"], "disarmed");
    // No system message arrived in this run, so the value from the file is kept.
    EXPECT_EQ(p["system"], json::parse(R"({"from":"file"})"));
    // The larger lastSeen wins, so a merge doesn't move it backwards.
    EXPECT_EQ(p["lastSeen"], 9e15);
}
