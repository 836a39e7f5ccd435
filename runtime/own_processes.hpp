#pragma once
// How the console recognises its own processes, never by a name pattern: another console on
// the same machine runs programs of the same names.
// - Every process a backend starts carries QIV_CONSOLE_ROOT=<install root> in the environment
//   it was started with, readable in /proc/<pid>/environ. A setenv after start does not show
//   there, so the backend's own entry lacks the marker that main() sets.
// - The backend itself, started by someone else, is named by its pid file Support/QIV_UI.pid.
//   Programs that wipe their own environment area (Chromium rewrites it for its process titles)
//   get a pid file too. A pid file holds the pid and its start time, so a reused pid never counts.
// Before signalling a process as one of ours, ask is_own_process() (or take the pids from
// own_processes_matching()).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/proc.hpp"

namespace qiv::runtime {

inline constexpr const char* kConsoleMarkerEnv = "QIV_CONSOLE_ROOT";

// Sets this process's marker to the install root, so that every child carries it. Only main(),
// before any thread starts.
void set_console_marker(const std::string& install_root);
// "QIV_CONSOLE_ROOT=<root>" as this console's processes carry it; empty when unset.
std::string console_marker();
bool carries_console_marker(pid_t pid);

// A process of this console: it carries the marker, or it is the backend of the pid file.
// False for every process while this process has no marker.
bool is_own_process(pid_t pid);
// Processes other than this one that are this console's and whose command line (lower-cased,
// blank-joined) contains `name_part`.
std::vector<pid_t> own_processes_matching(const std::string& name_part);

// Pid files: <install root>Support/<name>.pid of the marker's root (empty path without a marker).
std::filesystem::path pid_file(const std::string& name);
bool write_pid_file(const std::string& name, pid_t pid);
// The recorded process while it still runs as the same process.
std::optional<pid_t> recorded_process(const std::string& name);
// Removes the file only while it still names `pid`.
void remove_pid_file(const std::string& name, pid_t pid);

// The backend's own pid file ("QIV_UI"): written after start-up's port freeing, removed at a
// clean stop.
inline constexpr const char* kBackendPidName = "QIV_UI";

using common::process_start_time;

// A process to end, as found: its pid and start time; `whole_group`: its process group when it
// leads one (never this process's own).
struct Ending {
    pid_t pid = 0;
    unsigned long long start_time = 0;
    bool whole_group = false;
};
// SIGTERM to each, up to `wait` for them to end, then SIGKILL to those still there. A signal goes
// only while the pid still names the process that started at `start_time` (a group's while its
// leader is that process), so one that took the pid of an ended process is never hit.
void end_processes(const std::vector<Ending>& ending, std::chrono::milliseconds wait, common::Clock& clock);

// Ends the processes that an earlier instance of this console started (common::run and
// Child::spawn tag them, see common::kStarterEnv) and left running when it died without its
// stop: the process named in their tag is gone, or is itself such a leftover. Only the programs
// started so, by the name in their tag, never what they forked off (nor a program that replaced
// itself with one of another name, which cannot be told from those). Each one gets SIGTERM (its
// process group when it leads one), SIGKILL when still there after a while. Logs each; returns
// how many. Nothing without this process's marker.
int end_leftover_children(common::Clock& clock);

}  // namespace qiv::runtime
