#pragma once
#include <chrono>
#include <ctime>

namespace qiv::test {

// A wall-clock instant given in local time (so tests hold in any time zone).
inline std::chrono::system_clock::time_point local_time(int y, int mon, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace qiv::test
