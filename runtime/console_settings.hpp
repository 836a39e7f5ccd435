#pragma once
// The settings record Support/Set_Console.txt: its template and defaults, the two readers
// (the backend's load and ReadFile), the writer, the server-mode switch and the broker ports.
//
// ConsoleSettings owns the backend's in-memory copy (`Set` and the fields derived from it);
// other threads read it through snapshots.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}

namespace qiv::runtime {

inline constexpr int LOCAL_MQTT_PORT = 1883;
inline constexpr int CLOUD_MQTT_WSS_PORT = 443;
// Local ports that mean MQTT over WebSocket.
bool is_local_mqtt_websocket_port(int port);

// 9001, 8080 and 8083 stay; anything else (also non-integers) gives 1883.
int _normalize_local_mqtt_port(const nlohmann::ordered_json& port);
// Non-integers give 443; the fixed cloud host turns 1883, 9001, 9002, 8083, 8084 and 80 into 443.
int _normalize_cloud_mqtt_port(std::string_view host, const nlohmann::ordered_json& port);

// The broker of a console whose settings name none: its own, as the backend's client uses it.
// The web console's clients, bridges and pages use the same one.
inline constexpr const char* DEFAULT_LOCAL_MQTT_HOST = "127.0.0.1";

// First non-blank of "MQTT IP", "MQTT Server", "mqtt_ip", "Console IP", else the default.
std::string resolve_console_mqtt_ip(const nlohmann::ordered_json& console_account,
                                    std::string_view default_ip = DEFAULT_LOCAL_MQTT_HOST);
// Stores the trimmed address under "MQTT IP" and "Console IP"; a blank one changes nothing.
void save_console_mqtt_ip(nlohmann::ordered_json& console_account, std::string_view mqtt_ip);

// A flag value of the record: text is true for "1", "true", "yes", "on" (trimmed, any case);
// anything else by its truth (non-zero, non-empty).
bool setting_truth(const nlohmann::ordered_json& value);

// Record written by the backend when the file is missing or empty.
nlohmann::ordered_json console_settings_template();
// Record that ReadFile falls back to.
nlohmann::ordered_json read_file_defaults();

// Base directory of ReadFile/WriteFile when the caller has no install root: the fixed Linux
// install directory on ARM, AArch64 and x86-64, else "" (the working directory).
std::string default_settings_base();
// <base>Support/Set_Console.txt
std::string settings_file_path(std::string_view base);

// The same file named by its Support folder, for callers that hold that folder.
std::filesystem::path settings_file_in(const std::filesystem::path& support_dir);

// Side-effect-free access for readers that keep their own parse rules (ReadFile below repairs a
// missing or broken file; these never write). The file is opened nowhere else.
enum class SettingsFileState {
    Missing,  // not there, or its existence cannot be told
    Empty,    // a regular file of no bytes
    Present,  // anything else that exists
};
SettingsFileState settings_file_state(const std::filesystem::path& support_dir);
bool settings_file_exists(const std::filesystem::path& support_dir);
// The file's text as it is now; nullopt when it is missing or cannot be read.
std::optional<std::string> read_settings_text(const std::filesystem::path& support_dir);

// Where ReadFile's answer came from.
enum class SettingsSource {
    File,              // the file parsed
    CreatedDefaults,   // the file was missing; defaults written
    RestoredDefaults,  // the file did not parse; a .corrupted copy kept, defaults written
    FallbackDefaults,  // the file could not be read; defaults returned, file untouched
};

// The record under <base>Support/Set_Console.txt. The base is passed per call (no shared
// state). A parse failure is only acted on when the same broken text is read twice and is still
// there right before the defaults replace it, so a writer racing us is never overwritten.
nlohmann::ordered_json ReadFile(std::string_view base, SettingsSource* source = nullptr,
                                common::Clock* clock = nullptr);
// The whole record as one JSON line, atomically replacing the file.
bool WriteFile(const nlohmann::ordered_json& settings, std::string_view base, std::string* error = nullptr);

// The backend's in-memory settings and the fields derived from them (names as QIVApp has them).
struct ConsoleSettingsState {
    std::shared_ptr<const nlohmann::ordered_json> Set;
    bool loaded_from_file = false;  // false while Set is the template because the file did not parse
    std::string Mqtt_server = "localhost";
    int Mqtt_port = LOCAL_MQTT_PORT;
    bool Mqtt_use_websocket = false;
    std::string ConsoleName = "Console Name";
    std::string sip_server;
    std::string mqtt_username = "qiv";
    std::string mqtt_password;
    bool cloud_mqtt_enabled = false;
    bool cloud_auto_update_enabled = false;
    std::string cloud_mqtt_host;
    int cloud_mqtt_port = CLOUD_MQTT_WSS_PORT;
    std::string cloud_mqtt_username;
    std::string cloud_mqtt_password;
    std::string cloud_customer_id;
    double _last_cloud_user_activity = 0.0;
    double _cloud_user_active_window_sec = 25.0;
};

class ConsoleSettings {
public:
    ConsoleSettings(std::string install_root, std::shared_ptr<common::Clock> clock);

    const std::string& install_root() const { return install_root_; }
    std::string settings_path() const;

    // Loads Set from the file (writing the template when the file is missing or empty) and
    // derives the fields. Called at construction time of the app and again on SIP changes.
    void _load_settings();

    ConsoleSettingsState snapshot() const;
    std::shared_ptr<const nlohmann::ordered_json> Set() const;
    // Changes the in-memory state under the lock (to change Set, assign a new record).
    void update(const std::function<void(ConsoleSettingsState&)>& change);
    // Changes the in-memory record only.
    void update_set(const std::function<void(nlohmann::ordered_json&)>& change);

    // Read-modify-write of the file (indented by 4): applied to what the file holds now, never to
    // a default; false when the file is missing, does not parse, or cannot be written.
    bool rewrite_file(const std::function<void(nlohmann::ordered_json&)>& change);

    // `Server Mode` of the file itself, cached for 3 s and re-read only when the file changed.
    bool is_server_mode();

private:
    std::string install_root_;
    std::shared_ptr<common::Clock> clock_;

    mutable std::mutex mu_;  // guards state_
    ConsoleSettingsState state_;

    std::mutex file_mu_;  // serialises this process's rewrites of the file

    std::mutex server_mode_mu_;  // guards the server-mode cache
    std::optional<bool> server_mode_;
    double server_mode_mtime_ = 0.0;
    double server_mode_checked_at_ = 0.0;
};

}  // namespace qiv::runtime
