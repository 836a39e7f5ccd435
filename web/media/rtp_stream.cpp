/*
 * Turns byte chunks into RTP packets and sends them over one non-blocking UDP socket, pacing
 * nothing itself. The constructor opens the socket, send_audio cuts and numbers the packets, and
 * stop ends the stream for good. Socket, counters and the active flag share mu_; open_socket and
 * count_error take no lock and rely on their caller holding it. Failures are counted across
 * chunks, and enough of them replace the socket.
 */
#include "web/media/rtp_stream.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/log.hpp"

namespace qiv::web::media {

namespace {

RtpStartValues random_start() {
    std::random_device rd;
    std::mt19937 gen(rd());
    RtpStartValues v;
    v.sequence = static_cast<std::uint16_t>(gen() & 0xFFFF);
    v.timestamp = static_cast<std::uint32_t>(gen());
    v.ssrc = static_cast<std::uint32_t>(gen());
    return v;
}

// Network byte order, high byte first: 0x1234 is written as 0x12, 0x34.
void put16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v & 0xFF);
}

void put32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

}  // namespace

RTPStream::RTPStream(std::string dest_ip, int dest_port, std::shared_ptr<common::Clock> clock)
    : RTPStream(std::move(dest_ip), dest_port, random_start(), std::move(clock)) {}

RTPStream::RTPStream(std::string dest_ip, int dest_port, RtpStartValues start,
                     std::shared_ptr<common::Clock> clock)
    : dest_ip_(std::move(dest_ip)),
      dest_port_(dest_port),
      clock_(clock ? std::move(clock) : common::system_clock()),
      sequence_(start.sequence),
      timestamp_(start.timestamp),
      ssrc_(start.ssrc == 0 ? SSRC_VALUE : start.ssrc) {
    std::lock_guard lk(mu_);
    open_socket();
}

RTPStream::~RTPStream() {
    stop();
}

// Closes the old socket first, so it also serves as a reopen. On failure fd_ stays negative, which
// send_audio checks before each packet.
bool RTPStream::open_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The default multicast TTL of 1 would keep packets on the local network segment.
    unsigned char ttl = 32;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    int sndbuf = 262144;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    return true;
}

// Logs at most once a second, though each failure counts. With renew set, the 11th failure since
// the last fully sent chunk or renewal reopens the socket; a bad address passes false because a
// new socket would not cure it.
void RTPStream::count_error(const std::string& what, bool renew) {
    ++error_count_;
    const double now = clock_->monotonic_seconds();
    if (now - last_error_time_ >= 1.0) {
        common::log("Socket error sending RTP packet: " + what);
        last_error_time_ = now;
    }
    if (renew && error_count_ > 10) {
        open_socket();
        error_count_ = 0;
    }
}

bool RTPStream::send_audio(std::string_view chunk) {
    std::lock_guard lk(mu_);
    if (!active_ || chunk.size() < 2) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(dest_port_));
    if (::inet_pton(AF_INET, dest_ip_.c_str(), &to.sin_addr) != 1) {
        count_error("invalid destination " + dest_ip_, false);
        return false;
    }
    constexpr std::size_t payload_max = kRtpMaxPacket - RTP_HEADER_SIZE;
    char packet[kRtpMaxPacket];
    // A 3000-byte chunk goes out as 1388, 1388 and 224 bytes of payload.
    for (std::size_t off = 0; off < chunk.size(); off += payload_max) {
        const std::size_t n = std::min(payload_max, chunk.size() - off);
        packet[0] = static_cast<char>(0x80);
        packet[1] = static_cast<char>(0x08);
        put16(packet + 2, sequence_);
        put32(packet + 4, timestamp_);
        put32(packet + 8, ssrc_);
        std::memcpy(packet + RTP_HEADER_SIZE, chunk.data() + off, n);
        if (fd_ < 0) {
            count_error("socket closed", true);
            return false;
        }
        // A full send buffer fails here instead of blocking while mu_ is held; the rest of the
        // chunk is then dropped.
        const ssize_t sent =
            ::sendto(fd_, packet, RTP_HEADER_SIZE + n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (sent < 0) {
            count_error(std::strerror(errno), true);
            return false;
        }
        // Both counters move only after a successful send, so a failed packet's numbers are
        // reused. The sequence wraps from 65535 to 0; the timestamp grows by n because A-law has
        // one byte per sample.
        sequence_ = static_cast<std::uint16_t>(sequence_ + 1);
        timestamp_ += static_cast<std::uint32_t>(n);
    }
    error_count_ = 0;
    return true;
}

// Can be called repeatedly, as the destructor does, since fd_ becomes -1. Clearing active_ makes
// later sends return before they could reopen the socket.
void RTPStream::stop() {
    std::lock_guard lk(mu_);
    active_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RTPStream::active() const {
    std::lock_guard lk(mu_);
    return active_;
}

std::uint16_t RTPStream::sequence() const {
    std::lock_guard lk(mu_);
    return sequence_;
}

std::uint32_t RTPStream::timestamp() const {
    std::lock_guard lk(mu_);
    return timestamp_;
}

double RTPStream::last_chunk_ts() const {
    std::lock_guard lk(mu_);
    return last_chunk_ts_;
}

void RTPStream::set_last_chunk_ts(double t) {
    std::lock_guard lk(mu_);
    last_chunk_ts_ = t;
}

}  // namespace qiv::web::media
