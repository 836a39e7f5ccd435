#pragma once
// Settings backups: one ZIP (built and read in memory) of the support directory's settings
// files and the broker's persistence database, a local rolling store of such archives, and the
// maker's cloud backup service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/proc.hpp"
#include "runtime/layout.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::maintenance {

inline constexpr const char* kBrokerDbPath = "/var/lib/mosquitto/mosquitto.db";
inline constexpr const char* kBrokerDbEntry = "mosquitto_db/mosquitto.db";

// The broker's persistence file: QIV_BACKUP_BROKER_DB when it names one (a broker that is no
// service of the machine keeps its own), else the system broker's under the system root.
std::string broker_db_path();
// Whether QIV_BACKUP_BROKER_DB names the file (it then belongs to whoever runs that broker).
bool broker_db_moved();
// What a restore unpacks at most, all entries together.
inline constexpr std::uint64_t kMaxRestoreBytes = 256ull << 20;

// How the broker and its database are reached: by default "sudo systemctl stop|start
// mosquitto" and sudo cat/tee/chown on the system database (below the system root).
struct BrokerAccess {
    std::string db_path = broker_db_path();
    // Runs the service action ("stop" or "start"); empty: sudo systemctl <action> <unit>, the
    // unit from QIV_BACKUP_BROKER_SERVICE ("mosquitto"; empty: the broker is left alone).
    std::function<common::RunResult(const std::string& action)> service;
    // Wait after a stop so the broker has written its database.
    std::chrono::milliseconds settle{1500};
};

bool mqtt_broker_stop(const BrokerAccess& broker = {});
bool mqtt_broker_start(const BrokerAccess& broker = {});

// A settings file: ".json" or ".txt" (any case), not one of the transient status files.
bool is_settings_file(std::string_view file_name);

// The archive's bytes; empty only when the ZIP writer itself failed.
std::string build_backup_zip(std::string_view install_root, bool stop_broker = true,
                             const BrokerAccess& broker = {});

struct RestoreResult {
    bool ok = false;
    std::string error;                  // the archive reader's error when !ok
    std::vector<std::string> restored;  // entry names written
};
// Nothing is written unless the whole archive reads back (CRCs, size cap).
RestoreResult restore_backup_zip(std::string_view install_root, std::string_view archive,
                                 bool stop_broker = true, const BrokerAccess& broker = {});

// Local date YYYY-MM-DD (of the clock when given).
std::string today_str(const common::Clock* clock = nullptr);

// The store directory, created on every call.
std::string local_backup_dir(std::string_view install_root_hint = "");
std::string save_local_backup(std::string_view bytes, std::string_view name,
                              std::string_view install_root_hint = "", const common::Clock* clock = nullptr);

struct LocalBackupEntry {
    std::string name;  // file name without ".zip"
    std::string date;  // the same text
    std::uint64_t size = 0;
    long long mtime = 0;
    bool snapshot = false;  // a "pre-restore" archive
};
std::vector<LocalBackupEntry> list_local_backups(std::string_view install_root_hint = "");
nlohmann::ordered_json to_json(const LocalBackupEntry& e);
std::optional<std::string> get_local_backup_path(std::string_view name,
                                                 std::string_view install_root_hint = "");
// Deletes archives older than keep_days before `now_seconds` (wall clock when absent).
std::vector<std::string> prune_local_backups(int keep_days = 30, std::string_view install_root_hint = "",
                                             std::optional<double> now_seconds = std::nullopt);

// QIV_CLOUD_BACKUP_BASE without a trailing "/", else the build's host.
std::string cloud_backup_base();
// Network failures throw std::runtime_error; an answer other than success gives false / empty.
bool cloud_upload(const std::string& uuid, const std::string& password, const std::string& date,
                  std::string_view archive);
nlohmann::ordered_json cloud_list(const std::string& uuid, const std::string& password);
std::optional<std::string> cloud_download(const std::string& uuid, const std::string& password,
                                          const std::string& date);

}  // namespace qiv::maintenance
