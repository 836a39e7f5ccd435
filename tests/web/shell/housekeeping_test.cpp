// The web process's housekeeping on a handed clock and a handed free-space probe: the
// watchdog's period, the nightly run's once a day, the readout's automatic clean-up and the
// kiosk restart's cool-down. The machine's programs are fakes; its paths lie in a test folder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/fs.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/local_time.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/shifted_clock.hpp"
#include "tests/support/test_paths.hpp"
#include "web/shell/housekeeping.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using web::shell::DiskSpace;
using web::shell::Housekeeping;
using web::shell::HousekeepingOptions;
using web::shell::HousekeepingSettings;

namespace {

// The settings and the readout count in MB while DiskSpace is filled in bytes, so the probe
// multiplies by this.
constexpr std::uint64_t kMiB = 1048576;

// Records each sleep; the first returns at once, later ones wait for the stop.
class RecordingClock final : public common::Clock {
public:
    steady_point now() const override { return std::chrono::steady_clock::now(); }
    system_point system_now() const override { return std::chrono::system_clock::now(); }
    // The first sleep recorded on this clock, from whichever thread, returns true as if the time
    // had passed. Any later one blocks on a condition variable that nobody notifies and whose
    // predicate stays false, so only a stop request on the token ends it, with false. The wait
    // releases mu_, which lets wait_sleeps read the list meanwhile. A caller without a real stop
    // token would hang here.
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token st = {}) override {
        std::unique_lock lk(mu_);
        sleeps_.push_back(d);
        cv_.notify_all();
        if (sleeps_.size() == 1) return true;
        std::condition_variable_any wait;
        wait.wait(lk, st, [] { return false; });
        return false;
    }
    // Returns a copy taken under the lock. After 10 seconds it gives up and returns what there is,
    // possibly fewer than n, so callers must check the size before indexing.
    std::vector<std::chrono::nanoseconds> wait_sleeps(std::size_t n) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 10s, [&] { return sleeps_.size() >= n; });
        return sleeps_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

// Points PATH, the system root and the home folder at fakes before a test builds its Housekeeping,
// so the helpers below work on the test folder and not on the machine. Tests steer the disk
// through free_mb and read back what was run through tools.
class HousekeepingTest : public ::testing::Test {
protected:
    HousekeepingTest()
        : tools({"apt-get", "journalctl", "sync", "pkill", "pgrep", "systemd-run", "sudo"}),
          path_env("PATH", tools.path()),
          root_env("QIV_SYSTEM_ROOT", (dir.path() / "sys").string()),
          home_env("HOME", (dir.path() / "home").string()),
          runtime_env("XDG_RUNTIME_DIR", std::nullopt) {
        fs::create_directories(dir.path() / "sys/tmp");
        fs::create_directories(dir.path() / "sys/var/log");
        fs::create_directories(dir.path() / "sys/proc/sys/vm");
        fs::create_directories(dir.path() / "home");
        // Exit status 1 is pgrep's "no match", so a restart finds the browser gone at its first
        // look.
        tools.on("pgrep", "*", "", 1);  // the browser has gone
    }

    // Settings with both threads off unless a test turns one on.
    static HousekeepingSettings quiet() {
        HousekeepingSettings s;
        s.nightly = false;
        s.watchdog_min_free_mb = 0;
        return s;
    }
    // Reads free_mb afresh on each call, so a test can fill the disk under a living Housekeeping.
    // The path is ignored: every file system reports the same 10000 MB total. The lambda holds
    // this and must not outlive the fixture.
    std::function<std::optional<DiskSpace>(const std::string&)> probe() {
        return [this](const std::string&) { return DiskSpace{free_mb.load() * kMiB, 10000 * kMiB}; };
    }
    // The script appends to the file "launched", whose existence then proves that the launcher
    // really ran. A failed ASSERT in here leaves only this helper, not the calling test.
    void add_launcher() {
        const fs::path launcher = dir.path() / "sys/usr/local/bin/qiv-kiosk";
        fs::create_directories(launcher.parent_path());
        ASSERT_TRUE(common::write_file(
            launcher, "#!/bin/sh\necho started >> " + (dir.path() / "launched").string() + "\n"));
        fs::permissions(launcher, fs::perms::owner_all);
    }

    // Must stay the first member: the environment overrides below are built from its path, and
    // members are initialised in the order of declaration.
    test::TempDir dir{"qiv-housekeeping"};
    test::FakeTools tools;
    test::ScopedEnv path_env, root_env, home_env, runtime_env;
    // Atomic because the probe may be called from a Housekeeping thread while the test changes the
    // value.
    std::atomic<std::uint64_t> free_mb{5000};
};

}  // namespace

TEST(Uptime, Formats) {
    // Seconds are dropped, not rounded: 86399 is 23h 59m 59s and prints as 23h 59m. Once there are
    // days, zero hours are still shown, as in 3d 0h 1m.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "0h 0m"},
                 {90 * 60, "1h 30m"},
                 {26 * 3600, "1d 2h 0m"},
                 {86399, "23h 59m"},
                 {3 * 86400 + 61, "3d 0h 1m"}};
    for (const auto& c : cases) EXPECT_EQ(web::shell::format_uptime(c.seconds), c.text) << c.seconds;
}

TEST_F(HousekeepingTest, WatchdogSleepsAtLeastFiveMinutes) {
    auto clock = std::make_shared<RecordingClock>();
    auto settings = quiet();
    settings.watchdog_min_free_mb = 500;
    // Below the floor on purpose: 60 seconds must come out as a sleep of 300.
    settings.watchdog_interval_sec = 60;
    Housekeeping h({clock, probe(), settings});
    h.start_threads();
    // Waiting for the second sleep lets the thread finish whatever it does between two sleeps
    // before the run count is read.
    const auto sleeps = clock->wait_sleeps(2);
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], std::chrono::seconds(300));
    EXPECT_EQ(h.cleanup_runs(), 0);  // 5000 MB free: nothing to do
    h.stop();
}

TEST_F(HousekeepingTest, WatchdogCleansThenRestartsTheKiosk) {
    add_launcher();
    auto clock = std::make_shared<common::FakeClock>();
    auto settings = quiet();
    settings.watchdog_min_free_mb = 500;
    Housekeeping h({clock, probe(), settings});
    h.watchdog_pass();
    EXPECT_EQ(h.cleanup_runs(), 0);
    // 100 MB is under the 500 MB minimum, so this pass has to clean; the one before, at 5000 MB,
    // must not.
    free_mb = 100;
    h.watchdog_pass();
    EXPECT_EQ(h.cleanup_runs(), 1);
    // The launcher is a process of its own, so its file is polled for and not expected at once.
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(dir.path() / "launched"); }, 10s));
    EXPECT_EQ(tools.calls("pkill").size(), 1u);
}

TEST_F(HousekeepingTest, NightlyRunsOnceInItsHour) {
    auto clock = std::make_shared<common::FakeClock>();
    auto settings = quiet();
    settings.nightly = true;
    settings.nightly_hour = 4;
    Housekeeping h({clock, probe(), settings});
    // The runs column is the running total after each step. On day 10 only 4:00 adds one; on day
    // 11 the first pass comes at 4:20 and still counts, so a pass need not hit the start of the
    // hour.
    const struct {
        int day, hour, minute, runs;
    } steps[] = {{10, 3, 50, 0}, {10, 4, 0, 1},  {10, 4, 10, 1}, {10, 4, 59, 1},
                 {10, 5, 0, 1},  {11, 4, 20, 2}, {11, 4, 30, 2}};
    for (const auto& s : steps) {
        clock->set_wall(test::local_time(2026, 3, s.day, s.hour, s.minute));
        h.nightly_pass();
        EXPECT_EQ(h.cleanup_runs(), s.runs) << s.day << " " << s.hour << ":" << s.minute;
    }
    // Plenty of room: the kiosk is left alone.
    EXPECT_TRUE(tools.calls("pkill").empty());
}

TEST_F(HousekeepingTest, ReadoutCleansANearlyFullDiskOnceInHalfAnHour) {
    auto clock = std::make_shared<test::ShiftedClock>();
    Housekeeping h({clock, probe(), quiet()});
    free_mb = 200;
    const auto first = h.hardware();
    ASSERT_EQ(first["success"], true) << first;
    EXPECT_TRUE(first["auto_cache_clear"].is_object()) << first;
    EXPECT_EQ(first["auto_cache_clear"]["success"], true);
    for (const char* field : {"cpu", "memory", "disk", "root_free_mb", "root_total_mb", "userdata",
                              "temperature", "ip", "uptime"})
        EXPECT_TRUE(first.contains(field)) << field;
    EXPECT_EQ(first["root_free_mb"], 200);
    EXPECT_EQ(first["root_total_mb"], 10000);
    // Used share in percent: (10000 - 200) / 10000 = 98.
    EXPECT_DOUBLE_EQ(first["disk"].get<double>(), 98.0);

    // The disk is still at 200 MB, so only the cool-down can hold the clean-up back here. The next
    // step brings the total to 1800 seconds, the half hour, and it runs again.
    clock->advance(1000s);
    EXPECT_TRUE(h.hardware()["auto_cache_clear"].is_null());
    EXPECT_EQ(h.cleanup_runs(), 1);
    clock->advance(800s);
    EXPECT_TRUE(h.hardware()["auto_cache_clear"].is_object());
    EXPECT_EQ(h.cleanup_runs(), 2);
    // An hour later the cool-down is over, so a null now shows that 400 MB free is enough by
    // itself.
    free_mb = 400;
    clock->advance(3600s);
    EXPECT_TRUE(h.hardware()["auto_cache_clear"].is_null());
    h.stop();
}

TEST_F(HousekeepingTest, KioskRestartNeedsTheLauncherAndKeepsItsCooldown) {
    auto clock = std::make_shared<common::FakeClock>();
    Housekeeping h({clock, probe(), quiet()});
    // Without a launcher the restart is refused before pkill, so a running browser is not closed
    // with nothing to replace it. The refusal starts no cool-down: the call further down succeeds
    // with the clock unmoved.
    EXPECT_FALSE(h.restart_kiosk());
    EXPECT_TRUE(tools.calls("pkill").empty());

    add_launcher();
    const fs::path cache = dir.path() / "home/.config/qiv-kiosk-chromium/Default/Cache";
    fs::create_directories(cache);
    ASSERT_TRUE(common::write_file(cache / "entry", "x"));
    EXPECT_TRUE(h.restart_kiosk());
    // Only the cache folder goes; the profile folder around it has to survive.
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(fs::exists(dir.path() / "home/.config/qiv-kiosk-chromium/Default"));
    EXPECT_EQ(tools.calls("pkill"), (std::vector<std::vector<std::string>>{{"-f", "qiv-kiosk-chromium"}}));
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(dir.path() / "launched"); }, 10s));

    clock->advance(5h);
    EXPECT_FALSE(h.restart_kiosk());
    // Six hours and one second after the successful restart. The refused try at five hours did not
    // start the wait afresh, or this one would fail too.
    clock->advance(1h + 1s);
    EXPECT_TRUE(h.restart_kiosk());
    EXPECT_EQ(tools.calls("pkill").size(), 2u);

    // A browser that will not go is killed.
    tools.on("pgrep", "*", "4242\n", 0);
    clock->advance(7h);
    EXPECT_TRUE(h.restart_kiosk());
    // One look for each of the two earlier restarts, where the browser was gone at once, and seven
    // for this one before it resorts to -9.
    EXPECT_EQ(tools.calls("pgrep").size(), 2u + 7u);
    EXPECT_EQ(tools.calls("pkill").back(), (std::vector<std::string>{"-9", "-f", "qiv-kiosk-chromium"}));
}
