#pragma once
// CPU time of the calling thread: bounds the work a call does without the machine's load
// stretching the figure, as it stretches wall time.
#include <chrono>
#include <ctime>

namespace qiv::test {

inline std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace qiv::test
