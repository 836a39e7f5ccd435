#pragma once
// The manual update: an installer uploads a password-protected RAR package ("<name>.bin"),
// the console keeps it as "<name>.rar" in the manual update folder, and a detached script
// stops the console, unpacks the package over the install root and starts it again. The
// archive password reaches the script through its environment only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::maintenance {

inline constexpr std::uint64_t kManualPackageMaxBytes = 524288000;  // 500 MiB
inline constexpr const char* kManualScriptName = "apply_manual_update.sh";

// The stored name of an uploaded package: path parts and unsafe characters dropped, ".bin"
// and ".BIN" turned into ".rar", ".rar" appended unless it ends so (any case).
std::string manual_package_name(std::string_view uploaded);

// Makes room for a new upload: earlier packages and the manual script go; the cloud
// pipeline's files (progress, applying record, its script and staging) stay.
void clear_manual_packages(const std::filesystem::path& dir);

// Moves packages of a legacy update/ folder of the install root into `dir` once, then the
// package: the first "*.rar" of `dir` (any case) by name.
std::optional<std::filesystem::path> find_manual_package(const std::filesystem::path& install_root,
                                                         const std::filesystem::path& dir);

std::string manual_apply_script(const std::filesystem::path& install_root,
                                const std::filesystem::path& package, const std::filesystem::path& dir);

// Writes the script and starts it detached as "qiv-manual-update"; false with `error`.
bool start_manual_apply(const std::filesystem::path& install_root, const std::filesystem::path& package,
                        const std::filesystem::path& dir, std::string* error);

}  // namespace qiv::maintenance
