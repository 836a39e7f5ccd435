#pragma once
// The LAN discovery scan: probes "ZORVAN.SEARCH.V1" then "ZORVAN.SEARCH.V3" to UDP 5000 of every
// subnet, from and to UDP 5001 (the console's own responder holds 5000 and answers every probe,
// ours included), and parses the 576-byte RESULT_V3 replies. Speakers and cameras are found
// this way; one scan at a time owns port 5001, under CLIENT_LOCK.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::telephony::zorvan {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* SEARCH_V1 = "ZORVAN.SEARCH.V1";
inline constexpr const char* SEARCH_V3 = "ZORVAN.SEARCH.V3";
inline constexpr int kDevicePort = 5000;
inline constexpr int kScanPort = 5001;
inline constexpr std::size_t kReplySize = 576;

// Held by every caller for the length of its scan.
extern std::mutex CLIENT_LOCK;

// The fields of a RESULT_V3 reply: {vendor_id, device_id, device_type, mac, ip, netmask,
// gateway, cfg_port, web_port, dhcp, description, version, device_mode, oem, channel_count,
// onvif_port}; nullopt for a shorter datagram or another command.
std::optional<ordered_json> parse_result_v3(std::string_view datagram);

struct ZorvanScan {
    bool ok = true;
    std::string error;  // the system's text when port 5001 could not be had ("Address already in use")
    // Sender IP -> parsed record, or {"ip": sender} for a reply that did not parse; in the order
    // the senders were first heard.
    ordered_json devices;
};

// `rounds` passes (at least one) of timeout/rounds seconds each. Replies from `skip_ips` and
// from the console's own addresses, and echoes of the probes, are ignored; a sender first
// recorded without a MAC is replaced by a later reply that parses.
ZorvanScan zorvan_discover(double timeout = 4.0, int rounds = 2,
                           const std::vector<std::string>& skip_ips = {});

// The same probes sent to `ip` alone: its reply, if any, is the only entry of `devices` (never
// one from the console's own addresses). Asks without any credentials.
ZorvanScan zorvan_ask(const std::string& ip, double timeout = 2.0, int rounds = 2);

}  // namespace qiv::telephony::zorvan
