#pragma once
// File and clock helpers shared by the smart-home and air-quality stores.
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::devices {

// The parsed file; `fallback` when it is missing, empty or no JSON. Throws when it exists but
// cannot be read.
nlohmann::ordered_json read_json_or(const std::filesystem::path& path,
                                    const nlohmann::ordered_json& fallback);
// Written whole through a temporary file, indented by 2, non-ASCII kept; `owner_only` for files
// holding secrets (mode 0600).
bool write_json_indented(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                         std::string* error, bool owner_only = false);
// Fractional Unix time.
double smart_home_now();

}  // namespace qiv::web::devices
