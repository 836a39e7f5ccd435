#pragma once
// The daily settings backup: checked every minute on the backend's scheduler; once the local
// hour reaches the backup hour and today's archive is not yet made, the backup runs on a worker
// of its own (it stops the broker and may upload for a minute). At most one run per day.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "maintenance/backup_manager.hpp"
#include "runtime/maintenance_hooks.hpp"

namespace qiv::maintenance {

struct BackupSchedulerOptions {
    runtime::MaintenanceContext ctx;
    int hour = 3;  // local hour of the daily backup
    BrokerAccess broker;
    std::function<std::string()> device_uuid;                            // default: the cloud identity
    std::function<std::string(const std::string& uuid)> cloud_password;  // default: derived from it
};

// QIV_BACKUP_HOUR, 3 when unset or not a whole number from 0 to 23.
int backup_hour_from_env();

class BackupScheduler {
public:
    explicit BackupScheduler(BackupSchedulerOptions opts);
    ~BackupScheduler();
    BackupScheduler(const BackupScheduler&) = delete;
    BackupScheduler& operator=(const BackupScheduler&) = delete;

    void start();
    void stop();  // cancels the check and waits for a running backup
    // One check of the loop.
    void tick();
    // Waits for a backup started by tick() to end.
    void join_worker();
    // The daily backup itself (build, save, prune, upload).
    void run_daily_backup(const std::string& date);

private:
    BackupSchedulerOptions opts_;
    std::mutex mu_;  // guards done_date_ and worker_
    std::string done_date_;
    std::jthread worker_;
};

// Fills the backend's backup hooks with one scheduler that lives as long as the hooks do.
void fill_backup_hooks(runtime::MaintenanceHooks& hooks);

}  // namespace qiv::maintenance
