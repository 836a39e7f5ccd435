#pragma once
// Atomic writes whose file mode is fixed from the temporary file's creation on, so a key is
// never readable by others, not even for a moment.
#include <filesystem>
#include <string>
#include <string_view>

namespace qiv::common {

// As atomic_write (common/fs.hpp), with the file given `mode` (0600 for keys).
bool atomic_write_mode(const std::filesystem::path& target, std::string_view content, unsigned mode,
                       std::string* error = nullptr);

}  // namespace qiv::common
