#pragma once
// The console's own IPv4 interfaces as LAN scans need them: each usable address with its real
// prefix from the interface table, and the broadcast targets that reach every attached subnet.
// One send to 255.255.255.255 leaves only through the default route, so scanners send from a
// socket per address to each subnet's own broadcast address as well.
#include <string>
#include <vector>

namespace qiv::telephony {

struct IfaceAddress {
    std::string address;  // dotted IPv4
    int prefix = 24;
    bool operator==(const IfaceAddress&) const = default;
};

// Addresses of the interfaces that are up, in table order, each once; loopback (127/8) and
// link-local (169.254/16) ones are left out.
std::vector<IfaceAddress> iface_addresses();

// Each subnet's broadcast address once, in order, then "255.255.255.255".
std::vector<std::string> broadcast_targets(const std::vector<IfaceAddress>& addresses);

// Whether `address` is dotted IPv4 text of four decimal octets.
bool is_ipv4_text(const std::string& address);

}  // namespace qiv::telephony
