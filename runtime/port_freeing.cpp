/*
 * Looks up which processes hold the given ports and ends those that belong to this console. Each
 * pass takes one snapshot from socket_owners(), filters it by port, owner and state, and passes
 * what is ours to end_processes(). free_listener_ports() and free_own_listener_ports() add the
 * environment switch and differ only in the `listening_only` flag, which also changes what is
 * logged.
 */
#include "runtime/port_freeing.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "common/env.hpp"
#include "common/log.hpp"
#include "runtime/own_processes.hpp"
#include "runtime/port_owners.hpp"

namespace qiv::runtime {

namespace {

constexpr auto kTermWait = std::chrono::milliseconds(1500);
constexpr auto kSettle = std::chrono::milliseconds(350);

std::string phase_text(std::string_view phase) {
    return phase.empty() ? "" : " (" + std::string(phase) + ")";
}

}  // namespace

bool port_cleanup_enabled() {
    return common::env_str("QIV_PORT_CLEANUP", "1") == "1";
}

int free_own_ports(const std::vector<int>& ports, std::string_view phase, bool listening_only,
                   common::Clock& clock) {
    const std::string ph = phase_text(phase);
    std::string error;
    const auto table = socket_owners(&error);
    if (!table) {
        if (!listening_only)
            common::log("⚠️ Port cleanup skipped" + ph + " (net_connections failed): " + error);
        return 0;
    }
    const pid_t self = ::getpid();
    // A process often has several sockets on these ports, for instance a listener and its
    // connections; it is logged and ended once.
    std::set<pid_t> handled;
    int ended = 0;
    for (const auto& s : *table) {
        if (std::find(ports.begin(), ports.end(), s.socket.port) == ports.end()) continue;
        // Pid 0 marks a socket whose owner could not be found, so there is nothing to signal.
        if (s.pid <= 0 || s.pid == self || handled.contains(s.pid)) continue;
        // UDP sockets are reported as "NONE" and have no listening state, so they pass along with
        // TCP listeners.
        if (listening_only && s.socket.status != "LISTEN" && s.socket.status != "NONE") continue;
        handled.insert(s.pid);
        // Taken before the ownership tests: should the pid pass to another process after them,
        // end_processes() sees a different start time and sends nothing.
        const auto started = process_start_time(s.pid);
        const std::string who = "PID=" + std::to_string(s.pid) + " name='" + s.name + "'";
        // The same program of another console on this machine is not ours either.
        if (!is_own_instance(s.name, s.cmdline) || !is_own_process(s.pid)) {
            common::log("ℹ️ port " + std::to_string(s.socket.port) + " is held by " + who +
                        " (not ours) - " +
                        (listening_only ? "the web UI will use its legacy port" : "left running") + ph);
            continue;
        }
        if (listening_only) {
            common::log("🧹 Freeing port" + ph + ": terminating our previous instance " + who + " (" +
                        s.socket.proto + ":" + std::to_string(s.socket.port) + ")");
        } else {
            common::log("🧹 Freeing port" + ph + ": terminating " + who + " (" + s.socket.proto + ":" +
                        std::to_string(s.socket.port) + " status=" + s.socket.status + ")");
        }
        // The false limits the signals to this one process, even if it leads a group.
        if (started) end_processes({{s.pid, *started, false}}, kTermWait, clock);
        ++ended;
    }
    // One pause after the whole pass, and none when nothing was ended.
    if (ended > 0) clock.sleep_for(kSettle);
    return ended;
}

int free_listener_ports(const std::vector<int>& ports, std::string_view phase, common::Clock& clock) {
    if (!port_cleanup_enabled()) return 0;
    return free_own_ports(ports, phase, false, clock);
}

int free_own_listener_ports(const std::vector<int>& ports, std::string_view phase, common::Clock& clock) {
    if (!port_cleanup_enabled()) return 0;
    return free_own_ports(ports, phase, true, clock);
}

void free_required_ports(common::Clock& clock) {
    free_listener_ports(QIV_ALL_SERVICE_PORTS, "startup", clock);
    free_own_listener_ports(QIV_WEB_STD_PORTS, "startup", clock);
}

}  // namespace qiv::runtime
