/*
 * Pins down how install, data, log and support paths are derived from the QIV_* environment
 * variables and a hint. Each test sets those variables through scoped guards and mostly works in a
 * temporary tree, so the developer's own settings do not steer the result. Several resolvers
 * create the directory they return, so the order of calls matters: a path that does not exist at
 * one step can change the answer of the next. The last test walks one tree through the move of old
 * support files and log files.
 */
#include "runtime/layout.hpp"

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "runtime/build_settings.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::runtime;
using qiv::test::ScopedEnv;
namespace fs = std::filesystem;

namespace {
// The stream is a temporary, closed at the end of its statement, so a caller can read the file or
// its write time straight away. Binary mode keeps the bytes as given.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

TEST(InstallRoot, BasePathForms) {
    struct Case {
        std::string base;
        std::string expected;
    };
    // The base is trimmed, made lexically normal and stripped of its build directories without
    // regard to case: /opt/c/DIST/_Internal/_internal loses both inner levels, then DIST, and ends
    // as /opt/c/.
    const Case cases[] = {
        {"/opt/c/dist/_internal", "/opt/c/"}, {"/opt/c/dist", "/opt/c/"},
        {"/opt/c/dist/", "/opt/c/"},          {"/opt/c", "/opt/c/"},
        {"  /opt/c/  ", "/opt/c/"},           {"/opt/c/DIST/_Internal/_internal", "/opt/c/"},
        {"/opt/c/dist/dist", "/opt/c/dist/"},  // dist is left once only
        {"/opt/c/./x/../dist", "/opt/c/"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("QIV_BASE_PATH", c.base);
        EXPECT_EQ(resolve_qiv_install_root("/ignored/hint"), c.expected) << c.base;
    }

    // A blank variable counts as unset, so the hint decides: /srv/qiv/dist loses its last level.
    ScopedEnv blank("QIV_BASE_PATH", "  ");
    EXPECT_EQ(resolve_qiv_install_root("/srv/qiv/dist"), "/srv/qiv/");
    if (!is_packaged_build()) {
        EXPECT_EQ(resolve_qiv_install_root(" "), "/home/qiv/REREVU_ZUR/");  // blank hint: the fixed default
    }
    // A relative hint is placed below the current directory, and the result ends in a slash like
    // the others.
    EXPECT_EQ(resolve_qiv_install_root("rel"), fs::current_path().string() + "/rel/");
}

TEST(Layout, LogDirectoryFollowsTheUserdataRoot) {
    qiv::test::TempDir tmp("qiv-layout");
    const std::string root = tmp.path().string() + "/root/";
    const std::string userdata = (tmp.path() / "userdata").string();
    ScopedEnv base("QIV_BASE_PATH", root);
    // nullopt stands for an unset variable, so a value in the surrounding environment cannot
    // change the outcome.
    ScopedEnv flag("QIV_USERDATA", std::nullopt);

    {
        ScopedEnv moved("QIV_USERDATA_ROOT", userdata);  // not a directory yet: the install root's logs/
        EXPECT_EQ(resolve_userdata_log_dir(), root + "logs/");
        // Resolving the log directory also creates it; nothing in this test has made it before.
        EXPECT_TRUE(fs::is_directory(root + "logs"));
        // Once the directory exists the same override takes effect, so the choice is made anew on
        // each call and not remembered.
        fs::create_directories(userdata);
        EXPECT_EQ(resolve_terminal_log_file(), userdata + "/log/terminal_logs.txt");

        // Music and logs follow the userdata root, while icons stay with the install root.
        const DataDirs dirs = resolve_data_dirs(root, false);
        EXPECT_EQ(dirs.music_path, userdata + "/music/");
        EXPECT_EQ(dirs.log_path, userdata + "/log/");
        EXPECT_EQ(dirs.icon_path, root + "icon/");
        prepare_data_dirs(dirs, false);
        for (const char* sub : {"music", "alarm", "azan", "log"})
            EXPECT_TRUE(fs::is_directory(userdata + "/" + sub));
    }
    // The override has ended with the block above. With true as second argument the logs go to
    // logs/ below the install root, not log/.
    const DataDirs win = resolve_data_dirs(root, true);
    EXPECT_EQ(win.music_path, root + "music/");
    EXPECT_EQ(win.log_path, root + "logs/");
    // Unlike the DataDirs paths this one has no trailing slash. The call creates the directory
    // too.
    EXPECT_EQ(resolve_support_dir(), root + "Support");
    EXPECT_TRUE(fs::is_directory(root + "Support"));
}

TEST(Layout, FixedSystemPathsFollowTheSystemRoot) {
    struct Case {
        std::optional<std::string> root;
        std::string path, expected;
    };
    // The third root is trimmed and loses its trailing slashes before the path is appended. In the
    // fourth, x/.. cancels out to /srv/sys, and a slash is put before the relative path.
    const Case cases[] = {
        {std::nullopt, "/etc/os-release", "/etc/os-release"},
        {"/", "/sys/class/net", "/sys/class/net"},
        {"  /srv/sys//  ", "/proc/sys/kernel/random/boot_id", "/srv/sys/proc/sys/kernel/random/boot_id"},
        {"/srv/sys/./x/..", "var/lib/mosquitto/mosquitto.db", "/srv/sys/var/lib/mosquitto/mosquitto.db"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("QIV_SYSTEM_ROOT", c.root);
        EXPECT_EQ(system_path(c.path), c.expected) << c.root.value_or("(unset)");
    }

    // A console moved as a whole keeps its data below the moved root, created without sudo.
    qiv::test::TempDir tmp("qiv-layout");
    const std::string sys = (tmp.path() / "sys").string();
    ScopedEnv moved("QIV_SYSTEM_ROOT", sys);
    ScopedEnv own("QIV_USERDATA_ROOT", std::nullopt);
    EXPECT_TRUE(userdata_root_overridden());
    const DataDirs dirs = resolve_data_dirs(tmp.path().string() + "/root/", false);
    // ASSERT and not EXPECT, since the next call creates these directories and a wrong path would
    // put them outside the temporary tree.
    ASSERT_EQ(dirs.music_path, sys + "/userdata/music/");
    prepare_data_dirs(dirs, false);
    EXPECT_TRUE(fs::is_directory(sys + "/userdata/azan"));
    // With both variables set the userdata root wins over the system root.
    ScopedEnv wins("QIV_USERDATA_ROOT", (tmp.path() / "data").string());
    EXPECT_EQ(userdata_root(), (tmp.path() / "data").string());
}

TEST(Layout, LegacySupportFilesAndTerminalLogs) {
    qiv::test::TempDir tmp("qiv-layout");
    const std::string root = tmp.path().string() + "/";
    ScopedEnv base("QIV_BASE_PATH", root);
    // This directory is never created, so logs resolve below the install root throughout the test.
    ScopedEnv moved("QIV_USERDATA_ROOT", (tmp.path() / "no-userdata").string());
    ScopedEnv flag("QIV_USERDATA", std::nullopt);
    const fs::path legacy = tmp.path() / "dist/_internal/Support";
    put(legacy / "Speakers.txt", "legacy speakers");
    put(legacy / "Group.txt", "legacy groups");
    put(legacy / "terminal_logs.txt", "old log");
    // Group.txt now exists in both places, which sets up the conflict checked below.
    put(tmp.path() / "Support/Group.txt", "current groups");
    // A time two days back shows whether the move keeps the write time; a freshly written copy
    // would carry the present one.
    const auto old_time = fs::last_write_time(legacy / "Speakers.txt") - std::chrono::hours(48);
    fs::last_write_time(legacy / "Speakers.txt", old_time);

    // No current log yet: the reader falls back to the older copy.
    EXPECT_EQ(resolve_terminal_log_file_for_read(), (legacy / "terminal_logs.txt").string());

    const auto moved_names = cleanup_legacy_internal_support_dir(root);
    // Group.txt is missing from the list because its target existed; its old copy goes away with
    // the directory.
    EXPECT_EQ(moved_names, (std::vector<std::string>{"Speakers.txt", "terminal_logs.txt"}));
    EXPECT_EQ(qiv::common::read_file(tmp.path() / "Support/Group.txt"), "current groups");  // existing wins
    EXPECT_EQ(qiv::common::read_file(tmp.path() / "Support/Speakers.txt"), "legacy speakers");
    EXPECT_EQ(fs::last_write_time(tmp.path() / "Support/Speakers.txt"), old_time);
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(resolve_terminal_log_file_for_read(), root + "Support/terminal_logs.txt");

    cleanup_legacy_terminal_log_files(root);
    EXPECT_FALSE(fs::exists(root + "Support/terminal_logs.txt"));
    // No log file is left anywhere, so the reader gets the path where the current log would be.
    EXPECT_EQ(resolve_terminal_log_file_for_read(), root + "logs/terminal_logs.txt");
    put(root + "logs/terminal_logs.txt", "now");
    EXPECT_EQ(resolve_terminal_log_file_for_read(), root + "logs/terminal_logs.txt");
}
