#include "runtime/own_processes.hpp"

#include <unistd.h>

#include <cstdlib>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace qiv::runtime {

namespace fs = std::filesystem;

namespace {

fs::path proc_dir(pid_t pid) {
    return fs::path("/proc") / std::to_string(pid);
}

// The pid and start time a pid file records.
std::optional<std::pair<pid_t, unsigned long long>> recorded(const std::string& name) {
    const fs::path file = pid_file(name);
    if (file.empty()) return std::nullopt;
    const auto text = common::read_file(file);
    if (!text) return std::nullopt;
    const auto fields = common::split(common::trim(*text), ' ');
    if (fields.size() != 2) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(fields[0].c_str(), &end, 10);
    if (*end || pid <= 0) return std::nullopt;
    const unsigned long long started = std::strtoull(fields[1].c_str(), &end, 10);
    if (*end) return std::nullopt;
    return std::pair{static_cast<pid_t>(pid), started};
}

}  // namespace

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
    const auto environ = common::read_file(proc_dir(pid) / "environ");
    if (!environ) return false;
    for (const auto& var : common::split(*environ, '\0'))
        if (var == want) return true;
    return false;
}

std::optional<unsigned long long> process_start_time(pid_t pid) {
    const auto stat = common::read_file(proc_dir(pid) / "stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the name: state is field 3; the start time is field 22.
    std::vector<std::string> fields;
    for (auto& f : common::split(std::string_view(*stat).substr(close + 1), ' '))
        if (!f.empty()) fields.push_back(std::move(f));
    if (fields.size() < 20) return std::nullopt;
    return std::strtoull(fields[19].c_str(), nullptr, 10);
}

bool is_own_process(pid_t pid) {
    if (pid <= 0 || console_marker().empty()) return false;
    if (carries_console_marker(pid)) return true;
    return recorded_process(kBackendPidName) == pid;
}

std::vector<pid_t> own_processes_matching(const std::string& name_part) {
    std::vector<pid_t> out;
    if (console_marker().empty()) return out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        auto cmdline = common::read_file(entry.path() / "cmdline");
        if (!cmdline || cmdline->empty()) continue;
        for (auto& c : *cmdline)
            if (c == '\0') c = ' ';
        if (common::to_lower(*cmdline).find(name_part) == std::string::npos) continue;
        if (is_own_process(pid)) out.push_back(pid);
    }
    return out;
}

fs::path pid_file(const std::string& name) {
    const auto root = common::env_get(kConsoleMarkerEnv);
    if (!root || root->empty()) return {};
    return fs::path(*root) / "Support" / (name + ".pid");
}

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

void remove_pid_file(const std::string& name, pid_t pid) {
    const auto r = recorded(name);
    if (!r || r->first != pid) return;
    std::error_code ec;
    fs::remove(pid_file(name), ec);
}

}  // namespace qiv::runtime
