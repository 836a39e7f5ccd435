/*
 * Decides whether an address may be contacted by testing it against fixed IPv4 and IPv6 ranges and
 * against the addresses on this machine's interfaces. refused_address makes the decision;
 * refused_address_text parses a numeric address and hands it over, and check_host applies it to
 * the results of a name lookup. IPv4-mapped IPv6 addresses are unwrapped first and then follow the
 * IPv4 rules. A refusal is returned as a reason, which check_host turns into its error.
 */
#include "common/address_reach.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qiv::common {

namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
    // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
}

// Ranges that are never a peer of a fetch from outside input.
bool local_v4(std::uint32_t a) {
    return in_v4(a, 0x00000000, 8) ||   // this network, unspecified
           in_v4(a, 0x7F000000, 8) ||   // loopback
           in_v4(a, 0xA9FE0000, 16) ||  // link-local
           in_v4(a, 0xE0000000, 4) ||   // multicast
           in_v4(a, 0xF0000000, 4);     // reserved and broadcast
}

// Consulted only for Reach::PublicOnly, after local_v4 has found no match.
bool private_v4(std::uint32_t a) {
    return in_v4(a, 0x0A000000, 8) ||                               // private
           in_v4(a, 0xAC100000, 12) ||                              // private
           in_v4(a, 0xC0000000, 24) || in_v4(a, 0xC0000200, 24) ||  // protocol assignments, documentation
           in_v4(a, 0xC0A80000, 16) ||                              // private
           in_v4(a, 0xC6120000, 15) ||                              // benchmarking
           in_v4(a, 0xC6336400, 24) || in_v4(a, 0xCB007100, 24);    // documentation
}

bool local_v6(const unsigned char* b) {
    static const unsigned char zero[16] = {};
    if (std::equal(b, b + 15, zero) && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
    // The mask keeps the top two bits of the second byte, so fe80 to febf all match.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                      // link-local
    return b[0] == 0xff;                                                         // multicast
}

bool private_v6(const unsigned char* b) {
    // Ignoring the lowest bit matches both fc and fd.
    if ((b[0] & 0xfe) == 0xfc) return true;                               // unique local
    return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;  // documentation
}

// The IPv4 address inside an IPv4-mapped IPv6 one.
std::optional<std::uint32_t> mapped_v4(const unsigned char* b) {
    static const unsigned char zero[10] = {};
    if (!std::equal(b, b + 10, zero) || b[10] != 0xff || b[11] != 0xff) return std::nullopt;
    return (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) | (std::uint32_t(b[14]) << 8) | b[15];
}

std::string address_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    // For another address family nothing was written, and the zeroed buffer gives an empty string.
    return buf;
}

// Whether an interface of this machine holds the address (IPv4 in host order, or IPv6 bytes).
bool is_own(std::optional<std::uint32_t> v4, const unsigned char* v6) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool own = false;
    // Walks with a separate pointer, because freeifaddrs needs the head of the list.
    for (const ifaddrs* i = list; i && !own; i = i->ifa_next) {
        // An interface entry can come without an address.
        if (!i->ifa_addr) continue;
        // A mapped address arrives with both v4 and v6 set; v4 wins, so it is compared with the
        // IPv4 interfaces.
        if (v4 && i->ifa_addr->sa_family == AF_INET)
            own = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) == *v4;
        else if (!v4 && v6 && i->ifa_addr->sa_family == AF_INET6)
            own = std::memcmp(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, v6,
                              16) == 0;
    }
    ::freeifaddrs(list);
    return own;
}

}  // namespace

std::optional<std::string> refused_address(const sockaddr* address, Reach reach) {
    // Returns before the address is looked at, so this reach accepts even a null pointer.
    if (reach == Reach::Anywhere) return std::nullopt;
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return std::string("not an internet address");
    std::optional<std::uint32_t> v4;
    const unsigned char* v6 = nullptr;
    if (address->sa_family == AF_INET) {
        v4 = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    } else {
        v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
        // If this finds an IPv4 address, the checks below use the IPv4 rules; the reason text
        // still shows the original IPv6 form.
        v4 = mapped_v4(v6);
    }
    const std::string text = address_text(address);
    const bool local = v4 ? local_v4(*v4) : local_v6(v6);
    if (local || is_own(v4, v6)) return text + " is this machine or its link";
    if (reach == Reach::PublicOnly && (v4 ? private_v4(*v4) : private_v6(v6))) return text + " is not public";
    return std::nullopt;
}

std::optional<std::string> refused_address_text(const std::string& address, Reach reach) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return refused_address(reinterpret_cast<const sockaddr*>(&v4), reach);
    }
    if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return refused_address(reinterpret_cast<const sockaddr*>(&v6), reach);
    }
    return std::nullopt;
}

// The numeric addresses returned are the ones that were checked; a second lookup of the name could
// give different ones.
CheckedHost check_host(const std::string& host, Reach reach) {
    CheckedHost out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo can list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        out.error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return out;
    }
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        if (auto refused = refused_address(ai->ai_addr, reach)) {
            // One refused address rejects the whole host, even if earlier results passed. The
            // break, rather than a return, lets the lookup's list be freed.
            out.addresses.clear();
            out.error = "address not allowed: " + *refused;
            break;
        }
        const std::string text = address_text(ai->ai_addr);
        if (std::find(out.addresses.begin(), out.addresses.end(), text) == out.addresses.end())
            out.addresses.push_back(text);
    }
    ::freeaddrinfo(found);
    // Reached without an error only when the lookup gave no IPv4 or IPv6 result.
    if (out.addresses.empty() && out.error.empty()) out.error = "no address for " + host;
    return out;
}

}  // namespace qiv::common
