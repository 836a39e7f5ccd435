#pragma once
// A remote peer for tests of the web console: work run from a second network namespace.
#include "common/proc.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qiv::test {

inline constexpr const char* kOurAddress = "10.77.0.1";

// The two ends of the veth pair, both in one /24.
struct VethAddresses {
    std::string ours = kOurAddress;
    std::string theirs = "10.77.0.2";
    std::vector<std::string> more_theirs = {};  // further addresses of the other end (same /24)
    std::string their_mac = "";                 // hardware address of the other end (random when empty)
};

// Moves the calling thread (and what it starts later) into a network namespace of its own with
// lo up, so a test may bind the console's fixed ports. Needs the rights that scripts/in-netns
// gives; false with `error` otherwise.
inline bool enter_fresh_network(std::string* error) {
    if (::unshare(CLONE_NEWNET) != 0) {
        *error = "unshare: no rights (run inside scripts/in-netns)";
        return false;
    }
    common::RunOptions own;
    own.private_netns = true;  // the namespace just made
    const auto r = common::run({"ip", "link", "set", "lo", "up"}, own);
    if (!r.ok()) *error = "lo: " + r.err;
    return r.ok();
}

// Whether the interface `name` of the calling thread's namespace has its carrier.
inline bool interface_running(const std::string& name) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool running = false;
    for (auto* a = list; a; a = a->ifa_next)
        if (a->ifa_name == name && (a->ifa_flags & IFF_RUNNING)) running = true;
    ::freeifaddrs(list);
    return running;
}

// Runs `work` on a thread inside a second network namespace joined to the calling thread's by a
// veth pair (ours 10.77.0.1, the other 10.77.0.2 unless given), so the server sees a real remote
// peer.
// Sockets and threads that `work` makes stay in that namespace, and keep it and the pair alive,
// after it returns: stand-ins made there serve from it until they are destroyed.
// Needs the rights that scripts/in-netns gives; false with `error` otherwise.
inline bool run_from_second_namespace(const std::function<void()>& work, std::string* error,
                                      const VethAddresses& addresses = {}) {
    static std::atomic<int> counter{0};
    const std::string n = std::to_string(::getpid() % 10000) + "x" + std::to_string(counter++);
    // The caller may itself run in a namespace of its own thread: its task id names it.
    const pid_t caller = static_cast<pid_t>(::gettid());
    bool ok = false;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            *error = "unshare: no rights (run inside scripts/in-netns)";
            return;
        }
        const std::string ours = "qo" + n, theirs = "qt" + n, pid = std::to_string(caller);
        // Each step changes only the two private namespaces, and says so to the guard.
        common::RunOptions own;
        own.private_netns = true;
        std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "set", "lo", "up"},
            {"ip", "link", "add", theirs, "type", "veth", "peer", "name", ours, "netns", pid},
            {"ip", "addr", "add", addresses.theirs + "/24", "dev", theirs}};
        for (const auto& a : addresses.more_theirs)
            steps.push_back({"ip", "addr", "add", a + "/24", "dev", theirs});
        if (!addresses.their_mac.empty())
            steps.push_back({"ip", "link", "set", theirs, "address", addresses.their_mac});
        steps.push_back({"ip", "link", "set", theirs, "up"});
        steps.push_back(
            {"nsenter", "-t", pid, "-n", "ip", "addr", "add", addresses.ours + "/24", "dev", ours});
        steps.push_back({"nsenter", "-t", pid, "-n", "ip", "link", "set", ours, "up"});
        for (const auto& step : steps) {
            const auto r = common::run(step, own);
            if (!r.ok()) {
                *error = "veth setup: " + r.err;
                return;
            }
        }
        work();
        ok = true;
    });
    t.join();
    // A fresh veth has no carrier for a moment; tools that pick an interface by itself
    // (arp-scan) would not see ours yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ok && !interface_running("qo" + n) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ok;
}

}  // namespace qiv::test
