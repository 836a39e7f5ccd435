#pragma once
// Addresses of devices as settings and announcements store them (speakers, cameras, doors,
// relay boards), and the URLs the console builds from them. A stored address is an IP address
// or a host name with an optional port and nothing else, so no stored value can add a path,
// a query, a user or a second host to a request the console sends.
#include <optional>
#include <string>
#include <string_view>

namespace qiv::common {

struct DeviceAddress {
    std::string host;  // IPv6 without brackets
    int port = 0;      // 0: none given
    bool ipv6 = false;

    // host (IPv6 in brackets), then ":port" when one was given
    std::string authority() const;
};

// "10.0.0.5", "10.0.0.5:8080", "speaker-3.local", "[fe80::1]:80" or "fe80::1"; nullopt for
// anything else: blanks, control characters, "/", "?", "#", "@", a port outside 1..65535.
std::optional<DeviceAddress> parse_device_address(std::string_view text);
inline bool is_device_address(std::string_view text) {
    return parse_device_address(text).has_value();
}

// "<scheme>://<address><path>" for a device address, with `default_port` when the address
// names none (0: none); nullopt when the address is not one or `path` does not begin with "/".
std::optional<std::string> device_url(std::string_view address, std::string_view path, int default_port = 0,
                                      std::string_view scheme = "http");

// A stored URL "http[s]://<device address><path>": its parts; nullopt for anything else.
struct DeviceUrl {
    std::string scheme;  // lower case
    DeviceAddress address;
    std::string path;  // from the "/" on, query included; "/" when the URL had none
};
std::optional<DeviceUrl> parse_device_url(std::string_view url);

}  // namespace qiv::common
