#pragma once
// Factory reset: the wipe of an install's site data, logs and broker persistence, the seeding
// of the default users, and the helper run (`QIV_UI --factory-reset <root>`) that stops the
// console around them and starts it again. The console's own processes are recognised by the
// install's marker (runtime/own_processes.hpp), never by their name alone.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qiv::maintenance {

// The flag the backend writes in Support/ once the retained topics are cleared.
inline constexpr const char* kFactoryResetFlag = "factory_reset_prepared";
inline constexpr const char* kFactoryResetLog = "factory_reset.log";

struct BrokerWipe {
    bool stopped = false;
    int removed = 0;
    bool started = false;
    std::string error;
};

struct ResetResult {
    bool ok = false;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
    std::vector<std::string> errors;
    std::optional<BrokerWipe> broker;
    std::optional<bool> started;  // after a helper run
};
nlohmann::ordered_json to_json(const ResetResult& r);

// The wipe alone; refuses while this install's console runs unless forced.
ResetResult reset_all(const std::string& install_root, bool wipe_broker = true, bool force = false,
                      bool wipe_backups = false);
// users.json and permissions.json with the admin and console users; false with `error`.
bool seed_default_users(const std::string& install_root, std::string* error = nullptr);
// Stops the broker, deletes its ".db" files and starts it again whatever happened before.
BrokerWipe wipe_broker_retained();

// This install's console processes other than this one and its parent.
std::vector<int> console_processes();
bool app_is_running();
bool stop_app(std::chrono::seconds timeout = std::chrono::seconds(40));
bool start_app(const std::string& install_root);

// Stop, wipe, seed, start; `log` gets every line of the helper log.
ResetResult run_standalone(const std::string& install_root,
                           const std::function<void(const std::string&)>& log, bool wipe_backups);

// `--factory-reset <root> [--wipe-backups]` (or `--root <root>`); returns the exit status.
int factory_reset_main(const std::vector<std::string>& args);

}  // namespace qiv::maintenance
