// The display's backlight: the automatic brightness curve, and the routes through the real
// QIV_UI (web console in its thread) on a fake backlight below a moved system root, with the
// sound routes on a PulseAudio of the test's own beside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include <time.h>

#include "common/fs.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/shifted_clock.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/web_backend.hpp"
#include "web/shell/display_brightness.hpp"
#include "web/shell/shell_context.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(AutoBrightness, TargetFollowsTheLocalTime) {
    struct Case {
        double hours;
        int target;
    };
    // Day 100, night 25; 62.5 at 07:00 rounds half to even.
    const Case cases[] = {{7.5, 81}, {12.0, 100}, {21.0, 44}, {23.0, 25}, {7.0, 62}, {5.99, 25}, {18.0, 100}};
    for (const auto& c : cases)
        EXPECT_EQ(web::shell::auto_brightness_target(c.hours, 100, 25), c.target) << c.hours;
    // Levels outside 5..100 are clamped first.
    EXPECT_EQ(web::shell::auto_brightness_target(12.0, 300, 0), 100);
    EXPECT_EQ(web::shell::auto_brightness_target(2.0, 300, 0), 5);
}

// The thread loads the stored state (a level that is no whole number keeps its default),
// writes at once and then follows the local time minute by minute.
TEST(AutoBrightness, ThreadFollowsTheClockFromTheStoredState) {
    test::TempDir dir("qiv-auto-brightness");
    test::ScopedEnv base("QIV_BASE_PATH", (dir.path() / "root").string());
    test::ScopedEnv system("QIV_SYSTEM_ROOT", (dir.path() / "system").string());
    test::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    web::shell::set_web_base_path(dir.path() / "root");
    ASSERT_TRUE(common::write_file(
        dir.path() / "root" / "Support" / "Set_Console.txt",
        R"({"console_account": {"Display Auto Brightness": "yes", "Display Bright Day": 90, "Display Bright Night": "x"}})"));
    const auto panel = dir.path() / "system" / "sys" / "class" / "backlight" / "panel0";
    fs::create_directories(panel);
    ASSERT_TRUE(common::write_file(panel / "max_brightness", "255"));
    ASSERT_TRUE(common::write_file(panel / "brightness", "128"));
    auto clock = std::make_shared<test::ShiftedClock>();
    const auto now = clock->system_now();
    const auto noon = std::chrono::floor<std::chrono::days>(now) + std::chrono::hours(11) +
                      std::chrono::minutes(59) + std::chrono::seconds(30);
    clock->advance(noon - now);

    web::shell::DisplayBrightness display(clock);
    display.start();
    EXPECT_TRUE(display.state().enabled);
    EXPECT_EQ(display.state().night, 25);
    EXPECT_TRUE(test::wait_until([&] { return common::read_file(panel / "brightness") == "230"; }, 10s));
    clock->advance(std::chrono::hours(11));  // 22:59:30: night
    // The thread may take its next wake time only after this move (60 s of real time later), so
    // the clock moves on a minute each second, all of it still night.
    auto moved = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::wait_until(
        [&] {
            if (common::read_file(panel / "brightness") == "64") return true;
            if (std::chrono::steady_clock::now() - moved >= 1s) {
                clock->advance(std::chrono::minutes(1));
                moved = std::chrono::steady_clock::now();
            }
            return false;
        },
        10s))
        << common::read_file(panel / "brightness").value_or("");
    display.stop();
}

TEST(DisplayProcess, BrightnessAndSoundRoutesOfTheRunningConsole) {
    test::BrokerOptions bo;
    bo.websocket = false;
    bo.tcp_port = 1883;
    test::MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.start()) << broker.error();
    test::WebBackend console("qiv-display");
    const auto backlights = console.dir() / "system" / "sys" / "class" / "backlight";
    // The first directory in name order that has a maximum is the backlight.
    fs::create_directories(backlights / "a_without_max");
    const auto panel = backlights / "panel0";
    fs::create_directories(panel);
    ASSERT_TRUE(common::write_file(panel / "max_brightness", "255\n"));
    ASSERT_TRUE(common::write_file(panel / "brightness", "128\n"));
    console.set_env("QIV_SYSTEM_ROOT", (console.dir() / "system").string());
    test::PulseServer pulse;  // the console inherits its PULSE_SERVER
    ASSERT_TRUE(pulse.start()) << pulse.error();
    ASSERT_TRUE(console.start()) << console.out().text();

    const auto login = console.request("GET", "/api/config");
    const std::string cookie = login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
    ASSERT_FALSE(cookie.empty()) << login.body;
    auto call = [&](const std::string& method, const std::string& path, const ordered_json& body = nullptr) {
        const auto r =
            console.request(method, path, body.is_null() ? "" : body.dump(), "application/json", cookie);
        return std::pair{r.status, ordered_json::parse(r.body, nullptr, false)};
    };

    auto [status, got] = call("GET", "/api/audio/devices");
    EXPECT_EQ(got["sinks"][0]["id"], "hw_out") << got;

    std::tie(status, got) = call("GET", "/api/display/brightness");
    EXPECT_EQ(
        got,
        ordered_json({{"success", true}, {"available", true}, {"percent", 50}, {"raw", 128}, {"max", 255}}));

    struct Case {
        ordered_json percent;
        int status;
        const char* raw;  // the file afterwards
    };
    const Case cases[] = {
        {0, 200, "13"}, {250, 200, "255"}, {50, 200, "128"}, {"x", 400, "128"}, {12.5, 400, "128"}};
    for (const auto& c : cases) {
        std::tie(status, got) = call("POST", "/api/display/brightness", {{"percent", c.percent}});
        EXPECT_EQ(status, c.status) << c.percent << got;
        if (c.status == 400) {
            EXPECT_EQ(got["error"], "invalid_percent");
        }
        EXPECT_EQ(common::read_file(panel / "brightness").value_or(""), c.raw) << c.percent;
    }

    // Auto on writes the current target at once; a manual change switches it off and stores that.
    std::tie(status, got) = call("POST", "/api/display/auto", {{"enabled", true}, {"day", 90}, {"night", 2}});
    ASSERT_EQ(status, 200) << got;
    EXPECT_EQ(got["night"], 5);
    EXPECT_TRUE(got["applied"].is_object()) << got;
    EXPECT_EQ(std::to_string(got["applied"]["raw"].get<int>()),
              common::read_file(panel / "brightness").value_or(""));
    std::tie(status, got) = call("POST", "/api/display/auto", {{"day", "x"}});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(got["error"], "invalid_levels");

    std::tie(status, got) = call("POST", "/api/display/brightness", {{"percent", 70}, {"manual", true}});
    ASSERT_EQ(status, 200) << got;
    std::tie(status, got) = call("GET", "/api/display/auto");
    EXPECT_EQ(got,
              ordered_json(
                  {{"success", true}, {"available", true}, {"enabled", false}, {"day", 90}, {"night", 5}}));
    const auto stored =
        ordered_json::parse(common::read_file(console.support() / "Set_Console.txt").value_or(""));
    EXPECT_EQ(stored["console_account"]["Display Auto Brightness"], false);
    EXPECT_EQ(stored["console_account"]["Display Bright Day"], 90);

    fs::remove_all(backlights);
    std::tie(status, got) = call("POST", "/api/display/brightness", {{"percent", 70}});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(got["error"], "no_backlight");
}
