/*
 * Feeds SpeakerRegistry announcements, volume and mute commands and group configuration, then
 * checks its two outputs: the speakers file it saves and the messages it publishes. The handlers
 * are called directly, while a watcher subscribed to all topics logs what goes through the broker.
 * The file can be read as soon as a handler returns, but messages arrive later, so message checks
 * wait for a count or call settle first. Time windows run on a fake clock that moves when a test
 * advances it. The closing tests cover concurrent changes, the file lock and the parsing of
 * firmware versions and playback texts.
 */
#include "audio/speaker_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "audio/speaker_fw.hpp"
#include "audio/speakers_status.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Serves both as the identity of a row and as the topic on which that speaker gets its commands.
const char* const kMac = "AA:BB:CC:DD:EE:01";

// Builds the fourteen-element array a speaker announces. The tests rely on these positions: 0
// name, 1 address, 2 number and SIP number around '#', 3 volume, 4 mute, 7 playback, 10 MAC, 12
// model, 13 firmware. A saved row has two more: 14 the time of the announcement and 15 the online
// flag.
ordered_json announcement(const std::string& name, const std::string& ip, const std::string& mac,
                          int mute = 0, int volume = 50) {
    return {name, ip,  "101#2001", volume,           mute, "a", "b", "music:Test FM", "12%", "c",
            mac,  "d", "QIV-S2",   "V1.5.5.20240101"};
}

// A registry on a real broker, a watcher of every topic, and a fake clock for its time windows.
struct Registry {
    test::TempDir dir{"qiv-speakers"};
    test::MosquittoBroker broker;
    std::shared_ptr<common::MqttClient> client;
    test::MessageLog log;  // outlives the client that records into it
    // The watcher is built in the member initializers, before the constructor body runs, and needs
    // the options of a running broker. The lambda therefore starts the broker here, and the
    // constructor can rely on that for the other client.
    common::MqttClient watcher{[&] {
        broker.start();
        return broker.client_options();
    }()};
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    // Read through the callback at the moment of the call, so a test can change the console's role
    // halfway.
    std::atomic<bool> server_mode{true};
    std::unique_ptr<SpeakerRegistry> registry;

    Registry() {
        client = std::make_shared<common::MqttClient>(broker.client_options());
        EXPECT_TRUE(client->connect(5s).ok());
        watcher.set_message_callback(log.recorder());
        EXPECT_TRUE(watcher.connect(5s).ok());
        // Waits until the subscription stands before the registry is created, so the message
        // counts start from nothing missed.
        EXPECT_TRUE(watcher.subscribe("#", 1).wait(5s));
        SpeakerRegistryConfig cfg;
        cfg.support_dir = dir.path() / "Support";
        cfg.client = [this] { return client; };
        cfg.is_server_mode = [this] { return server_mode.load(); };
        cfg.clock = clock;
        registry = std::make_unique<SpeakerRegistry>(std::move(cfg));
    }
    // Reads the file anew on each call, so checks see what was saved and not what the registry
    // holds in memory. A missing file gives null, whose size is 0.
    ordered_json rows() const {
        auto text = common::read_file(registry->speakers_file());
        return text ? ordered_json::parse(*text) : ordered_json();
    }
    // The last message on `topic`, waiting for the `n`th.
    ordered_json last(const std::string& topic, std::size_t n = 1) {
        // The count runs from the start of the log, not from the previous call. If more than n
        // messages are in, the newest is returned; on a timeout the result is null.
        if (!log.wait_count(topic, n)) return nullptr;
        std::string payload;
        for (const auto& m : log.all())
            if (m.topic == topic) payload = m.payload;
        return ordered_json::parse(payload, nullptr, false);
    }
    std::vector<std::string> payloads(const std::string& topic) const {
        std::vector<std::string> out;
        for (const auto& m : log.all())
            if (m.topic == topic) out.push_back(m.payload);
        return out;
    }
    // A message published after everything before it, so its arrival shows earlier ones are in.
    void settle() {
        // Goes out through the same client as the registry's messages. Taking the count first lets
        // a test settle more than once.
        const auto n = log.count("test/settle");
        client->publish("test/settle", "x", 1).wait(5s);
        log.wait_count("test/settle", n + 1);
    }
};

TEST(SpeakerRegistry, AnnouncementsFillTheRegistryAndItsLists) {
    Registry r;
    r.registry->_handle_zem_topic(announcement("Kitchen", "192.168.1.50", kMac).dump());
    const double now = r.clock->wall_seconds();
    auto rows = r.rows();
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0][10], kMac);
    // Exact equality holds because the fake clock has not moved since the announcement.
    EXPECT_EQ(rows[0][14].get<double>(), now);
    EXPECT_EQ(rows[0][15], 1);

    r.registry->_handle_speaker_list_get_list_request(R"({"command":"get_list"})");
    // Waits for the second message on each topic, so that a list sent for the announcement alone
    // cannot pass for the answer to the request.
    EXPECT_EQ(r.last("smartpanel/speaker_no", 2), (ordered_json{{"list", {"Kitchen : 101"}}}));
    EXPECT_EQ(r.last("smartpanel/speaker_sipno", 2), (ordered_json{{"list", {"Kitchen : 2001"}}}));
    const auto detailed = r.last("smartpanel/speakers_detailed", 2);
    ASSERT_EQ(detailed["speakers"].size(), 1u) << detailed;
    const auto& rec = detailed["speakers"][0];
    EXPECT_EQ(rec["rtpNo"], "101");
    EXPECT_EQ(rec["sipNo"], "2001");
    EXPECT_EQ(rec["fwNew"], true);
    EXPECT_EQ(rec["playback"], "music:Test FM");
    EXPECT_EQ(rec["status"], "online");
    EXPECT_EQ(rec["volume"], 50);

    // Too short: ignored. Twelve elements: the default model and firmware.
    auto short_ann = announcement("Hall", "192.168.1.51", "AA:BB:CC:DD:EE:02");
    // Removes the higher index first, since erasing 12 would shift element 13 down. Twelve
    // elements remain here and eleven in too_short, which still has its MAC at index 10, so its
    // length alone is the reason to refuse it.
    short_ann.erase(13);
    short_ann.erase(12);
    auto too_short = short_ann;
    too_short.erase(11);
    r.registry->_handle_zem_topic(too_short.dump());
    EXPECT_EQ(r.rows().size(), 1u);
    r.registry->_handle_zem_topic(short_ann.dump());
    rows = r.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][12], "QIV");
    EXPECT_EQ(rows[1][13], "1403");
    // Twelve announced elements, two defaults, the time and the online flag make sixteen.
    EXPECT_EQ(rows[1].size(), 16u);

    // A recorded volume survives a move to another address; the announced one does not win.
    r.registry->_handle_speaker_volume(kMac, "volume:70");
    // The volume from the speaker's topic is stored as text, whereas the announcement carried a
    // number.
    EXPECT_EQ(r.rows()[0][3], "70");
    // Name, address and volume all differ, so the MAC alone ties this to the existing row. The
    // announced 20 loses to the recorded 70.
    r.registry->_handle_zem_topic(announcement("Kitchen 2", "192.168.1.60", kMac, 0, 20).dump());
    rows = r.rows();
    EXPECT_EQ(rows[0][0], "Kitchen 2");
    EXPECT_EQ(rows[0][1], "192.168.1.60");
    EXPECT_EQ(rows[0][3], "70");

    // Payloads that must leave the file alone.
    const auto before = common::read_file(r.registry->speakers_file());
    // Neither text without a number nor a mute command on the same topic may be taken for a
    // volume.
    for (const char* bad : {"volume:loud", "loud", "", "fan_mute_amp:[true, true, false]"})
        r.registry->_handle_speaker_volume(kMac, bad);
    // An unknown MAC must not create a row; rows come from announcements.
    r.registry->_handle_speaker_volume("AA:BB:CC:DD:EE:99", "30");
    EXPECT_EQ(common::read_file(r.registry->speakers_file()), before);
    // Out of range is clamped, and the MAC matches in any case.
    r.registry->_handle_speaker_volume("aa:bb:cc:dd:ee:01", "250");
    EXPECT_EQ(r.rows()[0][3], "100");
}

TEST(SpeakerRegistry, ClientConsolePublishesNoList) {
    Registry r;
    r.server_mode = false;
    r.registry->_handle_zem_topic(announcement("Kitchen", "192.168.1.50", kMac).dump());
    r.registry->_handle_speaker_list_get_list_request(R"({"command":"get_list"})");
    // The retained list itself carries no command and asks for nothing.
    r.server_mode = true;
    // Server mode is on again by now, so the absence of a command is what must keep this payload
    // from being answered.
    r.registry->_handle_speaker_list_get_list_request(R"({"list":["Kitchen : 101"]})");
    // Without this, the zero counts below could just mean that a list had not arrived yet.
    r.settle();
    EXPECT_EQ(r.log.count("smartpanel/speaker_no"), 0u);
    EXPECT_EQ(r.log.count("smartpanel/speakers_detailed"), 0u);
    EXPECT_EQ(r.log.count("smartpanel/speaker_sipno"), 0u);
    // A client console still saves what it hears; only the publishing of lists depends on the
    // mode.
    EXPECT_EQ(r.rows().size(), 1u);
}

TEST(SpeakerRegistry, GroupsComeFromTheRetainedConfiguration) {
    Registry r;
    auto ann = announcement("Big", "192.168.1.52", "AA:BB:CC:DD:EE:03");
    // A speaker row numbered 650 is saved but stays out of both lists: the expectations below find
    // Kitchen as the sole speaker.
    ann[2] = "650";
    r.registry->_handle_zem_topic(ann.dump());
    r.registry->_handle_zem_topic(announcement("Kitchen", "192.168.1.50", kMac).dump());
    // The four entries cover a named group, one without a name that is listed under a default made
    // from its number, a deleted one whose "TRUE" must match in any case, and one whose number is
    // not numeric. The last two must not be listed.
    r.registry->_handle_speaker_groups_config(R"([
        {"G.No": "601", "G.Name": "Hall", "Busy.Extensions": 0, "Duplex": 0, "Extension.List": [101], "Del": "False"},
        {"G.No": "602", "Busy.Extensions": 0, "Duplex": 0, "Extension.List": [], "Del": "False"},
        {"G.No": "603", "G.Name": "Gone", "Extension.List": [101], "Del": "TRUE"},
        {"G.No": "6x4", "Extension.List": [], "Del": "False"}])");
    const auto group_file = ordered_json::parse(*common::read_file(r.registry->group_file()));
    // The file keeps all four entries, even those left out of the list, and loses just their
    // names.
    ASSERT_EQ(group_file.size(), 4u);
    for (const auto& g : group_file) EXPECT_FALSE(g.contains("G.Name")) << g;

    EXPECT_EQ(r.last("smartpanel/speaker_no", 2),
              (ordered_json{{"list", {"Hall : 601", "گروه 602 : 602", "Kitchen : 101"}}}));
    const auto detailed = r.last("smartpanel/speakers_detailed", 2);
    ASSERT_EQ(detailed["speakers"].size(), 1u) << detailed;

    // A name from the names topic wins over the one in the group entry.
    r.registry->_handle_group_names_update(R"({"602": "Yard"})");
    // Hall keeps the name from its group entry although this update does not mention 601, so an
    // update adds to the known names and does not replace them all.
    EXPECT_EQ(r.last("smartpanel/speaker_no", 3),
              (ordered_json{{"list", {"Hall : 601", "Yard : 602", "Kitchen : 101"}}}));
}

TEST(SpeakerRegistry, MuteCommandsReachTheSpeakerOnceAndHoldAgainstStaleAnnouncements) {
    Registry r;
    r.registry->_handle_zem_topic(announcement("Kitchen", "192.168.1.50", kMac).dump());
    // The MAC in lower case and "on" in place of a boolean must both be understood. The command
    // still goes out on the topic spelled as in the saved row.
    r.registry->_handle_speaker_mute_command(R"({"mac":"aa:bb:cc:dd:ee:01","mute":"on"})");
    ASSERT_TRUE(r.log.wait_count(kMac, 1));
    const auto sent = r.log.all();
    for (const auto& m : sent)
        if (m.topic == kMac) {
            EXPECT_EQ(m.payload, "fan_mute_amp:[true, true, false]");
        }
    EXPECT_EQ(r.rows()[0][4], 1);

    // The echo of our own command on the speaker's topic leaves the registry alone.
    const auto before = common::read_file(r.registry->speakers_file());
    r.registry->_handle_speaker_volume(kMac, "fan_mute_amp:[true, true, false]");
    EXPECT_EQ(common::read_file(r.registry->speakers_file()), before);

    r.clock->advance(1s);
    r.registry->_handle_speaker_mute_command(R"({"mac":"AA:BB:CC:DD:EE:01","mute":true})");
    // The speaker still reports the old state within 3 s: the commanded one is kept.
    r.clock->advance(1s);
    // Counted from the first command, the repeat came at 1 s and this old report at 2 s, so it is
    // within the 3 s hold whichever command the hold is measured from.
    r.registry->_handle_zem_topic(announcement("Kitchen", "192.168.1.50", kMac, 0).dump());
    EXPECT_EQ(r.rows()[0][4], 1);
    r.settle();
    // Still one message: the repeated command asked for the state already set and was not sent
    // again.
    EXPECT_EQ(r.log.count(kMac), 1u);
    EXPECT_EQ(r.log.count("music/speaker_mute"), 0u);

    // Later the speaker's own report counts, and the web hears of it.
    r.clock->advance(2s);
    // Now 4 s after the first command and exactly 3 s after the repeat. The report has to count
    // here, so the hold is already over at 3 s.
    r.registry->_handle_zem_topic(announcement("Kitchen", "192.168.1.50", kMac, 0).dump());
    EXPECT_EQ(r.rows()[0][4], 0);
    EXPECT_EQ(r.last("music/speaker_mute"), (ordered_json{{"mac", kMac}, {"mute", false}}));

    // Bad commands change nothing.
    r.registry->_handle_speaker_mute_command(R"(["AA:BB:CC:DD:EE:01", true])");
    r.registry->_handle_speaker_mute_command(R"({"mac":"", "mute":true})");
    r.settle();
    EXPECT_EQ(r.log.count(kMac), 1u);
    EXPECT_EQ(r.rows()[0][4], 0);
}

// Announcements and mute commands from many threads at once: no change may be lost.
TEST(SpeakerRegistry, ConcurrentChangesAreAllKept) {
    Registry r;
    constexpr int kSeeded = 12;
    auto mac_of = [](int i) {
        // Seventeen characters and the terminating zero. The highest number used is 139, which
        // gives AA:BB:CC:DD:00:8B.
        char buf[18];
        std::snprintf(buf, sizeof buf, "AA:BB:CC:DD:%02X:%02X", i / 256, i % 256);
        return std::string(buf);
    };
    // Seeding happens before any thread starts, so these speakers hold rows 0 to 11 and can be
    // checked by index at the end, with new rows coming after them.
    for (int i = 0; i < kSeeded; ++i)
        r.registry->_handle_zem_topic(announcement("S" + std::to_string(i), "10.0.0.1", mac_of(i)).dump());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The four threads use 100 to 139 without overlap, so each announcement must add a
                // row of its own.
                const int n = 100 + t * 10 + i;
                r.registry->_handle_zem_topic(
                    announcement("S" + std::to_string(n), "10.0.0.2", mac_of(n)).dump());
            }
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // Steps of three share out the seeded speakers: thread 0 takes 0, 3, 6 and 9, and so
            // on, so each one is muted exactly once.
            for (int i = t; i < kSeeded; i += 3)
                r.registry->_handle_speaker_mute_command(
                    ordered_json{{"mac", mac_of(i)}, {"mute", true}}.dump());
        });
    for (auto& th : threads) th.join();
    const auto rows = r.rows();
    // 12 seeded and 40 new rows. If two changes read the same old file and both saved, the later
    // save would drop the other's work, seen here as a missing row or below as a mute still at 0.
    EXPECT_EQ(rows.size(), kSeeded + 40u);
    for (int i = 0; i < kSeeded; ++i) EXPECT_EQ(rows[i][4], 1) << rows[i];
}

// Writers in other processes take the advisory lock beside the file; ours waits for it.
TEST(SpeakerRegistry, SavesWaitForTheAdvisoryLock) {
    test::TempDir dir;
    const auto file = dir.path() / "Speakers.txt";
    // flock belongs to the open file description, so this descriptor blocks a lock taken through
    // another open even within one process. That lets the test play the part of another process.
    const int fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // launch::async forces a separate thread. A deferred call would not start until get, and the
    // wait below would report deferred instead of timeout.
    auto saved = std::async(std::launch::async, [&] {
        return update_speakers_file(file, [](ordered_json& rows, SpeakersFileState) {
            rows.push_back(ordered_json::array({"x"}));
            return true;
        });
    });
    EXPECT_EQ(saved.wait_for(300ms), std::future_status::timeout);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    EXPECT_TRUE(saved.get());
    // The file did not exist before, so the update started from no rows and saved the one added by
    // the callback.
    EXPECT_EQ(ordered_json::parse(*common::read_file(file)).size(), 1u);
}

TEST(SpeakerFirmware, RecognisesOwnFirmwareAndItsPlayback) {
    struct Case {
        const char* version;
        bool own;
        bool playback;
    };
    // Own firmware is an upper-case V, three numbers and exactly eight digits, with blanks allowed
    // around it but not inside. Playback needs at least 1.5.5, compared number by number: 1.10.0
    // qualifies, though as text it would sort before 1.5.5, and 1.5.4 is own firmware without
    // playback.
    for (const auto& c : {Case{"V1.5.5.20240101", true, true}, Case{" V2.0.0.20250101 ", true, true},
                          Case{"V1.5.4.20240101", true, false}, Case{"V1.10.0.20240101", true, true},
                          Case{"v1.5.5.20240101", false, false}, Case{"V 1.5.5.20240101", false, false},
                          Case{"V1.5.5", false, false}, Case{"V1.5.5.2024010", false, false},
                          Case{"1403", false, false}, Case{"V1.5.5.20240101.1", false, false}}) {
        EXPECT_EQ(speaker_fw::is_vodizud(c.version), c.own) << c.version;
        auto row = announcement("K", "1.2.3.4", kMac);
        row[13] = c.version;
        EXPECT_EQ(speaker_fw::speaker_playback(row).empty(), !c.playback) << c.version;
    }
    auto row = announcement("K", "1.2.3.4", kMac);
    row[7] = "  radio:" + std::string(60, 'x');
    // Leading blanks go first, then the text is cut to 48 characters: 6 for "radio:" and 42 of the
    // 60 x's.
    EXPECT_EQ(speaker_fw::speaker_playback(row), "radio:" + std::string(42, 'x'));
    row.push_back(1.0);
    // The flag lands at index 15, after the time. The shorter rows above have no flag and are not
    // treated as offline.
    row.push_back(0);  // offline
    EXPECT_EQ(speaker_fw::speaker_playback(row), "");
    // Splits at the first colon only, so the second one stays in the title; the kind is put in
    // lower case and the title trimmed.
    EXPECT_EQ(speaker_fw::parse_playback("Radio: Test FM: 2"),
              (std::pair<std::string, std::string>{"radio", "Test FM: 2"}));
    // An unknown kind is not split off: the whole text comes back as the title, with an empty
    // kind.
    EXPECT_EQ(speaker_fw::parse_playback("bogus:x"), (std::pair<std::string, std::string>{"", "bogus:x"}));
    EXPECT_EQ(speaker_fw::parse_playback(""), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace qiv::audio
