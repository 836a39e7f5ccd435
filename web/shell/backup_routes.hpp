#pragma once
// Settings archives from the web console: download and upload, the local rolling store, the
// cloud store and a backup on demand. One archive job runs at a time; a second waits for it.
#include <filesystem>
#include <functional>
#include <string>

namespace qiv::web::core {
class Router;
}

namespace qiv::web::shell {

class RouteGuards;

struct BackupHooks {
    std::filesystem::path install_root;
    // Asks the key-configuration store to re-read key_config.json; empty: only logged.
    std::function<void()> reload_key_config;
    // The in-process backend's cloud user, for cloud archives without a hardware serial; empty
    // without a backend.
    std::function<std::string()> cloud_user;
};

void register_backup_routes(core::Router& router, RouteGuards& guards, BackupHooks hooks);

}  // namespace qiv::web::shell
