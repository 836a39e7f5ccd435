// The hidden X displays and the camera renderer, with real Xvfb servers on display numbers of
// the test's own (the console's :21 and :22 are shown through the real program elsewhere).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "telephony/baresip_engine.hpp"
#include "telephony/sip_video_displays.hpp"
#include "telephony/x_authority.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace qiv::telephony;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A display number no server uses, apart from the shared test displays' range.
std::string free_display(int skip = 0) {
    for (int n = 760 + static_cast<int>(::getpid() % 200) + skip; n < 1000; ++n)
        if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
            !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
            return ":" + std::to_string(n);
    return ":999";
}

// Ends the server on `display` that the displays left running, by the pid in its lock file.
void end_server(const std::string& display) {
    const auto lock = common::read_file("/tmp/.X" + display.substr(1) + "-lock");
    if (!lock) return;
    const pid_t pid = std::stoi(common::trim(*lock));
    ::kill(pid, SIGTERM);
    test::wait_until([&] { return !fs::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 5s);
    ::waitpid(pid, nullptr, 0);
}

// xdpyinfo opens the display with this authority file.
bool opens(const std::string& display, const std::string& xauthority) {
    common::RunOptions o;
    o.timeout = 5s;
    o.extra_env = {{"DISPLAY", display}, {"XAUTHORITY", xauthority}};
    return common::run({"xdpyinfo"}, o).ok();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

void make_tool(const fs::path& path, const std::string& script) {
    common::write_file(path, "#!/bin/sh\n" + script);
    fs::permissions(path, fs::perms::owner_all);
}

class SipVideoDisplaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(common::log_open(tmp.path() / "log.txt", false));
        fs::create_directories(bin);
    }
    void TearDown() override {
        common::log_close();
        for (const auto& d : {peer, self}) end_server(d);
    }
    SipDisplayOptions options() {
        SipDisplayOptions o;
        o.peer_display = peer;
        o.self_display = self;
        o.cursor_file = (tmp.path() / "cursor.xbm").string();
        o.render_log = (tmp.path() / "render.log").string();
        o.xauthority = (tmp.path() / "Support" / "sip_video.xauth").string();
        o.settings = [this] { return settings; };
        return o;
    }
    std::string log() { return common::read_file(tmp.path() / "log.txt").value_or(""); }
    // PATH with our tools first, or with them alone.
    std::string path_with_bin(bool alone = false) {
        const char* p = std::getenv("PATH");
        return alone ? bin.string() : bin.string() + ":" + (p ? p : "/usr/bin:/bin");
    }

    test::TempDir tmp;
    fs::path bin = tmp.path() / "bin";
    std::string peer = free_display(), self = free_display(1);
    ordered_json settings = ordered_json::object();
};

}  // namespace

// No Xvfb, and one that dies at once, both leave the overlay to it.
TEST_F(SipVideoDisplaysTest, FallsBackWithoutAWorkingXvfb) {
    {
        test::ScopedEnv path("PATH", path_with_bin(true));
        SipVideoDisplays d(options());
        EXPECT_EQ(d._ensure_sip_video_display(), "");
        EXPECT_NE(log().find("⚠️ Xvfb not installed → SIP video falls back to X11 overlay"),
                  std::string::npos);
    }
    make_tool(bin / "Xvfb", "exit 1\n");
    test::ScopedEnv path("PATH", path_with_bin());
    SipVideoDisplays d(options());
    EXPECT_EQ(d._ensure_sip_video_display(), "");
    EXPECT_NE(log().find("⚠️ Xvfb exited immediately → SIP video overlay fallback"), std::string::npos)
        << log();
}

// Servers of our own take a cookie (no other client gets in), are reused while they run and
// outlive the object, so the next one reuses them with the same cookie. The self-view display
// has the set size, and one authority file opens both.
TEST_F(SipVideoDisplaysTest, ServersTakeACookieAndOutliveTheBackend) {
    settings["sip_video_size"] = "320x240";
    const auto o = options();
    std::string cookie;
    {
        SipVideoDisplays d(o);
        ASSERT_EQ(d._ensure_sip_video_display(), peer) << log();
        EXPECT_NE(log().find("📹 headless Xvfb up on " + peer + " (640x480)"), std::string::npos) << log();
        EXPECT_EQ(d._ensure_sip_video_display(), peer);
        ASSERT_EQ(d._ensure_sip_self_display(), self) << log();
        EXPECT_NE(log().find("📹 self-view Xvfb up on " + self + " (320x240)"), std::string::npos) << log();
        cookie = display_cookie(o.xauthority, peer);
        EXPECT_EQ(cookie.size(), 32u);
        EXPECT_NE(display_cookie(o.xauthority, self), cookie);
    }
    struct stat st {};
    ASSERT_EQ(::stat(o.xauthority.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& d : {peer, self}) {
        EXPECT_TRUE(opens(d, o.xauthority)) << d;
        EXPECT_FALSE(opens(d, "/dev/null")) << d;
    }
    common::RunOptions ro;
    ro.extra_env = {{"DISPLAY", self}, {"XAUTHORITY", o.xauthority}};
    EXPECT_NE(common::run({"xdpyinfo"}, ro).out.find("320x240 pixels"), std::string::npos);
    // The pointer is blanked with a bitmap of our own.
    EXPECT_NE(common::read_file(o.cursor_file).value_or("").find("blank_bits[] = { 0x00 }"),
              std::string::npos);

    SipVideoDisplays again(o);
    EXPECT_EQ(again._ensure_sip_video_display(), peer);
    EXPECT_NE(log().find("📹 reusing existing headless display " + peer), std::string::npos);
    EXPECT_EQ(display_cookie(o.xauthority, peer), cookie);
    EXPECT_EQ(occurrences(log(), "Xvfb up on"), 2u) << log();  // no server was started twice
}

// The camera setting enters the renderer's arguments only as a device node; the renderer runs
// on the self-view display with its authority until stopped, its complaints kept out of a
// linked log file.
TEST_F(SipVideoDisplaysTest, RendererRunsTheCameraOntoTheSelfViewDisplay) {
    const fs::path args = tmp.path() / "args", other = tmp.path() / "elsewhere";
    common::write_file(other, "");
    fs::create_symlink(other, tmp.path() / "render.log");
    fs::create_symlink(other, tmp.path() / "cursor.xbm");
    const std::string record =
        "printf '%s\\n' $$ \"$DISPLAY\" \"$XAUTHORITY\" \"$SDL_VIDEODRIVER\" \"$@\" > " + args.string() +
        "\necho complaint >&2\nexec /bin/sleep 60\n";
    settings["sip_video_size"] = "320x240";
    // A real camera here would be chosen in place of the fallback.
    const std::string fallback = video_device_nodes().empty() ? "/dev/video0" : "";
    struct Case {
        std::string tool, camera, device, driver;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"gst-launch-1.0",
         "/dev/video3",
         "/dev/video3",
         "",
         {"-q", "v4l2src", "device=/dev/video3", "!", "decodebin", "!", "videoconvert", "!", "videoscale",
          "!", "video/x-raw,width=320,height=240", "!", "ximagesink", "sync=false"}},
        {"ffplay",
         "/dev/video0 ! filesink location=/tmp/x",
         fallback,
         "x11",
         {"-f", "v4l2", "-video_size", "320x240", "-i", fallback, "-fs", "-an", "-loglevel", "error"}},
    };
    const auto o = options();
    fs::create_symlink("/usr/bin/Xvfb", bin / "Xvfb");
    int started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        if (c.device.empty()) continue;
        // The tools of the case alone: gst-launch-1.0 wins over ffplay wherever it is.
        fs::remove(bin / "gst-launch-1.0");
        make_tool(bin / c.tool, record);
        test::ScopedEnv path("PATH", path_with_bin(true));
        settings["sip_self_camera"] = c.camera;
        SipVideoDisplays d(o);
        EXPECT_EQ(d._sip_self_camera_device(), c.device);
        d._start_sip_self_render();
        ++started;
        std::vector<std::string> want{self, o.xauthority, c.driver};
        want.insert(want.end(), c.argv.begin(), c.argv.end());
        std::vector<std::string> got;
        ASSERT_TRUE(test::wait_until(
            [&] {
                got = common::split(common::read_file(args).value_or(""), '\n');
                return got.size() > want.size();
            },
            10s))
            << log();
        const pid_t pid = std::stoi(got[0]);
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 1 + static_cast<long>(want.size())),
                  want);
        d._start_sip_self_render();  // already running: no second renderer
        d._stop_sip_self_render();
        EXPECT_NE(::kill(pid, 0), 0);
        fs::remove(args);
    }
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "📹 self-view renderer started ("), static_cast<std::size_t>(started)) << text;
    EXPECT_NE(text.find("📹 self-view renderer started (/dev/video3 → " + self + ")"), std::string::npos)
        << text;
    EXPECT_NE(text.find("/dev/video0 ! filesink location=/tmp/x' is not a /dev/video device - ignored"),
              std::string::npos);
    EXPECT_EQ(common::read_file(other).value_or("?"), "");
}

// A server that was killed leaves its socket file and lock behind: the display is started
// afresh, not "reused" with nothing listening.
TEST_F(SipVideoDisplaysTest, AKilledServersLeftoversAreNoDisplay) {
    const fs::path socket = "/tmp/.X11-unix/X" + peer.substr(1);
    fs::create_directories(socket.parent_path());
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socket.string().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    auto gone = common::Child::spawn({"true"});
    ASSERT_TRUE(gone);
    gone->wait(5s);
    common::write_file("/tmp/.X" + peer.substr(1) + "-lock", std::to_string(gone->pid()) + "\n");

    SipVideoDisplays d(options());
    ASSERT_EQ(d._ensure_sip_video_display(), peer) << log();
    EXPECT_NE(log().find("📹 headless Xvfb up on " + peer), std::string::npos) << log();
    EXPECT_EQ(log().find("reusing"), std::string::npos) << log();
    EXPECT_TRUE(opens(peer, options().xauthority));
}
