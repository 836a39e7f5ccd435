// The real QIV_UI binary on an empty install root, without a broker.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;

namespace {

// Both directories point into the caller's temporary directory, so dir has to outlive the child.
// Stdout is piped because the tests follow the start and stop through the printed lines.
std::unique_ptr<common::Child> start_backend(const test::TempDir& dir, bool web_in_thread) {
    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.extra_env["QIV_BASE_PATH"] = (dir.path() / "root").string();
    opts.extra_env["QIV_USERDATA_ROOT"] = (dir.path() / "userdata").string();
    opts.extra_env["QIV_WEB_IN_THREAD"] = web_in_thread ? "1" : "0";
    return common::Child::spawn({std::string(QIV_BINARY_DIR) + "/runtime/app/QIV_UI"}, opts);
}

}  // namespace

TEST(BackendProcess, StartsAndStopsCleanlyOnSigterm) {
    // Runs the whole start and stop once for each web mode, each time on a fresh directory, so the
    // second round cannot pass on files left by the first.
    for (bool in_thread : {false, true}) {
        test::TempDir dir("qiv-backend");
        std::filesystem::create_directories(dir.path() / "userdata");
        auto child = start_backend(dir, in_thread);
        ASSERT_TRUE(child);
        test::OutputWatch out(*child);
        ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
        EXPECT_NE(out.text().find(in_thread ? "in-process" : "child process"), std::string::npos)
            << out.text();

        ::kill(child->pid(), SIGTERM);
        EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 10s)) << out.text();
        EXPECT_NE(out.text().find("⏹️ Stopping QIV Headless Backend..."), std::string::npos);
        // An exit code of 0 shows that the process handled SIGTERM and returned by itself; death
        // by the signal's default action would not be a normal exit.
        EXPECT_EQ(child->wait(10s), 0);

        const auto settings = common::read_file(dir.path() / "root" / "Support" / "Set_Console.txt");
        ASSERT_TRUE(settings);
        EXPECT_NE(settings->find("\"console_account\""), std::string::npos);
        EXPECT_EQ(settings->substr(0, 6), "{\n    ");  // the template, indented by 4
        const auto log = common::read_file(dir.path() / "userdata" / "log" / "terminal_logs.txt");
        ASSERT_TRUE(log) << "no terminal log";
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(log->rfind("=== Log started at ", 0), 0u) << log->substr(0, 80);
    }
}

TEST(BackendProcess, FactoryResetFlagRunsOnlyTheReset) {
    test::TempDir dir("qiv-backend");
    common::RunOptions opts;
    opts.extra_env["QIV_BASE_PATH"] = (dir.path() / "root").string();
    opts.extra_env["QIV_USERDATA_ROOT"] = (dir.path() / "userdata").string();
    opts.timeout = 20s;
    // The flag comes after another argument, so it must be recognised beyond the first position.
    auto r = common::run({std::string(QIV_BINARY_DIR) + "/runtime/app/QIV_UI", "x", "--factory-reset"}, opts);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    // The exit code is not checked, only that the process started, ended within 20 s and did not
    // print the backend's start line.
    EXPECT_EQ(r.out.find("Starting QIV Headless Backend"), std::string::npos);
}
