#pragma once
// The temporaries that atomic_write (common/fs) leaves behind when its process dies mid-write.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>

namespace qiv::common {

// Removes ".<file>.tmp.<pid>.<n>" files directly in `dir` whose writer is gone:
// `writer_alive(pid)` false. Returns how many it removed.
std::size_t remove_stale_write_temps(const std::filesystem::path& dir,
                                     const std::function<bool(pid_t)>& writer_alive);

}  // namespace qiv::common
