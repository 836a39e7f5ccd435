#pragma once
// Memory, thread and descriptor figures of this process (or another one) for benchmarks and tests,
// and whether another one still runs.
#include <string>

namespace qiv::test {

// Resident set size (VmRSS) in KiB; 0 when /proc cannot be read.
long resident_kib();
// The same of process `pid`.
long resident_kib(int pid);
// Its anonymous part (RssAnon: heap, stacks), without mapped files such as loaded libraries.
long resident_anon_kib(int pid);
// Threads of process `pid` right now (0 when it is gone).
int thread_count(int pid);
// Its threads by name ("name xN, ..."), for a failure message.
std::string thread_names(int pid);
// Its open file descriptors right now (0 when it is gone).
int descriptor_count(int pid);
// Whether process `pid` is there and not a zombie.
bool process_running(int pid);

}  // namespace qiv::test
