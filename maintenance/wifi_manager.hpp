#pragma once
// Joins the console to a Wi-Fi network or turns its radio into an access point that shares the
// wired connection, through NetworkManager's nmcli. Everything is probed, never guessed from
// the platform; a machine without NetworkManager or a radio answers "not supported" with a
// reason. Every operation answers a wifi_result: {ok, code, message?, ...its own keys}.
// The wired interface and its profile are never touched.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/wifi_tools.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::maintenance {

inline constexpr const char* AP_PROFILE_NAME = "QIV-AP";
inline constexpr const char* AP_SUBNET = "10.42.0.0/24";
inline constexpr const char* AP_ADDRESS = "10.42.0.1";
inline constexpr const char* AP_ADDRESS_CIDR = "10.42.0.1/24";

struct WifiOptions {
    std::shared_ptr<common::Clock> clock;  // the system clock when empty
    // Whether password-less sudo works; `sudo -n true` when empty.
    std::function<bool()> sudo_probe;
    // Root under which NetworkManager's lease files are read ("/" on a console).
    std::filesystem::path state_root = "/";
};

class WifiManager {
public:
    explicit WifiManager(WifiOptions opts = {});

    nlohmann::ordered_json capabilities(bool force = false);
    nlohmann::ordered_json status();
    std::optional<bool> radio_state();
    nlohmann::ordered_json set_radio(bool on);
    nlohmann::ordered_json scan(bool rescan = true, bool force = false);
    nlohmann::ordered_json connect(const std::string& ssid,
                                   const std::optional<std::string>& psk = std::nullopt, bool hidden = false);
    nlohmann::ordered_json disconnect();
    nlohmann::ordered_json forget(const std::string& ssid);
    // channel: empty, "0" or "auto" for automatic, else 1 to 13.
    nlohmann::ordered_json start_ap(const std::string& ssid, const std::string& psk,
                                    const std::optional<std::string>& channel = std::nullopt);
    nlohmann::ordered_json stop_ap();
    nlohmann::ordered_json delete_ap();
    std::string get_internet_priority();
    nlohmann::ordered_json set_internet_priority(const std::string& pref);

    // One NetworkManager profile of type Wi-Fi.
    struct Profile {
        std::string name;
        std::string uuid;
        std::string device;  // bound device, empty when inactive
        bool ap = false;     // named QIV-AP or in mode "ap"
    };

private:
    struct Cap;
    struct DeviceRow {
        std::string state;
        std::string connection;
    };

    std::shared_ptr<const Cap> probe(bool force);
    std::optional<nlohmann::ordered_json> unsupported(const Cap& cap);
    bool probe_nat(bool privileged);
    void state_changed();

    ToolResult nm_read(const std::vector<std::string>& args, std::chrono::seconds timeout, bool keep = false);
    ToolResult nm_change(const Cap& cap, const std::vector<std::string>& args, std::chrono::seconds timeout);
    std::vector<Profile> profiles();
    std::map<std::string, std::string> settings(const std::string& uuid, const std::string& section);
    std::optional<Profile> saved_profile(const std::string& ssid, const std::vector<Profile>& all);
    DeviceRow device_row(const std::string& device);
    std::string mode(const Cap& cap, const std::vector<Profile>& all);
    static std::string mode_of(const DeviceRow& row, const std::vector<Profile>& all);
    std::optional<nlohmann::ordered_json> ensure_radio_on(const Cap& cap);
    std::string priority_of(const std::vector<Profile>& all);
    void set_autoconnect(const Cap& cap, const std::vector<Profile>& all, bool ap_profiles, bool on);
    void activate_first_client(const Cap& cap, const std::vector<Profile>& all);
    void roll_back_ap(const Cap& cap, const std::string& ap_uuid);
    int lease_count(const std::string& device);

    WifiOptions opts_;
    std::recursive_mutex mu_;
    WifiTools tools_;
    std::shared_ptr<const Cap> cap_;
    std::chrono::steady_clock::time_point cap_at_{};
    std::optional<bool> nat_;
    std::chrono::steady_clock::time_point nat_at_{};
    std::shared_ptr<const nlohmann::ordered_json> scan_;
    std::chrono::steady_clock::time_point scan_at_{};
};

// Failure code for the text of a failed join.
std::string connect_failure_code(const std::string& text);

// `QIV_UI --wifi-status`: the forced capability record and the status record as indented JSON.
int wifi_status_main();

}  // namespace qiv::maintenance
