// The SIP video routes on a real web console whose DISPLAY is a real X server (Xvfb with
// openbox) showing a window titled as baresip titles its video; remote callers come from a
// second network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/x_display.hpp"
#include "tests/support/machine_skip.hpp"
#include "web/devices/sip_video_routes.hpp"
#include "web/shell/shell_context.hpp"
#include "web/shell/users_db.hpp"
#include "web/shell/web_app.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Parsing with exceptions off turns a malformed body into a discarded value, which compares
// unequal to the expected object, so a bad reply fails the expectation instead of throwing out of
// the test.
json body_of(const test::HttpReply& r) {
    return json::parse(r.body, nullptr, false);
}

}  // namespace

// Each row feeds one request body to the parser directly, with no server involved. All four of x,
// y, w and h have to be present and convertible, otherwise there is no rectangle at all, not a
// partial one.
TEST(SipVideoRoutes, ReadsWholeNumbersOnly) {
    struct Case {
        const char* body;
        std::optional<telephony::VideoRect> want;
    };
    // The second row shows the accepted conversions: 10.9 is cut to 10, the string "20" becomes
    // 20, " 640 " is read despite its blanks, and -5 passes through, so range checks are not this
    // function's job. The refused rows cover a word, a missing h, a null, a number too large for
    // an integer (1e300) and an array in place of an object.
    const Case cases[] = {
        {R"({"x": 100, "y": 50, "w": 640, "h": 360})", telephony::VideoRect{100, 50, 640, 360}},
        {R"({"x": 10.9, "y": "20", "w": " 640 ", "h": -5})", telephony::VideoRect{10, 20, 640, -5}},
        {R"({"x": "ten", "y": 0, "w": 640, "h": 360})", std::nullopt},
        {R"({"x": 0, "y": 0, "w": 640})", std::nullopt},
        {R"({"x": null, "y": 0, "w": 640, "h": 360})", std::nullopt},
        {R"({"x": 1e300, "y": 0, "w": 640, "h": 360})", std::nullopt},
        {R"([1, 2, 3, 4])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web::devices::video_rect_from(nlohmann::ordered_json::parse(c.body)), c.want) << c.body;
}

// The kiosk's page moves baresip's window and reads the overlay's state; a logged-in caller
// elsewhere cannot place it, and one without a session gets nothing.
TEST(SipVideoRoutes, OnlyTheKioskPlacesTheVideoWindow) {
    // Everything the console reads or writes is pointed into this temporary directory by the
    // environment set below.
    test::TempDir dir{"qiv-sip-video"};
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "Support");
    fs::create_directories(dir.path() / "run");
    ASSERT_TRUE(
        common::write_file(root / "Support" / "Set_Console.txt", R"({"user": "admin", "pass": "907318"})"));
    test::XDisplay x("1280x800x24");
    // The title has to begin with "sip:", which is also what the search at the end of the test
    // matches.
    test::XWindow win(x.display(), "480x640+0+0", "sip:105@192.168.1.20 - 480 x 640");
    ASSERT_FALSE(win.id.empty());

    const int http = test::free_port();
    // The environment must be complete before the console is constructed and started. These
    // objects are declared before the app, so the app is destroyed while they still hold.
    test::ScopedEnv base{"QIV_BASE_PATH", root.string()},
        userdata{"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()}, mic{"QIV_ENABLE_MIC_WS", "0"},
        https{"QIV_ENABLE_HTTPS", "0"}, legacy{"QIV_LEGACY_PORTS", "0"},
        port{"QIV_HTTP_PORT", std::to_string(http)}, password{"QIV_DEFAULT_WEB_PASSWORD", "907318"},
        display{"DISPLAY", x.display()}, runtime{"XDG_RUNTIME_DIR", (dir.path() / "run").string()};
    web::shell::set_web_base_path(root);
    web::shell::UsersDbOptions users;
    users.support_dir = root / "Support";
    users.hash_iterations = 1000;
    // The accounts have to exist before the server starts, because the remote part of the test
    // logs in as admin with the password set above.
    web::shell::UsersDb(users)._ensure_default_users_and_perms();
    web::shell::WebApp app(web::shell::WebPaths{"", "alarm", "music", "azan", "icon"});
    app.start();

    // These requests carry no session cookie: coming over loopback is what lets them place the
    // window.
    const Headers local{{"Host", "127.0.0.1"}, {"Connection", "close"}, {"Content-Type", "application/json"}};
    const auto placed = test::http_request(static_cast<std::uint16_t>(http), "POST", "/api/sip/video/place",
                                           local, R"({"x": 100, "y": 100, "w": 640, "h": 360})");
    EXPECT_EQ(placed.status, 200);
    EXPECT_EQ(body_of(placed), (json{{"ok", true}, {"window", win.id}, {"rect", {100, 100, 640, 360}}}));
    std::string geometry;
    // The window is moved and resized asynchronously by the X server and window manager, so the
    // geometry is polled for up to five seconds. The last reading is kept outside the lambda to be
    // printed on failure.
    EXPECT_TRUE(test::wait_until(
        [&] {
            geometry = test::xdotool_on(x.display(), {"getwindowgeometry", "--shell", win.id});
            return geometry.find("X=100\nY=100\nWIDTH=640\nHEIGHT=360") != std::string::npos;
        },
        5s))
        << geometry;

    const auto status =
        body_of(test::http_request(static_cast<std::uint16_t>(http), "GET", "/api/sip/video/status", local));
    EXPECT_EQ(status["overlay"]["rect"], (json{100, 100, 640, 360})) << status.dump();
    EXPECT_EQ(status["overlay"]["visible"], true);
    // The peer size stays 480 by 640 although the window itself has just been resized to 640 by
    // 360, so it must not be taken from the window's current geometry.
    EXPECT_EQ(status["overlay"]["peer_w"], 480);
    EXPECT_EQ(status["overlay"]["peer_h"], 640);
    EXPECT_EQ(status["overlay"]["display"], x.display());
    EXPECT_EQ(status["caps"]["display"], "x11") << status.dump();
    EXPECT_TRUE(status["caps"].contains("can_send"));

    // The replies are only collected inside the second namespace, and the expectations on them run
    // afterwards, once the call is known to have succeeded.
    test::HttpReply remote_placed, remote_anonymous, remote_status;
    std::string error;
    const bool ran = test::run_from_second_namespace(
        [&] {
            const auto login = test::http_request_to(
                test::kOurAddress, static_cast<std::uint16_t>(http), "POST", "/api/auth/login",
                {{"Content-Type", "application/json"}}, R"({"username": "admin", "password": "907318"})");
            // Keeps the name=value part of Set-Cookie and drops its attributes: "a=b; Path=/"
            // gives "a=b". Without a semicolon, find returns npos and the whole header is kept.
            const std::string cookie =
                login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
            remote_placed = test::http_request_to(test::kOurAddress, static_cast<std::uint16_t>(http), "POST",
                                                  "/api/sip/video/place",
                                                  {{"Content-Type", "application/json"}, {"Cookie", cookie}},
                                                  R"({"x": 0, "y": 0, "w": 640, "h": 360})");
            // The same request without the cookie, to tell the two refusals apart: a session gets
            // remote_not_supported, no session gets 401.
            remote_anonymous = test::http_request_to(
                test::kOurAddress, static_cast<std::uint16_t>(http), "POST", "/api/sip/video/place",
                {{"Content-Type", "application/json"}}, R"({"x": 0, "y": 0, "w": 640, "h": 360})");
            remote_status = test::http_request_to(test::kOurAddress, static_cast<std::uint16_t>(http), "GET",
                                                  "/api/sip/video/status");
        },
        &error);
    // If the namespace could not be entered, the replies are still default values and would say
    // nothing about the routes.
    if (!ran) QIV_SKIP_FOR_MISSING(error);
    EXPECT_EQ(body_of(remote_placed), (json{{"ok", false}, {"code", "remote_not_supported"}}))
        << remote_placed.body;
    EXPECT_EQ(remote_anonymous.status, 401);
    EXPECT_EQ(body_of(remote_anonymous), (json{{"ok", false}, {"error", "not_logged_in"}}));
    EXPECT_EQ(remote_status.status, 401);
    // Both remote requests asked for position 0,0, so a window still at 100,100 proves that
    // neither had an effect behind its refusal.
    EXPECT_EQ(test::window_position(x.display(), win.id), (std::pair{100, 100}));

    const auto hidden =
        test::http_request(static_cast<std::uint16_t>(http), "POST", "/api/sip/video/hide", local, "{}");
    EXPECT_EQ(body_of(hidden), (json{{"ok", true}}));
    // There is no polling here, so the window has to be out of view by the time the hide request
    // has been answered.
    EXPECT_EQ(test::xdotool_on(x.display(), {"search", "--onlyvisible", "--name", "^sip:"}), "");
    app.stop();
}
