#pragma once
// The Bluetooth pairing agent kept alive in one bluetoothctl for the life of the backend, the
// radio health check and recovery before it, and the adapter's name.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/layout.hpp"

namespace qiv::audio {

// What to answer to a piece of bluetoothctl output: "yes" for a prompt, and "trust <address>"
// for each device of the paired-device listing not trusted yet (kept in `trusted`). Scan
// events ("[NEW] Device ...") are never trusted. Prompts count only when they end after
// `prompt_from` (the text before it was examined already).
std::vector<std::string> agent_replies(std::string_view text, std::set<std::string>& trusted,
                                       std::size_t prompt_from = 0);

// The new adapter name of a `qiv/bluetooth/name` payload, or none (empty, malformed, or meant
// for another console than `own_name`).
std::optional<std::string> bluetooth_name_from_payload(std::string_view payload, const std::string& own_name);
// The name as bluetoothctl gets it: no double quotes, line breaks or control characters, trimmed.
std::string clean_bluetooth_name(std::string_view name);
// Runs bluetoothctl `system-alias "<name>"` (5 s); false (logged) when it failed.
bool set_bluetooth_alias(const std::string& name, const std::string& program = "bluetoothctl");

// Runs bluetoothctl with `commands` and a last "exit" on its input and gives its output without
// colours and prompts; empty when it could not start or did not end within `timeout` (it is then
// killed).
std::string bluetoothctl_cmd(const std::vector<std::string>& commands, std::chrono::milliseconds timeout,
                             const std::string& program = "bluetoothctl");

struct BluetoothAgentDeps {
    std::string program = "bluetoothctl";  // found on PATH
    std::filesystem::path marker_file;     // Support/bt_radio_ok
    std::filesystem::path rfkill_dir = runtime::system_path("/sys/class/rfkill");
    // One privileged step of the radio recovery (argument list, stdin, time-out); empty: the
    // process helper with "sudo -n".
    std::function<bool(const std::vector<std::string>&, const std::string&, std::chrono::milliseconds)>
        privileged;
    std::chrono::milliseconds restart_wait{std::chrono::seconds(10)};
    std::chrono::milliseconds read_limit{std::chrono::seconds(20)};
    std::chrono::milliseconds sweep_every{std::chrono::seconds(30)};
    std::chrono::milliseconds scan_time{std::chrono::seconds(10)};
    std::chrono::milliseconds recovery_pause_unit{
        std::chrono::seconds(1)};  // the recovery's waits are multiples
};

class BluetoothAgentKeeper {
public:
    explicit BluetoothAgentKeeper(BluetoothAgentDeps deps);
    ~BluetoothAgentKeeper();  // ends the thread and its bluetoothctl
    BluetoothAgentKeeper(const BluetoothAgentKeeper&) = delete;
    BluetoothAgentKeeper& operator=(const BluetoothAgentKeeper&) = delete;

    void start();  // `_start_bt_agent_keeper`
    bool _bt_radio_health_ok(std::stop_token st);
    bool _bt_radio_recover(std::stop_token st);

private:
    void run(std::stop_token st);
    void agent_run(std::stop_token st, std::set<std::string>& trusted);

    BluetoothAgentDeps deps_;
    std::jthread thread_;
};

}  // namespace qiv::audio
