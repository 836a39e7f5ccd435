/*
 * Reads figures about a process from Linux's /proc: memory and thread count from its status file,
 * thread names and descriptors from its folders, its state from stat. A process already gone gives
 * 0, an empty string or false instead of an error.
 */
#include "tests/support/process_memory.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace qiv::test {

namespace fs = std::filesystem;

namespace {

// The number after `key` in a /proc status file; 0 when absent.
long status_field(const std::string& status_path, const std::string& key) {
    std::ifstream in(status_path);
    std::string line;
    // "VmRSS:    1234 kB" gives 1234: stol skips the blanks after the key and stops at the unit.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return 0;
}

std::string status_of(int pid) {
    return "/proc/" + std::to_string(pid) + "/status";
}

}  // namespace

long resident_kib() {
    return status_field("/proc/self/status", "VmRSS:");
}

long resident_kib(int pid) {
    return status_field(status_of(pid), "VmRSS:");
}

long resident_anon_kib(int pid) {
    return status_field(status_of(pid), "RssAnon:");
}

int thread_count(int pid) {
    return static_cast<int>(status_field(status_of(pid), "Threads:"));
}

std::string thread_names(int pid) {
    std::map<std::string, int> names;
    std::error_code ec;
    // Threads sharing a name are counted together, giving for example "main x1, worker x4, "; an
    // unreadable name counts as "?".
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        ++names[common::trim(common::read_file(e.path() / "comm").value_or("?"))];
    std::string out;
    for (const auto& [name, n] : names) out += name + " x" + std::to_string(n) + ", ";
    return out;
}

int descriptor_count(int pid) {
    int n = 0;
    std::error_code ec;
    // For the calling process the count includes the descriptor this iterator holds on the folder.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

bool process_running(int pid) {
    const auto stat = common::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The state follows the name in parentheses, which may itself hold blanks and parentheses.
    const auto close = stat.rfind(')');
    // In "42 (a) b) S 1" the state stands two characters after the last parenthesis. Z, a process
    // that has ended but is not yet reaped, counts as not running.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace qiv::test
