#pragma once
// Memory figures of this process (or another one) for benchmarks and tests.

namespace qiv::test {

// Resident set size (VmRSS) in KiB; 0 when /proc cannot be read.
long resident_kib();
// The same of process `pid`.
long resident_kib(int pid);

}  // namespace qiv::test
