/*
 * Recognises this console's processes through /proc and pid files, and ends those that have to go.
 * The marker variable in this process's own environment is the shared state: it is compared with
 * other processes' environments and also gives the root for the pid files, so until
 * set_console_marker() has run the lookups find nothing. A process is held as pid plus start time
 * from the moment it is found until it is signalled, since the kernel reuses pids.
 * end_leftover_children() gathers tagged processes, decides which have lost their starter and
 * hands those to end_processes().
 */
#include "runtime/own_processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::runtime {

namespace fs = std::filesystem;

namespace {

fs::path proc_dir(pid_t pid) {
    return fs::path("/proc") / std::to_string(pid);
}

// The pid and start time a pid file records.
std::optional<std::pair<pid_t, unsigned long long>> recorded(const std::string& name) {
    // Without a marker there is no root and so no file; this counts as no record.
    const fs::path file = pid_file(name);
    if (file.empty()) return std::nullopt;
    const auto text = common::read_file(file);
    if (!text) return std::nullopt;
    const auto fields = common::split(common::trim(*text), ' ');
    // "4211 88123\n" is trimmed and split into "4211" and "88123". A file with a pid alone gives
    // one field and is rejected, because the pid could not be checked for reuse.
    if (fields.size() != 2) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(fields[0].c_str(), &end, 10);
    // A non-NUL *end means trailing text, as in "42x". An empty field parses as 0 and falls to the
    // second test.
    if (*end || pid <= 0) return std::nullopt;
    const unsigned long long started = std::strtoull(fields[1].c_str(), &end, 10);
    if (*end) return std::nullopt;
    return std::pair{static_cast<pid_t>(pid), started};
}

}  // namespace

// The final 1 overwrites a marker inherited from whatever started this process, so children carry
// this root and not the parent's.
void set_console_marker(const std::string& install_root) {
    ::setenv(kConsoleMarkerEnv, install_root.c_str(), 1);
}

std::string console_marker() {
    const auto marker = common::env_get(kConsoleMarkerEnv);
    if (!marker || marker->empty()) return {};
    return std::string(kConsoleMarkerEnv) + "=" + *marker;
}

bool carries_console_marker(pid_t pid) {
    const std::string want = console_marker();
    if (want.empty() || pid <= 0) return false;
    // The kernel refuses this read for processes of other users without the needed privileges;
    // they then count as not carrying the marker.
    const auto environ = common::read_file(proc_dir(pid) / "environ");
    if (!environ) return false;
    // Entries are NUL-separated and compared whole, so a root of /opt/a does not match a process
    // of /opt/ab.
    for (const auto& var : common::split(*environ, '\0'))
        if (var == want) return true;
    return false;
}

namespace {

// Every process but this one.
std::vector<pid_t> other_processes() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Keeps the numeric entries of /proc and passes over ones like "self". Nine digits at most
        // (999999999) fit a 32-bit pid_t, so neither stol nor the cast can overflow.
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid != self) out.push_back(pid);
    }
    return out;
}

}  // namespace

bool is_own_process(pid_t pid) {
    if (pid <= 0 || console_marker().empty()) return false;
    if (carries_console_marker(pid)) return true;
    // An empty optional is unequal to any pid, so a missing or outdated pid file yields false
    // here.
    return recorded_process(kBackendPidName) == pid;
}

// `name_part` must be passed in lower case: only the command line is lowered before the search.
std::vector<pid_t> own_processes_matching(const std::string& name_part) {
    std::vector<pid_t> out;
    if (console_marker().empty()) return out;
    for (const pid_t pid : other_processes()) {
        auto cmdline = common::read_file(proc_dir(pid) / "cmdline");
        // Kernel threads have an empty command line and drop out here.
        if (!cmdline || cmdline->empty()) continue;
        // Arguments are NUL-separated; with blanks in between, `name_part` can span several of
        // them.
        for (auto& c : *cmdline)
            if (c == '\0') c = ' ';
        if (common::to_lower(*cmdline).find(name_part) == std::string::npos) continue;
        if (is_own_process(pid)) out.push_back(pid);
    }
    return out;
}

namespace {

// Still the process that started at `start_time`, and not a zombie (which holds nothing any more).
bool still_running(pid_t pid, unsigned long long start_time) {
    // A process that is gone has no start time, and an empty optional also compares unequal.
    if (process_start_time(pid) != start_time) return false;
    const auto stat = common::read_file(proc_dir(pid) / "stat");
    if (!stat) return false;
    // The name stands in parentheses and may itself hold ')' or blanks, so the last ')' is the one
    // that ends it. In "812 (a) b) Z 1" it is at index 9 and the state letter at 11.
    const auto close = stat->rfind(')');
    // A stat text too short to show a state counts as running.
    return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// Signals `e` (its group when it leads one of its own) while its pid still names it.
bool signal_process(const Ending& e, int sig, pid_t own_group) {
    if (!still_running(e.pid, e.start_time)) return false;
    // A negative pid makes kill() address the whole group, which is right only when the process
    // leads it. Excluding our own group keeps the signal from hitting this process too.
    const bool group = e.whole_group && ::getpgid(e.pid) == e.pid && e.pid != own_group;
    return ::kill(group ? -e.pid : e.pid, sig) == 0;
}

}  // namespace

void end_processes(const std::vector<Ending>& ending, std::chrono::milliseconds wait, common::Clock& clock) {
    constexpr auto kPollStep = std::chrono::milliseconds(50);
    const pid_t own_group = ::getpgrp();
    std::vector<Ending> signalled;
    // Only processes that took the SIGTERM are waited for; one already gone or not permitted to us
    // would otherwise hold up the loop for nothing.
    for (const auto& e : ending)
        if (signal_process(e, SIGTERM, own_group)) signalled.push_back(e);
    const auto running = [](const Ending& e) { return still_running(e.pid, e.start_time); };
    // The time is counted in sleep steps, not read from the clock: a wait of 2000 ms means at most
    // 40 sleeps, fewer once all have ended.
    for (auto waited = std::chrono::milliseconds(0);
         waited < wait && std::any_of(signalled.begin(), signalled.end(), running); waited += kPollStep)
        clock.sleep_for(kPollStep);
    // signal_process() checks the start time again, so those that ended during the wait get no
    // SIGKILL.
    for (const auto& e : signalled) signal_process(e, SIGKILL, own_group);
}

int end_leftover_children(common::Clock& clock) {
    const std::string marker = console_marker();
    if (marker.empty()) return 0;
    const pid_t self = ::getpid();
    const std::string tag_prefix = std::string(common::kStarterEnv) + "=";
    // This console's processes with the tag of the process that started them.
    struct Tagged {
        unsigned long long start_time = 0;
        common::StarterTag tag;
        std::string comm;
    };
    std::map<pid_t, Tagged> tagged;
    for (const pid_t pid : other_processes()) {
        // Read before environ and comm and compared again after them, so that all three belong to
        // one process.
        const auto started = process_start_time(pid);
        if (!started) continue;
        const auto environ = common::read_file(proc_dir(pid) / "environ");
        if (!environ) continue;
        bool ours = false;
        std::optional<common::StarterTag> tag;
        for (const auto& var : common::split(*environ, '\0')) {
            if (var == marker) ours = true;
            if (var.starts_with(tag_prefix)) tag = common::parse_starter_tag(var.substr(tag_prefix.size()));
        }
        if (!ours || !tag) continue;
        // An unreadable name becomes "?", which fails the comparison below when the tag names a
        // program. The kernel ends comm with a newline, which has to go before comparing.
        std::string comm = common::read_file(proc_dir(pid) / "comm").value_or("?");
        if (comm.ends_with('\n')) comm.pop_back();
        // What the started program forked off inherits its tag but runs under another name; the
        // kernel keeps 15 bytes of a name.
        if (!tag->program.empty() && comm != tag->program.substr(0, 15)) continue;
        // What was read is of the process that started then, not of one that took its pid since.
        if (process_start_time(pid) != started) continue;
        tagged[pid] = {*started, std::move(*tag), std::move(comm)};
    }
    // A leftover: its starter is gone, or is a leftover itself (a web console child's children).
    std::map<pid_t, bool> leftover;
    // Follows the chain of starters and remembers each answer. Say 510 was started by 500, and 500
    // by 400, which is gone: 510 finds 500 in `tagged` with the same start time and asks about it;
    // 400 is not there and has no start time, so 500 is a leftover and so is 510. A starter pid
    // now used by another process fails the start time comparison and counts as gone.
    const std::function<bool(pid_t, int)> is_leftover = [&](pid_t pid, int depth) {
        if (const auto it = leftover.find(pid); it != leftover.end()) return it->second;
        const common::StarterTag& t = tagged.at(pid).tag;
        bool result = false;
        // Children of this very process are kept. The depth limit ends overlong or circular
        // chains, and a process reached at that depth is kept as well.
        if (t.pid != self && depth < 8) {
            if (const auto it = tagged.find(t.pid);
                it != tagged.end() && it->second.start_time == t.start_time)
                result = is_leftover(t.pid, depth + 1);
            else
                result = process_start_time(t.pid) != t.start_time;
        }
        return leftover[pid] = result;
    };
    std::vector<Ending> ending;
    for (const auto& [pid, t] : tagged) {
        if (!is_leftover(pid, 0)) continue;
        common::log("🧹 Ending " + t.comm + " (PID " + std::to_string(pid) +
                    "), left running by an earlier instance that did not stop");
        ending.push_back({pid, t.start_time, true});
    }
    end_processes(ending, std::chrono::milliseconds(2000), clock);
    // Counts the processes picked for ending, without checking that each one did end.
    return static_cast<int>(ending.size());
}

fs::path pid_file(const std::string& name) {
    const auto root = common::env_get(kConsoleMarkerEnv);
    if (!root || root->empty()) return {};
    return fs::path(*root) / "Support" / (name + ".pid");
}

// Writes the "<pid> <start time>" form that recorded() parses. Fails without a marker, and for a
// pid that has no start time because it no longer runs.
bool write_pid_file(const std::string& name, pid_t pid) {
    const fs::path file = pid_file(name);
    const auto started = process_start_time(pid);
    if (file.empty() || !started) return false;
    return common::atomic_write(file, std::to_string(pid) + " " + std::to_string(*started) + "\n");
}

std::optional<pid_t> recorded_process(const std::string& name) {
    const auto r = recorded(name);
    if (!r || process_start_time(r->first) != r->second) return std::nullopt;
    return r->first;
}

// Compares the pid alone, not the start time, so the file can still be removed after its process
// has ended.
void remove_pid_file(const std::string& name, pid_t pid) {
    const auto r = recorded(name);
    if (!r || r->first != pid) return;
    std::error_code ec;
    fs::remove(pid_file(name), ec);
}

}  // namespace qiv::runtime
