#pragma once
// RTP multicast receiver for audio tests: joins a group on `lo` (inside scripts/in-netns) and
// keeps every datagram with its arrival time. Plus the checks of an MP3-over-RTP stream
// (RFC 2250: payload type 14, 4-byte MPA header, MPEG audio frames), decoding through ffmpeg,
// and tone measurements on the decoded audio.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qiv::test {

inline constexpr const char* kTestMulticastGroup = "239.255.1.1";

// Whether the route to the group goes through `lo`; *detail gets the route or the error.
// Tests that send multicast assert this first, so nothing ever leaves the machine.
bool multicast_routed_to_lo(std::string* detail = nullptr);

// Fails the current test loudly (fatal) unless multicast stays on lo.
#define QIV_REQUIRE_MULTICAST_ON_LO()                                                     \
    do {                                                                                  \
        std::string qiv_route_detail_;                                                    \
        ASSERT_TRUE(::qiv::test::multicast_routed_to_lo(&qiv_route_detail_))              \
            << "REFUSING TO SEND: 239.255.1.1 is not routed to lo (" << qiv_route_detail_ \
            << "). Run the tests inside scripts/in-netns.";                               \
    } while (0)

struct RtpPacket {
    std::chrono::steady_clock::time_point at;
    std::string data;
    int ttl = -1;  // IP time-to-live as received (on lo: what the sender set)
};

class RtpReceiver {
public:
    explicit RtpReceiver(std::uint16_t port, std::string group = kTestMulticastGroup);
    ~RtpReceiver();
    RtpReceiver(const RtpReceiver&) = delete;
    RtpReceiver& operator=(const RtpReceiver&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    std::vector<RtpPacket> packets() const;
    std::size_t count() const;
    void clear();
    // Waits until at least n packets arrived; false at the time-out.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until no packet arrived for `quiet`; false when packets kept coming until the time-out.
    bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;

private:
    void run(std::stop_token st);
    int fd_ = -1;
    std::string error_;
    mutable std::mutex mu_;
    std::vector<RtpPacket> packets_;
    std::jthread thread_;
};

struct RtpHeader {
    int version = 0;
    int payload_type = -1;
    bool marker = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::string_view payload;
};
std::optional<RtpHeader> parse_rtp(std::string_view datagram);

struct MpegFrameHeader {
    int mpeg_version = 0;  // 1, 2 or 25 (2.5)
    int layer = 0;         // 1..3
    int bitrate_kbps = 0;
    int sample_rate = 0;
    int channel_mode = 0;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    int frame_bytes = 0;
    bool mono() const { return channel_mode == 3; }
};
std::optional<MpegFrameHeader> parse_mpeg_frame_header(std::string_view bytes);

// What a run of MP3-over-RTP packets looked like.
struct MpaStreamReport {
    std::size_t packets = 0;
    bool all_payload_type_14 = true;
    bool sequence_consecutive = true;
    bool single_ssrc = true;
    bool mpa_headers_valid = true;  // 4-byte header: zero, then the fragment offset
    // Over the packets after the first tenth (start-up may come faster):
    double timestamp_rate = 0;    // RTP ticks per second of arrival time
    double bytes_per_second = 0;  // payload bytes per second of arrival time
    double arrival_span_s = 0;
    std::vector<MpegFrameHeader> frames;  // every MPEG frame found in the joined payload
    bool frames_contiguous = true;        // each frame followed directly by the next
    std::string mp3;                      // the joined MPEG audio
    std::string problem;                  // the first thing found wrong, for messages
};
MpaStreamReport analyse_mpa_stream(const std::vector<RtpPacket>& packets);

// Decodes MP3 bytes through ffmpeg to mono 16-bit samples at `rate`.
std::optional<std::vector<std::int16_t>> decode_mp3_to_pcm(const std::string& mp3, int rate = 44100,
                                                           std::string* error = nullptr);

// Frequency of a tone from the median period between its rising zero crossings, over the middle
// of the samples (edges skipped); dropouts in a live source do not count. 0 without a tone.
double estimate_frequency_hz(const std::vector<std::int16_t>& pcm, int rate = 44100);
// RMS level in dBFS over the middle of the samples.
double rms_dbfs(const std::vector<std::int16_t>& pcm);

}  // namespace qiv::test
