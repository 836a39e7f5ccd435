// The call to prayer: the trigger walk on a fake clock, and the playback to a speaker group
// through a real broker, the music service and a real ffmpeg encoder received over RTP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/azan_player.hpp"
#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "tests/audio/playback_fixture.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// number is JSON rather than int so that tests can also pass strings such as "0" or "hall". The
// slot number is part of each key, so the configs of two slots can be merged without clashing.
ordered_json slot_config(int slot, const ordered_json& number, const std::string& file, int vol = 5) {
    const std::string n = std::to_string(slot);
    return {{"azan" + n + "_active", true},
            {"azan" + n + "_No", number},
            {"azan" + n + "_moazen", file},
            {"azan" + n + "_vol", vol}};
}

// A missing or unparsable file gives a JSON null. Looking up a key in it yields null again, so a
// comparison fails normally, and wait_until can poll before the file exists.
ordered_json status_file(const std::filesystem::path& support) {
    auto text = common::read_file(support / "azan_status.json");
    auto j = text ? common::parse_json(*text) : std::nullopt;
    return j ? *j : ordered_json();
}

// A player with neither music backend nor broker, on a fake clock.
class AzanTrigger : public ::testing::Test {
protected:
    // The recording is made once for the whole suite. At 30 s it is still running when a test
    // reads the status right after the start.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("qiv-azan");
        std::filesystem::create_directories(dir_->path() / "azan");
        ASSERT_TRUE(test::make_tone_file(dir_->path() / "azan" / "a.mp3", {.seconds = 30}));
    }
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override { QIV_REQUIRE_MULTICAST_ON_LO(); }

    // Each call overwrites the same azan.txt, which has to be in place before initialize(). The
    // music and client hooks stay unset. EXPECT is used because ASSERT cannot return from a
    // function that has a result.
    std::unique_ptr<AzanPlayer> player(const ordered_json& config) {
        const auto support = dir_->path() / "Support";
        std::filesystem::create_directories(support);
        EXPECT_TRUE(common::atomic_write(support / "azan.txt", common::dumps(config)));
        AzanPlayerDeps deps;
        deps.install_root = dir_->path();
        deps.support_dir = support;
        deps.azan_dir = dir_->path() / "azan";
        // The player shares the fixture's clock, so clock_->advance() in a test moves the time
        // that the player sees.
        deps.clock = clock_;
        auto p = std::make_unique<AzanPlayer>(deps);
        p->initialize();
        return p;
    }
    Clock::time_point now() const { return clock_->system_now(); }

    // gtest builds a new fixture object for each test, so the shared directory has to be static,
    // while clock_ starts afresh each time.
    static test::TempDir* dir_;
    std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
};
test::TempDir* AzanTrigger::dir_ = nullptr;

// Both ends of the window are open: a slot plays when 0 < past < 5 s. The table checks each edge,
// with 0 ms and 5000 ms staying idle and 1 ms playing.
TEST_F(AzanTrigger, StartsOnlyInsideTheFiveSecondsAfterASlot) {
    struct Case {
        const char* what;
        std::chrono::milliseconds past;
        bool plays;
    };
    for (const auto& c : std::vector<Case>{{"3 s past", 3000ms, true},
                                           {"just past", 1ms, true},
                                           {"6 s past", 6000ms, false},
                                           {"5 s past", 5000ms, false},
                                           {"exactly now", 0ms, false},
                                           {"1 s ahead", -1000ms, false}}) {
        auto p = player(slot_config(2, 105, "a.mp3"));
        // This replaces the times computed from the settings, so the slot lies at an exact
        // distance from the fake clock.
        p->set_azan_times({{2, now() - c.past}});
        p->timer_step();
        EXPECT_EQ(p->azan_status(), c.plays ? "playing" : "idle") << c.what;
        // The player is shut down before the next one starts, so no encoder carries over between
        // cases.
        p->shutdown();
    }
    // A slot due exactly now starts on the next tick.
    auto p = player(slot_config(2, 105, "a.mp3"));
    p->set_azan_times({{2, now()}});
    p->timer_step();
    EXPECT_EQ(p->azan_status(), "idle");
    // The slot moves from 0 to 1 s past and so enters the window. It was not used up by the tick
    // that came too early.
    clock_->advance(1s);
    p->timer_step();
    EXPECT_EQ(p->azan_status(), "playing");
    EXPECT_TRUE(p->encoder_pid());
    p->shutdown();
}

// Both slots are 2 s past and inside the window, so either could start by time alone. An idle
// result therefore comes from the order of the walk.
TEST_F(AzanTrigger, TheWalkEndsAtTheFirstDueSlot) {
    // Slot 1 due with no target or no file stops the walk there: slot 2, also due, waits.
    for (const auto& blocker :
         {slot_config(1, 0, "a.mp3"), slot_config(1, 105, ""), slot_config(1, "0", "a.mp3")}) {
        ordered_json config = slot_config(2, 105, "a.mp3");
        // update() adds the azan1 keys of the blocker to the slot 2 settings. The string "0" has
        // to count as no target just like the number 0.
        config.update(blocker);
        auto p = player(config);
        p->set_azan_times({{1, now() - 2s}, {2, now() - 2s}});
        p->timer_step();
        EXPECT_EQ(p->azan_status(), "idle") << blocker.dump();
    }
    // A disabled slot 1 is passed over.
    ordered_json config = slot_config(2, 105, "a.mp3");
    config.update(slot_config(1, 0, "a.mp3"));
    // Slot 1 still has target 0, as in the first blocker, but being inactive it is passed over
    // before that can stop the walk.
    config["azan1_active"] = false;
    auto p = player(config);
    p->set_azan_times({{1, now() - 2s}, {2, now() - 2s}});
    p->timer_step();
    EXPECT_EQ(p->azan_status(), "playing");
    p->shutdown();
}

TEST_F(AzanTrigger, ASlotFiresOncePerComputationOfTheTimes) {
    auto p = player(slot_config(3, 105, "a.mp3"));
    const auto slot_time = now() - 1s;
    p->set_azan_times({{3, slot_time}});
    p->timer_step();
    ASSERT_EQ(p->azan_status(), "playing");
    // With the playback stopped the player is idle again, so a running playback cannot be what
    // prevents the second start.
    p->_stop_azan_playback();  // a short recording ends well inside the window
    // The slot is now 2 s past and still inside the window; what keeps it quiet is that it has
    // already fired.
    clock_->advance(1s);
    p->timer_step();
    EXPECT_EQ(p->azan_status(), "idle") << "the same slot started twice";
    // Times computed again (a clock set back over the slot): it fires again.
    p->set_azan_times({{3, slot_time + 1s}});
    p->timer_step();
    EXPECT_EQ(p->azan_status(), "playing");
    p->shutdown();
    // After the backend's stop nothing starts.
    p->set_azan_times({{3, now() - 1s}});
    p->timer_step();
    EXPECT_EQ(p->azan_status(), "idle");
}

// Three kinds of settings are tried: none at all, a calculation method that does not exist, and a
// target that is no number. Each gets its own player.
TEST_F(AzanTrigger, MissingOrUnknownSettingsLeaveEverySlotQuiet) {
    // The default place computes times; the default slots are all disabled.
    auto p = player(ordered_json::object());
    EXPECT_EQ(p->azan_times().size(), 5u);
    // The times are moved into the window, so the slots' disabled state is what keeps them idle.
    p->set_azan_times({{1, now() - 1s}, {2, now() - 1s}});
    p->timer_step();
    EXPECT_EQ(p->azan_status(), "idle");
    // An unknown method computes nothing.
    ordered_json config = slot_config(1, 105, "a.mp3");
    config["calculation_method"] = "nowhere";
    EXPECT_TRUE(player(config)->azan_times().empty());
    // A target that is not a number fails before anything starts.
    auto q = player(slot_config(1, "hall", "a.mp3"));
    // Slot 1 is active, due and has a file, so the trigger gets as far as the target "hall".
    // Afterwards both the player and the status file must say idle.
    q->set_azan_times({{1, now() - 1s}});
    q->timer_step();
    EXPECT_EQ(q->azan_status(), "idle");
    EXPECT_EQ(status_file(dir_->path() / "Support")["status"], "idle");
}

TEST(AzanPlayerCommand, EncoderArguments) {
    test::TempDir root("qiv-azan");
    // The volume arrives as a percentage and becomes a factor, 70 giving 0.7. The speaker or group
    // number serves as the RTP port. The -re option makes ffmpeg read the file at playing speed,
    // and payload type 14 is MPEG audio.
    const auto argv = AzanPlayer::_build_azan_ffmpeg_command("/x/a.mp3", 601, 70, "239.255.1.1", root.path());
    EXPECT_EQ(argv, (std::vector<std::string>{"ffmpeg",
                                              "-re",
                                              "-i",
                                              "/x/a.mp3",
                                              "-vn",
                                              "-c:a",
                                              "libmp3lame",
                                              "-ac",
                                              "1",
                                              "-ar",
                                              "44100",
                                              "-b:a",
                                              "192k",
                                              "-bufsize",
                                              "192k",
                                              "-af",
                                              "aresample=async=1:first_pts=0,volume=0.7",
                                              "-f",
                                              "rtp",
                                              "-payload_type",
                                              "14",
                                              "rtp://239.255.1.1:601"}));
    const auto full =
        AzanPlayer::_build_azan_ffmpeg_command("/x/a.mp3", 105, 100, "239.255.1.1", root.path());
    // Element 16 is the filter string after "-af". A full volume has to be written as "1.0", not
    // "1".
    EXPECT_EQ(full[16], "aresample=async=1:first_pts=0,volume=1.0");
}

// With the music service of console "Hall" on a broker.
class AzanRtp : public playback_test::PlaybackRtp {
protected:
    // The base set-up runs first; the folder for the recordings is then added under its root.
    void SetUp() override {
        PlaybackRtp::SetUp();
        std::filesystem::create_directories(root_.path() / "azan");
    }
    void TearDown() override {
        // The player goes first because its hooks reach into service_ and client_, which belong to
        // the base fixture. It may be null when a test ended before start().
        if (player_) player_->shutdown();
        PlaybackRtp::TearDown();
    }
    // The service and the player refer to each other. The service is started first with a callback
    // that looks up player_ when it is called, so no stop for the azan may arrive before the
    // player has been created below.
    void start(const ordered_json& config) {
        const auto support = root_.path() / "Support";
        ASSERT_TRUE(common::atomic_write(support / "azan.txt", common::dumps(config)));
        start_service([this](MusicServiceConfig& cfg) {
            cfg.transport.stop_azan_playback = [this](const std::string& id) {
                player_->_stop_azan_playback(id);
            };
        });
        AzanPlayerDeps deps;
        deps.install_root = root_.path();
        deps.support_dir = support;
        deps.azan_dir = root_.path() / "azan";
        deps.music = [this] {
            // The empty owner makes this a shared_ptr that owns nothing: it points at the service
            // but never deletes it. The fixture keeps ownership and has to outlive every use of
            // the pointer.
            return std::shared_ptr<MusicService>(std::shared_ptr<void>(), service_.get());
        };
        // The client is looked up at each call, so the player gets the fixture's current one.
        deps.client = [this] { return client_; };
        deps.clock = clock_;
        player_ = std::make_unique<AzanPlayer>(deps);
        player_->initialize();
    }
    void azan_tone(const std::string& name, double seconds) {
        ASSERT_TRUE(
            test::make_tone_file(root_.path() / "azan" / name, {.frequency_hz = 660, .seconds = seconds}));
    }
    // The whole payload has to match, and any message collected so far on the topic counts, not
    // just the latest.
    bool has(const std::string& topic, const std::string& payload) {
        for (const auto& p : payloads(topic))
            if (p == payload) return true;
        return false;
    }
    ordered_json status() { return status_file(root_.path() / "Support"); }

    std::shared_ptr<common::FakeClock> clock_ =
        std::make_shared<common::FakeClock>(std::chrono::system_clock::now());
    std::unique_ptr<AzanPlayer> player_;
};

TEST_F(AzanRtp, PlaysASlotOnAGroupAndReleasesItAtTheEnd) {
    // The receiver is opened before the playback starts, so the first packets are not missed.
    test::RtpReceiver group(601);
    ASSERT_TRUE(group.ok()) << group.error();
    azan_tone("fajr.mp3", 3);
    // Volume 7 on the setting's scale should reach ffmpeg as 0.7, which is checked below on the
    // running process.
    start(slot_config(2, 601, "fajr.mp3", 7));
    player_->set_azan_times({{2, clock_->system_now() - 1s}});
    player_->timer_step();
    ASSERT_EQ(player_->azan_status(), "playing");

    // The play and the stop message carry the same URL, so it is built once. The payload goes on
    // with the action, the speakers, the console and the source; group 601 is sent as its members
    // 101 and 102.
    const std::string url = build_speaker_play_url("239.255.1.1", "601", "100", "12", "0 0 0 0 0 0 0 0 0 0");
    // Messages travel through a real broker, so the test polls for them instead of expecting them
    // at once.
    EXPECT_TRUE(test::wait_until([&] { return has("call_topic", url + "#play#[101, 102]#Hall#azan"); }))
        << testing::PrintToString(payloads("call_topic"));
    const auto st = status();
    EXPECT_EQ(st["playing"], true);
    // The client id is "azan_" plus the console's name. The registry, the status messages and the
    // stop command in the next test use the same id.
    EXPECT_EQ(st["client_id"], "azan_Hall");
    EXPECT_EQ(st["file_name"], "fajr.mp3");
    EXPECT_EQ(st["azan_index"], 2);
    EXPECT_EQ(st["speaker"], "601");
    const auto pid = player_->encoder_pid();
    ASSERT_TRUE(pid);
    // The command line is read from the live process, so this checks what was really started. Its
    // arguments are separated by zero bytes, which find() on a std::string passes over.
    const auto cmdline = common::read_file("/proc/" + std::to_string(*pid) + "/cmdline");
    ASSERT_TRUE(cmdline);
    EXPECT_NE(cmdline->find("volume=0.7"), std::string::npos);
    auto entry = service_->backend().active_streams().get("azan_Hall");
    ASSERT_TRUE(entry);
    const auto rec = std::get<std::shared_ptr<DictStreamEntry>>(*entry)->record();
    // The stream record keeps the speakers as strings, whereas the call_topic payload lists them
    // as numbers.
    EXPECT_EQ((*rec)["speakers"], ordered_json({"101", "102"}));
    // The prayer's name follows the slot number, not the file: slot 2 gives this label although
    // the recording is called fajr.mp3.
    EXPECT_EQ((*rec)["display_name"], "اذان ظهر - fajr.mp3");
    EXPECT_TRUE(wait_status("azan_Hall", "playing", "در حال پخش: اذان ظهر"));
    // The lease the start published, then MP3 on the group's port.
    EXPECT_TRUE(test::wait_until([&] { return !payloads("qiv/rtp/lease/601").empty(); }));
    // Packets are awaited before the analysis, so the payload type check has something to look at.
    ASSERT_TRUE(group.wait_for(20, playback_test::kCeiling));
    EXPECT_TRUE(test::analyse_mpa_stream(group.packets()).all_payload_type_14);

    // The end check sees the 3 s file end and sends the stop.
    ASSERT_TRUE(test::wait_until(
        [&] {
            // Each poll is one timer tick. The test does not advance the fake clock here; what
            // ends is the real ffmpeg run, which -re stretches to about the 3 s of the file.
            player_->timer_step();
            return player_->azan_status() == "idle";
        },
        playback_test::kCeiling));
    EXPECT_TRUE(test::wait_until([&] { return has("call_topic", url + "#stop#[101, 102]#Hall#azan"); }));
    EXPECT_TRUE(test::wait_until([&] {
        // One copy of the list serves both checks. A release shows as an empty payload after the
        // lease, so the last entry counts, and the list itself must not be empty.
        const auto leases = payloads("qiv/rtp/lease/601");
        return !leases.empty() && leases.back().empty();
    })) << "the lease was not cleared";
    EXPECT_FALSE(service_->backend().active_streams().contains("azan_Hall"));
    EXPECT_EQ(status()["status"], "idle");
    EXPECT_TRUE(status()["client_id"].is_null());
    EXPECT_TRUE(wait_status("azan_Hall", "stopped", "پخش اذان متوقف شد"));
    // Still inside the slot's window: no second start.
    clock_->advance(1s);
    player_->timer_step();
    EXPECT_EQ(player_->azan_status(), "idle");
}

TEST_F(AzanRtp, AMusicCommandStopEndsTheCallToPrayer) {
    test::RtpReceiver speaker(105);
    ASSERT_TRUE(speaker.ok()) << speaker.error();
    // The recording lasts 60 s so that the stop command, not the end of the file, is what ends the
    // playback.
    azan_tone("long.mp3", 60);
    start(slot_config(4, 105, "long.mp3"));
    player_->set_azan_times({{4, clock_->system_now() - 1s}});
    player_->timer_step();
    ASSERT_EQ(player_->azan_status(), "playing");
    // The pid is taken while the encoder runs, for the check of that very process after the stop.
    const auto pid = player_->encoder_pid();
    ASSERT_TRUE(pid);
    // Packets have to arrive first; otherwise silence after the stop would prove nothing.
    ASSERT_TRUE(speaker.wait_for(10, playback_test::kCeiling));

    // The stop takes the route of any music client: over the broker to the service, then through
    // the stop_azan_playback hook set in start() to the player.
    ASSERT_TRUE(
        observer_->publish("music/command", R"({"command": "stop", "client_id": "azan_Hall"})", 1).wait(5s));
    EXPECT_TRUE(wait_status("azan_Hall", "stopped", "پخش اذان متوقف شد"));
    EXPECT_TRUE(test::wait_until([&] { return status()["status"] == "idle"; }, playback_test::kCeiling));
    EXPECT_EQ(player_->azan_status(), "idle");
    // Signal 0 sends nothing and only tests whether the pid exists. An ended child that has not
    // been reaped still counts as existing, so this also requires the player to have collected it.
    EXPECT_NE(::kill(*pid, 0), 0) << "the encoder still runs";
    EXPECT_TRUE(speaker.wait_quiet(1s, 10s));
    const std::string url = build_speaker_play_url("239.255.1.1", "105", "100", "12", "0 0 0 0 0 0 0 0 0 0");
    // A single speaker is listed as itself, [105], where a group is listed by its members.
    EXPECT_TRUE(has("call_topic", url + "#stop#[105]#Hall#azan"));
}

TEST_F(AzanRtp, ARecordingOutsideTheFolderPlaysNothing) {
    test::RtpReceiver speaker(105);
    // The file exists, so the path that leads to it has to be refused for its place and not
    // because nothing is there.
    ASSERT_TRUE(common::write_file(root_.path() / "Set_Console.txt", "{}"));
    tone("in_music.mp3", 440, 5);
    // Playback starts with empty settings; the loop below supplies a slot for each name.
    start(ordered_json::object());
    // Links in the folder that lead out of it count as no recording.
    std::filesystem::create_symlink(root_.path() / "music" / "in_music.mp3",
                                    root_.path() / "azan" / "out.mp3");
    std::filesystem::create_symlink("/etc/hostname", root_.path() / "azan" / "host.mp3");
    for (const char* name :
         {"../Set_Console.txt", "../music/in_music.mp3", "/etc/hostname", "out.mp3", "host.mp3"}) {
        // The same player is kept: the settings file is replaced and read again, and setting the
        // times puts the slot inside its window. The file name is then the one thing that can hold
        // the playback back.
        ASSERT_TRUE(common::atomic_write(root_.path() / "Support" / "azan.txt",
                                         common::dumps(slot_config(2, 105, name))));
        player_->load_azan_config();
        player_->set_azan_times({{2, clock_->system_now() - 1s}});
        player_->timer_step();
        EXPECT_EQ(player_->azan_status(), "idle") << name;
    }
    // These checks cover all the names together: no speaker was called and no packet arrived,
    // which the idle status alone would not show.
    EXPECT_TRUE(payloads("call_topic").empty());
    EXPECT_EQ(speaker.count(), 0u);
}

}  // namespace
}  // namespace qiv::audio
