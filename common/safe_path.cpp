/*
 * Turns a relative name into a path below a base folder in two stages. safe_join judges the text
 * alone and never touches the disk; real_path_inside resolves symbolic links and judges where the
 * path really ends. confined_real_path runs them in that order, and confined_file adds a file type
 * check.
 */
#include "common/safe_path.hpp"

#include "common/text.hpp"

namespace qiv::common {

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel) {
    if (rel.empty() || contains_control(rel)) return std::nullopt;
    if (rel.find('\\') != std::string_view::npos) return std::nullopt;
    const std::filesystem::path r(rel);
    if (r.is_absolute() || r.has_root_name() || r.has_root_directory()) return std::nullopt;
    for (const auto& part : r) {
        if (part == "..") return std::nullopt;
    }
    const auto joined = (base / r).lexically_normal();
    // The result must stay strictly below the base.
    const auto inside = joined.lexically_relative(base.lexically_normal());
    // A rel of "." passes the tests above but normalizes to the base itself, which gives "." here
    // and is refused.
    if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
    return joined;
}

std::optional<std::filesystem::path> confined_real_path(const std::filesystem::path& base,
                                                        std::string_view rel) {
    const auto joined = safe_join(base, rel);
    if (!joined) return std::nullopt;
    return real_path_inside(base, *joined);
}

std::optional<std::filesystem::path> real_path_inside(const std::filesystem::path& base,
                                                      const std::filesystem::path& path) {
    std::error_code ec;
    const auto real_base = std::filesystem::canonical(base, ec);
    if (ec) return std::nullopt;
    // canonical fails on a path that does not exist, so a file still to be created gives nullopt.
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    // Compares whole components, not characters: /data/music2 against /data/music gives
    // "../music2" and is refused.
    const auto inside = real.lexically_relative(real_base);
    if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
    return real;
}

std::optional<std::filesystem::path> confined_file(const std::filesystem::path& base, std::string_view rel) {
    auto real = confined_real_path(base, rel);
    std::error_code ec;
    if (!real || !std::filesystem::is_regular_file(*real, ec)) return std::nullopt;
    return real;
}

bool is_plain_name(std::string_view rel) {
    if (rel.empty() || rel == "." || rel == "..") return false;
    if (contains_control(rel)) return false;
    return rel.find('/') == std::string_view::npos && rel.find('\\') == std::string_view::npos;
}

}  // namespace qiv::common
