/*
 * Sends search probes over UDP and collects the replies into one record per sender. Both public
 * calls go through run_probes, which opens the sockets, sends both probes in each pass and listens
 * until that pass's deadline. Replies are filtered by sender, then parsed at fixed offsets; a
 * sender whose reply does not parse is still listed by its address. CLIENT_LOCK is not taken here,
 * so the caller must already hold it.
 */
#include "telephony/zorvan_scan.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"
#include "telephony/lan_interfaces.hpp"
#include "telephony/lan_udp.hpp"

namespace qiv::telephony::zorvan {

std::mutex CLIENT_LOCK;

namespace {

constexpr std::size_t kReadBuffer = 2048;

// Reads fields at byte offsets without checking bounds: the caller must have verified the
// datagram's size first.
class Reader {
public:
    explicit Reader(std::string_view d) : d_(d) {}
    std::uint8_t u8(std::size_t off) const { return static_cast<std::uint8_t>(d_[off]); }
    // Low byte first: 88 13 in hex reads as 0x1388, which is 5000.
    int u16(std::size_t off) const { return u8(off) | (u8(off + 1) << 8); }
    std::string ipv4(std::size_t off) const {
        return std::to_string(u8(off)) + "." + std::to_string(u8(off + 1)) + "." +
               std::to_string(u8(off + 2)) + "." + std::to_string(u8(off + 3));
    }
    std::string text(std::size_t off, std::size_t size) const {
        const auto raw = d_.substr(off, size);
        // Cut at the first NUL before sanitizing, so leftover bytes behind the terminator never
        // reach the record. A field filled to its end has no NUL and is taken whole.
        return common::utf8_sanitize(raw.substr(0, raw.find('\0')));
    }
    std::string mac(std::size_t off) const {
        std::string out;
        char hex[4];
        for (std::size_t i = 0; i < 6; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", u8(off + i));
            out += (i ? ":" : "") + std::string(hex);
        }
        return out;
    }

private:
    std::string_view d_;
};

bool has_mac(const ordered_json& record) {
    return record.contains("mac");
}

}  // namespace

std::optional<ordered_json> parse_result_v3(std::string_view datagram) {
    // This check covers every offset below, the last byte read being 531. It also turns away a
    // 16-byte probe, which carries the same command text as a reply.
    if (datagram.size() < kReplySize) return std::nullopt;
    const Reader r(datagram);
    if (r.text(0, 16) != SEARCH_V3) return std::nullopt;
    const int web_port = r.u16(180);
    ordered_json rec;
    rec["vendor_id"] = r.u16(56);
    rec["device_id"] = r.u16(58);
    rec["device_type"] = r.u16(140);
    rec["mac"] = r.mac(146);
    rec["ip"] = r.ipv4(156);
    rec["netmask"] = r.ipv4(160);
    rec["gateway"] = r.ipv4(164);
    rec["cfg_port"] = r.u16(176);
    // A port of 0 is reported as 80.
    rec["web_port"] = web_port == 0 ? 80 : web_port;
    rec["dhcp"] = r.u8(183) != 0;
    rec["description"] = r.text(192, 64);
    rec["version"] = r.text(320, 32);
    rec["device_mode"] = r.text(448, 20);
    rec["oem"] = r.text(468, 8);
    rec["channel_count"] = r.u16(476);
    rec["onvif_port"] = r.u16(530);
    return rec;
}

namespace {

// The probes to `targets` (the broadcast targets when empty), from every local address; replies
// only from `only_from` when it is given.
ZorvanScan run_probes(double timeout, int rounds, const std::vector<std::string>& skip_ips,
                      std::vector<std::string> targets, const std::string& only_from) {
    ZorvanScan scan;
    scan.devices = ordered_json::object();
    const auto local = iface_addresses();
    std::vector<std::string> skip = skip_ips;
    // The console's own responder answers the probes too, so its addresses must be skipped.
    for (const auto& a : local) skip.push_back(a.address);

    std::vector<UdpSocket> sockets;
    for (const auto& a : local)
        if (auto s = UdpSocket::open(a.address, kScanPort)) sockets.push_back(std::move(*s));
    // An address that could not be bound is passed over; the wildcard socket is tried only when
    // none could, and its error is the one reported.
    if (sockets.empty()) {
        int err = 0;
        auto any = UdpSocket::open("0.0.0.0", kScanPort, &err);
        if (!any) {
            scan.ok = false;
            scan.error = std::strerror(err);
            return scan;
        }
        sockets.push_back(std::move(*any));
    }

    if (targets.empty()) targets = broadcast_targets(local);
    rounds = std::max(1, rounds);
    // The timeout is shared among the passes: 4.0 seconds over 2 rounds gives 2,000,000
    // microseconds each. A negative timeout counts as 0.
    const auto pass_length =
        std::chrono::microseconds(static_cast<long long>(std::max(0.0, timeout) / rounds * 1e6));
    for (int pass = 0; pass < rounds; ++pass) {
        for (const char* probe : {SEARCH_V1, SEARCH_V3})
            for (const auto& target : targets)
                for (const auto& s : sockets) s.send_to(target, kDevicePort, probe);
        // Fixed once per pass, so a stream of replies cannot prolong it.
        const auto deadline = std::chrono::steady_clock::now() + pass_length;
        while (auto d = receive_any(sockets, deadline, kReadBuffer)) {
            if (std::find(skip.begin(), skip.end(), d->sender) != skip.end()) continue;
            if (!only_from.empty() && d->sender != only_from) continue;
            if (d->data == SEARCH_V1 || d->data == SEARCH_V3) continue;
            auto parsed = parse_result_v3(d->data);
            // Keyed by the sender's address, not the one inside the reply. Example: an unparsed
            // first answer stores only "ip", a later full reply fills the record in place, and
            // further replies change nothing.
            auto it = scan.devices.find(d->sender);
            if (it == scan.devices.end()) {
                scan.devices[d->sender] = parsed ? std::move(*parsed) : ordered_json{{"ip", d->sender}};
            } else if (parsed && !has_mac(*it)) {
                *it = std::move(*parsed);
            }
        }
    }
    return scan;
}

}  // namespace

ZorvanScan zorvan_discover(double timeout, int rounds, const std::vector<std::string>& skip_ips) {
    return run_probes(timeout, rounds, skip_ips, {}, "");
}

ZorvanScan zorvan_ask(const std::string& ip, double timeout, int rounds) {
    // The address serves as both the only target and the reply filter, so other devices' datagrams
    // arriving on the port are dropped.
    return run_probes(timeout, rounds, {}, {ip}, ip);
}

}  // namespace qiv::telephony::zorvan
