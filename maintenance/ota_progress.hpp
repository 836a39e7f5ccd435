#pragma once
// The two small files through which every process shows an update in flight: the progress
// record (phase, percent, counts) and the applying file that guards against a second apply
// while one runs elsewhere (the backend, the web console's process, the detached apply).
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::maintenance {

struct UpdateState;

// /userdata/update when it exists or can be made, else update/ in the install root.
std::filesystem::path update_dir(const std::filesystem::path& install_root);
// update/staging in the install root, whatever update_dir is.
std::filesystem::path staging_dir(const std::filesystem::path& install_root);

int ota_phase_default_percent(std::string_view phase);

// Replaces the progress record: the phase, the percent (clamped; nullopt: the phase's
// default), message and error when not empty, and `extra`'s keys.
void set_ota_progress_phase(const std::filesystem::path& install_root, const std::string& phase,
                            std::optional<double> percent = std::nullopt, const std::string& message = "",
                            const std::string& error = "", const nlohmann::ordered_json* extra = nullptr);
std::optional<nlohmann::ordered_json> read_ota_progress(const std::filesystem::path& install_root);
void clear_ota_progress(const std::filesystem::path& install_root);

std::optional<nlohmann::ordered_json> read_ota_in_progress(const std::filesystem::path& install_root);
void write_ota_in_progress(const std::filesystem::path& install_root, const std::string& phase,
                           std::optional<long long> pending_count = std::nullopt);
void clear_ota_in_progress(const std::filesystem::path& install_root);
// An applying file that is not older than QIV_OTA_PROGRESS_MAX_AGE (an unreadable start counts).
bool is_ota_apply_in_progress(const std::filesystem::path& install_root);

// What the web console polls; `state` is this process's updater state.
nlohmann::ordered_json get_ota_progress_summary(const std::filesystem::path& install_root,
                                                const UpdateState& state);

}  // namespace qiv::maintenance
