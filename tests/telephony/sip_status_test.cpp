/*
 * Checks the JSON texts that report the phone's state and incoming calls, and the matching of a
 * call to a door in a configured list. The JSON is compared as text, so key order and spacing
 * count. Door matching is tried first on a parsed list, then through a cache that reads the list
 * from a file and takes its time from a fake clock.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "telephony/sip_status.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::telephony;
using nlohmann::ordered_json;

TEST(SipStatus, FixedKeyOrderAndHdFlag) {
    SipStatus s;
    s.console_name = "لابی";
    s.sip_ext = "101";
    s.registered = true;
    s.codec = "G722";
    EXPECT_EQ(sip_status_json(s),
              R"({"console_name": "لابی", "sip_ext": "101", "registered": true, "in_call": false, )"
              R"("call_info": "", "peer_ip": "", "codec": "G722", "is_hd": true, "music_playing": false, )"
              R"("fanvil_id": ""})");
    // is_hd is worked out from the codec on each call and is no field to set: G722 and OPUS give
    // true, PCMU and PCMA false.
    for (auto [codec, hd] : {std::pair{"PCMU", false}, {"OPUS", true}, {"PCMA", false}}) {
        s.codec = codec;
        EXPECT_EQ(ordered_json::parse(sip_status_json(s))["is_hd"], hd) << codec;
    }
}

TEST(SipStatus, IncomingNoticeFallsBackToRegistrar) {
    // The empty caller becomes "Unknown" and the empty peer address becomes the registrar, and
    // both also go into "from".
    EXPECT_EQ(incoming_call_notice_json({"Lobby", "101", "", "", "pbx.local"}),
              R"({"console_name": "Lobby", "sip_ext": "101", "caller": "Unknown", "peer_ip": "pbx.local", )"
              R"("from": "sip:Unknown@pbx.local", "state": "INCOMING"})");
}

TEST(SipStatus, DoorMatchFollowsListOrder) {
    // The string entry must be skipped without an error, and the last entry would match a call
    // without data if empty values were compared.
    const auto doors = ordered_json::parse(R"([
        "not an object",
        {"id": "gate", "ip": "192.168.1.5", "sip_ext": "200"},
        {"id": "door103", "ip": "192.168.1.9", "sip_ext": "103"},
        {"id": "", "ip": "192.168.1.77", "sip_ext": ""},
        {"id": "empty", "ip": "", "sip_ext": ""}
    ])");
    struct Case {
        const char* call_info;
        const char* peer_ip;
        const char* want;
    };
    const Case cases[] = {
        // host matches the first door, the extension the second: the list order decides.
        {"Incoming: sip:103@192.168.1.5:5060", "", "gate"},
        {"sip:103@pbx.local", "", "door103"},
        {"Incoming: sip:999@10.0.0.1", "192.168.1.77", "192.168.1.77"},  // no id: its ip
        {"call from 103 now", "", "door103"},                            // bare number
        {"1234567", "", ""},                                             // 7 digits: no number
        {"", "", ""},                                                    // empty values never match
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_fanvil_id(doors, c.call_info, c.peer_ip), c.want) << c.call_info;
}

TEST(SipStatus, DoorListFileFormsAndFiveSecondCache) {
    qiv::test::TempDir dir;
    const auto file = dir.path() / "fanvil_devices.json";
    auto clock = std::make_shared<qiv::common::FakeClock>();
    DoorListCache cache(clock);
    // The host "x" is in no list, so only extension 103 can decide. The miss is cached too, which
    // the next check relies on.
    EXPECT_EQ(cache.match(file, "sip:103@x", ""), "");  // missing file
    ASSERT_TRUE(qiv::common::atomic_write(file, R"([{"id": "d1", "sip_ext": "103"}])"));
    EXPECT_EQ(cache.match(file, "sip:103@x", ""), "");  // still the cached empty list
    // An age of exactly five seconds already counts as expired.
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(cache.match(file, "sip:103@x", ""), "d1");  // bare list
    ASSERT_TRUE(qiv::common::atomic_write(file, R"({"devices": [{"id": "d2", "sip_ext": "103"}]})"));
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(cache.match(file, "sip:103@x", ""), "d2");  // wrapped list
    // A file that can't be parsed counts as an empty list once the cache expires; the earlier d2
    // is not kept.
    ASSERT_TRUE(qiv::common::atomic_write(file, "{broken"));
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(cache.match(file, "sip:103@x", ""), "");
}
