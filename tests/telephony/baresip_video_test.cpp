// Placement of the native agent's video window: centred on a real hidden X display (Xvfb with a
// real client window), parked on the kiosk screen through the overlay, and the hooks of an
// established call through the adapter with a real baresip peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "telephony/baresip_client.hpp"
#include "telephony/baresip_video.hpp"
#include "tests/support/baresip_peer.hpp"
#include "tests/support/counting_clock.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/x_display.hpp"

using namespace qiv;
using namespace qiv::telephony;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::window_position;
using test::XWindow;

std::string xdotool(const std::string& display, const std::vector<std::string>& args) {
    return test::xdotool_on(display, args);
}

// The overlay and hooks the video work would provide, recording what the adapter asks.
struct RecordingVideo : CallVideo {
    std::string display;
    std::atomic<int> interested_polls{0};
    std::atomic<int> find_polls{0};
    bool owns = false;
    int window_after = 0;  // find_window succeeds from this poll on
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<std::pair<VideoRect, bool>> placed;

    void note(const std::string& s) {
        std::lock_guard lk(mu);
        calls.push_back(s);
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return calls;
    }
    std::string hidden_display() override { return display; }
    std::string display_size() override { return "640x480"; }
    void on_call_video_start() override { note("start"); }
    void on_call_video_end() override { note("end"); }
    std::optional<std::pair<int, int>> screen_geometry() override { return std::pair{1280, 800}; }
    std::string find_window() override { return ++find_polls > window_after ? "77" : ""; }
    bool page_owns() override { return owns; }
    bool page_interested() override { return interested_polls-- > 0; }
    std::string place(const VideoRect& r, bool automatic) override {
        std::lock_guard lk(mu);
        placed.emplace_back(r, automatic);
        return R"({"ok": true, "window": "77"})";
    }
    void hide() override { note("hide"); }
    void forget() override { note("forget"); }
};

}  // namespace

TEST(BaresipVideo, CanvasAndParkGeometry) {
    struct Canvas {
        const char* text;
        int w, h;
    };
    for (const auto& c :
         {Canvas{"800x600", 800, 600}, Canvas{"", 640, 480}, Canvas{"0x480", 640, 480},
          Canvas{"wide", 640, 480}, Canvas{"1280x", 640, 480}, Canvas{"720x1280", 720, 1280}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(video_canvas_size(c.text), (std::pair{c.w, c.h}));
    }
    struct Park {
        int screen;
        VideoRect rect;
    };
    for (const auto& p :
         {Park{1920, {1424, 16, 480, 270}}, Park{1280, {838, 16, 426, 239}}, Park{1024, {667, 16, 341, 191}},
          Park{800, {518, 16, 266, 149}}, Park{300, {124, 16, 160, 90}}}) {
        SCOPED_TRACE(p.screen);
        EXPECT_EQ(parked_video_rect(p.screen), p.rect);
    }
}

// baresip draws at the origin; the window is moved to the canvas's centre, again when its size
// changes, and left where it is while the size stays the same.
TEST(BaresipVideo, CentresTheWindowOnTheHiddenDisplayOnlyWhenItsSizeChanges) {
    test::XDisplay x("640x480x24", false);
    XWindow win(x.display(), "200x100+0+0");
    ASSERT_FALSE(win.id.empty());
    ASSERT_EQ(window_position(x.display(), win.id), (std::pair{0, 0}));

    std::atomic<bool> established{true};
    std::atomic<int> moves{-1};
    test::CountingClock clock(100ms);
    std::jthread centre([&](std::stop_token st) {
        moves = centre_video_window(
            x.display(), "", "", [&] { return established.load(); }, clock, st);
    });
    auto at = [&](std::pair<int, int> want) {
        for (int i = 0; i < 60; ++i) {
            if (window_position(x.display(), win.id) == want) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    EXPECT_TRUE(at({220, 190})) << window_position(x.display(), win.id).first;

    // Same size moved away by someone else: not fought over.
    xdotool(x.display(), {"windowmove", win.id, "0", "0"});
    ASSERT_TRUE(test::wait_until(
        [&] {
            return window_position(x.display(), win.id) == std::pair{0, 0};
        },
        5s));
    ASSERT_TRUE(clock.wait_round());
    ASSERT_TRUE(clock.wait_round());
    EXPECT_EQ(window_position(x.display(), win.id), (std::pair{0, 0}));

    // A new picture size (a portrait sender) is centred again.
    xdotool(x.display(), {"windowsize", win.id, "180", "320"});
    EXPECT_TRUE(at({230, 80})) << window_position(x.display(), win.id).first;

    established = false;
    centre.join();
    EXPECT_EQ(moves, 2);
}

// The corner placement waits while a page is interested, gives way to a page that owns the
// overlay or a call that ended, and gives up after 12 s without a window.
TEST(BaresipVideo, ParkingDefersToThePageAndTheCall) {
    test::TempDir tmp;
    ASSERT_TRUE(common::log_open(tmp.path() / "log.txt", false));
    common::FakeClock clock;
    auto yes = [] { return true; };
    {
        RecordingVideo v;
        v.interested_polls = 2;
        v.window_after = 1;
        const auto r = park_video_window(v, yes, clock, {});
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(v.placed.size(), 1u);
        EXPECT_EQ(v.placed[0].first, parked_video_rect(1280));
        EXPECT_TRUE(v.placed[0].second);
        EXPECT_EQ(v.find_polls, 2);  // never looked while the page was interested
    }
    {
        RecordingVideo v;
        v.owns = true;
        EXPECT_FALSE(park_video_window(v, yes, clock, {}));
        EXPECT_TRUE(v.placed.empty());
    }
    {
        RecordingVideo v;
        EXPECT_FALSE(park_video_window(v, [] { return false; }, clock, {}));
        EXPECT_TRUE(v.placed.empty());
    }
    {
        RecordingVideo v;
        v.window_after = 1000;
        const auto start = clock.now();
        EXPECT_FALSE(park_video_window(v, yes, clock, {}));
        EXPECT_EQ(clock.now() - start, 12s);
        EXPECT_EQ(v.find_polls, 24);
    }
    common::log_close();
    EXPECT_NE(common::read_file(tmp.path() / "log.txt")
                  .value_or("")
                  .find("[baresip-adapter] video window parked: {\"ok\": true, \"window\": \"77\"}"),
              std::string::npos);
}

// Through the adapter: an established call runs the start hook and centres the window on the
// hidden display; the call's end hides and forgets the overlay and runs the end hook, each hook
// with its line in the terminal log.
TEST(BaresipAdapter, EstablishedCallRunsTheVideoHooksAndCentresTheWindow) {
    std::string own_ip;
    ASSERT_EQ(test::enter_private_network(own_ip), "");
    test::TempDir tmp;
    const fs::path log_file = tmp.path() / "log.txt";
    ASSERT_TRUE(common::log_open(log_file, false));
    test::XDisplay x("640x480x24", false);
    XWindow win(x.display(), "320x240+0+0");
    ASSERT_FALSE(win.id.empty());
    test::BaresipPeer peer(test::BaresipPeer::Options{"<sip:peer@127.0.0.1>;regint=0;answermode=auto"});
    ASSERT_EQ(peer.start_error(), "");

    auto video = std::make_shared<RecordingVideo>();
    video->display = x.display();
    auto client = std::make_shared<BaresipSIPClient>("alsa,null", (tmp.path() / "cfg").string());
    client->set_call_video(video);
    ASSERT_TRUE(client->start_engine("", "101", "", 5060));
    ASSERT_TRUE(client->_make_call("sip:peer@127.0.0.1:25060"));
    ASSERT_TRUE(test::wait_until([&] { return client->call_established(); }, 10s))
        << common::read_file(log_file).value_or("") << peer.log();
    EXPECT_TRUE(test::wait_until(
        [&] {
            return window_position(x.display(), win.id) == std::pair{160, 120};
        },
        5s));
    EXPECT_EQ(video->seen(), std::vector<std::string>{"start"});

    ASSERT_TRUE(peer.command("hangup"));
    ASSERT_TRUE(test::wait_until([&] { return video->seen().size() == 4; }, 10s));
    EXPECT_EQ(video->seen(), (std::vector<std::string>{"start", "hide", "forget", "end"}));
    client->destroy();
    common::log_close();
    const std::string log = common::read_file(log_file).value_or("");
    EXPECT_LT(log.find("[adapter] on_call_video_start"), log.find("[adapter] on_call_video_end")) << log;
    EXPECT_NE(log.find("[adapter] on_call_video_end"), std::string::npos) << log;
}
