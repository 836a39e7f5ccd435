#pragma once
// Support/alarm_sos.txt: the red-status sound and the SOS slots. One JSON object, written whole
// (indent 2, UTF-8 kept); every load and save holds one process-wide lock.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

namespace qiv::web::devices {

using ordered_json = nlohmann::ordered_json;

std::filesystem::path alarm_sos_path(const std::filesystem::path& support_dir);

// The default record, keys in their stored order.
ordered_json default_alarm_sos_config();

// The stored record. A missing file is first written with the defaults; one that is not a JSON
// object is rewritten with them and read again. Never throws: the defaults when even that fails.
ordered_json load_alarm_sos_config(const std::filesystem::path& file);
[[nodiscard]] bool save_alarm_sos_config(const std::filesystem::path& file, const ordered_json& record,
                                         std::string* error = nullptr);

}  // namespace qiv::web::devices
