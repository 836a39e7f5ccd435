#include "tests/support/process_memory.hpp"

#include <fstream>
#include <string>

namespace qiv::test {

namespace {

long resident_kib_of(const std::string& status_path) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

long resident_kib() {
    return resident_kib_of("/proc/self/status");
}

long resident_kib(int pid) {
    return resident_kib_of("/proc/" + std::to_string(pid) + "/status");
}

}  // namespace qiv::test
