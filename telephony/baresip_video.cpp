/*
 * Positions the call's video window in one of two ways: centre_video_window drives xdotool against
 * a separate X display, while park_video_window works through the CallVideo interface. Both are
 * blocking loops that end on a stop request, a time limit or the established callback turning
 * false, so they need a thread that can wait. The size helpers are pure functions, and the loops
 * keep their progress in locals, with no state shared between calls.
 */
#include "telephony/baresip_video.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace qiv::telephony {

using namespace std::chrono_literals;

namespace {

std::optional<int> positive(std::string_view text) {
    int v = 0;
    const auto* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "640px". Zero, negative and overflowing numbers are refused as well.
    if (r.ec != std::errc() || r.ptr != end || v <= 0) return std::nullopt;
    return v;
}

// xdotool on the hidden display, with that display's authority file in place of the kiosk's.
common::RunResult xdotool(const std::string& display, const std::string& xauthority,
                          std::vector<std::string> args) {
    // The inherited XAUTHORITY is removed first, so an empty `xauthority` runs xdotool with the
    // variable unset instead of with this process's value.
    std::vector<std::string> argv{"env", "-u", "XAUTHORITY", "DISPLAY=" + display};
    if (!xauthority.empty()) argv.push_back("XAUTHORITY=" + xauthority);
    argv.push_back("xdotool");
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunOptions o;
    o.timeout = 5s;
    return common::run(argv, o);
}

}  // namespace

std::pair<int, int> video_canvas_size(const std::string& size) {
    const auto x = size.find('x');
    if (x != std::string::npos) {
        // Both halves are trimmed, so "800 x 600" is read as 800 by 600. In "1x2x3" the height
        // text is "2x3", which is refused, and the default applies.
        const auto w = positive(common::trim(size.substr(0, x)));
        const auto h = positive(common::trim(size.substr(x + 1)));
        if (w && h) return {*w, *h};
    }
    return {640, 480};
}

VideoRect parked_video_rect(int screen_width) {
    constexpr int kMargin = 16;
    VideoRect r;
    // A screen 1280 wide gives w = 426, h = 239 and x = 1280 - 426 - 16 = 838.
    r.w = std::max(160, std::min(480, screen_width / 3));
    r.h = std::max(90, r.w * 9 / 16);
    r.x = screen_width - r.w - kMargin;
    r.y = kMargin;
    return r;
}

int centre_video_window(const std::string& display, const std::string& xauthority,
                        const std::string& canvas_size, const std::function<bool()>& established,
                        common::Clock& clock, std::stop_token st, std::chrono::milliseconds limit) {
    const auto [cw, ch] = video_canvas_size(canvas_size);
    const auto start = clock.now();
    // No accepted size equals 0x0, so the first window measured is treated as changed.
    std::pair<int, int> last{0, 0};
    int moves = 0;
    while (!st.stop_requested() && clock.now() - start < limit && established()) {
        const auto found = xdotool(display, xauthority, {"search", "--onlyvisible", "--name", "."});
        const std::string window = common::trim(common::split(found.out, '\n').front());
        if (found.ok() && !window.empty()) {
            int w = 0, h = 0;
            for (const auto& line : common::split(
                     xdotool(display, xauthority, {"getwindowgeometry", "--shell", window}).out, '\n')) {
                if (line.starts_with("WIDTH=")) w = positive(common::trim(line.substr(6))).value_or(0);
                if (line.starts_with("HEIGHT=")) h = positive(common::trim(line.substr(7))).value_or(0);
            }
            if (w > 0 && h > 0 && std::pair{w, h} != last) {
                // baresip draws at the origin at the picture's size; small or portrait senders
                // would sit in a corner of the relayed picture.
                if (xdotool(
                        display, xauthority,
                        {"windowmove", window, std::to_string((cw - w) / 2), std::to_string((ch - h) / 2)})
                        .ok())
                    ++moves;
                last = {w, h};
            }
        }
        clock.sleep_for(1s, st);
    }
    return moves;
}

std::optional<std::string> park_video_window(CallVideo& video, const std::function<bool()>& established,
                                             common::Clock& clock, std::stop_token st) {
    const auto start = clock.now();
    // The sleep is the loop's step, so each `continue` below also waits half a second before the
    // next attempt.
    for (; !st.stop_requested() && clock.now() - start < 12s; clock.sleep_for(500ms, st)) {
        if (!established() || video.page_owns()) return std::nullopt;
        if (video.page_interested()) continue;
        if (video.find_window().empty()) continue;
        const auto screen = video.screen_geometry();
        if (!screen) continue;
        std::string result = video.place(parked_video_rect(screen->first), true);
        common::log("[baresip-adapter] video window parked: " + result);
        return result;
    }
    return std::nullopt;
}

}  // namespace qiv::telephony
