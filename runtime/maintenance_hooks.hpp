#pragma once
// What the backend calls of the maintenance services: the factory reset entry and the
// background schedulers started at the end of start-up. Unfilled hooks log and do nothing.
#include <functional>
#include <string>
#include <vector>

namespace qiv::runtime {

struct MaintenanceHooks {
    // Runs the factory reset with the process arguments; returns the exit status (0, 1, 2).
    std::function<int(const std::vector<std::string>& args)> factory_reset_main;
    std::function<void()> start_console_ota_checker;
    std::function<void()> start_backup_scheduler;
    std::function<void()> start_post_ota_provisioner;
};

// Fills every empty hook with one that logs that the service is not part of this build.
void fill_absent_maintenance_hooks(MaintenanceHooks& hooks);

}  // namespace qiv::runtime
