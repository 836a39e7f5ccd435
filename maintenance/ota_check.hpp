#pragma once
// The update check: fetch the signed manifest of this console's platform, architecture and
// channel, verify it, compare it with the installed tree and plan the files to fetch and to
// remove. The result lives in the updater state (one owner per process) and in the update
// notice Support/update_pending.json that the web console reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/address_reach.hpp"
#include "maintenance/ota_manifest.hpp"

namespace qiv::common {
class Clock;
struct HttpDownload;
}  // namespace qiv::common

namespace qiv::maintenance {

// Settings of the QIV_UPDATE_* environment, read at each use.
std::string get_manifest_url();
std::string get_files_base_url(const std::string& manifest_url);
std::string console_arch();
std::string console_platform();

// Dotted numbers compared part by part (a part that is not a number counts as 0; a prefix is
// the smaller): <0, 0 or >0.
int compare_versions(std::string_view a, std::string_view b);

// The failure text when the manifest was built for another architecture or platform.
std::optional<std::string> manifest_target_mismatch(const Manifest& remote, std::string_view local_arch,
                                                    std::string_view local_platform);

inline constexpr std::string_view kUpdaterAgent = "QIV-Console-Updater/1.0";

// What an update address may lead to: anywhere on the configured update server (the origin of
// get_manifest_url() or of its files), never this machine for any other (a manifest address a
// request named, and the files beside it).
common::Reach update_url_reach(const std::string& url);

// GET with the updater's agent and the proxy-bypass retry on a failed TLS handshake.
struct OtaFetch {
    int status = 0;
    std::string body;
    std::string error;  // transport failure; empty when an answer came
};
OtaFetch ota_http_get(const std::string& url, std::chrono::seconds timeout,
                      std::string_view agent = kUpdaterAgent);

// A download streamed to `dest` with the updater's agent and proxy choice.
common::HttpDownload ota_http_download(const std::string& url, const std::filesystem::path& dest,
                                       std::chrono::seconds timeout, std::string_view agent = kUpdaterAgent);

// The manifest at `url` whose ".sig" verifies with QIV_UPDATE_MANIFEST_PUBKEY, or nullopt with
// the failure's text. No manifest is used unverified.
std::optional<Manifest> fetch_signed_manifest(const std::string& url, std::string& error,
                                              std::chrono::seconds timeout = std::chrono::seconds(60),
                                              std::string_view agent = kUpdaterAgent);
// The signed manifest, built for this console's architecture and platform.
std::optional<Manifest> fetch_remote_manifest(const std::string& url, std::string& error);

// Installed versions: the version record's, else what the version service reports for it.
TreeVersions installed_versions(const std::filesystem::path& root);

// Entries of `remote` to download into the tree at `root`, in manifest order.
std::vector<ManifestEntry> plan_update(const std::filesystem::path& root, const Manifest& remote,
                                       const Manifest& local);

struct UpdateCheckResult {
    bool ok = false;
    std::string error;
    std::string manifest_url;
    std::string local_app_version, local_runtime_version;
    std::string remote_app_version, remote_runtime_version;
    std::vector<ManifestEntry> pending;
    std::uint64_t pending_bytes = 0;
    std::vector<std::string> removals;

    long long pending_count() const { return static_cast<long long>(pending.size() + removals.size()); }
    nlohmann::ordered_json to_json() const;
};

struct UpdateState {
    std::optional<double> last_check;  // epoch seconds
    std::optional<std::string> last_error;
    std::shared_ptr<const Manifest> remote_manifest;
    std::vector<ManifestEntry> pending;
    std::uint64_t pending_bytes = 0;
    bool downloading = false;
    bool applying = false;
};

// The update notice.
std::optional<nlohmann::ordered_json> read_pending_notify(const std::filesystem::path& root);
void clear_pending_notify(const std::filesystem::path& root);
// True without a notice, without a readable checked_at, or when older than max_age seconds.
bool notify_cache_stale(const nlohmann::ordered_json* notice, double max_age, double now);

// The updater of one process: its state under one lock, and the notice refresh.
class OtaUpdater {
public:
    explicit OtaUpdater(std::shared_ptr<common::Clock> clock = nullptr);

    // The whole check (network included) under the updater lock; never throws. An empty URL
    // means get_manifest_url().
    UpdateCheckResult check_for_updates(const std::filesystem::path& root,
                                        const std::string& manifest_url = "");
    UpdateState get_update_state() const;
    // The pipeline's flags under the updater lock: false when a pipeline already runs.
    bool begin_download();
    void begin_apply();
    void end_pipeline();
    void set_last_error(const std::string& error);
    // Runs a check when the notice is missing or stale and the last attempt lies at least
    // QIV_UPDATE_NOTIFY_MIN_INTERVAL seconds back (force: always); true when a check ran.
    bool refresh_pending_notify_if_needed(const std::filesystem::path& root, bool force = false);

private:
    UpdateCheckResult run_check(const std::filesystem::path& root, const std::string& url);
    bool refresh_due(const std::filesystem::path& root) const;

    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;  // the updater lock
    UpdateState state_;
    std::mutex refresh_mu_;
    std::atomic<double> last_refresh_{-1.0};  // monotonic seconds; < 0: never
};

// The process's updater.
OtaUpdater& process_updater();

}  // namespace qiv::maintenance
