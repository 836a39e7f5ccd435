/*
 * Answers UDP datagrams with a status record built at that moment, and holds the IPv4 and MAC
 * lookups that fill it. open() must succeed before poll() does anything; poll() then reads, calls
 * create_response() and replies through the same socket. One mutex guards the descriptor and the
 * reply port, so a close() from another thread waits for the pass in progress. Values the identity
 * callback leaves out are taken from the host itself.
 */
#include "runtime/discovery_responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "runtime/port_freeing.hpp"
#include "runtime/result_v3.hpp"
#include "runtime/web_ports.hpp"
#include "runtime/layout.hpp"

namespace qiv::runtime {

namespace {

// The host's hardware address: the first interface (by name) with a non-zero one.
std::optional<std::array<int, 6>> node_mac() {
    std::error_code ec;
    std::vector<std::filesystem::path> ifaces;
    // A directory that cannot be opened sets ec and gives an empty range, so the answer is then
    // nullopt.
    for (const auto& e : std::filesystem::directory_iterator(system_path("/sys/class/net"), ec))
        ifaces.push_back(e.path());
    // Directory order is unspecified; sorting keeps the choice the same from call to call, for
    // example eth0 before wlan0.
    std::sort(ifaces.begin(), ifaces.end());
    for (const auto& dir : ifaces) {
        const auto text = common::read_file(dir / "address");
        if (!text) continue;
        const auto mac = parse_mac(common::trim(*text));
        // Loopback reports 00:00:00:00:00:00, which parses correctly, so it has to be skipped by
        // value.
        if (mac && *mac != std::array<int, 6>{}) return mac;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Ipv4> outbound_ipv4() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    dst.sin_addr.s_addr = htonl(static_cast<uint32_t>(PUBLIC_DNS[0]) << 24 | PUBLIC_DNS[1] << 16 |
                                PUBLIC_DNS[2] << 8 | PUBLIC_DNS[3]);
    std::optional<Ipv4> out;
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // Connecting a datagram socket only makes the kernel pick a route and source address, which
    // getsockname then reads back.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        const uint32_t a = ntohl(local.sin_addr.s_addr);
        out = Ipv4{static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 0xff),
                   static_cast<int>((a >> 8) & 0xff), static_cast<int>(a & 0xff)};
    }
    ::close(fd);
    return out;
}

std::string outbound_ipv4_text() {
    const auto ip = outbound_ipv4();
    // An all-zero address counts as no address, like a failed lookup.
    if (!ip || *ip == Ipv4{}) return "";
    return std::to_string((*ip)[0]) + "." + std::to_string((*ip)[1]) + "." + std::to_string((*ip)[2]) + "." +
           std::to_string((*ip)[3]);
}

std::string host_name_ipv4_text() {
    // The zeroed buffer with one byte held back stays terminated even if the name is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0 || !host[0]) return "";
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return "";
    char buf[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    // The text is copied into buf before the list is freed, because a points into that list.
    const bool ok = inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf)) != nullptr;
    ::freeaddrinfo(res);
    return ok ? buf : "";
}

std::string lan_ipv4_text() {
    if (auto ip = outbound_ipv4_text(); !ip.empty()) return ip;
    ifaddrs* list = nullptr;
    std::string found;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
            // ifa_addr is null for an interface without an address, so it is tested before the
            // family is read.
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
            const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            char buf[INET_ADDRSTRLEN] = {};
            // Also drops a 127.x address configured on an interface that lacks the loopback flag.
            if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf)) &&
                !std::string_view(buf).starts_with("127."))
                found = buf;
        }
        ::freeifaddrs(list);
    }
    return found.empty() ? host_name_ipv4_text() : found;
}

std::optional<std::array<int, 6>> parse_mac(std::string_view text) {
    const auto parts = common::split(common::to_lower(common::trim(text)), ':');
    if (parts.size() != 6) return std::nullopt;
    std::array<int, 6> out{};
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& p = parts[i];
        int v = 0;
        const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v, 16);
        // The length test refuses "a", and the end test refuses "1g", of which from_chars reads
        // only the 1.
        if (p.size() != 2 || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
        out[i] = v;
    }
    return out;
}

DiscoveryResponder::DiscoveryResponder(std::filesystem::path install_root, IdentityFn identity,
                                       std::shared_ptr<common::Clock> clock)
    : install_root_(std::move(install_root)), identity_(std::move(identity)), clock_(std::move(clock)) {}

DiscoveryResponder::~DiscoveryResponder() {
    close();
}

bool DiscoveryResponder::open(int port, int reply_port) {
    // Releases a socket from an earlier open() first, so reopening neither leaks it nor collides
    // with it.
    close();
    // Our own earlier instance may still hold the ports; anything else keeps them. The switch
    // that turns off start-up freeing covers these too (several consoles on one test host).
    if (port_cleanup_enabled()) free_own_ports({port, reply_port}, "", false, *clock_);
    // Non-blocking matters because poll() holds the mutex while it reads: a blocking read would
    // stall close() and is_open().
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        common::log(std::string("⚠️ Discovery server error: ") + std::strerror(errno));
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // errno is saved first, since close() may overwrite it before the message is built.
        const int err = errno;
        ::close(fd);
        common::log(std::string("⚠️ Discovery server error: ") + std::strerror(err));
        return false;
    }
    {
        // The descriptor is published only once bound; after a failure fd_ keeps the -1 that
        // close() set.
        std::lock_guard lock(mu_);
        fd_ = fd;
        reply_port_ = reply_port;
    }
    common::log("✅ UDP Discovery server on port " + std::to_string(port));
    return true;
}

void DiscoveryResponder::close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a repeated close() harmless, as when the destructor follows an explicit call.
    fd_ = -1;
}

bool DiscoveryResponder::is_open() const {
    std::lock_guard lock(mu_);
    return fd_ >= 0;
}

bool DiscoveryResponder::poll() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return false;
    // The payload is never examined, so cutting a longer datagram to this size does not change the
    // reply.
    char buf[1024];
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // No datagram, or any socket error: this pass is over.
    if (n <= 0 || from.sin_family != AF_INET) return false;
    // The identity callback runs with the mutex held, so it must not call open(), poll(), close()
    // or is_open() on this object.
    const std::string reply = create_response();
    if (reply.empty()) return false;
    sockaddr_in to = from;
    to.sin_port = htons(static_cast<uint16_t>(reply_port_));
    const ssize_t sent =
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    return sent == static_cast<ssize_t>(reply.size());
}

std::string DiscoveryResponder::create_response() const {
    try {
        // Calling an empty std::function would throw, so a missing callback gives a default
        // identity instead.
        const DiscoveryIdentity id = identity_ ? identity_() : DiscoveryIdentity{};
        ResultV3Fields f;
        if (id.ip) {
            f.ip = *id.ip;
        } else if (auto ip = outbound_ipv4()) {
            f.ip = *ip;
        }
        auto mac = parse_mac(id.mac);
        // Covers an empty as well as a malformed address; if the host has none either, f.mac keeps
        // its initial value.
        if (!mac) mac = node_mac();
        if (mac) {
            for (std::size_t i = 0; i < 6; ++i) f.mac[i] = static_cast<std::uint8_t>((*mac)[i]);
        }
        const int http = web_ports::effective_or_default(install_root_).http;
        f.web_port = http > 0 ? http : 80;
        f.description = id.console_name;
        f.release_version = id.version;
        // One clock reading serves both fields, so they cannot fall on different sides of
        // midnight.
        const auto now = clock_->system_now();
        f.current_time = common::format_local(now, "%Y-%m-%d %H:%M:%S");
        f.release_time = id.release_date.empty() ? common::format_local(now, "%Y-%m-%d") : id.release_date;
        f.start_time = id.start_time;
        return build_result_v3(f);
    } catch (const std::exception& e) {
        // Exceptions from the callback or the builder end here, and the empty result makes poll()
        // send nothing.
        common::log(std::string("⚠️ Discovery response build error: ") + e.what());
        return {};
    }
}

}  // namespace qiv::runtime
