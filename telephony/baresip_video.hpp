#pragma once
// Where baresip's video window goes during a call: centred on the hidden display whose picture
// is relayed to the pages, or parked in a corner of the kiosk screen through the window overlay.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace qiv::common {
class Clock;
}

namespace qiv::telephony {

struct VideoRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const VideoRect&) const = default;
};

// The console's video displays, window overlay and call hooks, as the adapter uses them. The
// video work provides it; without one (video off) no video step runs.
class CallVideo {
public:
    virtual ~CallVideo() = default;
    // The hidden X display baresip draws into (":21"), empty when there is none.
    virtual std::string hidden_display() = 0;
    // Its size as "<w>x<h>"; empty or unreadable counts as 640x480.
    virtual std::string display_size() = 0;
    virtual void on_call_video_start() = 0;
    virtual void on_call_video_end() = 0;

    // Window overlay on the kiosk's own screen.
    virtual std::optional<std::pair<int, int>> screen_geometry() = 0;
    virtual std::string find_window() = 0;  // empty: not found
    virtual bool page_owns() = 0;
    virtual bool page_interested() = 0;
    // The result record as text.
    virtual std::string place(const VideoRect& rect, bool automatic) = 0;
    virtual void hide() = 0;
    virtual void forget() = 0;
};

// "<w>x<h>" with both positive, else 640x480.
std::pair<int, int> video_canvas_size(const std::string& size);

// Top-right corner of a screen this wide: a third of it, 160..480 wide, 16:9, 16 px margin.
VideoRect parked_video_rect(int screen_width);

// Keeps baresip's first visible window on `display` (reached with the `xauthority` file, none
// when empty) centred on the canvas: once a second for up to `limit` while `established()`,
// moving it only when its size changed. Returns the moves made.
int centre_video_window(const std::string& display, const std::string& xauthority,
                        const std::string& canvas_size, const std::function<bool()>& established,
                        common::Clock& clock, std::stop_token st,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

// Parks baresip's window on the kiosk screen once found: every 0.5 s for up to 12 s, giving way to
// a page that owns the overlay and waiting while one is interested. Returns the place result, or
// nullopt when nothing was placed.
std::optional<std::string> park_video_window(CallVideo& video, const std::function<bool()>& established,
                                             common::Clock& clock, std::stop_token st);

}  // namespace qiv::telephony
