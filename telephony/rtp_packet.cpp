/*
 * Turns RTP headers and payloads into datagrams and back, and encodes DTMF digits as telephone
 * events. Fields are written and read byte by byte in network order, so the host's byte order does
 * not matter. A parsed payload is a view into the datagram handed in, so that buffer must outlive
 * the packet. No state is kept here: sequence numbers and timestamps come from the caller.
 */
#include "telephony/rtp_packet.hpp"

namespace qiv::telephony {

namespace {

void put16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>((v >> 8) & 0xff));
    s.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& s, std::uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xffff);
}

// Plain char may be signed; without this cast a byte of 0x80 could widen to a negative number and
// spoil the shifts.
unsigned byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

}  // namespace

std::string build_rtp(const RtpHeader& h, std::string_view payload) {
    std::string out;
    out.reserve(12 + payload.size());
    out.push_back(static_cast<char>(0x80));
    out.push_back(static_cast<char>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f)));
    put16(out, h.sequence);
    put32(out, h.timestamp);
    put32(out, h.ssrc);
    out.append(payload);
    return out;
}

std::optional<RtpPacket> parse_rtp(std::string_view d) {
    if (d.size() < 12 || (byte_at(d, 0) >> 6) != 2) return std::nullopt;
    RtpPacket p;
    p.header.marker = (byte_at(d, 1) & 0x80) != 0;
    p.header.payload_type = static_cast<int>(byte_at(d, 1) & 0x7f);
    p.header.sequence = static_cast<std::uint16_t>((byte_at(d, 2) << 8) | byte_at(d, 3));
    p.header.timestamp = (byte_at(d, 4) << 24) | (byte_at(d, 5) << 16) | (byte_at(d, 6) << 8) | byte_at(d, 7);
    p.header.ssrc = (byte_at(d, 8) << 24) | (byte_at(d, 9) << 16) | (byte_at(d, 10) << 8) | byte_at(d, 11);

    // A first byte of 0x82 means two sources: 12 + 8 = 20.
    std::size_t offset = 12 + 4 * (byte_at(d, 0) & 0x0f);  // contributing sources
    if (byte_at(d, 0) & 0x10) {                            // header extension: 4 bytes + its words
        if (d.size() < offset + 4) return std::nullopt;
        // The length word leaves out its own four bytes, so a length of 2 adds 12.
        offset += 4 + 4 * ((byte_at(d, offset + 2) << 8) | byte_at(d, offset + 3));
    }
    std::size_t end = d.size();
    if (byte_at(d, 0) & 0x20) {  // padding: the last byte counts it
        const std::size_t pad = byte_at(d, d.size() - 1);
        // The count includes itself, so 0 is malformed.
        if (pad == 0 || pad > end) return std::nullopt;
        end -= pad;
    }
    // Equality is an empty payload, which is accepted.
    if (offset > end) return std::nullopt;
    p.payload = d.substr(offset, end - offset);
    return p;
}

std::optional<int> dtmf_event_code(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit == '*') return 10;
    if (digit == '#') return 11;
    if (digit >= 'a' && digit <= 'd') return 12 + (digit - 'a');
    if (digit >= 'A' && digit <= 'D') return 12 + (digit - 'A');
    return std::nullopt;
}

std::string telephone_event_payload(int event, bool end, int volume, int duration) {
    std::string out;
    out.push_back(static_cast<char>(event & 0xff));
    out.push_back(static_cast<char>((end ? 0x80 : 0) | (volume & 0x3f)));
    put16(out, static_cast<unsigned>(duration) & 0xffff);
    return out;
}

}  // namespace qiv::telephony
