// The kiosk's operating-system routes through the real QIV_UI (web console in its thread) on a
// private X server: typing into a focused xterm through the backend's main thread, the
// on-screen keyboard on the session a fake loginctl names, and the kiosk window toggle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/web_backend.hpp"
#include "tests/support/x_display.hpp"
#include "web/shell/console_os_routes.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Reads the window's WM_STATE property, which the window manager sets to Iconic for a minimized
// window. If xprop fails or the window is gone, the text is missing and the answer is false, the
// same as for a window that is shown.
bool iconic(const std::string& display, const std::string& window) {
    common::RunOptions o;
    o.extra_env["DISPLAY"] = display;
    return common::run({"xprop", "-id", window, "WM_STATE"}, o).out.find("Iconic") != std::string::npos;
}

// Processes named `name` whose environment has DISPLAY=`display`.
std::vector<pid_t> processes_on(const std::string& name, const std::string& display) {
    std::vector<pid_t> out;
    // With an error code the directory walk does not throw when /proc cannot be opened; the loop
    // is then simply empty.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto pid = e.path().filename().string();
        // Only folders named by digits are processes. This also ensures that std::stoi below gets
        // a number.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto comm = common::trim(common::read_file(e.path() / "comm").value_or(""));
        // Linux cuts a process name to 15 characters, so "matchbox-keyboard" is listed as
        // "matchbox-keyboa". That is why `name` must begin with `comm` and not the other way
        // round. An empty `comm`, as from a process that has just ended, would match every name
        // and is skipped.
        if (name.rfind(comm, 0) != 0 || comm.empty()) continue;
        const auto environ = common::read_file(e.path() / "environ").value_or("");
        // Entries in environ end with a zero byte. Searching for it as well keeps display ":1"
        // from matching a process on ":10".
        if (environ.find(std::string("DISPLAY=") + display + '\0') != std::string::npos)
            out.push_back(std::stoi(pid));
    }
    return out;
}

}  // namespace

TEST(ConsoleOs, PlatformTagOfTheMachineName) {
    const std::pair<const char*, const char*> cases[] = {
        {"armv7l", "arm"},
        {"aarch64", "aarch"},
        {"x86_64", "LinX64"},
        {"AMD64", "LinX64"},
        {"riscv64", "Linux (Unknown Architecture: riscv64)"}};
    for (const auto& [machine, tag] : cases) EXPECT_EQ(web::shell::detect_system(machine), tag) << machine;
}

TEST(ConsoleOsProcess, TypingKeyboardAndKioskWindowOnTheSessionsDisplay) {
    test::XDisplay x;
    test::BrokerOptions bo;
    bo.websocket = false;
    bo.tcp_port = 1883;
    test::MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.start()) << broker.error();
    test::FakeTools tools({"loginctl"});
    // The session number listed here must be the one in the show-session answer below, since the
    // display is found by listing the sessions and then asking about one of them.
    tools.on("loginctl", "list-sessions --no-legend", "      7    0 root seat0 tty7\n");
    tools.on("loginctl", "show-session 7 *",
             "Name=root\nUser=0\nType=x11\nActive=yes\nRemote=no\nDisplay=" + x.display() + "\n");
    test::WebBackend console("qiv-console-os");
    console.set_env("PATH", tools.path());
    console.set_env("DISPLAY", ":99");  // the session's display wins
    ASSERT_TRUE(console.start()) << console.out().text();
    // Returns the status with the parsed body. A call without a body sends an empty object,
    // whereas an explicit {} as the second argument becomes JSON null.
    auto post = [&](const std::string& path, const ordered_json& body = ordered_json::object()) {
        const auto r = console.request("POST", path, body.dump());
        return std::pair{r.status, ordered_json::parse(r.body, nullptr, false)};
    };

    // Typing reaches the focused window.
    const auto typed = console.dir() / "typed.txt";
    // Raw mode hands over each character without waiting for Enter, and head ends after three
    // bytes. The file therefore holds "abc" once exactly those keys have arrived.
    auto term = test::x_client(x.display(),
                               {"xterm", "-e", "sh", "-c", "stty raw -echo; head -c 3 > " + typed.string()});
    ASSERT_TRUE(term);
    const auto term_window = test::window_of(x.display(), term->pid());
    ASSERT_FALSE(term_window.empty());
    // --sync waits until the window is active; without it the typing could start before this xterm
    // has the focus.
    test::xdotool_on(x.display(), {"windowactivate", "--sync", term_window});
    auto [status, got] = post("/api/console/type", {{"text", "abc"}});
    ASSERT_EQ(status, 200) << got;
    EXPECT_EQ(got["backend"], "xdotool");
    // The route's answer does not prove that the keys have reached the file, so the file is
    // polled.
    EXPECT_TRUE(test::wait_until([&] { return common::read_file(typed).value_or("") == "abc"; }, 10s))
        << common::read_file(typed).value_or("(nothing)");
    std::tie(status, got) = post("/api/console/type", {});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(got["error"], "no_input");

    // Another computer may not type, nor open the keyboard.
    test::HttpReply remote_type, remote_keyboard;
    std::string error;
    ASSERT_TRUE(test::run_from_second_namespace(
        [&] {
            const std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
            // The path and the kind of body are those that work from this machine, so the 403 must
            // come from where the caller is.
            remote_type = test::http_request_to(test::kOurAddress, console.port(), "POST",
                                                "/api/console/type", h, R"({"text": "x"})");
            remote_keyboard =
                test::http_request_to(test::kOurAddress, console.port(), "POST", "/open_keyboard", h, "{}");
        },
        &error))
        << error;
    EXPECT_EQ(remote_type.status, 403);
    EXPECT_EQ(remote_keyboard.status, 403);

    // The keyboard opens on the session's display and is closed again.
    std::tie(status, got) = post("/open_keyboard");
    ASSERT_EQ(status, 200) << got;
    EXPECT_EQ(got["keyboard"], "matchbox-keyboard");
    EXPECT_EQ(got["session"]["display"], x.display());
    EXPECT_EQ(got["session"]["user"], "root");
    EXPECT_TRUE(
        test::wait_until([&] { return !processes_on("matchbox-keyboard", x.display()).empty(); }, 10s));
    std::tie(status, got) = post("/close_keyboard");
    EXPECT_NE(got["closed"].dump().find("matchbox-keyboard"), std::string::npos) << got;
    // The result is kept before leftover keyboards are killed. A failing run thus leaves none
    // behind and still reports that the route did not close them.
    const bool closed =
        test::wait_until([&] { return processes_on("matchbox-keyboard", x.display()).empty(); }, 10s);
    for (const pid_t p : processes_on("matchbox-keyboard", x.display())) ::kill(p, SIGKILL);
    EXPECT_TRUE(closed);

    // One button toggles the full-screen browser window.
    auto browser = test::x_client(x.display(), {"xterm", "-class", "Chromium", "-fullscreen"});
    ASSERT_TRUE(browser);
    const auto window = test::window_of(x.display(), browser->pid());
    ASSERT_FALSE(window.empty());
    std::tie(status, got) = post("/minimize");
    ASSERT_EQ(status, 200) << got;
    EXPECT_FALSE(got.contains("action")) << got;
    // The second press must find the window already minimized. Without this wait it could arrive
    // while the first is still taking effect. Only the press that brings the window back names an
    // action.
    EXPECT_TRUE(test::wait_until([&] { return iconic(x.display(), window); }, 10s));
    std::tie(status, got) = post("/minimize");
    ASSERT_EQ(status, 200) << got;
    EXPECT_EQ(got["action"], "restored");
    EXPECT_TRUE(test::wait_until([&] { return !iconic(x.display(), window); }, 10s));
}
