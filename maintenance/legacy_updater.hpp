#pragma once
// The updater of consoles on the legacy runtime, where the full updater cannot run. It reads
// the same signed manifest and blob store, fetches every file whose hash differs from the
// disk into a temporary tree, applies them all only when every download verified (the
// executable last) and restarts the console. No removals, no tiers, no progress files.
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>

namespace qiv::common {
class Clock;
}

namespace qiv::maintenance {

// The console runs the legacy runtime: its saved capability record says `runtime_ok` false.
bool legacy_runtime(const std::filesystem::path& support_dir);

// {ok, manifest_url, app_version, pending_count, pending_bytes, pending, manifest} or
// {ok: false, error}; never throws. An empty URL means the configured manifest.
nlohmann::ordered_json legacy_check_for_updates(const std::filesystem::path& install_root,
                                                const std::string& manifest_url = "");

// {ok, applied, message: "up_to_date"} | {ok, applied, app_version} | {ok: false, error}.
// Never throws: a failed download or apply arms the backoff and comes back as an error.
nlohmann::ordered_json legacy_run_update(const std::filesystem::path& install_root,
                                         const std::string& manifest_url = "", bool auto_restart = true);

// The whole update with the updater this console takes: the legacy one, else the full
// pipeline (run_cloud_update) of the process's updater.
nlohmann::ordered_json run_console_update(const std::filesystem::path& install_root,
                                          const std::string& manifest_url, bool auto_restart, bool legacy,
                                          bool packaged);

// Forgets the failure backoff (tests).
void reset_legacy_backoff();

// The update lock file of an install root.
std::filesystem::path legacy_lock_path(const std::filesystem::path& install_root);

// Checks after min(120 s, interval) and then every interval; with auto-apply updates and
// restarts. interval: QIV_UPDATE_INTERVAL, else QIV_SRC_UPDATE_INTERVAL, else 3600 s.
class LegacyPeriodicChecker {
public:
    LegacyPeriodicChecker() = default;
    ~LegacyPeriodicChecker() { stop(); }
    LegacyPeriodicChecker(const LegacyPeriodicChecker&) = delete;
    LegacyPeriodicChecker& operator=(const LegacyPeriodicChecker&) = delete;

    // False when nothing started (an interval of 0 or less, or already running).
    bool start_periodic_check(const std::filesystem::path& install_root, std::shared_ptr<common::Clock> clock,
                              std::optional<double> interval_seconds = std::nullopt, bool auto_apply = true);
    void stop();

private:
    std::jthread thread_;
};

// The command line: `legacy_updater [install root]`; returns the exit status.
int legacy_updater_main(int argc, char** argv);

}  // namespace qiv::maintenance
