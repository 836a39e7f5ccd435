/*
 * Provides two headless X displays, one for the peer's video and one for the self-view, and runs a
 * camera renderer on the second. Both go through ensure(), which uses a server that is already
 * running or starts Xvfb with a fresh cookie, and returns an empty string on failure. Starting the
 * renderer brings up its display first, while stopping it leaves the display running. mu_ guards
 * the child processes, and ensure() expects it to be held.
 */
#include "telephony/sip_video_displays.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "telephony/baresip_engine.hpp"
#include "telephony/baresip_video.hpp"
#include "telephony/x_authority.hpp"

namespace qiv::telephony {

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr const char* kBlankCursor =
    "#define blank_width 1\n#define blank_height 1\nstatic unsigned char blank_bits[] = { 0x00 };\n";

// A missing key, a value that is not a string and settings that are not an object all read as
// empty.
std::string setting_text(const ordered_json& set, const char* key) {
    if (!set.is_object()) return {};
    const auto it = set.find(key);
    return it != set.end() && it->is_string() ? common::trim(it->get<std::string>()) : std::string();
}

// "<w>x<h>" of a size setting, 640x480 when it is not one.
std::string size_text(const std::string& size) {
    const auto [w, h] = video_canvas_size(size);
    return std::to_string(w) + "x" + std::to_string(h);
}

// With the folder "/tmp/.X11-unix", ":99" gives "/tmp/.X11-unix/X99". The display must carry no
// screen suffix, because ":99.0" would give "X99.0".
std::string x_socket(const std::string& dir, const std::string& display) {
    return (std::filesystem::path(dir) / ("X" + display.substr(display.rfind(':') + 1))).string();
}

// Whether a server listens on the display's socket: a server that was killed leaves its socket
// file behind, and a display reused on the file alone would never show a picture.
bool display_answers(const std::string& socket) {
    sockaddr_un addr{};
    // The path needs room for its closing zero byte, which the zeroed structure supplies; a longer
    // path counts as no server.
    if (socket.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    socket.copy(addr.sun_path, socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A successful connect is enough. No X request is sent, so no cookie is needed.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// A fixed name in a shared folder is never followed through a link, and only a file of ours
// is handed to a program.
bool own_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::string temp_folder() {
    std::error_code ec;
    // This reports an error when, for example, TMPDIR names a folder that does not exist.
    const auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : dir.string();
}

// Empty paths get their defaults on the parameter before it is moved, so opt_ is complete as soon
// as it exists.
SipVideoDisplays::SipVideoDisplays(SipDisplayOptions options)
    : opt_([&] {
          if (options.cursor_file.empty()) options.cursor_file = temp_folder() + "/.qiv_blank_cursor.xbm";
          if (options.render_log.empty()) options.render_log = temp_folder() + "/qiv_selfrender.log";
          return std::move(options);
      }()) {}

SipVideoDisplays::~SipVideoDisplays() {
    // Called before the lock below because it takes mu_ itself. The renderer ends here, while the
    // X servers are released to run on.
    _stop_sip_self_render();
    std::lock_guard lk(mu_);
    for (auto* s : {&peer_, &self_})
        if (s->child) s->child->release();
}

// The setting is read again on every call; without a settings source the default size applies.
std::string SipVideoDisplays::video_size() const {
    return size_text(
        setting_text(opt_.settings ? opt_.settings() : ordered_json::object(), "sip_video_size"));
}

std::string SipVideoDisplays::_ensure_sip_video_display() {
    std::lock_guard lk(mu_);
    return ensure(peer_, opt_.peer_display, "640x480", true);
}

std::string SipVideoDisplays::_ensure_sip_self_display() {
    std::lock_guard lk(mu_);
    // The size matters only when a new server is started; one that is already running keeps its
    // own.
    return ensure(self_, opt_.self_display, video_size(), false);
}

// Tries the cheapest way first: our own running child, then any server answering on the socket,
// then a new Xvfb. The caller holds mu_.
std::string SipVideoDisplays::ensure(Server& server, const std::string& display, const std::string& size,
                                     bool peer) {
    if (server.child && !server.child->poll()) return display;
    const std::string socket = x_socket(opt_.socket_dir, display);
    // This may be a server left by an earlier run. No new cookie is written, since that server
    // still expects the one it was started with.
    if (display_answers(socket)) {
        common::log("📹 reusing existing headless display " + display);
        _blank_hidden_cursor(display);
        return display;
    }
    auto failed = [&](const std::string& error) {
        common::log(peer ? "⚠️ could not start Xvfb (" + error + ") → SIP video overlay fallback"
                         : "⚠️ could not start self-view Xvfb (" + error + ")");
        return std::string();
    };
    const auto xvfb = common::which("Xvfb");
    if (!xvfb) {
        if (peer) {
            common::log("⚠️ Xvfb not installed → SIP video falls back to X11 overlay");
            return {};
        }
        return failed("Xvfb not installed");
    }
    // A fresh cookie for a server of our own; the other display's entry stays.
    std::string error;
    // Must come before the spawn, as Xvfb is pointed at this file with -auth.
    if (!new_display_cookie(opt_.xauthority, display, &error)) return failed(error);
    // The display outlives the backend (released at its end) and is reused by the next start.
    common::Child::Options xo;
    xo.may_outlive_us = true;
    // The screen argument is size plus colour depth, such as "640x480x24". With TCP off, clients
    // use the local socket that display_answers tests.
    server.child = common::Child::spawn(
        {*xvfb, display, "-screen", "0", size + "x24", "-nolisten", "tcp", "-auth", opt_.xauthority}, xo);
    if (!server.child) return failed("cannot run " + *xvfb);
    // Xvfb removes a dead server's lock and socket itself.
    for (int i = 0; i < 20 && !display_answers(socket); ++i) {
        // The wait lasts at most 20 rounds of 150 ms, about 3 s, and a child that has ended cuts
        // it short.
        if (server.child->poll()) {
            server.child.reset();
            if (peer) {
                common::log("⚠️ Xvfb exited immediately → SIP video overlay fallback");
                return {};
            }
            return failed("exited immediately");
        }
        std::this_thread::sleep_for(150ms);
    }
    common::log(peer ? "📹 headless Xvfb up on " + display + " (" + size + ")"
                     : "📹 self-view Xvfb up on " + display + " (" + size + ")");
    _blank_hidden_cursor(display);
    return display;
}

void SipVideoDisplays::_blank_hidden_cursor(const std::string& display) {
    // The default pointer would be drawn into the grabbed picture.
    const int fd =
        ::open(opt_.cursor_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // O_EXCL makes the open fail when the file exists, so later calls skip the writing and use the
    // file already there.
    if (fd >= 0) {
        const std::string_view bits(kBlankCursor);
        const bool written = ::write(fd, bits.data(), bits.size()) == static_cast<ssize_t>(bits.size());
        ::close(fd);
        // A half-written file would block every later attempt to create it, so it is removed.
        if (!written) ::unlink(opt_.cursor_file.c_str());
    }
    common::RunOptions o;
    o.timeout = 5s;
    o.extra_env = {{"DISPLAY", display}, {"XAUTHORITY", opt_.xauthority}};
    // Checked for a new and an existing file alike. The same bitmap serves as cursor and mask, and
    // a mask with no bits set leaves nothing to draw.
    if (own_regular_file(opt_.cursor_file))
        common::run({"xsetroot", "-cursor", opt_.cursor_file, opt_.cursor_file}, o);
    // X keeps the pointer within the screen, so at 640x480 it ends in the bottom right corner.
    // This helps even when the cursor could not be replaced.
    common::run({"xdotool", "mousemove", "2000", "2000"}, o);
}

// Prefers a valid setting, then the first node that passes the single-planar capture test, then
// /dev/video0 without checking that it exists.
std::string SipVideoDisplays::_sip_self_camera_device() {
    const std::string chosen =
        setting_text(opt_.settings ? opt_.settings() : ordered_json::object(), "sip_self_camera");
    if (!chosen.empty()) {
        // gst-launch reads its arguments as pipeline text: only a device node may go in.
        const std::string_view number =
            std::string_view(chosen).substr(std::min<std::size_t>(chosen.size(), 10));
        // The prefix has 10 characters, so "/dev/video2" leaves "2" and passes, while "/dev/video"
        // leaves nothing and "/dev/video2 ! x" leaves more than digits; both are refused.
        if (chosen.starts_with("/dev/video") && !number.empty() &&
            number.find_first_not_of("0123456789") == std::string_view::npos)
            return chosen;
        common::log("⚠️ self-view: sip_self_camera '" + common::utf8_cut(chosen, 80) +
                    "' is not a /dev/video device - ignored");
    }
    for (const auto& n : video_device_nodes())
        if (is_single_planar_capture(n)) return n;
    return "/dev/video0";
}

void SipVideoDisplays::_start_sip_self_render() {
#ifdef __linux__
    std::lock_guard lk(mu_);
    // A renderer that is still running is left alone; one that has ended is replaced.
    if (renderer_ && !renderer_->poll()) return;
    renderer_.reset();
    // Calls ensure() directly because mu_ is already held and _ensure_sip_self_display would lock
    // it again.
    const std::string display = ensure(self_, opt_.self_display, video_size(), false);
    if (display.empty()) return;
    const std::string camera = _sip_self_camera_device();
    const std::string size = video_size();
    const auto [w, h] = video_canvas_size(size);

    common::Child::Options o;
    o.extra_env = {{"DISPLAY", display}, {"XAUTHORITY", opt_.xauthority}};
    std::vector<std::string> argv;
    if (auto gst = common::which("gst-launch-1.0")) {
        // Each element is an argument of its own and no shell is involved, so "!" needs no
        // quoting. sync=false shows frames as they arrive instead of holding them for their
        // timestamps.
        argv = {*gst,        "-q",
                "v4l2src",   "device=" + camera,
                "!",         "decodebin",
                "!",         "videoconvert",
                "!",         "videoscale",
                "!",         "video/x-raw,width=" + std::to_string(w) + ",height=" + std::to_string(h),
                "!",         "ximagesink",
                "sync=false"};
    } else if (auto ffplay = common::which("ffplay")) {
        argv = {*ffplay, "-f", "v4l2", "-video_size", size, "-i", camera, "-fs", "-an", "-loglevel", "error"};
        // Makes SDL draw through X11, and so on the display set above.
        o.extra_env["SDL_VIDEODRIVER"] = "x11";
    } else {
        common::log("⚠️ self-view: no gst-launch-1.0/ffplay to render the camera");
        return;
    }
    // Its complaints go to their own log, discarded when that cannot be opened safely.
    const int err =
        ::open(opt_.render_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    o.stderr_fd = err;
    renderer_ = common::Child::spawn(argv, o);
    // The child has its own copy of the descriptor, so ours is closed whether or not the start
    // succeeded.
    if (err >= 0) ::close(err);
    if (!renderer_) {
        common::log("⚠️ self-view renderer start failed: cannot run " + argv[0]);
        return;
    }
    // Needed here as well, since ensure() returns early without touching the pointer when its own
    // Xvfb is still running.
    _blank_hidden_cursor(display);
    common::log("📹 self-view renderer started (" + camera + " → " + display + ")");
#endif
}

void SipVideoDisplays::_stop_sip_self_render() {
    std::unique_ptr<common::Child> r;
    {
        std::lock_guard lk(mu_);
        // Taken out under the lock so that the wait below, up to 3 s, does not hold mu_. A second
        // caller finds nothing left to stop.
        r = std::move(renderer_);
    }
    if (!r || r->poll()) return;
    r->terminate();
    // The renderer gets 3 s to end by itself, which lets it release the camera, before it is
    // killed.
    if (!r->wait(3s)) r->kill();
    common::log("📹 self-view renderer stopped");
}

}  // namespace qiv::telephony
