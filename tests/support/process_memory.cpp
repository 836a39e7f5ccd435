#include "tests/support/process_memory.hpp"

#include <fstream>
#include <string>

namespace qiv::test {

long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace qiv::test
