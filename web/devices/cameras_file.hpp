#pragma once
// The camera registry file, Support/cameras.json: {"cameras": [...]}, written whole (indent 2,
// non-ASCII kept), readable by the console's own account only (it holds camera passwords).
// Every read-modify-write of it runs under the store's lock (common/store_file), so the registry
// routes, the alarm workers and the web console's other writers never lose each other's changes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::devices {

std::filesystem::path cameras_file(const std::filesystem::path& support_dir);

// The `cameras` list; nullopt when the file does not exist. A file emptied or cut short gives the
// last good copy this process read; with none, an empty list (logged).
std::optional<nlohmann::ordered_json> read_cameras(const std::filesystem::path& file);

// Runs `change` on the list (empty when the file is missing) under the file's lock and writes the
// result when it returns true. False with `error` when the write failed.
bool update_cameras(const std::filesystem::path& file,
                    const std::function<bool(nlohmann::ordered_json& cameras)>& change,
                    std::string* error = nullptr);

}  // namespace qiv::web::devices
