#pragma once
// RTP (RFC 3550) packet layout and RFC 2833 telephone events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::telephony {

struct RtpHeader {
    int payload_type = 0;
    bool marker = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
};

// 12-byte header (version 2, no padding, extension or contributing sources) plus payload.
std::string build_rtp(const RtpHeader& h, std::string_view payload);

struct RtpPacket {
    RtpHeader header;
    std::string_view payload;  // after the CSRC list and header extension, without padding
};

// nullopt for anything that is not a well-formed version-2 packet.
std::optional<RtpPacket> parse_rtp(std::string_view datagram);

// Event number of a DTMF digit: 0-9, "*" 10, "#" 11, A-D (any case) 12-15.
std::optional<int> dtmf_event_code(char digit);

// The 4-byte telephone-event payload.
std::string telephone_event_payload(int event, bool end, int volume, int duration);

}  // namespace qiv::telephony
