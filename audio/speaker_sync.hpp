#pragma once
// Speaker clock sync: a UDP clock responder ("ZSYNC1", in the style of NTP) on the console's
// monotonic clock, and per multicast port a listener that reads the console's own RTP back to
// tie one RTP timestamp to a console time (the anchor), published on MQTT for the speakers.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace qiv::audio {

inline constexpr int kSpeakerSyncPort = 10510;
inline constexpr const char* kAnchorTopic = "qiv/speaker/sync";
inline constexpr std::int64_t kAnchorShiftNs = 20'000'000;
inline constexpr std::int64_t kHandoverGapNs = 500'000'000;

// Nanoseconds of the monotonic clock: the one clock of the exchange and the anchors.
std::int64_t monotonic_ns();

// The signed 32-bit difference of two RTP timestamps, ((x + 2^31) mod 2^32) - 2^31.
std::int64_t _wrap32(std::int64_t x);

// RTP clock rate of a payload type; 0 when unknown.
int rtp_clock_rate(int payload_type);

// One own packet of a listener's window.
struct SyncPacket {
    std::uint32_t ts = 0;
    std::int64_t arrival_ns = 0;
};

// Index of the least-delayed packet of the window (the newest with an unknown rate); none for
// an empty window.
std::optional<std::size_t> min_delay_index(const std::deque<SyncPacket>& window, int rate);

struct SyncAnchor {
    std::uint32_t ssrc = 0;
    std::uint32_t ts = 0;
    std::int64_t T0 = 0;
    int rate = 0;
    int pt = 0;
    int port = 0;
    std::string src;
    bool own = true;
    std::uint16_t seq = 0;
};

// "sync:<ssrc>:<ts>:<T0>:<rate>:<port>:<src>"
std::string anchor_message(const SyncAnchor& a);

// Whether `now` must go out before the period ends: no anchor published yet, a new SSRC, or a
// T0 more than 20 ms off the published one carried forward by the timestamp difference.
bool anchor_shifted(const std::optional<SyncAnchor>& published, const SyncAnchor& now);

// The group and port a play command names; none for stops, pauses, other consoles' commands
// (when `own_name` is given) and texts without an rtp:// address.
std::optional<std::pair<std::string, int>> play_command_stream(std::string_view command,
                                                               const std::optional<std::string>& own_name);

class AnchorListener;

class SpeakerSyncService {
public:
    using Publish =
        std::function<bool(const std::string& topic, const std::string& payload, std::string& error)>;
    using Log = std::function<void(const std::string&)>;

    explicit SpeakerSyncService(Publish publish, int port = kSpeakerSyncPort,
                                std::string anchor_topic = kAnchorTopic, Log log = nullptr);
    ~SpeakerSyncService();  // ends the responder, the publisher and every listener
    SpeakerSyncService(const SpeakerSyncService&) = delete;
    SpeakerSyncService& operator=(const SpeakerSyncService&) = delete;

    bool start();
    bool on_call_topic(const std::string& command, const std::optional<std::string>& own_name = std::nullopt);
    bool watch(const std::string& group, int port);

    // The reply to one clock request received at `t1`; none when it gets no reply. `t2` is
    // stamped by `stamp` just before the text is finished.
    std::optional<std::string> answer(std::string_view request, std::int64_t t1,
                                      const std::function<std::int64_t()>& stamp);

    int port() const { return port_; }

private:
    friend class AnchorListener;
    void responder_loop(std::stop_token st);
    void publisher_loop(std::stop_token st);
    // `packet_ns`: when the packet that (re)armed the listener came.
    void on_first_packet(AnchorListener& listener, std::int64_t packet_ns);
    void publish_anchor(const SyncAnchor& a);
    // Publishes `a` unless the other thread is publishing the port's anchor right now, or an
    // anchor of the same stream went out less than a period ago (with `since`: after `since`).
    void publish_anchor_if_due(const SyncAnchor& a, std::optional<std::int64_t> since = std::nullopt);
    // The anchor for a request's port, or the error reason.
    std::pair<std::optional<SyncAnchor>, std::string> anchor_for(int port);
    std::vector<std::shared_ptr<AnchorListener>> listeners_copy();
    void log(const std::string& line) const;

    Publish publish_;
    int port_;
    std::string topic_;
    Log log_;
    std::mutex mu_;  // listeners_
    std::map<int, std::shared_ptr<AnchorListener>> listeners_;
    std::mutex pub_mu_;  // published_
    struct Published {
        std::int64_t at_ns = 0;
        SyncAnchor anchor;
    };
    std::map<int, Published> published_;
    std::set<int> sending_;  // ports whose anchor is being published
    std::atomic<long long> requests_{0}, anchors_published_{0}, streams_seen_{0};
    std::atomic<bool> started_{false};
    std::jthread responder_, publisher_;
};

}  // namespace qiv::audio
