#pragma once
// Answers LAN discovery: every datagram on UDP 5000 gets one RESULT_V3 reply, sent to port
// 5001 of the asking host, so installers' tools and the consoles' own scanners find us. The
// socket is non-blocking; poll() handles at most one datagram and is driven by the 0.5 s timer.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "runtime/network_info.hpp"

namespace qiv::runtime {

// What the reply tells about this console; the app fills it from the settings, version and
// network records at the moment of each reply.
struct DiscoveryIdentity {
    std::string console_name;  // Sp_Name
    std::string version;       // of the version record; empty -> "0.0.0"
    std::string release_date;  // Jalali release date; empty -> today's local date
    std::string start_time;    // backend start, YYYY-MM-DD HH:MM:SS
    std::optional<Ipv4> ip;    // the network record's "IP", when it has one
    std::string mac;           // the network record's "MAC"
};

class DiscoveryResponder {
public:
    using IdentityFn = std::function<DiscoveryIdentity()>;

    static constexpr int kDiscoveryPort = 5000;
    static constexpr int kReplyPort = 5001;

    DiscoveryResponder(std::filesystem::path install_root, IdentityFn identity,
                       std::shared_ptr<common::Clock> clock = common::system_clock());
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Frees the ports from our own leftovers and binds; false (responder off) on failure.
    bool open(int port = kDiscoveryPort, int reply_port = kReplyPort);
    // One non-blocking pass: reads at most one datagram and answers it. True when answered.
    bool poll();
    void close();
    bool is_open() const;

    // The 576-byte reply as it would be sent now; empty when it cannot be built.
    std::string create_response() const;

private:
    std::filesystem::path install_root_;
    IdentityFn identity_;
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;
    int fd_ = -1;
    int reply_port_ = kReplyPort;
};

// The address the system would use toward the public DNS resolver (a connected UDP socket,
// nothing sent); nullopt when there is no route.
std::optional<Ipv4> outbound_ipv4();
// The same as dotted text; empty when there is no route.
std::string outbound_ipv4_text();
// The first IPv4 address the console's host name resolves to; empty when it resolves to none.
std::string host_name_ipv4_text();
// The console's address on its network, for people to read: the outbound address, else (no
// route out) the first address of an interface that is up and not loopback, else the host
// name's address; empty when there is none.
std::string lan_ipv4_text();
// "aa:bb:cc:dd:ee:ff" -> six octets; nullopt unless six hex pairs.
std::optional<std::array<int, 6>> parse_mac(std::string_view text);

}  // namespace qiv::runtime
