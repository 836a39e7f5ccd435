// The daily backup inside the real backend: started after start-up, it writes today's archive
// into the moved userdata root, stopping and starting the broker through (fake) systemctl.
#include <gtest/gtest.h>

#include <csignal>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "maintenance/backup_manager.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(BackupProcess, BackendWritesTodaysArchive) {
    test::TempDir dir("backup-process");
    // The child finds this systemctl through the PATH set below, so the broker's stop and start
    // are recorded instead of done to the machine, and the test can read the calls back.
    test::FakeTools tools({"systemctl"});
    fs::create_directories(dir.path() / "userdata");
    ASSERT_TRUE(common::atomic_write(dir.path() / "root/Support/sub/site.json", R"({"site": 1})"));
    common::Child::Options opts;
    opts.pipe_stdout = true;
    // With hour 0 the backup hour has already come whenever the test runs, so the backup is due
    // soon after start-up instead of at a later hour.
    opts.extra_env = {{"QIV_BASE_PATH", (dir.path() / "root").string()},
                      {"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()},
                      {"QIV_BACKUP_HOUR", "0"},
                      {"PATH", tools.path()}};
    auto child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    // Made before the first ASSERT on the child: a failed ASSERT returns from the test at once,
    // and the guard is then already in scope.
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    EXPECT_TRUE(out.wait_for("✅ Daily backup scheduler started (hour=0)", 60s)) << out.text();
    EXPECT_TRUE(out.wait_for("✅ Daily backup saved locally (", 30s)) << out.text();
    const fs::path archive = dir.path() / "userdata/backup" / (maintenance::today_str() + ".zip");
    ASSERT_TRUE(fs::exists(archive)) << out.text();
    // unzip -Z1 prints one entry name per line. The newline in the searched text pins the end of
    // the name, so site.json.bak would not pass for site.json. Set_Console.txt is not written by
    // this test, so it has to come from the backend.
    const auto listed = common::run({"unzip", "-Z1", archive.string()});
    EXPECT_NE(listed.out.find("Support/sub/site.json\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("Support/Set_Console.txt\n"), std::string::npos) << listed.out;
    const auto calls = tools.calls("systemctl");
    // Guards the two indexes below. Later calls are allowed, but the first two must be the stop
    // and then the start.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"stop", "mosquitto"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"start", "mosquitto"}));

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 20s)) << out.text();
    // Exit code 0 shows an orderly end: SIGTERM was handled, not left to kill the process.
    EXPECT_EQ(child->wait(10s), 0);
}

// With the machine's fixed files moved to a test folder and the guard on (no fake systemctl),
// the daily backup leaves the machine's broker alone and reads its database and writes its
// archive only below that folder.
TEST(BackupProcess, UnderTheGuardTouchesOnlyTheSystemRootFolder) {
    test::TempDir dir("backup-sysroot");
    const fs::path sys = dir.path() / "sys";
    // A known text in place of a real database, so the archived entry can be told from the
    // machine's own file.
    ASSERT_TRUE(common::atomic_write(sys / "var/lib/mosquitto/mosquitto.db", "broker state"));
    fs::create_directories(sys / "userdata");  // the console's data partition
    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.extra_env = {{"QIV_BASE_PATH", (dir.path() / "root").string()},
                      {"QIV_SYSTEM_ROOT", sys.string()},
                      {"QIV_USERDATA_ROOT", ""},
                      {"QIV_NO_SYSTEM_CHANGES", "1"},
                      {"QIV_BACKUP_HOUR", "0"}};
    auto child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    EXPECT_TRUE(out.wait_for("✅ Daily backup saved locally (", 90s)) << out.text();
    EXPECT_NE(out.text().find("⛔ Not started (QIV_NO_SYSTEM_CHANGES): systemctl stop mosquitto ("),
              std::string::npos)
        << out.text();
    const fs::path archive = sys / "userdata/backup" / (maintenance::today_str() + ".zip");
    ASSERT_TRUE(fs::exists(archive)) << out.text();
    // unzip -p writes just the entry's bytes, without a name or header, so the output can be
    // compared whole.
    const auto db = common::run({"unzip", "-p", archive.string(), maintenance::kBrokerDbEntry});
    EXPECT_EQ(db.out, "broker state");
    EXPECT_TRUE(fs::exists(sys / "userdata/log/terminal_logs.txt"));

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 20s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
}
