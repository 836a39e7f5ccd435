#include "runtime/second_pass.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "tests/runtime/fake_sip.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;

namespace {

struct Harness {
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    test::FakeSipService sip;
    int azan = 0, feed = 0;
    std::unique_ptr<runtime::SecondPass> pass;

    explicit Harness(std::string host = "10.0.0.1", std::filesystem::path music = "/m",
                     std::filesystem::path alarm = "/a") {
        runtime::SecondPassContext ctx;
        ctx.sip = &sip;
        ctx.sip_host = [host] { return host; };
        ctx.music_dir = std::move(music);
        ctx.alarm_dir = std::move(alarm);
        ctx.azan_step = [this] { ++azan; };
        ctx.feed_step = [this] { ++feed; };
        ctx.clock = clock;
        pass = std::make_unique<runtime::SecondPass>(std::move(ctx));
    }
};

}  // namespace

TEST(SecondPass, CallCommands) {
    struct Case {
        std::vector<std::string> call_info;
        std::string host;
        std::vector<std::string> expect_calls;
        std::vector<std::map<std::string, int>> expect_persisted;
    };
    const Case cases[] = {
        {{"volume", "-1", "50"}, "h", {"rx 0 50"}, {{{"rx", 50}}}},
        {{"volume", "30", "40"}, "h", {"tx 0 30", "rx 0 40"}, {{{"tx", 30}, {"rx", 40}}}},
        {{"volume", "30"}, "h", {}, {}},
        {{" hangup "}, "h", {"hangup"}, {}},
        {{"discal", ""}, "h", {"hangup"}, {}},
        {{"call", ""}, "h", {"answer 200"}, {}},
        {{"call"}, "h", {"answer 200"}, {}},
        {{"call", "208"}, "10.0.0.1", {"make_call sip:208@10.0.0.1"}, {}},
        {{"paging", "301"}, "", {"make_call sip:301"}, {}},
        {{"dance", "1"}, "h", {}, {}},
    };
    for (const auto& c : cases) {
        Harness h(c.host);
        h.pass->handover().queue_call(c.call_info);
        h.pass->run();
        EXPECT_EQ(h.sip.lib->seen(), c.expect_calls) << c.call_info[0];
        EXPECT_EQ(h.sip.persisted, c.expect_persisted) << c.call_info[0];
        // A command runs once.
        h.pass->run();
        EXPECT_EQ(h.sip.lib->seen().size(), c.expect_calls.size());
    }
}

TEST(SecondPass, VolumeDuringCallMusicUpdatesTheRememberedLevel) {
    Harness h;
    h.sip.lib->prev_rx = 70;
    h.pass->handover().queue_call({"volume", "-1", "20"});
    h.pass->run();
    EXPECT_EQ(h.sip.lib->seen(), (std::vector<std::string>{"prev_rx 20"}));
}

TEST(SecondPass, NoDialWhileSipUnavailable) {
    Harness h;
    h.sip.available = false;
    h.pass->handover().queue_call({"call", "208"});
    h.pass->run();
    EXPECT_TRUE(h.sip.lib->seen().empty());
}

TEST(SecondPass, QueuedMusicRetriedThenDroppedAfterTenSeconds) {
    Harness h;  // built-in agent without call media yet
    h.pass->handover().queue_music({"play_music", "music/song.mp3", true, std::nullopt});
    for (int i = 0; i < 12; ++i) {
        h.pass->run();
        h.pass->join_loader();
        const bool queued = h.pass->handover().music().has_value();
        EXPECT_EQ(queued, i <= 10) << "pass " << i;
        h.clock->advance(1s);
    }

    Harness ok;
    ok.sip.lib->media = true;
    ok.pass->handover().queue_music({"play_music", "alarm\\x\\bell.mp3", true, std::nullopt});
    ok.pass->run();
    ok.pass->join_loader();
    EXPECT_FALSE(ok.pass->handover().music().has_value());
    const auto seen = ok.sip.lib->seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "media file /a/bell.mp3"), seen.end());
}

TEST(SecondPass, StepFailuresDoNotStopLaterSteps) {
    Harness h;
    runtime::SecondPassContext ctx;
    ctx.sip = &h.sip;
    ctx.ring_sync = [] { throw std::runtime_error("ring"); };
    ctx.azan_step = [] { throw std::runtime_error("azan"); };
    int feed = 0;
    ctx.feed_step = [&] { ++feed; };
    ctx.clock = h.clock;
    runtime::SecondPass pass(std::move(ctx));
    pass.handover().queue_call({"hangup"});
    pass.run();
    EXPECT_EQ(feed, 1);
    EXPECT_EQ(h.sip.lib->seen(), (std::vector<std::string>{"hangup"}));
    EXPECT_EQ(pass.loop_time_index(), 1u);
}

TEST(SecondPass, SipRebuildDestroysAndBringsUpAgain) {
    Harness h;
    h.pass->handover().request_sip_rebuild();
    h.pass->run();
    h.pass->run();
    EXPECT_EQ(h.sip.lib->seen(), (std::vector<std::string>{"destroy"}));
    EXPECT_EQ(h.sip.inits, 1);
}

TEST(SecondPass, MusicPathsStayInsideTheMusicAndAlarmFolders) {
    Harness h;
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"music/../../etc/passwd", "/m/passwd"}, {"ALARM\\bell.mp3", "/a/bell.mp3"},
        {"/m/sub/song.mp3", "/m/sub/song.mp3"},  {"/a/../etc/shadow", std::nullopt},
        {"/etc/passwd", std::nullopt},           {"song.mp3", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(h.pass->resolve_music_path(in), want) << in;

    // Files that are there are judged by where they really lead.
    test::TempDir dir("qiv-sip-music");
    const auto music = dir.path() / "music";
    std::filesystem::create_directories(music);
    common::write_file(music / "song.mp3", "in");
    common::write_file(dir.path() / "outside.mp3", "out");
    std::filesystem::create_symlink("song.mp3", music / "alias.mp3");
    std::filesystem::create_symlink("/etc/passwd", music / "passwd.mp3");
    std::filesystem::create_symlink(dir.path(), music / "linked");
    Harness real("10.0.0.1", music, dir.path() / "alarm");
    const std::string alias = (music / "alias.mp3").string();
    const std::pair<std::string, std::optional<std::string>> linked[] = {
        {"music/alias.mp3", alias},
        {alias, alias},
        {"music/passwd.mp3", std::nullopt},
        {(music / "linked" / "outside.mp3").string(), std::nullopt},
    };
    for (const auto& [in, want] : linked) EXPECT_EQ(real.pass->resolve_music_path(in), want) << in;

    h.sip.lib->media = true;
    h.pass->handover().queue_music({"play_music", "/etc/passwd", true, std::nullopt});
    h.pass->run();
    h.pass->join_loader();
    EXPECT_FALSE(h.pass->handover().music().has_value());  // dropped, never played
    for (const auto& call : h.sip.lib->seen()) EXPECT_EQ(call.find("media file"), std::string::npos) << call;
}
