// The category rule, repeat filter, tags, thermostat notices, name lookups and talkback invites;
// browser pushes are recorded where the push threads hand them over.
#include "runtime/notifications.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// One `Notifications` object over its own temporary directory, with a fake clock and a push
// callback that records instead of sending. `mu` guards `pushed` and `hold`, which the test thread
// and the push threads share, and `cv` signals a change of either. A test sets the scene, calls
// into `n`, then reads the result through `pushes()`.
struct Fixture {
    test::TempDir dir;
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ordered_json> pushed;
    bool hold = false;  // the browsers' side hangs: pushes wait
    // Read through the `config_cache` callback each time it is called, so a test can fill it after
    // construction.
    std::map<std::string, std::string> cache;
    std::unique_ptr<runtime::Notifications> n;

    explicit Fixture(const std::string& settings) {
        // An empty argument writes no file at all, which is how a test gets the case of missing
        // settings.
        if (!settings.empty()) common::write_file(dir.path() / "notification_settings.json", settings);
        runtime::NotificationsContext ctx;
        ctx.support_dir = dir.path();
        ctx.clock = clock;
        // Runs on the push threads. It waits while `hold` is set, so a test can keep pushes
        // unfinished, and it wakes `pushes()` after each record.
        ctx.web_push = [this](const ordered_json& rec) {
            std::unique_lock lk(mu);
            cv.wait(lk, [this] { return !hold; });
            pushed.push_back(rec);
            cv.notify_all();
        };
        ctx.config_cache = [this] { return cache; };
        n = std::make_unique<runtime::Notifications>(std::move(ctx));
    }
    // `release()` has to come first: a push still waiting on `hold` would never return. `n` then
    // goes while `mu`, `cv` and `pushed`, which its callback uses, still exist.
    ~Fixture() {
        release();
        n.reset();
    }
    void release() {
        {
            std::lock_guard lk(mu);
            hold = false;
        }
        cv.notify_all();
    }
    // Pushes after a short wait for the push threads.
    std::vector<ordered_json> pushes(std::size_t expect) {
        std::unique_lock lk(mu);
        // Gives up after 2 s and returns what has arrived, so a missing push shows as a wrong size
        // in the caller instead of a hang.
        cv.wait_for(lk, 2s, [&] { return pushed.size() >= expect; });
        // With `expect` 0 the wait above is satisfied at once, since any size is >= 0. This window
        // gives an unwanted push 100 ms to turn up, and ends early if one does.
        if (expect == 0) cv.wait_for(lk, 100ms, [&] { return !pushed.empty(); });
        return pushed;
    }
};

}  // namespace

// Both switches must be the JSON value true: `"yes"` and `"true"` as strings count as off, as do a
// missing file, a broken file and a category that isn't listed.
TEST(NotificationSettings, CategoryRule) {
    const struct {
        const char* settings;
        const char* category;
        bool on;
    } cases[] = {
        {"", "door", false},
        {"{broken", "door", false},
        {R"({"enabled": false, "categories": {"door": true}})", "door", false},
        {R"({"enabled": true, "categories": {}})", "door", false},
        {R"({"enabled": true, "categories": {"door": true}})", "door", true},
        {R"({"enabled": true, "categories": {"door": "yes"}})", "door", false},
        {R"({"enabled": "true", "categories": {"door": true}})", "door", false},
        // Key and group relays follow any of the three settings that name them.
        {R"({"enabled": true, "categories": {"group": true}})", "group", true},
        {R"({"enabled": true, "categories": {"switch": true}})", "group", true},
        {R"({"enabled": true, "categories": {"relay": true}})", "group", true},
        {R"({"enabled": true, "categories": {"relay": false, "door": true}})", "group", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // A fresh fixture for each case, so neither the settings nor the repeat filter carry over
        // from the case before.
        Fixture f(c.settings);
        EXPECT_EQ(f.n->_notif_enabled(c.category), c.on);
        // The emission is checked beside the query, so the two can't come to disagree about a
        // category.
        f.n->_emit_notification(c.category, "QIV", "body");
        EXPECT_EQ(f.pushes(c.on ? 1 : 0).size(), c.on ? 1u : 0u);
    }
}

TEST(NotificationSettings, ReloadFollowsTheFile) {
    Fixture f(R"({"enabled": false})");
    EXPECT_FALSE(f.n->_notif_enabled("alarm"));
    // Writing the file changes nothing by itself: the object answers from the settings it loaded
    // until `_load_notification_settings()` runs.
    common::write_file(f.dir.path() / "notification_settings.json",
                       R"({"enabled": true, "categories": {"alarm": true}})");
    EXPECT_FALSE(f.n->_notif_enabled("alarm"));  // not before the reload
    f.n->_load_notification_settings();
    EXPECT_TRUE(f.n->_notif_enabled("alarm"));
}

// The calls fall at 0 s, then three at 2.9 s, then one at 3.1 s. The first of the three is dropped
// and the other four pass.
TEST(EmitNotification, RepeatFilterAndTags) {
    Fixture f(R"({"enabled": true, "categories": {"door": true, "alarm": true}})");
    f.n->_emit_notification("door", "QIV", "ring", "warning", "door-ring");
    f.clock->advance(2900ms);
    f.n->_emit_notification("door", "QIV", "ring", "warning", "door-ring");  // within 3 s: dropped
    // Same category, title and tag as the dropped call, but another body, so it isn't a repeat.
    f.n->_emit_notification("door", "QIV", "ring 2", "warning", "door-ring");
    f.n->_emit_notification("alarm", "QIV", "ring", "error");  // another category
    f.clock->advance(200ms);
    // The window runs from the last record sent, at 0 s. If the call dropped at 2.9 s had
    // restarted it, this one would come 0.2 s later and be dropped too.
    f.n->_emit_notification("door", "QIV", "ring", "warning", "door-ring");  // 3.1 s later
    auto got = f.pushes(4);
    ASSERT_EQ(got.size(), 4u);
    std::set<std::string> tags;
    // A set swallows duplicates, so four entries from four records prove the tags differ, although
    // three calls passed the same `door-ring`.
    for (const auto& r : got) tags.insert(r["tag"].get<std::string>());
    EXPECT_EQ(tags.size(), 4u) << "every record has its own tag";
    std::size_t door = 0, alarm = 0;
    for (const auto& t : tags) {
        // `rfind(prefix, 0) == 0` is true just for a string that starts with the prefix, and the
        // bool adds 0 or 1. The alarm call gave no tag, so its tag is built from the category as
        // `qiv-alarm-`.
        door += t.rfind("door-ring-", 0) == 0;
        alarm += t.rfind("qiv-alarm-", 0) == 0;
    }
    EXPECT_EQ(door, 3u);
    EXPECT_EQ(alarm, 1u);

    // Extra fields join the record, but never replace its own or add `category`.
    const ordered_json extra = {{"source", "burglar"}, {"title", "other"}, {"category", "x"}};
    // The body is new, so the repeat filter lets it through. The four earlier records were already
    // waited for, which makes this one `got.back()`.
    f.n->_emit_notification("alarm", "T", "extra", "info", "qiv-burglar", &extra);
    got = f.pushes(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.back()["source"], "burglar");
    EXPECT_EQ(got.back()["title"], "T");
    EXPECT_FALSE(got.back().contains("category"));
}

// A storm of notifications while the browsers' side hangs: the pushes refused make a line every
// few seconds that counts them, not a line each, and the counts add up.
TEST(EmitNotification, RefusedPushesAreCountedInAFewLines) {
    Fixture f(R"({"enabled": true, "categories": {"door": true}})");
    test::LogCapture log(f.dir.path());
    // One clock for every run of the test, and an hour on: a repeat starts with the line due.
    static const auto log_clock = std::make_shared<common::FakeClock>();
    log_clock->advance(1h);
    common::log_set_clock(log_clock);
    // Puts the log clock back however the test ends, also when the `ASSERT_EQ` below returns
    // early; otherwise later tests would log by a clock that stands still.
    struct SystemClockBack {
        ~SystemClockBack() { common::log_set_clock(nullptr); }
    } clock_back;
    {
        // `hold` is set under the lock before the first notification, so no push can finish until
        // `release()`.
        std::lock_guard lk(f.mu);
        f.hold = true;
    }
    // Collects the number that follows the bracket in each such log line. `atoi` stops at the
    // first character that isn't a digit, so the rest of the line doesn't matter.
    const auto reported = [&] {
        const std::string line = "⚠️ emit local push error: too many waiting (";
        const std::string text = log.text();
        std::vector<int> counts;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            counts.push_back(std::atoi(text.c_str() + at + line.size()));
        return counts;
    };
    // Each body is different, so the repeat filter drops none of them and all 100 reach the push
    // step.
    for (int i = 0; i < 100; ++i) f.n->_emit_notification("door", "QIV", "ring " + std::to_string(i));
    const auto storm = reported();
    // The log clock stands still during the loop, so however many pushes are refused there is time
    // for one line at most.
    EXPECT_LE(storm.size(), 1u);
    log_clock->advance(6s);
    // Refused as well, and with the clock 6 s on a new line is due. It carries the refusals not
    // yet reported, so after it the counts cover all 101 calls.
    f.n->_emit_notification("door", "QIV", "ring 100");  // the queue is still full
    const auto counts = reported();
    ASSERT_EQ(counts.size(), storm.size() + 1);
    int refused = 0;
    for (const int c : counts) refused += c;
    EXPECT_GE(refused, 60);
    f.release();
    // Each call was either counted as refused or is still waiting and arrives now. With 70
    // refused, for example, 31 must arrive; a lost or doubly counted push breaks the sum.
    const auto done = f.pushes(101 - refused);
    EXPECT_EQ(done.size(), static_cast<std::size_t>(101 - refused));
}

TEST(ThermostatNotice, OnlyAChangedSetPointPowerOrModeNotifies) {
    Fixture f(R"({"enabled": true, "categories": {"thermostat": true}})");
    // The name for `smartpanel/status/hall` comes from the config topic with the same last part,
    // and shows up in the body checked below.
    f.cache["smartpanel/config/hall"] = R"({"name": "سالن"})";
    const std::string topic = "smartpanel/status/hall";
    // The steps build on each other, as each payload is compared with the state left by the
    // earlier ones. The nested form with `setpoint` 22 equals the flat `set` 22 before it, so it
    // stays silent; a new fan speed does too.
    const struct {
        const char* payload;
        bool notifies;
    } steps[] = {
        {R"({"temperature": 22})", false},  // not a thermostat
        {R"({"set": 22, "power": "on", "mode": "heat", "fan_speed": 1})", true},
        {R"({"set": 22, "power": "on", "mode": "heat", "fan_speed": 1})", false},
        {R"({"set": 22, "power": "on", "mode": "heat", "fan_speed": 3})", false},
        {R"({"thermostat": {"setpoint": 22, "power": "on", "mode": "heat"}})", false},
        {R"({"set": 24, "power": "on", "mode": "heat"})", true},
        {"not json", false},
    };
    std::size_t expected = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.payload);
        // Without this a silent step could be silent because of the 3 s repeat filter and not
        // because nothing changed.
        f.clock->advance(5s);  // past the repeat filter
        f.n->thermostat_notice(topic, s.payload);
        // A running total: it reaches 1 at the first full thermostat payload and 2 when the set
        // point goes from 22 to 24.
        expected += s.notifies;
        EXPECT_EQ(f.pushes(expected).size(), expected);
    }
    const auto got = f.pushes(expected);
    const std::string body = got.front()["body"];
    EXPECT_EQ(body.rfind("ترموستات سالن روشن شد — تنظیم: 22°", 0), 0u) << body;
    EXPECT_EQ(got.front()["tag"].get<std::string>().rfind("thermo-" + topic + "-", 0), 0u);
    // Nothing is cached for this topic, so the name falls back to its last part with the
    // underscore turned into a space.
    EXPECT_EQ(f.n->_lookup_thermostat_name("smartpanel/status/guest_room"), "guest room");
}

TEST(NameLookups, ConfigCacheAndScenarioText) {
    Fixture f(R"({"enabled": true, "categories": {"scenario": true}})");
    f.cache["smartpanel/config/a"] =
        R"({"name": "Kitchen", "deleted": true, "keys": [{"serial": "S1", "number": 2, "name": "Old"}]})";
    f.cache["smartpanel/config/b"] =
        R"({"name": "Kitchen", "keys": [{"relay_serial": "S1", "relay_number": "2", "name": " Lamp "}]})";
    // Both configs match serial S1 and number 2, but `a` is marked deleted and must be passed
    // over. In `b` the number is the string "2" and the name has spaces around it, so the lookup
    // must accept the one and trim the other.
    const auto names = f.n->_lookup_switch_group_name("S1", 2);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::pair<std::string, std::string>{"Kitchen", "Lamp"}));
    EXPECT_FALSE(f.n->_lookup_switch_group_name("S1", 3));

    // The first relay has a name in the cache; the second has none, so its text falls back to
    // serial and number.
    f.n->_emit_scenario_notification("S1", 2, "on");
    f.n->_emit_scenario_notification("S9", 4, "toggle");
    // Each push has its own thread, so they may arrive in either order.
    auto got = f.pushes(2);
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::string> bodies{got[0]["body"], got[1]["body"]};
    // Sorting makes the order fixed: the bodies share their start, then `K` is a smaller byte than
    // the first byte of a Persian letter, so the Kitchen line comes first.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies[0].rfind("سناریو — Kitchen:Lamp روشن شد — ", 0), 0u) << bodies[0];
    EXPECT_EQ(bodies[1].rfind("سناریو — رله S9/4 تغییر کرد — ", 0), 0u) << bodies[1];
}

TEST(Talkback, InviteNeedsAWcidAndIgnoresTheSettings) {
    Fixture f(R"({"enabled": false})");
    // An empty payload, one that isn't JSON, one without `wcid` and one whose `wcid` is blank
    // after trimming: none may push.
    for (const char* payload : {"", "not json", R"({"target_user": "ali"})", R"({"wcid": "  "})"})
        f.n->_on_talkback_invite({"qiv/talkback/invite", payload});
    EXPECT_TRUE(f.pushes(0).empty());
    // Notifications are switched off in this fixture, yet the invite goes out. The spaces around
    // `w1` are trimmed before it goes into the tag and the `wcid` field.
    f.n->_on_talkback_invite({"qiv/talkback/invite", R"({"wcid": " w1 ", "target_user": "ali"})"});
    const auto got = f.pushes(1);
    ASSERT_EQ(got.size(), 1u);
    // The whole record is compared, so an added or missing field fails too. `ordered_json` keeps
    // the order of its keys, and the comparison takes that order into account.
    EXPECT_EQ(got[0], (ordered_json{{"title", "QIV"},
                                    {"body", "ali — درخواست صحبت از کنسول"},
                                    {"type", "talkback"},
                                    {"tag", "qiv-talkback-w1"},
                                    {"action", "talkback"},
                                    {"wcid", "w1"},
                                    {"target_user", "ali"},
                                    {"console", "QIV"}}));
}
