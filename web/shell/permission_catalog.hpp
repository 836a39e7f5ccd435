#pragma once
// The site's dynamic resource ids offered to the administrator's permission lists: one per
// thermostat, speaker and speaker group of this installation, read from the support directory.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

namespace qiv::web::shell {

// The text of a resource id part: "." would split the id, so it becomes "_".
std::string safe_resource_part(const nlohmann::ordered_json& value);

// {thermostats, speakers, speaker_groups}; files are read uncached, a missing or unreadable one
// counts as empty, and a source that fails is logged and left out.
nlohmann::ordered_json permission_catalog(const std::filesystem::path& support_dir);

}  // namespace qiv::web::shell
