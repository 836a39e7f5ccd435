#pragma once
// The console's network information through NetworkManager (nmcli), the Windows ipconfig
// parser, and the IPv4 change of a connection profile. None of these throws.
#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::runtime {

using Ipv4 = std::array<int, 4>;

// Fixed public addresses: the DNS default (also the target of the local-address lookup) and
// the placeholder gateway.
inline constexpr Ipv4 PUBLIC_DNS = {8, 8, 8, 8};
inline constexpr Ipv4 PLACEHOLDER_GATEWAY = {1, 1, 1, 1};
inline constexpr const char* PUBLIC_DNS_TEXT = "8.8.8.8";
inline constexpr const char* PLACEHOLDER_GATEWAY_TEXT = "1.1.1.1";

extern const std::vector<std::string_view> WIRED_DEV_TYPES;
extern const std::vector<std::string_view> WIFI_DEV_TYPES;

// One connected device: [device, connection, type].
struct ActiveDevice {
    std::string device;
    std::string connection;
    std::string type;
    bool operator==(const ActiveDevice&) const = default;
};

// The Linux network record ("Net").
struct NetRecord {
    Ipv4 ip = {0, 0, 0, 0};
    Ipv4 mask = {255, 255, 255, 0};
    Ipv4 gateway = PLACEHOLDER_GATEWAY;
    Ipv4 dns = PUBLIC_DNS;
    int prefix = 24;
    std::string mac = "00:00:00:00:00:00";
    // {"IP", "Subnet mask", "Gateway", "DNS", "Mask", "MAC"}
    nlohmann::ordered_json to_json() const;
};

// One adapter of `ipconfig /all`.
struct WindowsAdapter {
    std::string type;  // the text after " adapter "
    std::string ip;
    std::string mask;
    std::string gateway = PLACEHOLDER_GATEWAY_TEXT;
    std::vector<std::string> dns = {PUBLIC_DNS_TEXT};
    int prefix = 0;
    std::string mac = "00:00:00:00:00:00";
    std::string dhcp = "manual";
    // {"IP", "Subnet Mask", "Gateway", "DNS", "Mask", "MAC", "Type", "DHCP"}
    nlohmann::ordered_json to_json() const;
};

// Fields of one terse nmcli line: ":" ends a field, "\" makes the next character literal.
std::vector<std::string> nmcli_terse_split(std::string_view line);
// 0 wired, 1 other, 2 Wi-Fi.
int dev_type_rank(std::string_view type);
// "a.b.c.d" -> four octets.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// Connected devices other than lo that have a connection; wired first with prefer "ethernet".
std::vector<ActiveDevice> Get_ac_dev(std::string_view prefer = "ethernet");
std::optional<ActiveDevice> Get_wired_dev();
// "auto", "manual" or "" (connection defaults to the first active device's).
std::string dhcp_method(std::string_view connection = "");
NetRecord Get_IP(std::string_view dev = "");

// The adapters of an `ipconfig /all` text (pure, so it is tested here without Windows).
std::vector<WindowsAdapter> parse_ipconfig_all(std::string_view text);
std::vector<WindowsAdapter> read_windows_adapters();

// `nmcli connection modify <connection> ipv4.<key> <value>` through sudo, 20 s limit. Keys:
// "address" (-> addresses), "gateway", "dns", "method"; values and names with control
// characters are refused. The exit code, 1 on a refusal or error. `interface` is not used.
int Change_IP(std::string_view interface, std::string_view connection, std::string_view key,
              std::string_view value);

}  // namespace qiv::runtime
