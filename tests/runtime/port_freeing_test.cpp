/*
 * Checks which processes a starting console may end to get its ports and leftovers out of the way,
 * and which it must leave running. Ownership is judged by process name and command line, an
 * environment marker, a pid file with a start time, and a tag naming the starter. The kernel's
 * socket tables are parsed from fixed text, while the other process tests spawn real Python, shell
 * and sleep processes and look at who is still alive. When a foreign program keeps the HTTP port,
 * the web console's fallback port is followed into the discovery reply. Marker and settings travel
 * through the environment, so they must be in place before a child is spawned.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/clock.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/fs.hpp"
#include "runtime/discovery_responder.hpp"
#include "runtime/own_processes.hpp"
#include "runtime/port_freeing.hpp"
#include "runtime/port_owners.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::runtime;
using qiv::test::ScopedEnv;
namespace fs = std::filesystem;

TEST(PortOwners, OwnInstancesOnly) {
    struct Case {
        const char* name;
        const char* cmdline;
        bool own;
    };
    // A name alone isn't enough for an interpreter: `python3` counts when its command line names
    // our program, and not when it runs `http.server`. A matching word in the arguments of another
    // program, as in mosquitto's config path, doesn't count either.
    const Case cases[] = {
        {"QIV_UI", "/opt/qiv/QIV_UI", true},
        {"qiv_ui", "./qiv_ui --web-child", true},
        {"python3", "python3 -m QIV_console_web", true},
        {"python3", "/usr/bin/python3 /home/qiv/REZAZE/main.py", true},
        {"mosquitto", "/usr/sbin/mosquitto -c /etc/mosquitto/rezaze.conf", false},  // not an interpreter
        {"asterisk", "/usr/sbin/asterisk -f", false},
        {"python3", "python3 -m http.server 80", false},
        {"nginx", "nginx: master process", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_own_instance(c.name, c.cmdline), c.own) << c.name << " " << c.cmdline;
}

TEST(PortOwners, ParsesTheKernelTables) {
    // Header line, then rows: sl local remote st queues timers uid timeout inode ...
    const std::string tcp =
        "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode\n"
        "0: 00000000:1F9A 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 4242 1 0\n"
        "1: 0100007F:0050 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0 4343 1 0\n";
    // The header line is skipped and each row gives one entry. Ports are hexadecimal: `1F9A` is
    // 4096 + 3840 + 144 + 10 = 8090 and `0050` is 80. State `0A` reads as LISTEN and `01` as
    // ESTABLISHED; the inode is the tenth field.
    const auto rows = parse_proc_net(tcp, "tcp");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].port, 8090);
    EXPECT_EQ(rows[0].status, "LISTEN");
    EXPECT_EQ(rows[0].inode, 4242u);
    EXPECT_EQ(rows[1].port, 80);
    EXPECT_EQ(rows[1].status, "ESTABLISHED");
    // An IPv6 address takes 32 hex digits instead of 8, so the port must be found by the colon and
    // not by a fixed offset. `1388` is 5000.
    const std::string zeros(32, '0');
    const std::string udp6 =
        "sl local_address remote_address st ...\n"
        "12: " +
        zeros + ":1388 " + zeros +
        ":0000 07 00000000:00000000 00:00000000 00000000 0 0 777 2 0000000000000000 0\n";
    const auto u = parse_proc_net(udp6, "udp");
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].port, 5000);
    // UDP sockets don't listen, so the state column, here `07`, isn't translated as it is for TCP.
    EXPECT_EQ(u[0].status, "NONE");
}

namespace {

// The interpreter binary itself (PATH may hold a wrapper script that dispatches by name).
fs::path interpreter() {
    // Static, so Python is asked once for the whole run. If it can't be run or its path can't be
    // resolved, the path is empty.
    static const fs::path path = [] {
        const auto found = qiv::common::run({"python3", "-c", "import sys; print(sys.executable)"});
        std::error_code ec;
        return found.ok() ? fs::canonical(qiv::common::trim(found.out), ec) : fs::path();
    }();
    return path;
}

// A python process under a chosen program name that listens on a free TCP port and prints it.
// With `stubborn` it ignores SIGTERM, so only the kill after the grace time ends it.
struct PortHolder {
    std::unique_ptr<qiv::common::Child> child;
    // Stays 0 if there is no interpreter, the spawn fails or the child prints no port; the tests
    // assert that it is above 0.
    int port = 0;

    PortHolder(const fs::path& dir, const std::string& program_name, bool stubborn, int port_wanted = 0,
               std::map<std::string, std::string> env = {}) {
        const fs::path python = interpreter();
        if (python.empty()) return;
        const fs::path exe = dir / program_name;
        fs::create_directories(dir);
        // Started through a symlink, the process carries the link's name, so the same interpreter
        // can pass as `QIV_UI` or as a stranger. Creating a link that already exists throws, so
        // each holder needs its own directory or name.
        fs::create_symlink(python, exe);
        // SIGTERM is ignored before the port is printed, so by the time the constructor returns a
        // stubborn holder is already stubborn. A wanted port of 0 lets the kernel choose a free
        // one, which `getsockname` then reports.
        const std::string code = std::string("import socket, signal, sys, time\n") +
                                 (stubborn ? "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" : "") +
                                 "s = socket.socket()\n"
                                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                 "s.bind(('0.0.0.0', " +
                                 std::to_string(port_wanted) +
                                 "))\n"
                                 "s.listen(1)\n"
                                 "print(s.getsockname()[1], flush=True)\n"
                                 "time.sleep(120)\n";
        qiv::common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env = std::move(env);
        child = qiv::common::Child::spawn({exe.string(), "-c", code}, opts);
        if (!child) return;
        // Read byte by byte up to the newline, which blocks until the child listens. If the child
        // dies first the pipe closes, the line stays empty and `atoi` gives 0.
        std::string line;
        char c;
        while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
        port = std::atoi(line.c_str());
    }
    // `wait` returns no value while the process lives, so this takes up to 100 ms for a running
    // child. A holder that never started counts as not running.
    bool running() { return child && !child->wait(std::chrono::milliseconds(100)); }
};

}  // namespace

TEST(PortFreeing, EndsOurEarlierInstanceAndLeavesForeignProgramsRunning) {
    qiv::test::TempDir dir;
    // This console's marker; the holders inherit it unless they say otherwise.
    ScopedEnv marker(kConsoleMarkerEnv, dir.path().string() + "/root/");
    // Inherits the marker and has our name, so both signs point to this console. It ignores
    // SIGTERM, so asking politely isn't enough to end it.
    PortHolder ours(dir.path() / "ours", "QIV_UI", true);
    // Our earlier backend, known only by its pid file (its own environment lacks the marker).
    PortHolder recorded(dir.path() / "recorded", "QIV_UI", false, 0, {{kConsoleMarkerEnv, ""}});
    // Our name but another console's marker: a second installation on the same machine must
    // survive.
    PortHolder other_console(dir.path() / "other", "QIV_UI", false, 0, {{kConsoleMarkerEnv, "/srv/other/"}});
    // The reverse case: it inherits our marker but has a foreign name, so the marker alone must
    // not be enough.
    PortHolder foreign(dir.path() / "foreign", "holder", false);
    for (const auto* h : {&ours, &recorded, &other_console, &foreign}) ASSERT_GT(h->port, 0);
    const std::vector<int> ports = {ours.port, recorded.port, other_console.port, foreign.port};
    qiv::common::FakeClock clock;

    ::setenv("QIV_PORT_CLEANUP", "0", 1);
    // With the cleanup switched off by the variable nothing is ended, and the holder that would
    // qualify is still there for the next step.
    EXPECT_EQ(free_own_listener_ports(ports, "pre-web-server", clock), 0);
    EXPECT_TRUE(ours.running());
    ::unsetenv("QIV_PORT_CLEANUP");

    // A pid file whose start time differs names a process that merely reuses the pid.
    const auto started = process_start_time(recorded.child->pid());
    ASSERT_TRUE(started);
    const std::string pid = std::to_string(recorded.child->pid());
    // The right pid with a start time one too high, as if the recorded process had ended and its
    // number had gone to another.
    ASSERT_TRUE(qiv::common::atomic_write(pid_file(kBackendPidName),
                                          pid + " " + std::to_string(*started + 1) + "\n"));
    // Just `ours` is ended. The recorded backend lacks the marker and its pid file doesn't match,
    // so nothing ties it to this console yet.
    EXPECT_EQ(free_listener_ports(ports, "startup", clock), 1);
    EXPECT_TRUE(ours.child->wait(std::chrono::seconds(5)).has_value()) << "our old instance still runs";
    EXPECT_TRUE(recorded.running());
    // The process being gone isn't the goal by itself: the port must be free to bind again.
    EXPECT_TRUE(web_ports::can_bind(ours.port).first);

    ASSERT_TRUE(
        qiv::common::atomic_write(pid_file(kBackendPidName), pid + " " + std::to_string(*started) + "\n"));
    // Now pid and start time both match, which is enough without the marker. The count is 1
    // because `ours` went in the earlier call.
    EXPECT_EQ(free_listener_ports(ports, "startup", clock), 1);
    EXPECT_TRUE(recorded.child->wait(std::chrono::seconds(5)).has_value())
        << "the recorded backend still runs";
    EXPECT_TRUE(other_console.running());
    EXPECT_TRUE(foreign.running());
}

TEST(PortFreeing, ForeignProgramOnTheHttpPortMovesTheWebConsoleToItsLegacyPort) {
    qiv::test::TempDir dir;
    PortHolder foreign(dir.path(), "webserver", false);
    ASSERT_GT(foreign.port, 0);
    qiv::common::FakeClock clock;
    ::setenv("QIV_HTTP_PORT", std::to_string(foreign.port).c_str(), 1);
    ::setenv("QIV_ENABLE_HTTPS", "0", 1);

    // The holder isn't ours, so the port stays taken and the choice of listeners has to work
    // around it.
    EXPECT_EQ(free_own_listener_ports({foreign.port}, "startup", clock), 0);
    EXPECT_TRUE(foreign.running());
    const auto plan = web_ports::choose_listeners(dir.path());
    // The taken port is replaced by 8090 as the main one. The separate legacy listener is then 0,
    // since the same port can't be opened twice.
    EXPECT_EQ(plan.http, 8090);
    EXPECT_EQ(plan.http_legacy, 0);

    // The chosen port is stored in the directory that the responder is given too; that is how the
    // reply can name the real port and not the configured one.
    web_ports::write_effective(dir.path(), plan.http);
    DiscoveryResponder responder(dir.path(), [] { return DiscoveryIdentity{}; });
    const std::string reply = responder.create_response();
    ASSERT_EQ(reply.size(), 576u);
    // The low byte comes first: 0x9a is 154 and 0x1f is 31, and 154 + 31 * 256 = 8090.
    EXPECT_EQ(reply.substr(180, 2), std::string("\x9a\x1f", 2));  // 8090
    ::unsetenv("QIV_HTTP_PORT");
    ::unsetenv("QIV_ENABLE_HTTPS");
}

// What a backend killed without its stop left running ends at the next start: the programs it
// started, named in their tag, not what they forked off (a daemon that inherits the tag) nor
// what a live process started.
TEST(OwnProcesses, EndsWhatADeadStarterLeftButNotWhatItForkedOff) {
    using qiv::common::Child;
    qiv::test::TempDir dir;
    const std::string root = dir.path().string() + "/root/";
    ScopedEnv marker(kConsoleMarkerEnv, root);
    // A starter that is gone, as its children's tags name it.
    auto starter = Child::spawn({"sleep", "600"});
    ASSERT_TRUE(starter);
    // Must be read while the starter still runs, as it can't be looked up once the process is
    // gone.
    const auto starter_start = process_start_time(starter->pid());
    ASSERT_TRUE(starter_start);
    // The tag names the starter by pid and start time together, so a later process that gets the
    // same pid isn't mistaken for a living starter.
    const std::string dead = std::to_string(starter->pid()) + ":" + std::to_string(*starter_start);
    starter.reset();

    // Longer than the 15 bytes the kernel keeps of a process name.
    const fs::path script = dir.path() / "left-running-script.sh";
    const fs::path forked_pid = dir.path() / "forked.pid";
    // The script puts a `sleep` in a session of its own, writes down its pid and then waits, so
    // both run at the same time. The `sleep` inherits the script's environment and with it the
    // tag.
    ASSERT_TRUE(qiv::common::write_file(
        script, "#!/bin/sh\nsetsid sleep 600 &\necho $! > '" + forked_pid.string() + "'\nwait\n"));
    fs::permissions(script, fs::perms::owner_all);
    const auto tagged = [&](const std::string& tag) {
        Child::Options o;
        o.extra_env = {{kConsoleMarkerEnv, root}, {qiv::common::kStarterEnv, tag}};
        return o;
    };
    // This tag also names the program that was started. The script's daemon inherits the same
    // text, but its own name is `sleep`, and that difference is what spares it.
    auto left_script = Child::spawn({script.string()}, tagged(dead + ":left-running-script.sh"));
    auto left_unnamed = Child::spawn({"sleep", "600"}, tagged(dead));  // a tag of an older version
    Child::Options ours;
    ours.extra_env = {{kConsoleMarkerEnv, root}};
    auto kept = Child::spawn({"sleep", "600"}, ours);  // its starter, this process, runs
    ASSERT_TRUE(left_script && left_unnamed && kept);
    // The script's daemon, once it runs as itself.
    pid_t daemon = 0;
    ASSERT_TRUE(qiv::test::wait_until([&] {
        // The pid file may not be there yet or still be empty; both give 0 and the wait goes on.
        // The check of the name holds until `setsid` has become `sleep`.
        daemon = std::atoi(qiv::common::read_file(forked_pid).value_or("0").c_str());
        return daemon > 0 &&
               qiv::common::read_file("/proc/" + std::to_string(daemon) + "/comm").value_or("") == "sleep\n";
    }));
    const auto daemon_start = process_start_time(daemon);
    ASSERT_TRUE(daemon_start);

    // Two: the script, whose name fits its tag, and the `sleep` with the tag that names no
    // program.
    EXPECT_EQ(end_leftover_children(*qiv::common::system_clock()), 2);
    EXPECT_TRUE(left_script->wait(std::chrono::seconds(5)).has_value());
    EXPECT_TRUE(left_unnamed->wait(std::chrono::seconds(5)).has_value());
    EXPECT_FALSE(kept->poll());
    // Compares start times and not just whether the pid exists, so a reused pid can't pass for the
    // surviving daemon.
    EXPECT_EQ(process_start_time(daemon), daemon_start) << "the forked-off daemon was ended";
    // A second pass finds nothing more, so the daemon isn't taken for a leftover even after its
    // parent script has gone.
    EXPECT_EQ(end_leftover_children(*qiv::common::system_clock()), 0);
    // It was spared on purpose and would go on sleeping for up to ten minutes. The start time is
    // checked again so that no other process with this pid gets the signal.
    if (process_start_time(daemon) == daemon_start) ::kill(daemon, SIGKILL);
}
