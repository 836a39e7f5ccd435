#pragma once
// Memory figures of this process for benchmarks.

namespace qiv::test {

// Resident set size (VmRSS) in KiB; 0 when /proc cannot be read.
long resident_kib();

}  // namespace qiv::test
