/*
 * Turns a stored device address into its host and port, and builds and takes apart the http URLs
 * that carry one. parse_device_address is the single gate: device_url and parse_device_url both
 * send their address text through it, and authority writes the result back with the brackets an
 * IPv6 host needs. Text that does not fit gives nullopt and is not repaired. Port 0 stands for "no
 * port" throughout.
 */
#include "common/device_url.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "common/text.hpp"

namespace qiv::common {

namespace {

bool is_ipv4(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& text) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Dot-separated labels of letters, digits, "-" and "_".
bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    // Length of the current label. A dot needs at least one character before it, so ".a" and
    // "a..b" fail, and the last return refuses "a." in the same way.
    std::size_t label = 0;
    for (const char c : text) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (name_char(c) && ++label <= 63) {
            continue;
        } else {
            return false;
        }
    }
    return label > 0;
}

std::optional<int> port_of(std::string_view digits) {
    // Five digits at most keep the sum far inside an int. The range check further down then
    // refuses 0 and, say, 70000, while "00080" passes as 80.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

std::string DeviceAddress::authority() const {
    std::string out = ipv6 ? "[" + host + "]" : host;
    if (port) out += ":" + std::to_string(port);
    return out;
}

std::optional<DeviceAddress> parse_device_address(std::string_view text) {
    DeviceAddress a;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = std::string(text.substr(1, close - 1));
        const auto rest = text.substr(close + 1);
        if (!is_ipv6(a.host) || a.host.find('%') != std::string::npos) return std::nullopt;
        a.ipv6 = true;
        if (rest.empty()) return a;
        if (rest.front() != ':') return std::nullopt;
        const auto port = port_of(rest.substr(1));
        if (!port) return std::nullopt;
        a.port = *port;
        return a;
    }
    // Two or more colons without brackets can only be IPv6; a single colon separates a host from
    // its port.
    if (std::count(text.begin(), text.end(), ':') > 1) {
        // A bare IPv6 address has no room for a port.
        a.host = std::string(text);
        if (!is_ipv6(a.host) || a.host.find('%') != std::string::npos) return std::nullopt;
        a.ipv6 = true;
        return a;
    }
    const auto colon = text.find(':');
    // Without a colon, find gives npos and substr takes the whole text.
    a.host = std::string(text.substr(0, colon));
    if (!is_ipv4(a.host) && !is_host_name(a.host)) return std::nullopt;
    if (colon != std::string_view::npos) {
        const auto port = port_of(text.substr(colon + 1));
        if (!port) return std::nullopt;
        a.port = *port;
    }
    return a;
}

std::optional<std::string> device_url(std::string_view address, std::string_view path, int default_port,
                                      std::string_view scheme) {
    auto a = parse_device_address(address);
    if (!a || !path.starts_with('/') || contains_control(path)) return std::nullopt;
    // A port in the address wins over the default. A default outside 1..65535 is ignored, and the
    // URL then names no port.
    if (a->port == 0 && default_port > 0 && default_port <= 65535) a->port = default_port;
    return std::string(scheme) + "://" + a->authority() + std::string(path);
}

std::optional<DeviceUrl> parse_device_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    DeviceUrl u;
    u.scheme = to_lower(url.substr(0, sep));
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    const auto rest = url.substr(sep + 3);
    const auto end = rest.find('/');
    auto address = parse_device_address(rest.substr(0, end));
    if (!address) return std::nullopt;
    u.address = std::move(*address);
    u.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (contains_control(u.path) || u.path.find(' ') != std::string::npos) return std::nullopt;
    return u;
}

}  // namespace qiv::common
