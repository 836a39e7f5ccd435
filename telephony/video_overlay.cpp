/*
 * Places baresip's video window over a rectangle of the screen and holds it there, by running
 * xdotool, wmctrl and xprop. place() finds the window, fits the rectangle to the screen and starts
 * a keeper thread, which measures the window each period and puts it back when it has drifted.
 * Marker files record by their modification time that a page is placing the window, so automatic
 * placement stays away for a while. mu_ guards the window state and keeper_mu_ the thread's; where
 * both are held, mu_ is taken first.
 */
#include "telephony/video_overlay.hpp"
#include "common/pattern.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "telephony/sip_video_displays.hpp"
#include "telephony/x_window_hints.hpp"

namespace qiv::telephony {

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// baresip titles its video window "<peer URI> - <width> x <height>".
const std::vector<std::string>& window_patterns() {
    // The order matters: find_window() stops at the first pattern with a usable window, so the
    // full title forms come before the bare program name.
    static const std::vector<std::string> p{"^sip:.+ - [0-9]+ x [0-9]+$", "^[a-z]+:.+@.+ - [0-9]+ x [0-9]+$",
                                            "baresip", "Baresip", "BARESIP"};
    return p;
}

std::optional<int> whole(std::string_view text) {
    const std::string t = common::trim(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 10);
    // The whole text must be a number, so "12a" is refused. The range check also catches strtol's
    // clamped result on overflow and keeps the cast to int exact.
    if (!end || *end != '\0' || v < -1000000 || v > 1000000) return std::nullopt;
    return static_cast<int>(v);
}

// The shell variables of "xdotool ... --shell".
std::map<std::string, std::string> shell_values(const std::string& out) {
    std::map<std::string, std::string> v;
    for (const auto& line : common::split(out, '\n')) {
        const auto eq = line.find('=');
        // Splits at the first '=', so "WIDTH=800" gives v["WIDTH"] = "800"; lines without one are
        // dropped.
        if (eq != std::string::npos) v[common::trim(line.substr(0, eq))] = common::trim(line.substr(eq + 1));
    }
    return v;
}

std::string rect_text(const VideoRect& r) {
    return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.w) + ", " +
           std::to_string(r.h) + ")";
}

// Marker files may sit in /tmp: never opened through a link, and never a fifo that would block.
void touch(const std::string& path) {
    // O_CREAT does not change the time of a file that already exists, so futimens is what renews
    // the marker that touched_within() reads.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::futimens(fd, nullptr);
    ::close(fd);
}

// Whether the marker file was touched within `window`; a link counts as no marker.
bool touched_within(const std::string& path, std::chrono::seconds window) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - mtime < window;
}

ordered_json refused(const std::string& reason) {
    return ordered_json{{"ok", false}, {"reason", reason}};
}

}  // namespace

VideoOverlay::VideoOverlay(OverlayOptions options) : opt_(std::move(options)) {}

// The keeper uses this object's members, so it must have ended before they go; a std::thread
// destroyed while still joinable would also terminate the process.
VideoOverlay::~VideoOverlay() {
    stop_keeper();
    std::thread t;
    {
        std::lock_guard lk(keeper_mu_);
        t = std::move(keeper_);
    }
    if (t.joinable()) t.join();
}

std::string VideoOverlay::display() const {
    if (!opt_.display.empty()) return opt_.display;
    const char* d = std::getenv("DISPLAY");
    return d && *d ? d : ":0";
}

// The folder is worked out from the environment on each call. Processes share the marker only if
// they arrive at the same folder.
std::string VideoOverlay::ownership_file() const {
    std::string dir = opt_.marker_dir;
    if (dir.empty()) {
        const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        dir = xdg && *xdg ? xdg : temp_folder();
    }
    return (fs::path(dir) / "qiv_video_overlay_page.ts").string();
}

std::string VideoOverlay::interest_file() const {
    return ownership_file() + ".pending";
}

// Searches PATH first and the fallback folders after it. A failed search is stored as an empty
// path too, so a tool installed later is not noticed once its name has been looked up.
std::string VideoOverlay::program(const std::string& name) {
    std::lock_guard lk(mu_);
    if (auto it = programs_.find(name); it != programs_.end()) return it->second;
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) dirs = common::split(path, ':');
    dirs.insert(dirs.end(), opt_.fallback_dirs.begin(), opt_.fallback_dirs.end());
    std::string found;
    for (const auto& d : dirs) {
        if (d.empty()) continue;
        const auto candidate = fs::path(d) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
            found = candidate.string();
            break;
        }
    }
    programs_[name] = found;
    return found;
}

VideoOverlay::Ran VideoOverlay::tool(const std::string& name, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
    const std::string path = program(name);
    if (path.empty()) return {};
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunOptions o;
    o.timeout = timeout;
    o.extra_env["DISPLAY"] = display();
    const char* xauth = std::getenv("XAUTHORITY");
    const char* home = std::getenv("HOME");
    if (xauth && *xauth)
        o.extra_env["XAUTHORITY"] = xauth;
    else if (home && *home)
        o.extra_env["XAUTHORITY"] = (fs::path(home) / ".Xauthority").string();
    const auto r = common::run(argv, o);
    Ran ran;
    // The code is set only when the program ran to its end in time. Otherwise it keeps its initial
    // value, as it does when the program was not found.
    if (r.started && !r.timed_out && r.exit_code >= 0) ran.code = r.exit_code;
    // Error output is joined to the normal output, so the callers that parse it must skip lines
    // that are not what they expect.
    ran.out = r.out + r.err;
    return ran;
}

std::pair<bool, std::string> VideoOverlay::available() {
#ifndef __linux__
    return {false, "not_linux"};
#else
    if (program("xdotool").empty()) return {false, "no_xdotool"};
    if (program("wmctrl").empty()) return {false, "no_wmctrl"};
    // Both programs can be installed while no X server answers; this call shows that the display
    // can be reached.
    if (tool("xdotool", {"getdisplaygeometry"}, 5s).code != 0) return {false, "no_display"};
    return {true, ""};
#endif
}

std::optional<std::pair<int, int>> VideoOverlay::screen_geometry() {
    const auto r = tool("xdotool", {"getdisplaygeometry"}, 5s);
    if (r.code != 0) return std::nullopt;
    std::vector<int> n;
    // "1920 1080" gives 1920 and 1080; words that are not whole numbers are passed over.
    for (const auto& part : common::split(common::trim(r.out), ' '))
        if (auto v = whole(part)) n.push_back(*v);
    if (n.size() < 2) return std::nullopt;
    return std::pair{n[0], n[1]};
}

bool VideoOverlay::viewable(const std::string& window) {
    const auto r = tool("xdotool", {"getwindowgeometry", window}, 5s);
    if (r.code != 0) return false;
    static const common::Pattern size(R"(Geometry:\s*([0-9]{1,6})x([0-9]{1,6}))");
    const auto m = size.search(r.out);
    // Both sides must exceed 16 pixels, so a 1x1 helper window is not taken for the video. Six
    // digits at most keep stoi within range.
    return m && std::stoi(m->str(1)) > 16 && std::stoi(m->str(2)) > 16;
}

std::string VideoOverlay::find_window(std::optional<int> pid, bool force) {
    if (!available().first) return {};
    // place() already holds mu_ when it calls this, and program() locks it again further down, so
    // mu_ has to allow repeated locking by one thread.
    std::lock_guard lk(mu_);
    // A remembered window that still answers is returned at once, and `pid` is then not
    // considered. `force` skips this shortcut.
    if (!window_.empty() && !force && tool("xdotool", {"getwindowgeometry", window_}, 5s).code == 0)
        return window_;
    auto first_viewable = [&](const std::vector<std::string>& args) -> std::string {
        const auto r = tool("xdotool", args);
        for (const auto& line : common::split(r.out, '\n')) {
            const std::string id = common::trim(line);
            // Only lines made of digits are taken as window ids, which filters out error messages.
            if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos && viewable(id))
                return id;
        }
        return {};
    };
    std::string found;
    if (pid) found = first_viewable({"search", "--pid", std::to_string(*pid)});
    for (std::size_t i = 0; found.empty() && i < window_patterns().size(); ++i)
        found = first_viewable({"search", "--name", window_patterns()[i]});
    window_ = found;
    if (found.empty()) {
        undecorated_.clear();
        visible_ = false;  // a window that went away shows nothing
    }
    return found;
}

std::optional<VideoRect> VideoOverlay::geometry(const std::string& window) {
    const auto r = tool("xdotool", {"getwindowgeometry", "--shell", window}, 5s);
    if (r.code != 0) return std::nullopt;
    auto v = shell_values(r.out);
    const auto x = whole(v["X"]), y = whole(v["Y"]), w = whole(v["WIDTH"]), h = whole(v["HEIGHT"]);
    // A variable missing from the output reads as empty text, which whole() rejects, so a partial
    // answer never yields a rectangle.
    if (!x || !y || !w || !h) return std::nullopt;
    return VideoRect{*x, *y, *w, *h};
}

// Gives the picture size from the title, not the size the window has on screen: "sip:a@b - 1280 x
// 720" gives 1280 and 720. The pattern is tied to the end of the title, so similar digits in the
// peer's name do not match.
std::optional<std::pair<int, int>> VideoOverlay::peer_size() {
    const std::string window = find_window();
    if (window.empty()) return std::nullopt;
    const auto r = tool("xdotool", {"getwindowname", window}, 5s);
    if (r.code != 0) return std::nullopt;
    // The title carries the peer's display name.
    static const common::Pattern size(R"(-\s*([0-9]{1,6})\s*x\s*([0-9]{1,6})\s*$)");
    const std::string title = common::trim(r.out);
    const auto m = size.search(title);
    if (!m) return std::nullopt;
    const int w = std::stoi(m->str(1)), h = std::stoi(m->str(2));
    if (w <= 1 || h <= 1) return std::nullopt;
    return std::pair{w, h};
}

bool VideoOverlay::page_owns() {
    return touched_within(ownership_file(), kPageOwnership);
}

bool VideoOverlay::page_interested() {
    return touched_within(interest_file(), kPageInterest);
}

// The tools' results are not checked here; the keeper measures the window on its next turn and
// applies the rectangle again if needed.
void VideoOverlay::apply(const std::string& window, const VideoRect& r) {
    tool("xdotool", {"windowsize", window, std::to_string(r.w), std::to_string(r.h)});
    tool("xdotool", {"windowmove", window, std::to_string(r.x), std::to_string(r.y)});
}

ordered_json VideoOverlay::place(std::optional<VideoRect> rect, std::optional<int> pid, bool automatic) {
    // The page shows interest even when its placement fails, so the adapter keeps away.
    if (!automatic) touch(interest_file());
    // Checked before available(), so an automatic attempt that must give way starts no programs.
    if (automatic && page_owns()) return refused("page_owns");
    const auto [ok, reason] = available();
    if (!ok) return refused(reason);
    if (!rect) return refused("bad_rect");
    if (rect->w < kMinSide || rect->h < kMinSide) return refused("rect_too_small");
    std::lock_guard lk(mu_);
    const std::string window = find_window(pid);
    if (window.empty()) return refused("no_window");
    const auto screen = screen_geometry();
    if (!screen) return refused("no_display");
    VideoRect r = *rect;
    // The size is cut first so that the position can be limited by what is left. On a 1920x1080
    // screen, 800x600 at (1500, 700) moves to (1120, 480), and the whole rectangle stays visible.
    r.w = std::min(r.w, screen->first);
    r.h = std::min(r.h, screen->second);
    r.x = std::max(0, std::min(r.x, screen->first - r.w));
    r.y = std::max(0, std::min(r.y, screen->second - r.h));

    // Done once per window: the id is remembered only after one of the two ways worked, so a
    // failure is tried again at the next placement. xprop runs only when the direct call fails.
    if (undecorated_ != window &&
        (set_undecorated(display(), window) ||
         tool("xprop",
              {"-id", window, "-f", "_MOTIF_WM_HINTS", "32c", "-set", "_MOTIF_WM_HINTS", "2, 0, 0, 0, 0"}, 5s)
                 .code == 0))
        undecorated_ = window;
    apply(window, r);
    tool("wmctrl", {"-i", "-r", window, "-b", "add,above"});
    tool("wmctrl", {"-i", "-r", window, "-b", "add,skip_taskbar,skip_pager"});
    // Needed after hide(), which unmaps the window.
    tool("xdotool", {"windowmap", window});
    tool("xdotool", {"windowraise", window});

    // The fitted rectangle is stored, not the requested one, since this is what the keeper
    // compares against. Clearing the counters gives the new target its full number of corrections.
    rect_ = r;
    visible_ = true;
    corrections_ = 0;
    gave_up_ = false;
    owner_ = automatic ? "auto" : "page";
    // The ownership marker is renewed only after a successful placement, whereas the interest
    // marker was touched before any check.
    if (!automatic) {
        page_time_ = std::chrono::system_clock::now();
        touch(ownership_file());
    }
    start_keeper();
    return ordered_json{{"ok", true}, {"window", window}, {"rect", {r.x, r.y, r.w, r.h}}};
}

ordered_json VideoOverlay::hide() {
    const auto [ok, reason] = available();
    if (!ok) return refused(reason);
    // Must come before mu_ is locked: the keeper needs mu_ to finish a turn, so waiting for it
    // with the lock held could block both forever.
    stop_keeper();
    std::lock_guard lk(mu_);
    ::unlink(ownership_file().c_str());
    // With no window remembered, a fresh search still lets a window be hidden that this object
    // never placed.
    const std::string window = window_.empty() ? find_window(std::nullopt, true) : window_;
    if (window.empty()) return ordered_json{{"ok", true}, {"reason", "no_window"}};
    tool("xdotool", {"windowunmap", window});
    visible_ = false;
    return ordered_json{{"ok", true}};
}

// Drops what is known about the window without touching the window itself, which stays as it is on
// screen.
void VideoOverlay::forget() {
    stop_keeper();
    std::lock_guard lk(mu_);
    ::unlink(ownership_file().c_str());
    window_.clear();
    rect_.reset();
    visible_ = false;
    undecorated_.clear();
    owner_.clear();
    page_time_.reset();
}

ordered_json VideoOverlay::status() {
    const auto [ok, reason] = available();
    // Runs before the fields are read because peer_size() searches for the window and may update
    // window_ and visible_.
    const auto peer = ok ? peer_size() : std::nullopt;
    std::lock_guard lk(mu_);
    ordered_json rect = nullptr;
    if (rect_) rect = {rect_->x, rect_->y, rect_->w, rect_->h};
    return ordered_json{{"available", ok},
                        {"reason", reason},
                        {"window", window_},
                        {"rect", rect},
                        {"visible", visible_},
                        {"display", display()},
                        {"peer_w", peer ? ordered_json(peer->first) : ordered_json(nullptr)},
                        {"peer_h", peer ? ordered_json(peer->second) : ordered_json(nullptr)}};
}

bool VideoOverlay::keeping() {
    std::lock_guard lk(keeper_mu_);
    return keeper_alive_;
}

void VideoOverlay::start_keeper() {
    std::thread finished;
    {
        std::lock_guard lk(keeper_mu_);
        keep_ = true;
        // A running keeper is reused: it reads rect_ afresh on each turn, and setting keep_ again
        // cancels a stop it has not yet acted on.
        if (keeper_alive_) return;
        keeper_alive_ = true;
        finished = std::move(keeper_);
        keeper_ = std::thread([this] {
            common::name_this_thread("video-overlay");
            keep();
        });
    }
    if (finished.joinable()) finished.join();  // it has already ended
}

void VideoOverlay::stop_keeper() {
    std::unique_lock lk(keeper_mu_);
    keep_ = false;
    keeper_cv_.notify_all();
    // The keeper cannot wait for its own end, so on its own thread the request alone has to do.
    if (keeper_.joinable() && keeper_.get_id() == std::this_thread::get_id()) return;
    // Until it has ended, or a new placement wanted it again.
    keeper_cv_.wait(lk, [&] { return !keeper_alive_ || keep_; });
}

// Called with mu_ held. place() also holds mu_ when it starts a keeper, so no placement can slip
// in between the decision to end and keeper_alive_ turning false.
void VideoOverlay::keeper_done_locked() {
    std::lock_guard lk(keeper_mu_);
    keep_ = false;
    keeper_alive_ = false;
    keeper_cv_.notify_all();
}

void VideoOverlay::keep() {
    // Linux allows 15 characters in a thread name, which this one uses in full; a longer one would
    // be refused.
    pthread_setname_np(pthread_self(), "qiv-video-keepe");
    int misses = 0;
    for (;;) {
        {
            std::unique_lock lk(keeper_mu_);
            // Waiting on the condition instead of sleeping lets stop_keeper() end the thread
            // without sitting out the period. A wait that merely times out leads to the next
            // check.
            keeper_cv_.wait_for(lk, opt_.keeper_period, [&] { return !keep_; });
            if (!keep_) {
                keeper_alive_ = false;
                keeper_cv_.notify_all();
                return;
            }
        }
        std::lock_guard lk(mu_);
        // An automatic placement gives way to the page.
        if (window_.empty() || !rect_ || (owner_ == "auto" && page_owns())) return keeper_done_locked();
        const auto g = geometry(window_);
        if (!g) {
            // One failed measurement may be passing, so only the second in a row counts as the
            // window being gone.
            if (++misses < 2) continue;
            // Gone: the call has ended.
            window_.clear();
            visible_ = false;
            undecorated_.clear();
            return keeper_done_locked();
        }
        misses = 0;
        const VideoRect& want = *rect_;
        const bool off = std::abs(g->x - want.x) > kTolerance || std::abs(g->y - want.y) > kTolerance ||
                         std::abs(g->w - want.w) > kTolerance || std::abs(g->h - want.h) > kTolerance;
        if (!off) {
            corrections_ = 0;
            // A window back in place earns a full set of corrections again, and a later failure is
            // logged anew.
            gave_up_ = false;
        } else if (corrections_ < kMaxCorrections) {
            apply(window_, want);
            ++corrections_;
        } else if (!gave_up_) {
            // The flag keeps the message to one per failure. The loop goes on measuring, so it
            // notices if the window later fits or disappears.
            gave_up_ = true;
            common::log("[overlay] geometry will not stick after 3 tries (want " + rect_text(want) +
                        ", have " + rect_text(*g) +
                        ") - leaving the window alone rather than moving it every 1.5s");
        }
    }
}

VideoOverlay& video_overlay() {
    // Built on the first call and shared by all callers; its destructor at program exit stops the
    // keeper.
    static VideoOverlay overlay;
    return overlay;
}

}  // namespace qiv::telephony
