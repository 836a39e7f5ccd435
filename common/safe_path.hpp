#pragma once
// Confines a path that came from outside input (MQTT, HTTP, uploads, backups) to its folder.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qiv::common {

// base / rel when rel is relative, has no "..", no NUL or control bytes, and the result stays
// inside base; nullopt otherwise. An empty rel is refused.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel);

// True when rel is one plain file name (no separators, not "." or "..").
bool is_plain_name(std::string_view rel);

}  // namespace qiv::common
