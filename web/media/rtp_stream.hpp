#pragma once
// One UDP sender of 8 kHz A-law RTP (payload type 8) to a speaker's multicast port: the live
// voice of browsers and of the cloud app. Each chunk is cut into packets and sent at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qiv::common {
class Clock;
}

namespace qiv::web::media {

inline constexpr int RTP_HEADER_SIZE = 12;
inline constexpr std::uint32_t SSRC_VALUE = 305419896;
inline constexpr const char* DEFAULT_RTP_DEST = "239.255.1.1";
inline constexpr int DEFAULT_RTP_PORT = 100;
inline constexpr std::size_t kRtpMaxPacket = 1400;

struct RtpStartValues {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;  // 0 becomes SSRC_VALUE
};

class RTPStream {
public:
    // Random first sequence, timestamp and SSRC unless given.
    RTPStream(std::string dest_ip, int dest_port, std::shared_ptr<common::Clock> clock = nullptr);
    RTPStream(std::string dest_ip, int dest_port, RtpStartValues start,
              std::shared_ptr<common::Clock> clock = nullptr);
    ~RTPStream();
    RTPStream(const RTPStream&) = delete;
    RTPStream& operator=(const RTPStream&) = delete;

    // True when every packet of the chunk went out.
    bool send_audio(std::string_view chunk);
    void stop();

    const std::string& dest_ip() const { return dest_ip_; }
    int dest_port() const { return dest_port_; }
    bool active() const;
    std::uint32_t ssrc() const { return ssrc_; }
    std::uint16_t sequence() const;
    std::uint32_t timestamp() const;
    // Set by the HTTP chunk route (monotonic seconds).
    double last_chunk_ts() const;
    void set_last_chunk_ts(double t);

private:
    bool open_socket();
    void count_error(const std::string& what, bool renew);

    const std::string dest_ip_;
    const int dest_port_;
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;  // the producer, a stop from a reaper, and readers
    int fd_ = -1;
    std::uint16_t sequence_;
    std::uint32_t timestamp_;
    const std::uint32_t ssrc_;
    bool active_ = true;
    double last_error_time_ = -1e9;
    int error_count_ = 0;
    double last_chunk_ts_ = 0;
};

}  // namespace qiv::web::media
