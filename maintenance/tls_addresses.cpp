/*
 * Finds the machine's private IPv4 addresses, chooses the main one and derives a 12-character id
 * for an address. Interface data comes from the hooks of AddressSource when they are set and from
 * the system otherwise. nameable_addresses filters that data; its list, together with
 * default_route_address, is what primary_ip chooses from. mac_for_ip reads the interfaces again
 * and falls back on a node id when no usable MAC is found.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "maintenance/tls_backend.hpp"
#include "runtime/discovery_responder.hpp"
#include "runtime/layout.hpp"

namespace qiv::maintenance {

namespace {

// getifaddrs lists one entry per address, so an interface appears once for its MAC and again for
// each IPv4 address; entry joins them by name. The reference it returns holds only until the next
// push_back. A failed query gives an empty list.
std::vector<NetInterface> system_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<NetInterface> out;
    const auto entry = [&out](const std::string& name) -> NetInterface& {
        for (auto& i : out)
            if (i.name == name) return i;
        out.push_back({name, {}, ""});
        return out.back();
    };
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || !it->ifa_name) continue;
        if (it->ifa_addr->sa_family == AF_INET) {
            char buf[INET_ADDRSTRLEN] = {};
            const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf))) entry(it->ifa_name).ipv4.push_back(buf);
        } else if (it->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
            std::string mac;
            // sll_addr has room for 8 bytes, hence the second bound. Each step writes at most
            // ":ff" and a null, which fills part exactly.
            for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
                char part[4];
                std::snprintf(part, sizeof part, "%s%02x", i ? ":" : "", ll->sll_addr[i]);
                mac += part;
            }
            entry(it->ifa_name).mac = mac;
        }
    }
    ::freeifaddrs(list);
    return out;
}

// A stable 48-bit id of this machine when no interface gives one.
std::string system_node_id() {
    auto id = common::read_file(runtime::system_path("/etc/machine-id"));
    if (!id || common::trim(*id).empty())
        id = common::read_file(runtime::system_path("/proc/sys/kernel/random/boot_id"));
    // If neither file can be read, a fixed text is hashed instead, so the result still has 12 hex
    // digits.
    const std::string hex = common::to_upper(common::sha256_hex(id ? common::trim(*id) : "qiv"));
    return hex.substr(0, 12);
}

std::vector<NetInterface> interfaces_of(const AddressSource& src) {
    return src.interfaces ? src.interfaces() : system_interfaces();
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool address_nameable(const std::string& ip) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    const std::uint32_t v = ntohl(a.s_addr);
    const auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000u, 8) || in(0xAC100000u, 12) || in(0xC0A80000u, 16) || in(0xA9FE0000u, 16);
}

std::string default_route_address(const AddressSource& src) {
    return src.route_address ? src.route_address() : runtime::outbound_ipv4_text();
}

std::vector<std::string> nameable_addresses(const AddressSource& src) {
    std::vector<std::string> out;
    for (const auto& i : interfaces_of(src))
        for (const auto& ip : i.ipv4)
            if (address_nameable(ip) && !contains(out, ip)) out.push_back(ip);
    // The default route's address is asked for only when no interface gave a result, and it must
    // pass the same test; the list may therefore stay empty.
    if (out.empty()) {
        const std::string ip = default_route_address(src);
        if (address_nameable(ip)) out.push_back(ip);
    }
    return out;
}

// A candidate counts only if it is in the list, so a configured address that the machine no longer
// has is passed over for the default route's, then for the first one listed.
std::string primary_ip(const std::string& configured, const std::vector<std::string>& nameable,
                       const std::string& default_route) {
    if (nameable.empty()) return "";
    if (!configured.empty() && contains(nameable, configured)) return configured;
    if (!default_route.empty() && contains(nameable, default_route)) return default_route;
    return nameable.front();
}

std::string mac_for_ip(const std::string& ip, const AddressSource& src) {
    for (const auto& i : interfaces_of(src)) {
        if (!contains(i.ipv4, ip)) continue;
        std::string id;
        // Drops the separators: 02:42:0a:00:00:01 becomes 02420A000001.
        for (char c : i.mac)
            if (std::isalnum(static_cast<unsigned char>(c))) id += static_cast<char>(std::toupper(c));
        if (id.size() == 12 && id != "000000000000") return id;
        // Only the first interface that holds the address is considered; if its MAC is missing,
        // all zeros or not 6 bytes long, the node id is used.
        break;
    }
    return src.node_id ? src.node_id() : system_node_id();
}

}  // namespace qiv::maintenance
