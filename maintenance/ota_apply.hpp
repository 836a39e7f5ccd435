#pragma once
// The update pipeline: from a check to a running new version. Files are fetched into a
// staging tree with their hashes verified, then applied in this process, or, when the running
// executable or its runtime must change, by a detached apply that stops and restarts the
// console. Also the periodic checker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "maintenance/ota_check.hpp"
#include "maintenance/ota_manifest.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::maintenance {

class OtaUpdater;

using OtaProgressCallback =
    std::function<void(std::size_t index, std::size_t total, const std::string& path)>;

// The download share of the progress bar: 10 plus the larger of the files' and the bytes'
// share of 70, at most 80.
int download_percent(std::uint64_t files_done, std::uint64_t files_total, std::uint64_t bytes_done,
                     std::uint64_t bytes_total);

// Fetches one entry's blob to `dest` (via ".part"), verified against its hash; an entry
// without a hash fails.
bool fetch_verified(const ManifestEntry& e, const std::string& files_base, const std::filesystem::path& dest,
                    std::string& error, std::string_view agent = kUpdaterAgent);

// Downloads `pending` into the staging tree; nullopt with `error` on any failure.
std::optional<std::filesystem::path> download_to_staging(const std::filesystem::path& install_root,
                                                         const std::vector<ManifestEntry>& pending,
                                                         const std::string& manifest_url,
                                                         const OtaProgressCallback& progress_cb,
                                                         std::string& error);
// Moves the staged files over the install tree (".new" then rename); false with `error`.
bool apply_staging(const std::filesystem::path& install_root, const std::filesystem::path& staging,
                   std::string& error);
// Deletes the managed files `remote` no longer lists; the deleted paths.
std::vector<std::string> prune_obsolete_files(const std::filesystem::path& install_root,
                                              const Manifest& remote);
// Puts the manifest's versions into the version record.
void write_remote_versions(const std::filesystem::path& install_root, const Manifest& remote);

struct CloudUpdateOptions {
    std::string manifest_url;  // empty: the configured one
    bool auto_restart = true;
    OtaProgressCallback progress_cb;
    bool packaged = false;  // running as the packaged console: the hand-over may apply
};

// The whole pipeline; returns the update_apply_result and never throws.
nlohmann::ordered_json run_cloud_update(OtaUpdater& updater, const std::filesystem::path& install_root,
                                        const CloudUpdateOptions& opts);

// The `--apply-staging` step of the detached apply; false when the apply failed.
bool apply_staging_command(OtaUpdater& updater, const std::filesystem::path& install_root,
                           const std::filesystem::path& staging,
                           const std::filesystem::path* remote_manifest);

// Checks at once and then every interval; with auto-apply runs the pipeline on what it finds.
class OtaPeriodicChecker {
public:
    OtaPeriodicChecker() = default;
    ~OtaPeriodicChecker() { stop(); }
    OtaPeriodicChecker(const OtaPeriodicChecker&) = delete;
    OtaPeriodicChecker& operator=(const OtaPeriodicChecker&) = delete;

    // interval: QIV_UPDATE_CHECK_INTERVAL, else 21600 s; auto_apply: QIV_UPDATE_AUTO_APPLY.
    // False when nothing started (interval of 0 or less, or already running).
    bool start_periodic_check(const std::filesystem::path& install_root, std::shared_ptr<common::Clock> clock,
                              std::optional<double> interval_seconds = std::nullopt,
                              std::optional<bool> auto_apply = std::nullopt, bool packaged = false);
    void stop();

private:
    std::jthread thread_;
};

}  // namespace qiv::maintenance
