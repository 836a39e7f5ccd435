/*
 * Starts small real commands to pin down how child processes are fed, timed out, killed and
 * reported, through the blocking run(), through Child and through spawn_detached(). Several
 * scripts print the pid of a background sleep, which lets a test follow that process through /proc
 * after its parent has ended. The sleeps last 30 seconds while the time bounds are far shorter, so
 * a stalled call fails instead of passing late. The last test covers the tag a child receives in
 * its environment and the parser that reads it back.
 */
#include "common/proc.hpp"

#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qiv::common;
using namespace std::chrono_literals;

namespace {

// Gone, or a zombie waiting for whoever adopted it: either way no longer running.
bool process_running(pid_t pid) {
    // The stat line has the form "pid (name) state ...", and a pid that no longer exists has no
    // such file.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    // The name may itself hold spaces or parentheses, so the last ")" marks its end. In "42 (sh) S
    // 1" that is index 6, and the state letter stands two further on, at 8.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

// Polls because waitpid works only on direct children, and the processes watched here are
// grandchildren or detached. Gives false once the limit has passed with the process still running.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void write_script(const std::filesystem::path& p, const std::string& body) {
    // The unnamed stream closes at the end of this statement, so the script is fully written
    // before it is made executable and run. Linux refuses to execute a file that is still open for
    // writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(Proc, TimeoutKillsChildAndGrandchildren) {
    RunOptions o;
    o.timeout = 1s;
    auto t0 = std::chrono::steady_clock::now();
    // The shell prints the sleep's pid and then waits for it, so both are alive when the
    // one-second limit strikes. Killing the shell alone would leave the sleep running.
    auto r = run({"sh", "-c", "sleep 30 & echo $!; wait"}, o);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.term_signal, SIGKILL);
    pid_t grandchild = std::stoi(r.out);  // output before the time-out is kept
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(wait_gone(grandchild, 2s));
}

TEST(Proc, BackgroundGrandchildHoldingThePipesDoesNotStallTheCaller) {
    auto t0 = std::chrono::steady_clock::now();
    // Without "wait" the shell exits at once, but the sleep has inherited its output pipes. A
    // caller that read until end of file would be held for the full 30 seconds.
    auto r = run({"sh", "-c", "sleep 30 & echo $!"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.timed_out);
    pid_t orphan = std::stoi(r.out);
    ASSERT_GT(orphan, 1);
    ::kill(orphan, SIGKILL);
}

TEST(Proc, ArgumentsNeverReachAShell) {
    const std::vector<std::string> hostile = {"a; echo pwned", "$(id)", "`id`", "x > /tmp/qiv-nope", "*", ""};
    // printf reuses its format for each remaining argument, so every hostile string comes back in
    // its own brackets, and the empty one as "[]". An expanded, split or dropped argument would
    // change the text.
    std::vector<std::string> argv = {"printf", "[%s]\\n"};
    argv.insert(argv.end(), hostile.begin(), hostile.end());
    auto r = run(argv);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, "[a; echo pwned]\n[$(id)]\n[`id`]\n[x > /tmp/qiv-nope]\n[*]\n[]\n");
}

TEST(Proc, ExitCodesSignalsAndSeparateStreams) {
    // A normal exit has term_signal 0; a death by signal has exit_code -1 and the signal's number.
    struct Case {
        const char* script;
        int exit_code;
        int term_signal;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"echo out; echo err >&2", 0, 0, "out\n", "err\n"},
        {"echo partial; exit 3", 3, 0, "partial\n", ""},
        {"kill -TERM $$", -1, SIGTERM, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = run({"sh", "-c", c.script});
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.term_signal, c.term_signal);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.ok(), c.exit_code == 0);
    }
    RunOptions quiet;
    quiet.capture_stderr = false;
    EXPECT_EQ(run({"sh", "-c", "echo err >&2"}, quiet).err, "");
}

TEST(Proc, LargeStdinRoundTripDoesNotDeadlock) {
    // Far beyond a pipe's buffer in both directions, and on stderr at the same time.
    std::string data;
    for (int i = 0; data.size() < (2u << 20); ++i) data += "line " + std::to_string(i) + "\n";
    RunOptions o;
    o.stdin_data = data;
    o.timeout = 20s;
    // tee copies its input to stdout and stderr together, so all three pipes are busy at once. A
    // parent that wrote all 2 MiB before reading would block on a full pipe, with the child
    // blocked on its own output.
    auto r = run({"sh", "-c", "tee /dev/stderr"}, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), data.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(r.out == data);
    EXPECT_TRUE(r.err == data);

    // A child that never reads its input must not hang or kill us with SIGPIPE.
    auto early = run({"true"}, o);
    EXPECT_TRUE(early.ok());
}

TEST(Proc, EnvironmentAndWorkingDirectory) {
    qiv::test::TempDir dir;
    RunOptions o;
    // HOME replaces an inherited value, while the other variable is new to the child.
    o.extra_env = {{"QIV_PROC_TEST", "a b;c"}, {"HOME", "/nowhere"}};
    o.cwd = dir.path().string();
    auto r = run({"sh", "-c", "printf '%s|%s|' \"$QIV_PROC_TEST\" \"$HOME\"; pwd -P"}, o);
    ASSERT_TRUE(r.ok()) << r.err;
    // "pwd -P" resolves symbolic links, so the expected path must be made canonical too.
    EXPECT_EQ(r.out, "a b;c|/nowhere|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Proc, WhatCannotStart) {
    EXPECT_FALSE(run({"qiv-no-such-program-here"}).started);
    EXPECT_FALSE(run({}).started);
    EXPECT_FALSE(run({"/nonexistent/bin/tool"}).started);
    // The program itself exists here; a working directory that cannot be entered is enough to
    // count as not started.
    RunOptions bad_cwd;
    bad_cwd.cwd = "/nonexistent/dir";
    auto r = run({"true"}, bad_cwd);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(Child::spawn({"qiv-no-such-program-here"}), nullptr);
    EXPECT_FALSE(spawn_detached({"qiv-no-such-program-here"}).has_value());

    qiv::test::TempDir dir;
    auto not_exec = dir.path() / "tool";
    // A file made by ofstream has no execute permission, so this one exists but cannot be run.
    std::ofstream(not_exec) << "#!/bin/sh\n";
    EXPECT_FALSE(run({not_exec.string()}).started);
}

TEST(Proc, WhichWalksPath) {
    auto sh = which("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_EQ(sh->front(), '/');
    EXPECT_EQ(which(*sh), sh);
    EXPECT_FALSE(which("qiv-no-such-program-here").has_value());
    EXPECT_FALSE(which("").has_value());
}

TEST(Proc, SudoPrefixOnlyWhenNotRoot) {
    // A fake sudo first on PATH shows whether the prefix was added.
    qiv::test::TempDir dir;
    write_script(dir.path() / "sudo", "echo \"sudo $*\"");
    RunOptions o;
    o.sudo = true;
    // The fake only prints its arguments and runs nothing. The rest of PATH stays behind it so
    // that echo and the shell's tools are still found.
    o.extra_env = {{"PATH", dir.path().string() + ":" + std::getenv("PATH")}};
    auto r = run({"echo", "hi"}, o);
    ASSERT_TRUE(r.ok());
    // With -n, sudo fails instead of asking for a password, which would hang an unattended call.
    EXPECT_EQ(r.out, ::geteuid() == 0 ? "hi\n" : "sudo -n echo hi\n");
}

TEST(Proc, ChildPipesAndLifecycle) {
    Child::Options o;
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    auto cat = Child::spawn({"cat"}, o);
    ASSERT_NE(cat, nullptr);
    // The child leads its own process group, so a signal to that group reaches its descendants but
    // not this test.
    EXPECT_EQ(::getpgid(cat->pid()), cat->pid());
    ASSERT_EQ(::write(cat->stdin_fd(), "ping\n", 5), 5);
    // cat ends only at end of input; without this close the read loop below would never see end of
    // file.
    cat->close_stdin();
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(cat->stdout_fd(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "ping\n");
    EXPECT_EQ(cat->wait(5s), 0);
    EXPECT_EQ(cat->returncode(), 0);

    auto sleeper = Child::spawn({"sleep", "30"});
    ASSERT_NE(sleeper, nullptr);
    EXPECT_FALSE(sleeper->poll().has_value());
    EXPECT_FALSE(sleeper->wait(20ms).has_value());
    sleeper->terminate();
    // A death by signal is reported as the negated signal number, so it cannot be mistaken for an
    // exit code. The result is kept, and poll() still gives it after wait() has collected the
    // child.
    EXPECT_EQ(sleeper->wait(5s), -SIGTERM);
    EXPECT_EQ(sleeper->poll(), -SIGTERM);

    // Dropping a running child kills its whole group.
    pid_t grandchild;
    {
        Child::Options po;
        po.pipe_stdout = true;
        auto tree = Child::spawn({"sh", "-c", "sleep 30 & echo $!; wait"}, po);
        ASSERT_NE(tree, nullptr);
        // The buffer starts as zeros and the read leaves the last byte alone, so atoi always finds
        // a terminator.
        char line[32] = {};
        ASSERT_GT(::read(tree->stdout_fd(), line, sizeof line - 1), 0);
        grandchild = std::atoi(line);
        ASSERT_GT(grandchild, 1);
    }
    EXPECT_TRUE(wait_gone(grandchild, 2s));
}

TEST(Proc, DetachedRunsInItsOwnSessionAndIsNotOurChild) {
    auto pid = spawn_detached({"sleep", "30"});
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(process_running(*pid));
    EXPECT_NE(::getsid(*pid), ::getsid(0));
    int status;
    // -1 means the process is not a child of this one; a child still running would give 0.
    EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), -1);  // adopted elsewhere: no zombie of ours
    ::kill(*pid, SIGKILL);
    EXPECT_TRUE(wait_gone(*pid, 2s));
}

// A child's tag names this process and the file it ran (a script by its own name), and parses
// back; tags of older versions carry no name and still parse.
TEST(Proc, StarterTagNamesTheStarterAndTheFileRun) {
    qiv::test::TempDir dir;
    // The colon in the file name checks that only the first two colons of a tag separate fields.
    const auto script = dir.path() / "tag:printer.sh";
    write_script(script, "printf %s \"$QIV_STARTED_BY\"");
    const auto started = process_start_time(::getpid());
    ASSERT_TRUE(started);
    // The second run is a script executed by /bin/sh, yet its tag must carry the script's name and
    // not the interpreter's.
    for (const auto& [argv, name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"sh", "-c", "printf %s \"$QIV_STARTED_BY\""}, "sh"}, {{script.string()}, "tag:printer.sh"}}) {
        const auto r = run(argv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto tag = parse_starter_tag(r.out);
        ASSERT_TRUE(tag) << r.out;
        EXPECT_EQ(tag->pid, ::getpid());
        EXPECT_EQ(tag->start_time, *started);
        EXPECT_EQ(tag->program, name);
    }

    struct Case {
        const char* tag;
        bool ok;
        pid_t pid;
        unsigned long long start_time;
        const char* program;
    };
    // The name may be left out along with its colon, but a colon with nothing after it is refused.
    // 99999999999 does not fit a 32-bit pid_t and must be refused, not cut down to some other pid.
    const Case cases[] = {
        {"123:456:ffmpeg", true, 123, 456, "ffmpeg"},
        {"123:456", true, 123, 456, ""},
        {"123:456:a:b", true, 123, 456, "a:b"},
        {"123:456:", false, 0, 0, ""},
        {"123::ffmpeg", false, 0, 0, ""},
        {":456:ffmpeg", false, 0, 0, ""},
        {"0:456:ffmpeg", false, 0, 0, ""},
        {"-5:456", false, 0, 0, ""},
        {"99999999999:456:ffmpeg", false, 0, 0, ""},
        {"12x:456", false, 0, 0, ""},
        {"123:45x:ffmpeg", false, 0, 0, ""},
        {"123:-4", false, 0, 0, ""},
        {"123", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto tag = parse_starter_tag(c.tag);
        // ASSERT stops the test on a mismatch, so the fields are read only from a tag that parsed.
        ASSERT_EQ(tag.has_value(), c.ok) << c.tag;
        if (!tag) continue;
        EXPECT_EQ(tag->pid, c.pid) << c.tag;
        EXPECT_EQ(tag->start_time, c.start_time) << c.tag;
        EXPECT_EQ(tag->program, c.program) << c.tag;
    }
}
