#pragma once
// The console's Bluetooth adapter from the web: shown, powered, made visible or hidden and
// renamed through bluetoothctl, and the connected phone's media player read and steered over
// the system D-Bus (dbus-send, busctl). Every tool runs as a short-lived process with a time
// limit; on other systems than Linux the routes say Bluetooth is unsupported.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::web::core {
class Router;
class Request;
}  // namespace qiv::web::core

namespace qiv::web::media {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* kDefaultBluetoothName = "QIV-Console";

// The adapter as bluetoothctl's "show" gives it.
struct AdapterState {
    std::string alias;  // empty when no "Alias:" line had a value
    std::optional<bool> powered;
    std::optional<bool> discoverable;
};
AdapterState parse_adapter_show(std::string_view out);
// The value after "<key>:" on the first line that begins with it (trimmed); nullopt when none.
std::optional<std::string> bluetoothctl_field(std::string_view out, std::string_view key);
// (address, name) of each "Device <address> <name>" line.
std::vector<std::pair<std::string, std::string>> parse_device_lines(std::string_view out);
// The address of the first "Device <address> ..." line whose address holds five colons.
std::optional<std::string> first_device_address(std::string_view out);
// "<device_object>/player<n>" when the introspection of `device_object` names such a child.
std::optional<std::string> player_child(std::string_view introspection, const std::string& device_object);
// The first object of "busctl tree org.bluez --list" under /org/bluez/ that holds "/player".
std::optional<std::string> busctl_player(std::string_view tree);

struct PlayerProps {
    std::string status, title, artist, album;
    std::optional<std::uint32_t> duration_ms;
};
// The MediaPlayer1 properties of a "dbus-send --print-reply ... GetAll" answer.
PlayerProps parse_player_props(std::string_view reply);

// What the web application lends the Bluetooth routes. Unset guards refuse.
struct BluetoothHooks {
    std::function<bool(core::Request&)> console_or_login;    // else 401 not_logged_in
    std::function<bool(core::Request&)> console_or_session;  // else 403 forbidden
    std::function<void(core::Request&)> kiosk_auto_login;
    std::function<ordered_json()> console_settings;  // Set_Console.txt, {"error"} when unreadable
    // Edits the record as it is on disk when saved (null when missing or empty); `change`
    // returns false to write nothing. False with `error` set when it cannot be read or written.
    std::function<bool(const std::function<bool(ordered_json& record)>& change, std::string* error)>
        update_console_settings;
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish;
    std::function<std::string()> console_name;
};

// /api/bluetooth/status, devices, power, discoverable, name, player and player/control.
void register_bluetooth_routes(core::Router& router, BluetoothHooks hooks);

}  // namespace qiv::web::media
