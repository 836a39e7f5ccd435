#pragma once
// The temporaries that atomic_write (common/fs) leaves behind when its process dies mid-write.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace qiv::common {

// Removes ".<file>.tmp.<pid>.<n>" files directly in `dir` whose writer is gone:
// `writer_alive(pid)` false. Returns the files it removed.
std::vector<std::filesystem::path> remove_stale_write_temps(const std::filesystem::path& dir,
                                                            const std::function<bool(pid_t)>& writer_alive);

}  // namespace qiv::common
