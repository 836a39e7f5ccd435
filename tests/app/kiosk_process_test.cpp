// The real QIV_UI opening its kiosk browser on a private X server: the switches, the kiosk
// kept across a restart or replaced on request, the scope launch's fall-back, the pointer
// hiding tool, and the window minimised and restored.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/kiosk_os.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/x_display.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A snapshot taken from /proc: the process may have ended by the time the entry is used, which is
// why callers ask test::process_running again before relying on the pid.
struct Proc {
    pid_t pid;
    std::vector<std::string> args;
};

// The needle is a plain substring looked for before the NULs become blanks, so it should lie
// within one argument. "unclutter" therefore finds "unclutter-xfixes" too, and callers narrow the
// result themselves.
std::vector<Proc> processes_whose_args_contain(const std::string& needle) {
    std::vector<Proc> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Process directories have names made of digits alone. Skipping entries such as "self" or
        // "meminfo" also keeps std::stol below from throwing on a name that is no number.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto raw = common::read_file(e.path() / "cmdline");
        // A process can end between the listing and this read, which simply leaves it out. Kernel
        // threads have an empty command line and do not match either.
        if (!raw || raw->find(needle) == std::string::npos) continue;
        // Chromium rewrites its process title into one blank-separated string; the test's paths
        // hold no blanks.
        for (auto& c : *raw)
            if (c == '\0') c = ' ';
        // The command line ends with a NUL, now a blank, so "a\0b\0" splits into "a", "b" and an
        // empty piece. Dropping empty pieces keeps args.back() the real last argument, which the
        // test compares with the page address.
        std::vector<std::string> args;
        for (auto& a : common::split(*raw, ' '))
            if (!a.empty()) args.push_back(a);
        out.push_back({static_cast<pid_t>(std::stol(name)), args});
    }
    return out;
}

bool has(const std::vector<std::string>& args, const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
}

void end_pid(pid_t pid) {
    ::kill(pid, SIGTERM);
    // Up to 50 waits of 100 ms give the process about five seconds to end by itself before
    // SIGKILL.
    for (int i = 0; i < 50 && test::process_running(pid); ++i) std::this_thread::sleep_for(100ms);
    if (test::process_running(pid)) ::kill(pid, SIGKILL);
}

// One install serves several backend runs, so the browser profile and the screen stay the same
// between them. The destructor body runs before the members are destroyed, so the processes are
// ended while the X server object and the temporary directory still exist.
struct KioskInstall {
    test::TempDir dir{"qiv-kiosk"};
    test::XDisplay x;
    fs::path home = dir.path() / "home";
    std::string profile_switch;

    KioskInstall() {
        fs::create_directories(home);
        fs::create_directories(dir.path() / "userdata");
        // The kiosk waits for real pages.
        const fs::path src = QIV_SOURCE_DIR, root = dir.path() / "root";
        // Creating i18n also creates root, which has to exist before the two links can be placed
        // in it.
        fs::create_directories(root / "i18n");
        fs::create_directory_symlink(src / "templates", root / "templates");
        fs::create_directory_symlink(src / "static", root / "static");
        fs::copy_file(src / "i18n" / "translations.json", root / "i18n" / "translations.json");
        // The profile lies under the HOME that run_backend passes on, inside this test's own
        // temporary directory, so this switch tells the test's browser from another Chromium on
        // the machine.
        profile_switch = "--user-data-dir=" + (home / ".config" / "qiv-kiosk-chromium").string();
    }
    ~KioskInstall() {
        // Browsers and hiding tools outlive the backend on purpose: end ours by pid.
        for (const auto& p : processes_whose_args_contain(dir.path().string())) end_pid(p.pid);
        // A hiding tool's command line need not mention the temporary directory, so it is
        // recognised by the screen in its environment instead.
        for (const auto& p : processes_whose_args_contain("unclutter"))
            if (own_display(p.pid)) end_pid(p.pid);
    }
    bool own_display(pid_t pid) const {
        // The closing NUL belongs to the search text: without it display ":1" would also match a
        // process on ":10". An environment that cannot be read counts as not ours.
        auto env = common::read_file("/proc/" + std::to_string(pid) + "/environ");
        return env && env->find("DISPLAY=" + x.display() + '\0') != std::string::npos;
    }

    // The kiosk browser's main process (its helpers carry "--type=").
    std::vector<Proc> browsers() const {
        std::vector<Proc> out;
        // systemd-run carries the command it launches in its own arguments, so the launcher would
        // show the same profile and --kiosk switches and has to be left out by name.
        for (auto& p : processes_whose_args_contain(profile_switch))
            if (has(p.args, "--kiosk") && !has(p.args, "systemd-run") && test::process_running(p.pid)) {
                bool helper = false;
                for (const auto& a : p.args) helper |= a.rfind("--type=", 0) == 0;
                if (!helper) out.push_back(p);
            }
        return out;
    }
    // Pass the pid of a replaced browser in not_these: it may still be closing and would otherwise
    // be returned as the new one. Gives nullopt once the timeout has passed.
    std::optional<Proc> wait_browser(std::chrono::seconds timeout,
                                     const std::set<pid_t>& not_these = {}) const {
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            for (auto& p : browsers())
                if (!not_these.count(p.pid)) return p;
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    }

    // Starts the backend, waits for its start to finish, stops it; returns its output.
    std::string run_backend(std::map<std::string, std::string> extra) {
        common::Child::Options opts;
        opts.extra_env = test::backend_test_env(dir.path() / "root", dir.path() / "userdata");
        opts.extra_env["HOME"] = home.string();
        opts.extra_env["DISPLAY"] = x.display();
        opts.extra_env["XDG_RUNTIME_DIR"] = "";
        // Applied last, so a run can override the defaults above, as the scope run does with
        // XDG_RUNTIME_DIR.
        for (auto& [k, v] : extra) opts.extra_env[k] = v;
        opts.pipe_stdout = true;
        opts.stderr_to_stdout = true;
        // Kept from the latest run, for the test to build the address it expects the browser to
        // open.
        port = opts.extra_env["QIV_HTTP_PORT"];
        auto backend = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
        if (!backend) return "QIV_UI did not start";
        test::OutputWatch out(*backend);
        const bool started = out.wait_for("✅ QIV Headless Backend started successfully!", 90s);
        backend->terminate();
        // The result is ignored: this wait leaves up to ten seconds for the shutdown output to be
        // collected before the process is reaped.
        out.wait_for("never printed", 10s);
        backend->wait(10s);
        // A start that timed out is marked in front of the output, so the caller can test for the
        // marker and still show the whole log.
        return (started ? "" : "NOT STARTED\n") + out.text();
    }
    std::string port;
};

// Asks the X server through xdotool and xprop, independently of the runtime::kiosk functions under
// test. One iconic window among those of the pid is enough; false also results when no window is
// found.
bool iconic(const std::string& display, pid_t browser) {
    common::RunOptions o;
    o.extra_env["DISPLAY"] = display;
    o.timeout = 5s;
    auto ids = common::run({"xdotool", "search", "--pid", std::to_string(browser)}, o).out;
    for (const auto& id : common::split(ids, '\n')) {
        if (common::trim(id).empty()) continue;
        if (common::run({"xprop", "-id", common::trim(id), "WM_STATE"}, o).out.find("Iconic") !=
            std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

// The steps build on each other: every run starts with the browser the previous one left behind,
// so their order matters.
TEST(KioskProcess, OpensKeepsReplacesAndMinimisesTheKiosk) {
    KioskInstall k;
    // Someone else's pointer-hiding tool on the same screen: never the console's to end.
    common::Child::Options other;
    other.extra_env["DISPLAY"] = k.x.display();
    auto users_tool = common::Child::spawn({"unclutter-xfixes", "--timeout", "5"}, other);
    ASSERT_TRUE(users_tool);

    std::string log = k.run_backend({});
    ASSERT_EQ(log.find("NOT STARTED"), std::string::npos) << log;
    // run_backend returns after the backend was told to stop, so a browser found here has outlived
    // it.
    auto first = k.wait_browser(30s);
    ASSERT_TRUE(first) << log;
    for (const char* sw : {"--kiosk", "--disable-gpu", "--use-gl=swiftshader", "--no-first-run"})
        EXPECT_TRUE(has(first->args, sw)) << sw;
    EXPECT_TRUE(has(first->args, k.profile_switch));
    EXPECT_EQ(first->args.back(), "http://127.0.0.1:" + k.port + "/");
    EXPECT_FALSE(has(first->args, "--disable-web-security"));
    EXPECT_NE(log.find("✅ Chromium opened: http://127.0.0.1:" + k.port + "/"), std::string::npos) << log;
    EXPECT_NE(log.find("🖱️ Kiosk cursor hide: unclutter-xfixes"), std::string::npos) << log;
    std::vector<pid_t> hiders;
    // The user's tool runs on the same screen and matches the same name, so only its pid separates
    // it from the console's own.
    for (auto& p : processes_whose_args_contain("unclutter-xfixes"))
        if (p.pid != users_tool->pid() && k.own_display(p.pid) && test::process_running(p.pid))
            hiders.push_back(p.pid);
    ASSERT_EQ(hiders.size(), 1u);

    // A second start keeps the running kiosk and starts nothing; the hiding tool is renewed.
    log = k.run_backend({});
    EXPECT_NE(log.find("✅ Kiosk Chromium survived restart — keeping it (restart overlay reloads the page)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Chromium opened"), std::string::npos) << log;
    EXPECT_TRUE(test::process_running(first->pid));
    EXPECT_EQ(k.browsers().size(), 1u);

    // QIV_KIOSK_FRESH replaces it, ending the console's own hiding tool but not the user's.
    log = k.run_backend({{"QIV_KIOSK_FRESH", "1"}});
    EXPECT_NE(log.find("🔄 Killed previous kiosk Chromium (qiv-kiosk-chromium) for a fresh window"),
              std::string::npos)
        << log;
    auto second = k.wait_browser(30s, {first->pid});
    ASSERT_TRUE(second) << log;
    for (int i = 0; i < 50 && test::process_running(first->pid); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(test::process_running(first->pid));
    EXPECT_FALSE(test::process_running(hiders[0]));
    EXPECT_FALSE(users_tool->poll().has_value()) << "the user's own unclutter was ended";

    // A scope launcher that exits at once: the same browser is started directly.
    test::FakeTools fakes({"systemd-run"});
    // Whatever its arguments, the fake exits with code 1, the code the fall-back line below must
    // report.
    fakes.on("systemd-run", "*", "", 1);
    log = k.run_backend({{"QIV_KIOSK_FRESH", "on"},
                         {"QIV_SKIP_CURSOR_HIDE", "1"},
                         {"XDG_RUNTIME_DIR", k.dir.path().string()},
                         {"PATH", fakes.path()}});
    EXPECT_NE(log.find("✅ Chromium opened in own systemd scope (survives QIV_UI restart): "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("⚠️ systemd-run scope launch exited (code=1) — falling back to direct Popen"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("🖱️ Kiosk cursor hide: skipped (QIV_SKIP_CURSOR_HIDE)"), std::string::npos)
        << log;
    auto calls = fakes.calls("systemd-run");
    ASSERT_EQ(calls.size(), 1u);
    // Needed before the indexing below: six leading arguments are read, and the command to launch
    // must follow them.
    ASSERT_GE(calls[0].size(), 8u);
    // The unit name varies, so element 5 is compared with itself here and its prefix is checked
    // separately.
    EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 6),
              (std::vector<std::string>{"--user", "--scope", "--collect", "--quiet", "--unit", calls[0][5]}));
    EXPECT_EQ(calls[0][5].rfind("qiv-kiosk-browser-", 0), 0u) << calls[0][5];
    auto third = k.wait_browser(30s, {second->pid});
    ASSERT_TRUE(third) << log;
    EXPECT_TRUE(has(third->args, "--kiosk"));

    // The window: minimised to iconic, seen as such, and restored.
    test::ScopedEnv display("DISPLAY", k.x.display());
    bool full = false;
    // A browser process can exist before its window does, so minimising is retried up to 100
    // times, 200 ms apart, stopping at the first success.
    for (int i = 0; i < 100 && !(full = runtime::kiosk::linux_minimize_kiosk_browser()); ++i)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(full);
    bool now_iconic = false;
    // The window state may change a little after the request, so it is polled for about five
    // seconds.
    for (int i = 0; i < 50 && !(now_iconic = iconic(k.x.display(), third->pid)); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(now_iconic);
    EXPECT_TRUE(runtime::kiosk::linux_kiosk_browser_is_minimized());
    EXPECT_TRUE(runtime::kiosk::linux_restore_kiosk_browser());
    for (int i = 0; i < 50 && iconic(k.x.display(), third->pid); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(iconic(k.x.display(), third->pid));
    EXPECT_FALSE(runtime::kiosk::linux_kiosk_browser_is_minimized());
}
