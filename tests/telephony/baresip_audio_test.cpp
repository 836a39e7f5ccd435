// Call audio under the native agent against a PulseAudio of the test's own: levels and their
// clamping, the duplex ALSA device in ~/.asoundrc, music queued before the call is up, music
// that cannot start, and the echo canceller. amixer is a stand-in: there is no sound card here.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "telephony/baresip_audio.hpp"
#include "tests/support/baresip_peer.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace qiv::telephony;
namespace fs = std::filesystem;

namespace {

// A folder put alone on PATH: an amixer that logs its arguments and exits with `amixer_rc`, and
// links to the real programs named.
class Tools {
public:
    Tools(int amixer_rc, const std::vector<std::string>& real) {
        common::write_file(dir_.path() / "amixer", "#!/bin/sh\necho \"$*\" >> " + log().string() + "\nexit " +
                                                       std::to_string(amixer_rc) + "\n");
        fs::permissions(dir_.path() / "amixer", fs::perms::owner_all);
        for (const auto& name : real) fs::create_symlink(*common::which(name), dir_.path() / name);
        path_ = std::make_unique<test::ScopedEnv>("PATH", dir_.path().string());
    }
    fs::path log() const { return dir_.path() / "amixer.log"; }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& l : common::split(common::read_file(log()).value_or(""), '\n'))
            if (!l.empty()) out.push_back(l);
        return out;
    }

private:
    test::TempDir dir_{"qiv-tools"};
    std::unique_ptr<test::ScopedEnv> path_;
};

// Records the commands sent to the agent.
struct Agent {
    std::vector<std::pair<std::string, std::string>> sent;
    BaresipCallAudio::Command command() {
        return [this](const std::string& n, const std::string& p) {
            sent.emplace_back(n, p);
            return true;
        };
    }
};

using Sent = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(BaresipCallAudio, LevelsAreClampedRememberedAndFallBackToTheRawControl) {
    Tools tools(1, {});  // both amixer forms fail, as before the first call opened the device
    struct Case {
        const char* direction;
        double level;
        int stored;
        const char* control;
    };
    const Case cases[] = {
        {"rx", 200, 150, "QIV Baresip Speaker"},
        {"tx", -5, 0, "QIV Baresip Mic"},
        {"tx", std::numeric_limits<double>::quiet_NaN(), 100, "QIV Baresip Mic"},
        {"rx", 73.9, 73, "QIV Baresip Speaker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(c.level));
        BaresipCallAudio audio;
        fs::remove(tools.log());
        EXPECT_TRUE(audio.set_volume(c.direction, c.level, false));  // stored for the call
        EXPECT_EQ(audio.current_volume(c.direction), c.stored);
        const std::string n = std::to_string(c.stored);
        EXPECT_EQ(tools.calls(),
                  (std::vector<std::string>{"-c 0 sset " + std::string(c.control) + " " + n + "%",
                                            "-c 0 cset name=" + std::string(c.control) + " " + n + "," + n}));
        EXPECT_FALSE(audio.set_volume(c.direction, c.level, true));  // during a call it is a failure
        EXPECT_EQ(audio.current_volume(c.direction), c.stored);
    }
}

TEST(BaresipCallAudio, RawCardBecomesTheDuplexDeviceWrittenOnce) {
    test::TempDir home;
    test::ScopedEnv with_home("HOME", home.path().string());
    common::write_file(home.path() / ".asoundrc", "pcm.mine { type null }\n");
    const std::pair<const char*, const char*> cases[] = {
        {"alsa,plughw:0", "alsa,plug:qiv_baresip_duplex_v3"},
        {"alsa,hw:1,0", "alsa,plug:qiv_baresip_duplex_v3"},
        {"alsa,null", "alsa,null"},
        {"pulse,plughw:0", "pulse,plughw:0"},
    };
    BaresipCallAudio audio;
    for (const auto& [configured, expected] : cases) EXPECT_EQ(audio.normalise_device(configured), expected);
    const std::string rc = common::read_file(home.path() / ".asoundrc").value_or("");
    EXPECT_TRUE(rc.starts_with("pcm.mine { type null }\n"));
    auto count = [&](const std::string& s) {
        std::size_t n = 0;
        for (auto at = rc.find(s); at != std::string::npos; at = rc.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("pcm.qiv_baresip_duplex_v3 {"), 1u) << rc;
    EXPECT_EQ(count("# --- QIV baresip full-duplex v3 + softvol (auto) ---"), 1u);
}

// Music asked for before the call is up takes the microphone off the line and mutes the
// speaker at once; stopped before the call, it puts both back without any process. Music whose
// player cannot start switches back at once instead of leaving the call silent.
TEST(BaresipCallAudio, QueuedAndFailedMusicPutSourceAndSpeakerBack) {
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.error();
    test::TempDir files;
    const auto tone = (files.path() / "tone.wav").string();
    ASSERT_TRUE(test::make_tone_file(tone, 2));
    Tools tools(0, {"ffmpeg", "pactl"});  // no paplay

    BaresipCallAudio audio;
    audio.set_devices("alsa,null", "alsa,null", false);
    ASSERT_TRUE(audio.set_volume("rx", 60, false));
    auto speaker = [&] {
        std::vector<std::string> out;
        for (const auto& l : tools.calls())
            if (l.starts_with("-c 0 sset QIV Baresip Speaker ")) out.push_back(l.substr(30));
        return out;
    };

    Agent agent;
    EXPECT_TRUE(audio.start_music(tone, agent.command(), false));
    EXPECT_EQ(agent.sent, (Sent{{"ausrc", "alsa,qiv_sip_music_source"}}));
    EXPECT_EQ(speaker(), (std::vector<std::string>{"60%", "0%"}));
    EXPECT_EQ(audio.music_prev_rx_volume(), 60);
    EXPECT_TRUE(audio.stop_music(agent.command()));
    EXPECT_EQ(agent.sent.back(), (std::pair<std::string, std::string>{"ausrc", "alsa,null"}));
    EXPECT_EQ(speaker().back(), "60%");
    EXPECT_FALSE(audio.music_prev_rx_volume());
    // Nothing left queued: a call coming up now plays nothing.
    agent.sent.clear();
    audio.start_pending_music(agent.command());
    EXPECT_TRUE(agent.sent.empty());

    EXPECT_FALSE(audio.start_music((files.path() / "missing.wav").string(), agent.command(), true));
    EXPECT_TRUE(agent.sent.empty());

    EXPECT_FALSE(audio.start_music(tone, agent.command(), true));
    EXPECT_EQ(agent.sent, (Sent{{"ausrc", "alsa,qiv_sip_music_source"}, {"ausrc", "alsa,null"}}));
    EXPECT_EQ(speaker().back(), "60%");
    EXPECT_FALSE(audio.music_prev_rx_volume());
    EXPECT_TRUE(pulse.has_sink("qiv_sip_music"));
    EXPECT_NE(common::read_file(fs::path(std::getenv("HOME")) / ".asoundrc")
                  .value_or("")
                  .find("pcm.qiv_sip_music_source"),
              std::string::npos);

    // Without an agent there is nothing to switch.
    EXPECT_FALSE(audio.start_music(tone, {}, true));
    EXPECT_FALSE(audio.stop_music({}));
}

// With the canceller in the path the levels go to its devices, and music restores the speaker
// level that was in force before it, not a default.
TEST(BaresipCallAudio, EchoCancellerCarriesTheLevels) {
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.error();
    ASSERT_TRUE(pulse.add_tone_microphone());  // the default source the canceller sits on
    BaresipCallAudio audio;
    ASSERT_TRUE(audio.ensure_echo_canceller());
    EXPECT_TRUE(audio.ensure_echo_canceller());  // present: not loaded twice
    const auto modules = common::run({"pactl", "list", "short", "modules"}, {}).out;
    std::size_t loaded = 0;
    for (const auto& l : common::split(modules, '\n'))
        if (l.find("module-echo-cancel") != std::string::npos) ++loaded;
    EXPECT_EQ(loaded, 1u) << modules;

    audio.set_devices("alsa,plughw:0", "pulse,echocancel_sink", true);
    auto volume = [](const char* kind, const char* name) {
        const auto out = common::run({"pactl", std::string("get-") + kind + "-volume", name}, {}).out;
        const auto pct = out.find('%');
        const auto start = out.rfind(' ', pct);
        return pct == std::string::npos ? -1 : std::stoi(out.substr(start + 1, pct - start - 1));
    };
    EXPECT_TRUE(audio.set_volume("tx", 200, true));
    EXPECT_EQ(volume("source", "echocancel_source"), 150);
    EXPECT_TRUE(audio.set_volume("rx", 40, true));
    EXPECT_EQ(volume("sink", "echocancel_sink"), 40);

    Agent agent;
    ASSERT_TRUE(audio.start_music("/dev/null/none", agent.command(), false));  // queued
    EXPECT_EQ(volume("sink", "echocancel_sink"), 0);
    EXPECT_TRUE(audio.stop_music(agent.command()));
    EXPECT_EQ(agent.sent.back(), (std::pair<std::string, std::string>{"ausrc", "pulse,echocancel_source"}));
    EXPECT_EQ(volume("sink", "echocancel_sink"), 40);
}
