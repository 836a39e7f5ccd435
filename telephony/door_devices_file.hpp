#pragma once
// The shared file of door stations, Support/fanvil_devices.json: {"devices": [...]} (a bare
// list is read too), passwords stored as Base64.
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace qiv::telephony {

// `read_devices_file`: the raw list as stored. A missing file gives an empty list; one that
// cannot be read or parsed an empty list and a logged error.
nlohmann::ordered_json read_devices_file(const std::filesystem::path& path);

// `write_devices_file`: {"devices": [...]} through a temporary file, readable by the owner only
// from creation. An empty list over a file that holds doors first copies that file to
// "<path>.bak_<YYYYmmdd_HHMMSS>". False (and logged) on failure.
bool write_devices_file(const std::filesystem::path& path, const nlohmann::ordered_json& devices);

}  // namespace qiv::telephony
