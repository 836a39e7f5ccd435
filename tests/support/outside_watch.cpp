/*
 * Records which destinations programs try to reach from an isolated network.
 * run_in_watched_namespace moves a new thread into a fresh namespace, where start() builds a veth
 * pair with the default routes through lan0 and binds a packet socket to lan1. A reader thread
 * turns the frames arriving there into short lines and stores each distinct line once. The mutex
 * guards that list between the reader and attempts(), which returns a copy.
 */
#include "tests/support/outside_watch.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/proc.hpp"

namespace qiv::test {

namespace {

// Network byte order: the bytes 00 50 give 80. Callers check the length first.
std::uint16_t be16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// A label is a length byte and that many characters: 7 example 3 org 0 gives "example.org". A
// length of 64 or more, or a label running past `len`, ends the name with what was read so far.
std::string dns_name(const unsigned char* q, std::size_t len) {
    std::string name;
    std::size_t i = 0;
    while (i < len && q[i] != 0 && q[i] < 64) {
        const std::size_t n = q[i];
        if (i + 1 + n > len) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + i + 1), n);
        i += n + 1;
    }
    return name;
}

// "tcp 1.2.3.4:80" for a transport header at `l4` of protocol `proto`, else "ip proto N <dst>".
std::string describe(int proto, const std::string& dst, const unsigned char* l4, std::size_t l4_len) {
    if ((proto == IPPROTO_TCP || proto == IPPROTO_UDP) && l4_len >= 8) {
        const std::uint16_t port = be16(l4 + 2);
        std::string out =
            std::string(proto == IPPROTO_TCP ? "tcp " : "udp ") + dst + ":" + std::to_string(port);
        // The question name follows 8 bytes of UDP header and 12 of DNS header.
        if (proto == IPPROTO_UDP && port == 53 && l4_len > 8 + 12)
            out += " (dns " + dns_name(l4 + 8 + 12, l4_len - 8 - 12) + ")";
        return out;
    }
    // A multicast membership report names the groups joined on the LAN side.
    if (proto == IPPROTO_IGMP && l4_len >= 8) {
        // Older messages hold the group at byte 4; a version 3 report has 8 bytes of header and 4
        // of record fields before it.
        char group[INET_ADDRSTRLEN] = {};
        if (l4[0] == 0x22 && l4_len >= 16)  // version 3: the first record's group
            ::inet_ntop(AF_INET, l4 + 12, group, sizeof group);
        else
            ::inet_ntop(AF_INET, l4 + 4, group, sizeof group);
        return std::string("igmp ") + group;
    }
    return "ip proto " + std::to_string(proto) + " " + dst;
}

// An empty result means the frame is to be ignored, and record() drops it.
std::string summary(const unsigned char* f, std::size_t len) {
    if (len < 14) return "";
    const std::uint16_t type = be16(f + 12);
    const unsigned char* ip = f + 14;
    const std::size_t ip_len = len - 14;
    char text[INET6_ADDRSTRLEN] = {};
    if (type == ETHERTYPE_IP && ip_len >= 20) {
        // The low four bits count 32-bit words: 5 gives 20 bytes, and options make it longer.
        const std::size_t ihl = (ip[0] & 15u) * 4u;
        if (ihl < 20 || ihl > ip_len) return "ipv4 (short)";
        ::inet_ntop(AF_INET, ip + 16, text, sizeof text);
        return describe(ip[9], text, ip + ihl, ip_len - ihl);
    }
    if (type == ETHERTYPE_IPV6 && ip_len >= 40) {
        // Listener reports put a hop-by-hop header (0) before ICMPv6 (58), so the test below takes
        // both values.
        const int next = ip[6];
        // The kernel's own neighbour discovery and multicast listener reports.
        if (ip[24] == 0xff && ip[25] == 0x02 && (next == 58 || next == 0)) return "";
        ::inet_ntop(AF_INET6, ip + 24, text, sizeof text);
        return describe(next, std::string("[") + text + "]", ip + 40, ip_len - 40);
    }
    if (type == ETHERTYPE_ARP && ip_len >= 28) {
        ::inet_ntop(AF_INET, ip + 24, text, sizeof text);
        return std::string("arp ") + text;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", type);
    return std::string("ethertype 0x") + hex;
}

}  // namespace

OutsideWatch::~OutsideWatch() {
    // Assigning an empty jthread asks the reader to stop and joins it, so the descriptor is closed
    // only once nothing polls it.
    reader_ = {};
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> OutsideWatch::attempts() const {
    std::lock_guard lk(mu_);
    return seen_;
}

void OutsideWatch::record(std::string what) {
    if (what.empty()) return;
    std::lock_guard lk(mu_);
    if (std::find(seen_.begin(), seen_.end(), what) == seen_.end()) seen_.push_back(std::move(what));
}

bool OutsideWatch::start(std::string* error) {
    // The peer end lan1 sees every frame lan0 sends; a static neighbour for each gateway lets
    // packets leave at once instead of waiting on address resolution. All of it changes only
    // the test's own namespace.
    common::RunOptions own;
    own.private_netns = true;
    const auto r = common::run(
        {"sh", "-c",
         "set -e; ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo;"
         "ip link add lan0 type veth peer name lan1;"
         "ip addr add 10.99.0.1/24 dev lan0; ip -6 addr add fd99::1/64 dev lan0 nodad;"
         "ip link set lan0 up; ip link set lan1 up;"
         "ip route add default via 10.99.0.2 dev lan0; ip -6 route add default via fd99::2 dev lan0;"
         "mac=$(ip -o link show lan1 | sed -n 's/.*link\\/ether \\([0-9a-f:]*\\).*/\\1/p');"
         "ip neigh add 10.99.0.2 lladdr $mac dev lan0; ip -6 neigh add fd99::2 lladdr $mac dev lan0"},
        own);
    if (!r.ok()) {
        *error = "namespace set-up: " + r.err;
        return false;
    }
    // Opened on the unshared thread, since a socket belongs to the namespace of the thread that
    // makes it.
    fd_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd_ < 0) {
        *error = std::string("packet socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(::if_nametoindex("lan1"));
    // Index 0 means lan1 was not found, and binding with it would listen on every interface.
    if (at.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        *error = std::string("packet socket bind: ") + std::strerror(errno);
        return false;
    }
    reader_ = std::jthread([this](std::stop_token st) {
        unsigned char frame[65536];
        while (!st.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms limit lets the reader notice a stop request when no frames come.
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_ll from{};
            socklen_t from_len = sizeof from;
            const auto n =
                ::recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            // Frames lan1 sends itself are not the programs' doing.
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
            record(summary(frame, static_cast<std::size_t>(n)));
        }
    });
    return true;
}

bool run_in_watched_namespace(const std::function<void(OutsideWatch&)>& work, std::string* error) {
    bool ok = false;
    // unshare moves only the calling thread, so a separate one leaves the caller in its own
    // namespace; the join keeps the captured references valid.
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            *error = "unshare: no rights (run inside scripts/in-netns)";
            return;
        }
        OutsideWatch watch;
        if (!watch.start(error)) return;
        // The watch is destroyed when this lambda ends, so `work` has to read attempts() itself.
        work(watch);
        ok = true;
    });
    t.join();
    return ok;
}

}  // namespace qiv::test
