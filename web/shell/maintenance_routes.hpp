#pragma once
// The console-level maintenance routes of the settings and system-logs pages:
//
//   POST /api/factory_reset                     the reset handshake, then the detached helper
//   POST /api/restart                           the console service's restart
//   GET, POST /api/system/terminal_logs         the terminal log (admin)
//   POST /api/system/terminal_logs/clear
//   GET, POST /api/notifications/settings       the notification switches shared with the backend
//   POST /api/datetime/set, /api/datetime/sync  handed to the backends over MQTT
//   GET /api/datetime/ntp/status, /api/datetime/info, POST /api/datetime/ntp/set
#include <filesystem>
#include <functional>
#include <string>

#include "web/core/router.hpp"

namespace qiv::web::shell {

class RouteGuards;

struct MaintenanceRoutesContext {
    RouteGuards& guards;
    std::filesystem::path install_root;
    std::filesystem::path support_dir;
    // QoS 1, not retained; false when it could not be sent.
    std::function<bool(const std::string& topic, const std::string& payload)> publish;
};

void register_maintenance_routes(core::Router& router, MaintenanceRoutesContext ctx);

// The helper command of a factory reset: this program with "--factory-reset <root>".
std::vector<std::string> factory_reset_command(const std::filesystem::path& install_root, bool wipe_backups);

}  // namespace qiv::web::shell
