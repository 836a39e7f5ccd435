/*
 * Checks PanelFeeds in two parts. The clock part uses a real broker: a fake clock moves one second
 * per tick, the feed publishes through one client, and a second client logs what arrives. The chip
 * id part has no hooks and no broker: ids come from a cache file and from direct calls, and the
 * known ids are then matched against panel configurations to pick the targets of one server.
 */
#include "automation/panel_feeds.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::automation {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(PanelFeeds, TimeFirstThenTimestampThenOnlyChangedMinutes) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    auto client = std::make_shared<common::MqttClient>(broker.client_options());
    ASSERT_TRUE(client->connect(5s).ok());
    test::MessageLog log;
    common::MqttClient watcher(broker.client_options());
    watcher.set_message_callback(log.recorder());
    ASSERT_TRUE(watcher.connect(5s).ok());
    for (const char* t : {"smartpanel/#", test::kBarrierTopic}) ASSERT_TRUE(watcher.subscribe(t, 1).wait(5s));

    auto clock = std::make_shared<common::FakeClock>();
    // 1,800,000,000 divides by 60, so the next minute starts 60 ticks later. The three single
    // ticks reach second 3, the first loop second 33 and the second loop second 63, which crosses
    // the boundary once.
    clock->set_wall(std::chrono::system_clock::time_point{} + 1'800'000'000s);  // a whole minute
    bool server = false;
    test::TempDir dir;
    PanelFeeds feeds({[&] { return client; }, [&] { return server; }, nullptr}, {dir.path(), clock});
    const auto tick = [&] {
        clock->advance(1s);
        feeds.handle_time_weather_updates();
    };
    tick();  // not the server console: nothing
    server = true;
    tick();  // time, and the timestamp is skipped in the same tick
    ASSERT_TRUE(log.wait_count("smartpanel/time", 1));
    tick();
    ASSERT_TRUE(log.wait_count("smartpanel/timestamp", 1));
    for (int i = 0; i < 30; ++i) tick();  // same minute: the time is not sent again
    for (int i = 0; i < 30; ++i) tick();  // the minute turned
    ASSERT_TRUE(log.wait_count("smartpanel/time", 2));
    ASSERT_TRUE(test::broker_barrier(*client, log));  // a third time would be in by now
    EXPECT_EQ(log.count("smartpanel/time"), 2u);
    EXPECT_EQ(log.count("smartpanel/timestamp"), 1u);
    // Arrival order is time, timestamp, second time. The barrier marker comes last, so it does not
    // shift these indexes.
    const auto msgs = log.all();
    EXPECT_EQ(msgs[1].payload, "1800000003");
    EXPECT_EQ(msgs[0].payload.size(), 5u);
    EXPECT_NE(msgs[0].payload, msgs[2].payload);
}

TEST(PanelFeeds, ChipIdsFilteredAgedAndTargetedByServer) {
    test::TempDir dir;
    auto clock = std::make_shared<common::FakeClock>();
    const double now = clock->wall_seconds();
    // The age limit lies between these entries: 8 days is dropped and 6 days is kept. An entry
    // whose time is not a number is dropped too.
    common::write_file(dir.path() / "smartpanel_chipids.json",
                       json{{"old", now - 8 * 86400}, {"recent", now - 6 * 86400}, {"bad", "x"}}.dump());
    PanelFeeds feeds({}, {dir.path(), clock});
    feeds._load_smartpanel_chipids_cache();
    // Surrounding white space is trimmed, while an empty id or one holding a topic character such
    // as / or + is refused. Below, 32 characters is the longest id accepted.
    for (const char* id : {"  mine \n", "other", "plain", "nocfg", "a/b", "x+", ""})
        feeds._on_smartpanel_chipids_message(id);
    feeds._on_smartpanel_chipids_message(std::string(33, 'c'));
    feeds._on_smartpanel_chipids_message(std::string(32, 'c'));
    const auto known = feeds.known_chipids();
    std::vector<std::string> ids;
    for (const auto& [id, t] : known) ids.push_back(id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{std::string(32, 'c'), "mine", "nocfg", "other", "plain", "recent"}));

    // Written at once on the first id; later ids wait for the throttle.
    const auto saved =
        json::parse(common::read_file(dir.path() / "smartpanel_chipids.json").value_or(""), nullptr, false);
    EXPECT_TRUE(saved.contains("mine") && saved.contains("recent") && !saved.contains("old")) << saved.dump();
    EXPECT_FALSE(saved.contains("plain"));

    const std::map<std::string, std::string> cache = {
        {"smartpanel/config/mine", R"({"global": [{"server_id": "S1"}]})"},
        {"smartpanel/config/other", "{\"global\": [{\"server_id\": \"S2\", \"n\": \"\xD8\xAA\"}]}"},
        {"smartpanel/config/plain", R"({"global": [{"server_id": ""}]})"},
        {"smartpanel/config/recent", "not json"},
    };
    // S1 loses just the panel that names another server, "other". A panel with no configuration,
    // an unreadable one or an empty server id still counts as a target.
    const auto targets = feeds._smartpanel_target_chipids("S1", cache);
    EXPECT_EQ(targets, (std::vector<std::string>{std::string(32, 'c'), "mine", "nocfg", "plain", "recent"}));
}

}  // namespace
}  // namespace qiv::automation
