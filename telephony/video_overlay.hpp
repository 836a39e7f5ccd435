#pragma once
// baresip's video window on the kiosk's own screen, for consoles without a hidden display: the
// window is undecorated, sized, moved and raised onto the rectangle of the page's video box, and
// a keeper thread puts it back when it strays. Used by the web's video routes and by the
// adapter, possibly in two processes: within one, one re-entrant lock guards the state; between
// them only the times of two marker files count (the page's ownership and its interest).
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "telephony/baresip_video.hpp"

namespace qiv::telephony {

struct OverlayOptions {
    std::string display;     // empty: DISPLAY, else ":0"
    std::string marker_dir;  // empty: XDG_RUNTIME_DIR, else the temporary folder (TMPDIR, /tmp)
    // Searched for the X tools after the PATH directories.
    std::vector<std::string> fallback_dirs{"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                           "/usr/bin",        "/sbin",          "/bin"};
    std::chrono::milliseconds keeper_period{1500};
};

class VideoOverlay {
public:
    static constexpr int kMinSide = 32;
    static constexpr int kTolerance = 8;
    static constexpr int kMaxCorrections = 3;
    static constexpr std::chrono::seconds kPageOwnership{20};
    static constexpr std::chrono::seconds kPageInterest{6};

    explicit VideoOverlay(OverlayOptions options = {});
    ~VideoOverlay();  // stops the keeper
    VideoOverlay(const VideoOverlay&) = delete;
    VideoOverlay& operator=(const VideoOverlay&) = delete;

    // (true, "") or (false, "not_linux" | "no_xdotool" | "no_wmctrl" | "no_display").
    std::pair<bool, std::string> available();
    std::optional<std::pair<int, int>> screen_geometry();
    // baresip's window (decimal id): the cached one while it exists unless forced, else the
    // first viewable one of the process, else of the title patterns. Empty when none.
    std::string find_window(std::optional<int> pid = std::nullopt, bool force = false);
    std::optional<VideoRect> geometry(const std::string& window);
    // The peer's picture size from the window title "... - <w> x <h>".
    std::optional<std::pair<int, int>> peer_size();
    // `rect` nullopt: values that were not whole numbers. The result record:
    // {"ok": true, "window", "rect": [x, y, w, h]} or {"ok": false, "reason"}.
    nlohmann::ordered_json place(std::optional<VideoRect> rect, std::optional<int> pid = std::nullopt,
                                 bool automatic = false);
    nlohmann::ordered_json hide();
    void forget();
    nlohmann::ordered_json status();
    bool page_owns();
    bool page_interested();
    // The keeper thread is watching the window.
    bool keeping();

    std::string ownership_file() const;
    std::string interest_file() const;

private:
    struct Ran {
        int code = 127;
        std::string out;
    };
    Ran tool(const std::string& name, const std::vector<std::string>& args,
             std::chrono::milliseconds timeout = std::chrono::seconds(6));
    std::string program(const std::string& name);
    std::string display() const;
    bool viewable(const std::string& window);
    void apply(const std::string& window, const VideoRect& r);
    void start_keeper();
    void stop_keeper();
    void keep();
    // With `mu_` held: the keeper ends here.
    void keeper_done_locked();

    const OverlayOptions opt_;
    std::recursive_mutex mu_;
    std::map<std::string, std::string> programs_;  // name -> path, "" when missing
    std::string window_;
    std::optional<VideoRect> rect_;
    bool visible_ = false;
    std::string undecorated_;  // the window whose title bar is already gone
    std::string owner_;        // "page", "auto" or empty
    std::optional<std::chrono::system_clock::time_point> page_time_;
    int corrections_ = 0;   // re-applied in a row without the window staying
    bool gave_up_ = false;  // the give-up line is out

    std::mutex keeper_mu_;  // the keeper's thread and its wake-up
    std::condition_variable keeper_cv_;
    bool keep_ = false;
    bool keeper_alive_ = false;
    std::thread keeper_;
};

// The process's overlay, shared by the web routes and the adapter.
VideoOverlay& video_overlay();

}  // namespace qiv::telephony
