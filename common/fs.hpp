#pragma once
// File helpers. Every write of a settings, cache or status file goes through atomic_write.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::common {

namespace fs = std::filesystem;

// Temporary file in the same folder, flush, fsync, rename over the target. Creates the folder.
bool atomic_write(const fs::path& target, std::string_view content, std::string* error = nullptr);

// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Rewrite in place (for the few files documented that way).
bool write_file(const fs::path& path, std::string_view content, std::string* error = nullptr);
bool append_file(const fs::path& path, std::string_view content);
// Rewrite in place, readable and writable by the owner only (also when the file was there),
// synced: for keys.
bool write_private_file(const fs::path& path, std::string_view content, std::string* error = nullptr);

bool ensure_dir(const fs::path& dir);

// Modification time in seconds since the epoch (fractional), or 0 when unavailable.
double mtime_seconds(const fs::path& path);

}  // namespace qiv::common
