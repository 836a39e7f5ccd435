// The door-station client and registry against a scripted HTTP door station.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "telephony/door_devices_file.hpp"
#include "telephony/door_relay.hpp"
#include "telephony/fanvil.hpp"
#include "tests/support/door_station.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using nlohmann::ordered_json;
using Auth = test::DoorStationStandIn::Auth;
namespace fs = std::filesystem;

namespace {

telephony::FanvilController::Config station_config(const test::DoorStationStandIn& station, int doors = 1) {
    telephony::FanvilController::Config c;
    c.ip = "127.0.0.1";
    c.port = station.port();
    c.password = "door-pw";
    c.door_count = doors;
    c.snapshot_path = "/snap.jpg";
    return c;
}

std::vector<std::string> targets(const test::DoorStationStandIn& s, std::size_t from = 0) {
    std::vector<std::string> out;
    const auto all = s.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].target + " " + all[i].auth);
    return out;
}

}  // namespace

TEST(Fanvil, OpensThroughTheFirstPathThatAnswersAndTriesItFirstNextTime) {
    test::DoorStationStandIn station({.answers = {{"/fcgi/do?action=OpenDoor&DoorNum=2", 200}}});
    telephony::FanvilController door(station_config(station, 2));
    // Door 5 of a two-door station is door 2; the snapshot path is never asked for a door.
    EXPECT_TRUE(door.open_door(5));
    EXPECT_EQ(targets(station),
              (std::vector<std::string>{"/cgi-bin/ConfigManApp.com?egs&output2=OUT2_SOS Basic",
                                        "/fcgi/do?action=OpenDoor&DoorNum=2 Basic"}));
    EXPECT_TRUE(door.open_door(2));
    EXPECT_EQ(targets(station, 2), (std::vector<std::string>{"/fcgi/do?action=OpenDoor&DoorNum=2 Basic"}));
    // Door 0 is door 1, which no path opens: every path tried once, then false.
    EXPECT_FALSE(door.open_door(0));
    EXPECT_EQ(targets(station, 3).size(), 4u);
    EXPECT_EQ(targets(station, 3).front(), "/fcgi/do?action=OpenDoor&DoorNum=1 Basic");
}

TEST(Fanvil, DigestStationsAnswerTheChallengeAndGetNoBasicHeaderAgain) {
    test::DoorStationStandIn station(
        {.auth = Auth::Digest, .answers = {{"/fcgi/do?action=OpenDoor&DoorNum=1", 200}}});
    telephony::FanvilController door(station_config(station));
    EXPECT_TRUE(door.open_door(1));
    const auto first = targets(station);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "/cgi-bin/ConfigManApp.com?egs&output1=OUT1_SOS Basic");
    EXPECT_EQ(first[1], "/cgi-bin/ConfigManApp.com?egs&output1=OUT1_SOS Digest");
    // Another client of the same station (a reload) knows it too: no password in clear again.
    telephony::FanvilController again(station_config(station));
    const std::size_t before = station.requests().size();
    EXPECT_TRUE(again.open_door(1));
    for (const auto& r : targets(station, before)) EXPECT_EQ(r.find("Basic"), std::string::npos) << r;
    EXPECT_EQ(targets(station, before).back(), "/fcgi/do?action=OpenDoor&DoorNum=1 Digest");

    test::DoorStationStandIn bare({.auth = Auth::DigestWithoutNonce, .answers = {}});
    telephony::FanvilController broken(station_config(bare));
    const auto r = broken.request("/fcgi/do?action=OpenDoor", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.text, "Digest: missing realm/nonce");
}

TEST(Fanvil, RegistryKeepsFileOrderMatchesCallersAndAnEmptyWriteKeepsACopy) {
    test::TempDir dir("qiv-fanvil");
    const fs::path file = dir.path() / "Support" / "fanvil_devices.json";
    ordered_json three = ordered_json::array();
    three.push_back({{"id", "c"}, {"ip", "192.168.1.50"}, {"password", common::base64_encode("s3cret")}});
    three.push_back({{"id", "a"}, {"ip", "192.168.1.60"}, {"sip_ext", "105"}});
    three.push_back({{"id", "b"}, {"ip", "192.168.1.70"}, {"username", "u"}, {"password", ""}});
    three.push_back({{"name", "no address"}});
    ASSERT_TRUE(telephony::write_devices_file(file, three));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    telephony::FanvilManager doors;
    doors.load_from_file(file);
    ASSERT_EQ(doors.size(), 3u);
    EXPECT_EQ(doors.get_all().front()->config().device_id, "c");
    EXPECT_EQ(doors.get_device("c")->config().password, "s3cret");
    // No password key: the door default; an empty one stays empty.
    EXPECT_EQ(doors.get_device("a")->config().password, telephony::door_default_password());
    EXPECT_EQ(doors.get_device("192.168.1.70")->config().password, "");
    // The first station that matches the extension or the address wins.
    EXPECT_EQ(doors.match_by_caller("sip:105@192.168.1.50:5060")->config().device_id, "c");
    EXPECT_EQ(doors.match_by_caller("sip:105@192.168.1.99:5060")->config().device_id, "a");
    EXPECT_EQ(doors.match_by_caller("sip:999@192.168.1.50:5060")->config().device_id, "c");
    EXPECT_EQ(doors.match_by_caller("105")->config().device_id, "a");
    EXPECT_EQ(doors.match_by_caller("777"), nullptr);

    ASSERT_TRUE(telephony::write_devices_file(file, ordered_json::array()));
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with("fanvil_devices.json.bak_")) backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(telephony::read_devices_file(backups[0]).size(), 4u);
    EXPECT_EQ(fs::status(backups[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    doors.load_from_file(file);
    EXPECT_EQ(doors.size(), 0u);
    bool called = false, result = true;
    doors.open_door_async("", 1, [&](bool ok) { called = true, result = ok; });
    EXPECT_TRUE(called);
    EXPECT_FALSE(result);
}

TEST(Fanvil, DoorRelayWritesOnlyRtspStreamsStartsOnceAndKeepsAManagedFile) {
    test::TempDir dir("qiv-door-relay");
    const fs::path support = dir.path() / "Support";
    fs::create_directories(support);
    // The relay stand-in records its arguments and its pid, and runs until the test ends it.
    const fs::path args = dir.path() / "args";
    common::write_file(support / "go2rtc",
                       "#!/bin/sh\necho \"$$ $*\" >> " + args.string() + "\nwhile :; do sleep 1; done\n");
    const std::vector<std::pair<std::string, std::string>> streams = {{"door1", "rtsp://10.0.0.5:554:/live"},
                                                                      {"door2", "exec:ffmpeg -i x"},
                                                                      {"bad name", "rtsp://h/x"},
                                                                      {"door3", "rtsp://h/a\" b"}};
    telephony::ensure_door_relay(dir.path(), streams);
    const fs::path config = support / "go2rtc.yaml";
    EXPECT_EQ(
        common::read_file(config).value_or(""),
        "# Managed by QIV Console. Do not edit stream entries manually.\napi:\n  listen: \":1984\"\nlog:\n"
        "  level: warn\nstreams:\n  door1: \"rtsp://10.0.0.5:554/live\"\n");
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(
        test::wait_until([&] { return common::read_file(args).has_value(); }, std::chrono::seconds(10)));
    // Running already: no second start; a managed file is left as it is.
    common::write_file(config, "# Managed by QIV Console (web)\nstreams: {}\n");
    telephony::ensure_door_relay(dir.path(), streams);
    EXPECT_EQ(common::read_file(config).value_or(""), "# Managed by QIV Console (web)\nstreams: {}\n");
    const std::string started = common::read_file(args).value_or("");
    EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1) << started;
    EXPECT_NE(started.find(" -config " + config.string()), std::string::npos) << started;
    ::kill(std::stoi(started), SIGTERM);
}
