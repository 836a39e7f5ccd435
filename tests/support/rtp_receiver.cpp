/*
 * Captures multicast datagrams on the loopback interface and judges them as MP3 carried over RTP.
 * A background thread appends each non-empty datagram to a mutex-guarded list, which the test
 * thread copies, counts, clears or polls. A copied list goes through analyse_mpa_stream, which
 * parses the RTP headers, joins the audio behind the 4-byte MPA headers and walks it frame by
 * frame. The joined bytes can then be decoded by ffmpeg to mono samples, whose pitch and level are
 * measured over their middle part.
 */
#include "tests/support/rtp_receiver.hpp"

#include "common/proc.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qiv::test {

bool multicast_routed_to_lo(std::string* detail) {
    common::RunOptions opts;
    opts.timeout = std::chrono::seconds(5);
    auto r = common::run({"ip", "route", "get", kTestMulticastGroup}, opts);
    if (detail) *detail = r.ok() ? r.out : ("ip route get failed: " + r.err);
    if (!r.ok()) return false;
    // The spaces around the name keep an interface such as lo1 from matching. The second test
    // covers output whose first line ends right after the name.
    return r.out.find(" dev lo ") != std::string::npos || r.out.ends_with(" dev lo\n");
}

// On failure the object stays usable but inert: fd_ is -1, error_ holds the reason and no thread
// runs. Check ok() before waiting for packets.
RtpReceiver::RtpReceiver(std::uint16_t port, std::string group) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return;
    }
    // SO_REUSEADDR lets several receivers bind the same group and port. IP_RECVTTL makes the
    // kernel attach the TTL as a control message, which run() reads.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    int rcvbuf = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, group.c_str(), &addr.sin_addr);
    ip_mreqn mreq{};
    mreq.imr_multiaddr = addr.sin_addr;
    // Joining by interface index pins the membership to lo, whatever the routing table would
    // choose.
    mreq.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    // Binding to the group address rather than to any address keeps out datagrams sent to the same
    // port at other addresses.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        // errno is read before close(), which may overwrite it.
        error_ = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Started last, so the thread sees a bound, joined socket in fd_, which then stays unchanged
    // until the thread has ended.
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

RtpReceiver::~RtpReceiver() {
    // The thread must be joined before the descriptor is closed; otherwise it could poll a closed
    // or reused number.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
}

void RtpReceiver::run(std::stop_token st) {
    // Larger than the largest UDP payload over IPv4, so no datagram is cut short.
    std::array<char, 65536> buf;
    while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit bounds how long a stop request goes unnoticed when no traffic arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        char control[CMSG_SPACE(sizeof(int))];
        iovec iov{buf.data(), buf.size()};
        // Rebuilt for each datagram because recvmsg overwrites msg_controllen with the length it
        // actually used.
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n <= 0) continue;
        // The arrival time is taken in user space just after the read, so it includes scheduling
        // delay. The TTL stays -1 if no control message carries it.
        RtpPacket pkt{std::chrono::steady_clock::now(), std::string(buf.data(), static_cast<std::size_t>(n)),
                      -1};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                std::memcpy(&pkt.ttl, CMSG_DATA(c), sizeof(int));
        }
        std::lock_guard lock(mu_);
        packets_.push_back(std::move(pkt));
    }
}

// Returns a copy, so the caller can analyse it while the thread keeps appending.
std::vector<RtpPacket> RtpReceiver::packets() const {
    std::lock_guard lock(mu_);
    return packets_;
}

std::size_t RtpReceiver::count() const {
    std::lock_guard lock(mu_);
    return packets_.size();
}

void RtpReceiver::clear() {
    std::lock_guard lock(mu_);
    packets_.clear();
}

bool RtpReceiver::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 20 ms and takes the lock only inside count(), so the receiving thread is not
    // held up. Packets already in the list count too; call clear() first to wait for new ones.
    while (count() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool RtpReceiver::wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < timeout) {
        // Quiet is counted from the later of this call's start and the last packet, so an old or
        // empty list does not give an immediate true. The timeout must therefore exceed `quiet`
        // for true to be possible.
        std::chrono::steady_clock::time_point last = start;
        {
            std::lock_guard lock(mu_);
            if (!packets_.empty()) last = std::max(last, packets_.back().at);
        }
        if (std::chrono::steady_clock::now() - last >= quiet) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

namespace {

std::uint32_t be32(const unsigned char* p) {
    // Each byte is widened before its shift, since a promoted byte of 0x80 or more shifted by 24
    // would not fit an int. Bytes 00 00 01 02 give 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// Gives nullopt only when the lengths do not fit; the version is left for the caller to check. The
// payload is a view into `d`, so the datagram must outlive the result.
std::optional<RtpHeader> parse_rtp(std::string_view d) {
    if (d.size() < 12) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(d.data());
    RtpHeader h;
    h.version = p[0] >> 6;
    const bool padding = p[0] & 0x20;
    const bool extension = p[0] & 0x10;
    const std::size_t csrc = p[0] & 0x0f;
    h.marker = p[1] & 0x80;
    h.payload_type = p[1] & 0x7f;
    h.sequence = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    h.timestamp = be32(p + 4);
    h.ssrc = be32(p + 8);
    // The fixed header is 12 bytes and each CSRC entry adds 4, so two entries put the next part at
    // byte 20.
    std::size_t off = 12 + 4 * csrc;
    if (extension) {
        if (d.size() < off + 4) return std::nullopt;
        // The extension has a 4-byte head whose last two bytes count 32-bit words: a count of 3
        // skips 4 + 12 = 16 bytes. The result may lie past the end, which the check before the
        // payload is cut catches.
        off += 4 + 4 * ((std::size_t(p[off + 2]) << 8) | p[off + 3]);
    }
    std::size_t end = d.size();
    // The last byte holds the padding length, itself included. The min keeps an oversized value
    // from moving the end before the payload start.
    if (padding && end > off) end -= std::min<std::size_t>(p[end - 1], end - off);
    if (off > end) return std::nullopt;
    h.payload = d.substr(off, end - off);
    return h;
}

std::optional<MpegFrameHeader> parse_mpeg_frame_header(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // A frame starts with eleven set bits: all of the first byte and the top three of the second.
    if (p[0] != 0xff || (p[1] & 0xe0) != 0xe0) return std::nullopt;
    static constexpr int kV1[3][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};     // layer III
    static constexpr int kV2[2][15] = {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};      // layers II, III
    static constexpr int kRates[3] = {44100, 48000, 32000};
    const int version_bits = (p[1] >> 3) & 3;
    const int layer_bits = (p[1] >> 1) & 3;
    const int bitrate_index = p[2] >> 4;
    const int rate_index = (p[2] >> 2) & 3;
    // Rejects reserved values and the free-format bitrate index 0, which gives no length to step
    // by. It also keeps the table indexes below in range.
    if (version_bits == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return std::nullopt;
    MpegFrameHeader h;
    // FF FB 90 traces as version bits 3 (MPEG 1), layer bits 1 (layer III), bitrate index 9 (128
    // kbit/s) and rate index 0 (44100 Hz).
    h.mpeg_version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
    h.layer = 4 - layer_bits;
    h.bitrate_kbps =
        h.mpeg_version == 1 ? kV1[h.layer - 1][bitrate_index] : kV2[h.layer == 1 ? 0 : 1][bitrate_index];
    h.sample_rate = kRates[rate_index] / (h.mpeg_version == 1 ? 1 : h.mpeg_version == 2 ? 2 : 4);
    h.channel_mode = p[3] >> 6;
    const int padding = (p[2] >> 1) & 1;
    const long br = h.bitrate_kbps * 1000L;
    if (h.layer == 1)
        h.frame_bytes = static_cast<int>((12 * br / h.sample_rate + padding) * 4);
    else if (h.layer == 3 && h.mpeg_version != 1)
        h.frame_bytes = static_cast<int>(72 * br / h.sample_rate + padding);
    else
        h.frame_bytes = static_cast<int>(144 * br / h.sample_rate + padding);
    return h;
}

MpaStreamReport analyse_mpa_stream(const std::vector<RtpPacket>& packets) {
    MpaStreamReport r;
    r.packets = packets.size();
    // Keeps only the first problem, since later ones are often its consequences; the flags still
    // record every kind.
    auto note = [&r](const std::string& what) {
        if (r.problem.empty()) r.problem = what;
    };
    std::optional<RtpHeader> prev;
    struct Timing {
        std::chrono::steady_clock::time_point at;
        std::uint32_t timestamp;
        std::size_t bytes;
    };
    std::vector<Timing> timing;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto h = parse_rtp(packets[i].data);
        if (!h || h->version != 2) {
            r.all_payload_type_14 = false;
            note("packet " + std::to_string(i) + " is not RTP");
            // prev is left alone, so the next valid packet is compared with the last valid one and
            // the gap shows up as a sequence break.
            continue;
        }
        if (h->payload_type != 14) {
            r.all_payload_type_14 = false;
            note("payload type " + std::to_string(h->payload_type));
        }
        if (prev) {
            // The cast makes 65535 followed by 0 count as consecutive.
            if (static_cast<std::uint16_t>(prev->sequence + 1) != h->sequence) {
                r.sequence_consecutive = false;
                note("sequence " + std::to_string(prev->sequence) + " then " + std::to_string(h->sequence));
            }
            if (h->ssrc != prev->ssrc) r.single_ssrc = false;
        }
        if (h->payload.size() < 4 || h->payload[0] != 0 || h->payload[1] != 0) {
            r.mpa_headers_valid = false;
            note("bad MPA header in packet " + std::to_string(i));
            prev = h;
            continue;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(h->payload.data());
        const int frag_offset = (p[2] << 8) | p[3];
        std::string_view audio = h->payload.substr(4);
        // Only offset 0 promises a frame start; a later fragment of a split frame carries no
        // header of its own.
        if (frag_offset == 0 && !parse_mpeg_frame_header(audio)) {
            r.mpa_headers_valid = false;
            note("packet " + std::to_string(i) + " at fragment offset 0 does not start with a frame");
        }
        r.mp3.append(audio);
        timing.push_back({packets[i].at, h->timestamp, h->payload.size()});
        prev = h;
    }
    if (timing.size() >= 2) {
        r.arrival_span_s = std::chrono::duration<double>(timing.back().at - timing.front().at).count();
        // Rates over the steady part: the first tenth may come faster while an encoder starts.
        const std::size_t from = timing.size() / 10;
        const double span = std::chrono::duration<double>(timing.back().at - timing[from].at).count();
        std::size_t bytes = 0;
        // The packet at `from` only opens the time span, so its bytes are left out. With 20
        // packets, from is 2 and packets 3 to 19 are summed over the 17 intervals between them.
        // The sizes include the MPA headers.
        for (std::size_t i = from + 1; i < timing.size(); ++i) bytes += timing[i].bytes;
        if (span > 0) {
            // The unsigned subtraction stays right when the 32-bit timestamp wraps once within the
            // span.
            r.timestamp_rate =
                static_cast<std::uint32_t>(timing.back().timestamp - timing[from].timestamp) / span;
            r.bytes_per_second = static_cast<double>(bytes) / span;
        }
    }
    std::string_view all(r.mp3);
    std::size_t off = 0;
    // Each accepted header yields a positive frame length, so the walk always advances. Fewer than
    // 4 bytes left over end it without clearing frames_contiguous.
    while (off + 4 <= all.size()) {
        auto f = parse_mpeg_frame_header(all.substr(off));
        if (!f) {
            r.frames_contiguous = false;
            note("no frame header at byte " + std::to_string(off));
            break;
        }
        if (off + static_cast<std::size_t>(f->frame_bytes) > all.size()) break;  // cut-off last frame
        r.frames.push_back(*f);
        off += static_cast<std::size_t>(f->frame_bytes);
    }
    return r;
}

std::optional<std::vector<std::int16_t>> decode_mp3_to_pcm(const std::string& mp3, int rate,
                                                           std::string* error) {
    common::RunOptions opts;
    opts.timeout = std::chrono::seconds(30);
    opts.stdin_data = mp3;
    auto r = common::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "mp3", "-i", "pipe:0", "-ac",
                          "1", "-ar", std::to_string(rate), "-f", "s16le", "pipe:1"},
                         opts);
    if (!r.ok()) {
        if (error) *error = r.err;
        return std::nullopt;
    }
    // An odd trailing byte is dropped. The copy takes ffmpeg's little-endian samples as they are,
    // so it relies on a little-endian host.
    std::vector<std::int16_t> pcm(r.out.size() / 2);
    std::memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
    return pcm;
}

namespace {

// The middle 80 %: encoder start-up and the cut-off end stay out of the measurement.
std::pair<std::size_t, std::size_t> middle(std::size_t n) {
    // 44100 samples give the range 4410 to 39690, end excluded. Below 10 samples nothing is
    // trimmed.
    return {n / 10, n - n / 10};
}

}  // namespace

double estimate_frequency_hz(const std::vector<std::int16_t>& pcm, int rate) {
    auto [b, e] = middle(pcm.size());
    if (e <= b + 2) return 0;
    int peak = 0;
    // Widened to int first, because the magnitude of -32768 does not fit 16 bits.
    for (std::size_t i = b; i < e; ++i) peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
    // A crossing counts only after the signal came from below a quarter of the peak: a codec turns
    // the silence of a dropout into low-level noise, whose many crossings are not the tone's.
    const int threshold = peak / 4;
    // A peak below 4 leaves no usable threshold and counts as no tone.
    if (threshold == 0) return 0;
    std::vector<double> crossings;
    bool armed = false;
    for (std::size_t i = b + 1; i < e; ++i) {
        if (pcm[i - 1] < -threshold) armed = true;
        if (armed && pcm[i - 1] < 0 && pcm[i] >= 0) {
            const double below = -static_cast<double>(pcm[i - 1]);
            // Places the crossing between two samples by linear interpolation: -300 then 100
            // crosses 0.75 of the way, which gives a finer period than whole samples.
            crossings.push_back(static_cast<double>(i - 1) + below / (below + pcm[i]));
            armed = false;
        }
    }
    // Three crossings give two periods, the least this estimate accepts.
    if (crossings.size() < 3) return 0;
    // The median period: the odd ones around a dropout or a lost frame do not move it.
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    auto mid = periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2);
    std::nth_element(periods.begin(), mid, periods.end());
    // A median period of 44.1 samples at 44100 Hz gives 1000 Hz.
    return rate / *mid;
}

double rms_dbfs(const std::vector<std::int16_t>& pcm) {
    auto [b, e] = middle(pcm.size());
    if (e <= b) return -200;
    double sum = 0;
    for (std::size_t i = b; i < e; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    const double rms = std::sqrt(sum / static_cast<double>(e - b)) / 32768.0;
    // A steady magnitude of 16384 is half of full scale, about -6 dBFS. Silence returns -200, as
    // an empty input does, because log10(0) is minus infinity.
    return rms > 0 ? 20 * std::log10(rms) : -200;
}

}  // namespace qiv::test

// GLib and GStreamer keep process-lifetime caches (type system, plugin registry, thread pools)
// that LeakSanitizer reports at exit, and so do libraries that its plugins load when the
// registry is scanned in-process (libsrt through the libav plugin); every audio test links this
// file.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\nleak:libsrt-gnutls.so\n";
}
