/*
 * Runs avahi-daemon as a forked child with a /run of its own and queries it through avahi-browse.
 * start() brings up the bus first, because the daemon gets the bus address in its environment,
 * then forks and polls the daemon's log for the line that reports readiness. The destructor stops
 * and reaps the child by the process id kept from the fork; the bus member goes after it.
 */
#include "tests/support/private_avahi.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/message_log.hpp"

namespace qiv::test {

using namespace std::chrono_literals;

PrivateAvahi::~PrivateAvahi() {
    // Covers a start() that was not called or did not get as far as a child: kill() on -1 would
    // signal every process this one is allowed to.
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 5s;
    // WNOHANG gives 0 while the child still runs; its id once reaped, or -1 on an error, ends the
    // loop.
    while (::waitpid(daemon_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(daemon_, SIGKILL);
            ::waitpid(daemon_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
}

bool PrivateAvahi::start() {
    if (!bus_.start(&error_)) return false;
    const auto config = dir_.path() / "avahi-daemon.conf";
    common::write_file(config,
                       "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                       "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    const std::string log = (dir_.path() / "avahi.log").string();
    // Everything the child needs is made before the fork: it only makes system calls.
    std::vector<std::string> args = {"avahi-daemon", "-f", config.string(), "--no-drop-root", "--no-chroot",
                                     "--no-rlimits"};
    // Holds pointers into the strings of args, so args must not change from here on; execvpe needs
    // the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& [k, v] : bus_.env()) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC drops this descriptor at the exec, while the dup2 copies on 1 and 2 stay open for
    // the daemon.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    daemon_ = ::fork();
    if (daemon_ == 0) {
        ::setpgid(0, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // A private /run: the mounts below are seen by this daemon alone.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            ::_exit(126);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    if (daemon_ < 0) {
        error_ = "fork failed";
        return false;
    }
    const bool up = wait_until(
        [&] { return common::read_file(log).value_or("").find("Server startup complete") != std::string::npos; },
        10s);
    // daemon_ stays set here, so the destructor still stops a daemon that was too slow.
    if (!up) error_ = "avahi-daemon did not start: " + common::read_file(log).value_or("");
    return up;
}

std::string PrivateAvahi::browse(const std::string& type) const {
    common::RunOptions opts;
    opts.timeout = 10s;
    // Without these variables avahi-browse would look for its daemon on the machine's system bus.
    opts.extra_env = bus_.env();
    return common::run({"avahi-browse", "-rtp", type}, opts).out;
}

}  // namespace qiv::test
