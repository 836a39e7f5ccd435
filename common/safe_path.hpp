#pragma once
// Confines a path that came from outside input (MQTT, HTTP, uploads, backups) to its folder.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qiv::common {

// base / rel when rel is relative, has no "..", no NUL or control bytes, and the result stays
// inside base; nullopt otherwise. An empty rel is refused.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel);

// An existing file or folder named by rel below base, as its real path (symbolic links followed),
// when that real path still lies inside the real path of base; nullopt otherwise. For serving
// files: a link may point elsewhere inside the folder but never out of it.
std::optional<std::filesystem::path> confined_real_path(const std::filesystem::path& base,
                                                        std::string_view rel);

// The real path of an existing `path` (absolute, or relative to the working folder) when it lies
// inside the real path of base; nullopt otherwise.
std::optional<std::filesystem::path> real_path_inside(const std::filesystem::path& base,
                                                      const std::filesystem::path& path);

// A regular file named by rel below base, as confined_real_path gives it: the one way a music,
// alarm or call-to-prayer file name from outside becomes a file to play or read.
std::optional<std::filesystem::path> confined_file(const std::filesystem::path& base, std::string_view rel);

// True when rel is one plain file name (no separators, not "." or "..").
bool is_plain_name(std::string_view rel);

}  // namespace qiv::common
