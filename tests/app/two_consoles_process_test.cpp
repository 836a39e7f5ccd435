// Two real backends of different install roots on one machine, with start-up port freeing on:
// starting the second never signals the first, and each stop ends only its own processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "runtime/own_processes.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 50ms) {
        if (!test::process_running(pid)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return !test::process_running(pid);
}

struct Console {
    test::TempDir dir{"qiv-two-consoles"};
    fs::path root = dir.path() / "root";
    std::unique_ptr<common::Child> child;
    std::unique_ptr<test::OutputWatch> out;
    std::optional<pid_t> encoder;  // stands for an encoder this console left running

    ~Console() {
        if (encoder && test::process_running(*encoder)) ::kill(*encoder, SIGKILL);
        if (child && !child->poll()) test::kill_backend(*child);
    }

    ::testing::AssertionResult start() {
        test::write_local_console(root, dir.path() / "userdata");
        common::Child::Options o;
        o.pipe_stdout = true;
        o.extra_env = test::backend_test_env(root, dir.path() / "userdata");
        o.extra_env["QIV_PORT_CLEANUP"] = "1";  // the freeing that once ended the other console
        child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, o);
        if (!child) return ::testing::AssertionFailure() << "QIV_UI did not start";
        out = std::make_unique<test::OutputWatch>(*child);
        if (!out->wait_for("✅ QIV Headless Backend started successfully!", 60s))
            return ::testing::AssertionFailure() << out->text();
        return ::testing::AssertionSuccess();
    }

    // A process named like an encoder that carries this console's marker, as the backend's
    // children do; detached, so the test never reaps it for the backend.
    void leave_encoder() {
        fs::create_symlink(*common::which("sleep"), dir.path() / "ffmpeg");
        encoder = common::spawn_detached({(dir.path() / "ffmpeg").string(), "120"},
                                         {{runtime::kConsoleMarkerEnv, root.string() + "/"}});
    }
};

}  // namespace

TEST(BackendProcess, TwoConsolesOnOneMachineKeepToTheirOwnProcesses) {
    Console first, second;
    ASSERT_TRUE(first.start());
    const pid_t first_pid = first.child->pid();
    std::vector<pid_t> first_children;  // its web console
    for (const pid_t p : test::process_descendants(first_pid))
        if (common::read_file("/proc/" + std::to_string(p) + "/cmdline")
                .value_or("")
                .find("--qiv-web-child") != std::string::npos)
            first_children.push_back(p);
    ASSERT_FALSE(first_children.empty()) << "the web console child is missing";
    first.leave_encoder();
    second.leave_encoder();
    ASSERT_TRUE(first.encoder && second.encoder);

    ASSERT_TRUE(second.start());
    const std::string said = second.out->text();
    // The first holds the discovery port the second frees at start: seen, and left alone.
    EXPECT_NE(said.find("is held by PID=" + std::to_string(first_pid) + " name='QIV_UI' (not ours)"),
              std::string::npos)
        << said;
    // The start-up sweep for leftover encoders takes only the second's own.
    EXPECT_NE(said.find("FFmpeg process (PID: " + std::to_string(*second.encoder) + ")"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("(PID: " + std::to_string(*first.encoder) + ")"), std::string::npos) << said;
    EXPECT_TRUE(ends_within(*second.encoder, 5s));
    EXPECT_FALSE(first.out->wait_for("Received signal", 500ms)) << first.out->text();

    test::stop_backend(*second.child, *second.out);
    EXPECT_EQ(second.child->returncode(), 0) << second.out->text();
    EXPECT_TRUE(test::process_running(first_pid));
    EXPECT_TRUE(test::process_running(*first.encoder)) << "the second console ended the first one's encoder";
    for (const pid_t p : first_children)
        EXPECT_TRUE(test::process_running(p)) << "child " << p << " of the first console ended";

    test::stop_backend(*first.child, *first.out);
    EXPECT_EQ(first.child->returncode(), 0) << first.out->text();
    for (const pid_t p : first_children)
        EXPECT_TRUE(ends_within(p, 5s)) << "the first console left its child " << p;
}
