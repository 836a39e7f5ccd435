#pragma once
// The console's wired IPv4 settings: reading the live values of the first active device and
// applying a change through NetworkManager (nmcli) or, without it, the classic interfaces file.
// Fixed system files are resolved through runtime::system_path.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qiv::web::shell {

// The network information record {ip_address, subnet_mask, mode, gateway, dns, interface,
// connection, type}, or {error}.
nlohmann::ordered_json get_network_info(const std::string& interface = "");

// A wired change as the page sends it, checked before anything runs.
struct WiredChange {
    bool dhcp = false;
    std::string ip_address;
    std::string subnet_mask;  // always a dotted quad: one that cannot be read is 255.255.255.0
    std::string gateway;
    std::vector<std::string> dns;
    std::string interface;
};

// The change of a request body, or the error code of the first value that is no IPv4 dotted
// quad (or an interface name that cannot be one). A mask that cannot be read becomes /24.
std::optional<WiredChange> parse_wired_change(const nlohmann::ordered_json& body, std::string* error);

// Number of one-bits of a dotted mask; 24 when it cannot be read.
int mask_prefix_length(const std::string& mask);

// `configure_network`: {success, message} or {error}.
nlohmann::ordered_json configure_network(const WiredChange& change);

}  // namespace qiv::web::shell
