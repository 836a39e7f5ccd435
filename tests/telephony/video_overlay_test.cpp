// The window overlay against a real X server (Xvfb) with a real window manager (openbox) and a
// real client window titled the way baresip titles its video window.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "telephony/video_overlay.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/x_display.hpp"

using namespace qiv;
using namespace qiv::telephony;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPeerTitle = "sip:105@192.168.1.20 - 480 x 640";

// Sets a file's times `ago` into the past.
void age(const std::string& path, std::chrono::seconds ago) {
    const auto t = std::chrono::system_clock::now() - ago;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    timespec times[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::optional<VideoRect> rect(int x, int y, int w, int h) {
    return VideoRect{x, y, w, h};
}

class VideoOverlayTest : public ::testing::Test {
protected:
    OverlayOptions options(std::chrono::milliseconds keeper = 1500ms) {
        OverlayOptions o;
        o.display = x.display();
        o.marker_dir = tmp.path().string();
        o.keeper_period = keeper;
        return o;
    }

    test::XDisplay x{"1920x1080x24"};
    test::TempDir tmp;
};

}  // namespace

// Each missing piece is named; the tools are looked for on PATH, then in the fixed folders.
TEST_F(VideoOverlayTest, AvailabilityNamesWhatIsMissing) {
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    test::ScopedEnv path("PATH", bin.string());
    struct Case {
        std::vector<const char*> tools;
        std::string display;
        std::pair<bool, std::string> want;
    };
    const Case cases[] = {
        {{}, x.display(), {false, "no_xdotool"}},
        {{"xdotool"}, x.display(), {false, "no_wmctrl"}},
        {{"xdotool", "wmctrl"}, ":1999", {false, "no_display"}},
        {{"xdotool", "wmctrl"}, x.display(), {true, ""}},
    };
    for (const auto& c : cases) {
        for (const char* t : c.tools)
            if (!fs::exists(bin / t)) fs::create_symlink(fs::path("/usr/bin") / t, bin / t);
        OverlayOptions o = options();
        o.display = c.display;
        o.fallback_dirs.clear();
        VideoOverlay overlay(o);
        EXPECT_EQ(overlay.available(), c.want) << c.tools.size() << " " << c.display;
    }
    // Found in the fixed folders when PATH lacks them.
    VideoOverlay fixed(options());
    EXPECT_TRUE(fixed.available().first);
}

// Hiding with no window, the peer's picture size from the title, refused rectangles, clamping
// to the screen, and the page's ownership of the overlay against automatic placements.
TEST_F(VideoOverlayTest, PlacesClampedAndGivesThePageTwentySeconds) {
    VideoOverlay overlay(options());
    EXPECT_EQ(overlay.hide(), (ordered_json{{"ok", true}, {"reason", "no_window"}}));
    EXPECT_EQ(overlay.place(rect(100, 100, 640, 480)),
              (ordered_json{{"ok", false}, {"reason", "no_window"}}));

    test::XWindow win(x.display(), "480x640+0+0", kPeerTitle);
    ASSERT_FALSE(win.id.empty());
    EXPECT_EQ(overlay.peer_size(), (std::pair{480, 640}));
    EXPECT_EQ(overlay.place(rect(100, 50, 20, 200)),
              (ordered_json{{"ok", false}, {"reason", "rect_too_small"}}));
    EXPECT_EQ(overlay.place(std::nullopt), (ordered_json{{"ok", false}, {"reason", "bad_rect"}}));
    EXPECT_TRUE(overlay.page_interested());  // even failed page placements show interest
    EXPECT_FALSE(overlay.page_owns());

    const auto placed = overlay.place(rect(1900, 1000, 640, 480));
    EXPECT_EQ(placed, (ordered_json{{"ok", true}, {"window", win.id}, {"rect", {1280, 600, 640, 480}}}));
    EXPECT_TRUE(test::wait_until([&] { return overlay.geometry(win.id) == rect(1280, 600, 640, 480); }, 5s))
        << ordered_json(overlay.status()).dump();
    const auto st = overlay.status();
    EXPECT_EQ(st["rect"], (ordered_json{1280, 600, 640, 480}));
    EXPECT_EQ(st["visible"], true);
    EXPECT_EQ(st["window"], win.id);
    EXPECT_EQ(st["display"], x.display());
    EXPECT_EQ(st["peer_w"], 480);
    EXPECT_EQ(st["peer_h"], 640);

    // The page owns the overlay for 20 s after its placement.
    EXPECT_TRUE(overlay.page_owns());
    EXPECT_EQ(overlay.place(rect(10, 10, 320, 180), std::nullopt, true),
              (ordered_json{{"ok", false}, {"reason", "page_owns"}}));
    age(overlay.ownership_file(), 21s);
    EXPECT_FALSE(overlay.page_owns());
    EXPECT_EQ(overlay.place(rect(10, 10, 320, 180), std::nullopt, true)["ok"], true);
    EXPECT_TRUE(test::wait_until([&] { return overlay.geometry(win.id) == rect(10, 10, 320, 180); }, 5s));

    EXPECT_EQ(overlay.hide(), (ordered_json{{"ok", true}}));
    EXPECT_EQ(test::xdotool_on(x.display(), {"search", "--onlyvisible", "--name", "^sip:"}), "");
    EXPECT_EQ(overlay.status()["visible"], false);
    EXPECT_FALSE(fs::exists(overlay.ownership_file()));
}

// A window that keeps moving back is put back three times, then left where it is with one log
// line; the keeper still notices when the window closes.
TEST_F(VideoOverlayTest, KeeperCorrectsThreeTimesThenLeavesTheWindowAlone) {
    const fs::path log_file = tmp.path() / "log.txt";
    ASSERT_TRUE(common::log_open(log_file, false));
    test::XWindow win(x.display(), "480x640+0+0", kPeerTitle);
    ASSERT_FALSE(win.id.empty());
    // A window seen where it belongs resets the count, so the mover must always act within one
    // round of the keeper: a round long enough for a loaded machine's xdotool calls.
    VideoOverlay overlay(options(1000ms));
    const VideoRect target{400, 200, 640, 360};

    // Another program that moves the window away whenever it is where the overlay put it.
    std::atomic<int> back_at_target{0};
    std::jthread mover([&](std::stop_token st) {
        const std::optional<VideoRect> at_target(target);
        while (!st.stop_requested()) {
            if (overlay.geometry(win.id) == at_target) {
                ++back_at_target;
                test::xdotool_on(x.display(), {"windowmove", win.id, "0", "0"});
                // Counted once: wait until the window manager has carried the move out.
                test::wait_until([&] { return overlay.geometry(win.id) != at_target; }, 5s);
            }
            std::this_thread::sleep_for(30ms);  // the other program's own polling
        }
    });
    ASSERT_EQ(overlay.place(target)["ok"], true);
    const std::string gave_up =
        "[overlay] geometry will not stick after 3 tries (want (400, 200, 640, 360), have (0, 0";
    ASSERT_TRUE(test::wait_until(
        [&] { return common::read_file(log_file).value_or("").find(gave_up) != std::string::npos; }, 30s))
        << common::read_file(log_file).value_or("");
    // Three more rounds of the keeper, which must not move the window again. Its rounds run on a
    // timer of its own that takes no clock and show nothing when they leave the window alone, so
    // this wait must stay.
    std::this_thread::sleep_for(3500ms);
    mover.request_stop();
    mover.join();
    EXPECT_EQ(back_at_target, 4);  // the placement and three corrections
    const auto now_at = overlay.geometry(win.id);
    ASSERT_TRUE(now_at);
    EXPECT_EQ(now_at->x, 0);
    const std::string log = common::read_file(log_file).value_or("");
    EXPECT_EQ(log.find(gave_up), log.rfind(gave_up)) << log;

    ASSERT_TRUE(overlay.keeping());
    win.close();
    EXPECT_TRUE(test::wait_until([&] { return !overlay.keeping(); }, 10s));
    EXPECT_EQ(overlay.status()["visible"], false);
    common::log_close();
}
