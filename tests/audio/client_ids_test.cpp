/*
 * Checks the text ids of online-music and Bluetooth clients in both directions, and how such an id
 * finds its record in a table of active streams. Parsing and building are tested on plain strings,
 * then one id is built and parsed back. The last test fills a single table and looks ids up in it,
 * so its order matters: a record added near the end changes what the final lookup can find.
 */
#include "audio/client_ids.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "audio/stream_table.hpp"

namespace qiv::audio {
namespace {

TEST(ClientIds, ParsesOnlineMusicIds) {
    struct Case {
        const char* id;
        std::optional<SiteId> site;
        std::optional<std::string> speaker, server;
    };
    // The speaker runs to the first underscore and the server takes the rest, so "105_Hall_2"
    // gives "105" and "Hall_2". The flag in SiteId is true for digits and false for "abc". With
    // the right prefix a missing server is "", while a foreign prefix leaves all three fields
    // unset.
    const Case cases[] = {
        {"online_music_105_Hall_2_site7", SiteId{"7", true}, "105", "Hall_2"},
        {"online_music_105", std::nullopt, "105", ""},
        {"online_music_105_Hall_siteabc", SiteId{"abc", false}, "105", "Hall"},
        {"online_music_105_Hall_site3", SiteId{"3", true}, "105", "Hall"},
        {"bluetooth_105_Hall", std::nullopt, std::nullopt, std::nullopt},
        {"music_1700000000_site2", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto p = parse_online_music_client_id(c.id);
        EXPECT_EQ(p.site, c.site) << c.id;
        EXPECT_EQ(p.speaker, c.speaker) << c.id;
        EXPECT_EQ(p.server, c.server) << c.id;
    }
}

TEST(ClientIds, ParsesBluetoothIds) {
    auto p = parse_bluetooth_client_id("bluetooth_105_Hall_2");
    EXPECT_EQ(p.speaker, "105");
    EXPECT_EQ(p.server, "Hall_2");
    p = parse_bluetooth_client_id("bluetooth_105");
    EXPECT_EQ(p.speaker, "105");
    EXPECT_EQ(p.server, "");
    // A foreign prefix gives empty strings here, not unset values as in the online-music parser.
    p = parse_bluetooth_client_id("online_music_105_Hall");
    EXPECT_EQ(p.speaker, "");
    EXPECT_EQ(p.server, "");
}

TEST(ClientIds, MakesIdsThatParseBack) {
    // The speaker is cut at '#', and a numeric site loses its leading zeros even when its flag is
    // false.
    EXPECT_EQ(make_online_music_client_id("105#2005", "Hall_2", SiteId{"007", false}),
              "online_music_105_Hall_2_site7");
    EXPECT_EQ(make_online_music_client_id("105", "Hall", SiteId{"radio", false}),
              "online_music_105_Hall_siteradio");
    EXPECT_EQ(make_online_music_client_id(" 601 ", "Hall"), "online_music_601_Hall");
    EXPECT_EQ(make_bluetooth_client_id("105#2005", "Hall_2"), "bluetooth_105_Hall_2");
    // An empty server drops its underscore too.
    EXPECT_EQ(make_bluetooth_client_id("105", ""), "bluetooth_105");

    const auto p =
        parse_online_music_client_id(make_online_music_client_id("105", "Hall_2", SiteId{"7", true}));
    EXPECT_EQ(p.site, (SiteId{"7", true}));
    EXPECT_EQ(p.speaker, "105");
    EXPECT_EQ(p.server, "Hall_2");
}

TEST(ClientIds, ResolvesCaptureIdsToTableKeys) {
    using nlohmann::ordered_json;
    ActiveStreams table;
    auto record = [](ordered_json r) { return std::make_shared<DictStreamEntry>(std::move(r)); };
    // Shares port and server with the online-music records and is added first, so a lookup that
    // ignored the kind flags would return "mic".
    table.set("mic", record({{"is_microphone", true}, {"rtp_port", 105}, {"server_id", "Hall"}}));
    table.set("cap-a",
              record({{"is_online_music", true}, {"rtp_port", 105}, {"server_id", "Hall"}, {"site_id", 2}}));
    // Port and site are text here and numbers in "cap-a"; both forms must match.
    table.set(
        "cap-b",
        record({{"is_online_music", true}, {"rtp_port", "105"}, {"server_id", "Hall"}, {"site_id", "3"}}));
    table.set("bt", record({{"is_bluetooth", true}, {"rtp_port", 107}, {"server_id", "Hall_2"}}));

    struct Case {
        const char* id;
        std::optional<std::string> key;
    };
    // A part that is given must match: site9 yields nothing and does not fall back to the first
    // stream.
    const Case online[] = {
        {"cap-a", std::nullopt},  // lacks the prefix
        {"online_music_105_Hall_site3", "cap-b"},
        {"online_music_105_Hall", "cap-a"},  // no site: the first on the speaker
        {"online_music_105", "cap-a"},       // no server either
        {"online_music_105_Lobby", std::nullopt},
        {"online_music_106_Hall", std::nullopt},
        {"online_music_105_Hall_site9", std::nullopt},
    };
    for (const auto& c : online)
        EXPECT_EQ(_resolve_online_music_client_id_active_key(table, c.id), c.key) << c.id;

    EXPECT_EQ(_resolve_bluetooth_client_id_active_key(table, "bluetooth_107_Hall_2"), "bt");
    EXPECT_EQ(_resolve_bluetooth_client_id_active_key(table, "bluetooth_107"), "bt");
    // The server is compared whole, so "Hall" does not match "Hall_2".
    EXPECT_EQ(_resolve_bluetooth_client_id_active_key(table, "bluetooth_107_Hall"), std::nullopt);
    // Port 1 and the absent server cannot match the id's parts, so this record is found only
    // because the id is itself a table key.
    table.set("bluetooth_105_Hall", record({{"is_bluetooth", true}, {"rtp_port", 1}}));
    EXPECT_EQ(_resolve_bluetooth_client_id_active_key(table, "bluetooth_105_Hall"), "bluetooth_105_Hall");
}

}  // namespace
}  // namespace qiv::audio
