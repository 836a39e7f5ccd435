#pragma once
// The web process's housekeeping: the hardware readout with its CPU sampler, the cache and log
// clean-up (a button, the readout on a nearly full disk, the disk watchdog and the nightly run)
// and, as the last resort, restarting the kiosk browser to wipe its caches.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"

namespace qiv::web::core {
class Router;
}

namespace qiv::web::shell {

class RouteGuards;

struct DiskSpace {
    std::uint64_t free = 0;  // bytes a user may still write
    std::uint64_t total = 0;
};

// The environment's settings; a value that is no whole number keeps the default.
struct HousekeepingSettings {
    bool nightly = true;
    int nightly_hour = 4;
    long long nightly_kiosk_min_free_mb = 800;
    long long watchdog_min_free_mb = 500;
    long long watchdog_interval_sec = 1800;  // never below 300 when used
    long long kiosk_cooldown_sec = 21600;
    static HousekeepingSettings from_env();
};

struct HousekeepingOptions {
    std::shared_ptr<common::Clock> clock;  // null: the system clock
    // Free and total space of a mount point; null: statvfs.
    std::function<std::optional<DiskSpace>(const std::string& path)> disk;
    HousekeepingSettings settings = HousekeepingSettings::from_env();
};

// "<d>d <h>h <m>m" from a day on, else "<h>h <m>m".
std::string format_uptime(double seconds);

class Housekeeping {
public:
    explicit Housekeeping(HousekeepingOptions options = {});
    ~Housekeeping();  // stops the threads
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    // The watchdog and nightly threads, once per process; stop() ends them.
    void start_threads();
    void stop();

    // One clean-up run: {success, freed_mb, root_free_mb}.
    nlohmann::ordered_json cleanup();
    // Restarts the kiosk browser with its caches wiped; false when skipped or failed.
    bool restart_kiosk();
    // The readout of "/api/system/hardware".
    nlohmann::ordered_json hardware();

    // One look of each thread (the threads run these between their sleeps).
    void watchdog_pass();
    void nightly_pass();

    int cleanup_runs() const { return cleanup_runs_; }

private:
    std::optional<DiskSpace> root_space();
    void start_sampler();
    void watchdog_loop(std::stop_token st);
    void nightly_loop(std::stop_token st);

    HousekeepingOptions opt_;
    std::shared_ptr<common::Clock> clock_;
    std::mutex cleanup_run_lock_;  // the watchdog's and the nightly run's
    std::mutex state_mu_;          // the times below
    double last_auto_clear_ = 0;
    double last_kiosk_restart_ = 0;
    int nightly_done_year_ = -1;
    int nightly_done_yday_ = -1;
    std::atomic<int> cleanup_runs_{0};
    std::mutex cpu_mu_;
    std::optional<double> cpu_sample_;
    std::once_flag threads_once_;
    std::once_flag sampler_once_;
    std::vector<std::jthread> threads_;
    std::mutex threads_mu_;
};

// "/api/system/hardware" and "/api/system/clear_cache".
void register_housekeeping_routes(core::Router& router, RouteGuards& guards,
                                  std::shared_ptr<Housekeeping> housekeeping);

}  // namespace qiv::web::shell
