/*
 * Reads the host's interface table into IPv4 addresses with prefixes, and turns such a list into
 * the broadcast addresses to send to. Address arithmetic is done on host-order integers, with
 * bytes swapped where a socket structure is read or filled. Both results keep input order and drop
 * repeats with a linear search.
 */
#include "telephony/lan_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace qiv::telephony {

namespace {

std::string dotted(std::uint32_t host_order) {
    in_addr a{};
    a.s_addr = htonl(host_order);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace

bool is_ipv4_text(const std::string& address) {
    in_addr a{};
    return ::inet_pton(AF_INET, address.c_str(), &a) == 1;
}

std::vector<IfaceAddress> iface_addresses() {
    std::vector<IfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        // In host order the top byte is the first octet: 127 is loopback, and 0xA9FE (169, 254) is
        // link-local.
        if ((ip >> 24) == 127 || (ip >> 16) == 0xA9FE) continue;
        int prefix = 32;
        if (i->ifa_netmask)
            prefix =
                std::popcount(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
        IfaceAddress entry{dotted(ip), prefix};
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<std::string> broadcast_targets(const std::vector<IfaceAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        in_addr ip{};
        if (::inet_pton(AF_INET, a.address.c_str(), &ip) != 1) continue;
        const int prefix = std::clamp(a.prefix, 0, 32);
        const std::uint32_t host_bits =
            prefix == 0 ? 0xFFFFFFFFu : (prefix == 32 ? 0u : (0xFFFFFFFFu >> prefix));
        std::string target = dotted(ntohl(ip.s_addr) | host_bits);
        if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(std::move(target));
    }
    if (std::find(out.begin(), out.end(), "255.255.255.255") == out.end())
        out.emplace_back("255.255.255.255");
    return out;
}

}  // namespace qiv::telephony
