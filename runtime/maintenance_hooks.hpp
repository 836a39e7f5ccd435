#pragma once
// What the backend calls of the maintenance services: the factory reset entry and the
// background schedulers started at the end of start-up. Unfilled hooks log and do nothing.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qiv::common {
class Clock;
class Scheduler;
}  // namespace qiv::common

namespace qiv::runtime {

// What the backend hands the maintenance services when it starts them.
struct MaintenanceContext {
    std::string install_root;
    std::shared_ptr<common::Clock> clock;
    std::shared_ptr<common::Scheduler> scheduler;
    // Cloud MQTT is on and the cloud is not blocked on this runtime.
    std::function<bool()> cloud_allowed;
};

// What the update checker's start reads of the backend.
struct OtaCheckerContext {
    std::string install_root;
    bool auto_update_enabled = false;  // cloud MQTT on and cloud auto-update on
    bool cloud_ota_allowed = false;    // the cloud OTA is allowed on this runtime
    std::shared_ptr<common::Clock> clock;
};

struct MaintenanceHooks {
    // Runs the factory reset with the process arguments; returns the exit status (0, 1, 2).
    std::function<int(const std::vector<std::string>& args)> factory_reset_main;
    std::function<void(const OtaCheckerContext&)> start_console_ota_checker;
    // A cloud notice of a new release (its payload), on qiv/console/update/notify.
    std::function<void(const std::string& payload, const OtaCheckerContext&)> console_update_notify;
    std::function<void()> stop_console_ota_checker;
    std::function<void(const MaintenanceContext&)> start_backup_scheduler;
    std::function<void(const MaintenanceContext&)> start_post_ota_provisioner;
    // Ends what the start hooks left running; called once when the backend stops.
    std::function<void()> stop_maintenance;
};

// Fills every empty hook with one that logs that the service is not part of this build.
void fill_absent_maintenance_hooks(MaintenanceHooks& hooks);

}  // namespace qiv::runtime
