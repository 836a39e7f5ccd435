#include "telephony/rtp_handler.hpp"

#include "common/clock.hpp"
#include "common/g711.hpp"
#include "telephony/rtp_packet.hpp"
#include "tests/support/baresip_peer.hpp"
#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qiv::telephony;
using namespace qiv::common;
using namespace std::chrono_literals;

namespace {

// Ceiling for waits on an event that comes on its own: only a failure reaches it, so it is wide
// enough for a heavily loaded machine where the media threads wait long for a core.
constexpr auto kCeiling = 30s;

// A UDP socket on a loopback address standing in for the far end.
class UdpPeer {
public:
    explicit UdpPeer(const char* ip = "127.0.0.1") : ip_(ip) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPeer() { close(fd_); }
    int port() const { return port_; }
    const std::string& ip() const { return ip_; }

    struct Received {
        std::string data;
        std::chrono::steady_clock::time_point at;
    };
    // Everything that arrives within `window`.
    std::vector<Received> collect(std::chrono::milliseconds window) {
        std::vector<Received> out;
        const auto end = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[2048];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0)
                out.push_back(
                    {std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()});
        }
        return out;
    }
    // Collects until `done(collected)` holds; false when the ceiling came first.
    template <typename Done>
    bool collect_until(std::vector<Received>& out, Done done, std::chrono::milliseconds ceiling = kCeiling) {
        const auto end = std::chrono::steady_clock::now() + ceiling;
        while (!done(out)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            auto more = collect(10ms);
            out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
        return true;
    }
    // The first `n` packets to arrive.
    std::vector<Received> collect_count(std::size_t n) {
        std::vector<Received> out;
        EXPECT_TRUE(collect_until(out, [n](const auto& got) { return got.size() >= n; }))
            << out.size() << " of " << n << " packets";
        out.resize(std::min(out.size(), n));
        return out;
    }
    // Drops whatever has arrived so far.
    void drain() {
        char buf[2048];
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    void send_to(int port, const std::string& data, const char* ip = "127.0.0.1") {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

private:
    std::string ip_;
    int fd_ = -1;
    int port_ = 0;
};

// Sound card stand-in: the microphone gives a constant level, the speaker records what it plays.
struct FakeSoundCard {
    std::mutex mu;
    std::vector<Frame> played;
    std::atomic<std::int16_t> mic_level{1000};

    AudioDevicesFactory factory() {
        return [this] {
            struct Stream : AudioStream {
                FakeSoundCard* card;
                explicit Stream(FakeSoundCard* c) : card(c) {}
                bool read(std::vector<std::int16_t>& s) override {
                    std::this_thread::sleep_for(20ms);  // a frame's time, as a capture device blocks
                    std::fill(s.begin(), s.end(), card->mic_level.load());
                    return true;
                }
                bool write(const std::vector<std::int16_t>& s) override {
                    {
                        std::lock_guard lock(card->mu);
                        card->played.push_back(s);
                    }
                    std::this_thread::sleep_for(5ms);  // a playback device's pace
                    return true;
                }
            };
            struct Devices : AudioDevices {
                FakeSoundCard* card;
                explicit Devices(FakeSoundCard* c) : card(c) {}
                bool library_ok() const override { return true; }
                std::unique_ptr<AudioStream> open_input(int, int, std::string&) override {
                    return std::make_unique<Stream>(card);
                }
                std::unique_ptr<AudioStream> open_output(int, int, std::string&) override {
                    return std::make_unique<Stream>(card);
                }
            };
            return std::unique_ptr<AudioDevices>(std::make_unique<Devices>(this));
        };
    }
    // Every sample the speaker played, silence included.
    std::vector<std::int16_t> samples() {
        std::lock_guard lock(mu);
        std::vector<std::int16_t> out;
        for (const auto& f : played) out.insert(out.end(), f.begin(), f.end());
        return out;
    }
};

RTPHandler::Options options(FakeSoundCard* card = nullptr,
                            std::shared_ptr<qiv::common::Clock> clock = nullptr) {
    RTPHandler::Options o;
    o.route_to_hardware = false;
    o.clock = std::move(clock);
    if (card) {
        o.devices = card->factory();
    } else {
        // No sound devices at all, as on a box without a card.
        o.devices = [] {
            struct None : AudioDevices {
                bool library_ok() const override { return true; }
                std::unique_ptr<AudioStream> open_input(int, int, std::string& e) override {
                    e = "Invalid device";
                    return nullptr;
                }
                std::unique_ptr<AudioStream> open_output(int, int, std::string& e) override {
                    e = "Invalid device";
                    return nullptr;
                }
            };
            return std::unique_ptr<AudioDevices>(std::make_unique<None>());
        };
    }
    return o;
}

struct Packet {
    RtpHeader header;
    std::string payload;
};

std::vector<Packet> parse_all(const std::vector<UdpPeer::Received>& got) {
    std::vector<Packet> out;
    for (const auto& r : got) {
        if (auto p = parse_rtp(r.data)) out.push_back({p->header, std::string(p->payload)});
    }
    return out;
}

std::vector<std::int16_t> decode_ulaw(std::string_view payload) {
    std::vector<std::int16_t> out;
    for (char c : payload) out.push_back(ulaw_decode(static_cast<std::uint8_t>(c)));
    return out;
}

bool all_equal(const std::vector<std::int16_t>& v, std::int16_t x) {
    return std::all_of(v.begin(), v.end(), [x](auto s) { return s == x; });
}

// Packets whose mu-law samples all equal `value`.
int count_frames(const std::vector<Packet>& pkts, std::int16_t value) {
    return static_cast<int>(std::count_if(
        pkts.begin(), pkts.end(), [&](const Packet& p) { return all_equal(decode_ulaw(p.payload), value); }));
}

// Frames of 20 ms sent no faster than real time: n of them span at least (n - 1) x 20 ms.
// A loaded machine may delay them (the engine then starts its schedule afresh rather than
// send a burst), never bring them closer. The receiver stamps on arrival; what queued before
// it first looked (stamped together) is left out, and 200 ms of slack allowed: the engine
// catches up on short stalls (up to 100 ms) with frames back to back.
void expect_real_time_pacing(std::vector<std::chrono::steady_clock::time_point> times) {
    std::size_t first = 0;
    while (first + 1 < times.size() && times[first + 1] - times[first] < std::chrono::milliseconds(1))
        ++first;
    times.erase(times.begin(), times.begin() + static_cast<long>(first));
    ASSERT_GE(times.size(), 20u);
    const double span_ms = std::chrono::duration<double, std::milli>(times.back() - times.front()).count();
    EXPECT_GE(span_ms, static_cast<double>(times.size() - 1) * 20.0 - 200.0);
}

// Waits until `n` frames whose samples all equal `value` have arrived.
bool receive_frames(UdpPeer& peer, std::int16_t value, int n) {
    std::vector<UdpPeer::Received> got;
    return peer.collect_until(got,
                              [&](const auto& sofar) { return count_frames(parse_all(sofar), value) >= n; });
}

// A fake clock that counts how often it is read: the receive loop reads it once a pass (once
// RTP has come), so the count shows its passes.
class ReadCountingClock final : public qiv::common::Clock {
public:
    steady_point now() const override {
        ++reads_;
        return inner_.now();
    }
    system_point system_now() const override { return inner_.system_now(); }
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token st = {}) override {
        return inner_.sleep_for(d, st);
    }
    void advance(std::chrono::nanoseconds d) { inner_.advance(d); }
    int reads() const { return reads_.load(); }

private:
    qiv::common::FakeClock inner_;
    mutable std::atomic<int> reads_{0};
};

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kCeiling) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

}  // namespace

// Steady 20 ms frames for both codecs: 160 payload bytes, timestamps +160, one sequence.
TEST(RTPHandler, SendsPacedFramesWithoutSoundDevices) {
    for (const std::string codec : {"PCMU", "G722"}) {
        SCOPED_TRACE(codec);
        UdpPeer peer;
        RTPHandler engine(0, false, false, options());
        engine.set_codec(codec);
        ASSERT_EQ(engine.codec(), codec);
        ASSERT_TRUE(engine.start("127.0.0.1", peer.port()));
        ASSERT_NE(engine.local_port(), 0);
        const auto got = peer.collect_count(56);
        engine.stop();

        const auto pkts = parse_all(got);
        ASSERT_GE(pkts.size(), 50u);
        const int pt = codec == "G722" ? 9 : 0;
        for (std::size_t i = 0; i < pkts.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(static_cast<unsigned char>(got[i].data[0]), 0x80);
            EXPECT_EQ(pkts[i].header.payload_type, pt);
            EXPECT_FALSE(pkts[i].header.marker);
            EXPECT_EQ(pkts[i].payload.size(), 160u);
            EXPECT_EQ(pkts[i].header.ssrc, pkts[0].header.ssrc);
            if (i == 0) continue;
            EXPECT_EQ(static_cast<std::uint16_t>(pkts[i].header.sequence - pkts[i - 1].header.sequence), 1);
            EXPECT_EQ(pkts[i].header.timestamp - pkts[i - 1].header.timestamp, 160u);
        }
        std::vector<std::chrono::steady_clock::time_point> times;
        for (const auto& r : got) times.push_back(r.at);
        expect_real_time_pacing(times);
        // Silence without a microphone.
        const auto silent = codec == "PCMU" ? decode_ulaw(pkts.back().payload) : std::vector<std::int16_t>{};
        EXPECT_TRUE(all_equal(silent, 0));
    }
}

TEST(RTPHandler, StartingTwiceOnlyRetargets) {
    UdpPeer first, second;
    RTPHandler engine(0, false, false, options());
    ASSERT_TRUE(engine.start("127.0.0.1", first.port()));
    const int port = engine.local_port();
    first.collect_count(1);
    ASSERT_TRUE(engine.start("127.0.0.1", second.port()));
    EXPECT_EQ(engine.local_port(), port);
    // One send thread: once the second peer has a packet, nothing more goes to the first.
    second.collect_count(1);
    first.drain();
    EXPECT_TRUE(first.collect(100ms).empty());
    second.collect_count(3);
}

TEST(RTPHandler, DtmfEventsTakeTheirOwnSequenceNumbers) {
    const struct {
        const char* digit;
        int duration_ms;
        int event;
        int packets;
    } cases[] = {{"#", 160, 11, 8}, {"#", 250, 11, 12}, {"7", 40, 7, 4}, {"d", 100, 15, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.digit) + " " + std::to_string(c.duration_ms));
        UdpPeer peer;
        RTPHandler engine(0, false, false, options());
        ASSERT_TRUE(engine.start("127.0.0.1", peer.port()));
        // Let audio flow so that events interleave with it.
        peer.collect_count(3);
        std::thread dtmf([&] { EXPECT_TRUE(engine.send_dtmf_rfc2833(c.digit, c.duration_ms)); });
        std::vector<UdpPeer::Received> raw;
        EXPECT_TRUE(peer.collect_until(raw, [&](const auto& sofar) {
            return std::count_if(sofar.begin(), sofar.end(), [](const UdpPeer::Received& r) {
                       const auto p = parse_rtp(r.data);
                       return p && p->header.payload_type == kTelephoneEventPayloadType;
                   }) >= c.packets + 3;
        }));
        dtmf.join();
        // The call has sent every event: any extra one is already here.
        for (auto& r : peer.collect(60ms)) raw.push_back(std::move(r));
        engine.stop();
        const auto got = parse_all(raw);

        std::vector<Packet> events;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (i > 0) {  // one counter for audio and events: no gaps, no repeats
                EXPECT_EQ(static_cast<std::uint16_t>(got[i].header.sequence - got[i - 1].header.sequence), 1);
            }
            if (got[i].header.payload_type == kTelephoneEventPayloadType) events.push_back(got[i]);
        }
        ASSERT_EQ(static_cast<int>(events.size()), c.packets + 3);
        for (int i = 0; i < c.packets + 3; ++i) {
            SCOPED_TRACE(i);
            const auto& e = events[i];
            const bool end = i >= c.packets;
            const int duration = end ? c.packets * 160 : (i + 1) * 160;
            EXPECT_EQ(e.payload, telephone_event_payload(c.event, end, 10, duration));
            EXPECT_EQ(e.header.marker, i == 0);
            EXPECT_EQ(e.header.timestamp, events[0].header.timestamp);
        }
    }
}

TEST(RTPHandler, DtmfRefusesBadDigitsAndMissingPeer) {
    RTPHandler idle(0, false, false, options());
    EXPECT_FALSE(idle.send_dtmf_rfc2833("1"));  // not started
    UdpPeer peer;
    RTPHandler engine(0, false, false, options(nullptr, std::make_shared<qiv::common::FakeClock>()));
    ASSERT_TRUE(engine.start("127.0.0.1", peer.port()));
    for (const char* bad : {"x", "", "12", "e"}) EXPECT_FALSE(engine.send_dtmf_rfc2833(bad)) << bad;
    EXPECT_TRUE(engine.send_dtmf_rfc2833("A"));
}

// Only the negotiated peer's audio in the negotiated payload type reaches the speaker.
TEST(RTPHandler, PlaysOnlyNegotiatedAudioFromThePeer) {
    FakeSoundCard card;
    UdpPeer peer("127.0.0.1");
    UdpPeer stranger("127.0.0.2");
    RTPHandler engine(0, false, false, options(&card));
    ASSERT_TRUE(engine.start(peer.ip(), peer.port()));
    const int port = engine.local_port();
    // Time to play what was sent had it been queued, counted in frames the speaker wrote (5 ms
    // each), so that a starved machine gets longer.
    const auto let_the_speaker_play = [&card] {
        const auto written = [&card] {
            std::lock_guard lock(card.mu);
            return card.played.size();
        };
        const auto mark = written();
        ASSERT_TRUE(wait_until([&] { return written() >= mark + 40; }));
    };

    constexpr std::uint8_t kLoud = 0x80;    // mu-law +32124
    constexpr std::uint8_t kLouder = 0x00;  // mu-law -32124
    const std::string loud(160, static_cast<char>(kLoud));
    std::uint16_t seq = 1;
    auto pkt = [&](int pt, const std::string& payload) {
        return build_rtp({pt, false, seq++, seq * 160u, 42}, payload);
    };
    for (int i = 0; i < 10; ++i) {
        stranger.send_to(port, pkt(0, loud));                       // third address
        peer.send_to(port, pkt(8, loud));                           // PCMA, not negotiated
        peer.send_to(port, pkt(kTelephoneEventPayloadType, loud));  // an event is no audio
        peer.send_to(port, std::string(12, '\x80'));                // header only
    }
    let_the_speaker_play();
    auto played = card.samples();
    ASSERT_FALSE(played.empty());
    EXPECT_TRUE(all_equal(played, 0)) << "something other than silence was played";

    // The peer's audio, with a CSRC list and a header extension whose bytes must not be played.
    const std::string ext = std::string("\xbe\xde\x00\x01", 4) + std::string(4, static_cast<char>(kLouder));
    for (int i = 0; i < 10; ++i) {
        std::string p = pkt(0, "");
        p[0] = static_cast<char>(0x91);  // extension bit, one CSRC
        peer.send_to(port, p + std::string(4, static_cast<char>(kLouder)) + ext + loud);
    }
    ASSERT_TRUE(wait_until([&] {
        const auto s = card.samples();
        return std::count(s.begin(), s.end(), 32124) >= 160 * 8;
    }));
    played = card.samples();
    EXPECT_EQ(std::count(played.begin(), played.end(), -32124), 0);

    // Muted: dropped. Frames still in the jitter buffer may play after muting, so the muted
    // audio has a level of its own.
    constexpr std::uint8_t kMuted = 0x90;
    const std::int16_t muted_level = ulaw_decode(kMuted);
    engine.mute_remote_audio = true;
    for (int i = 0; i < 5; ++i) peer.send_to(port, pkt(0, std::string(160, static_cast<char>(kMuted))));
    let_the_speaker_play();
    played = card.samples();
    EXPECT_EQ(std::count(played.begin(), played.end(), muted_level), 0);
}

TEST(RTPHandler, SilenceAlarmFiresOnceAfterRtpHadArrived) {
    auto clock = std::make_shared<ReadCountingClock>();
    FakeSoundCard card;  // shows when the receive thread has taken the peer's packets
    UdpPeer peer("127.0.0.1");
    UdpPeer stranger("127.0.0.2");
    auto engine = std::make_unique<RTPHandler>(0, false, false, options(&card, clock));
    std::atomic<int> fired{0};
    // Asked for 2 s: at least 5 s. The agent stops the engine from the callback.
    engine->set_on_no_rtp_timeout(
        [&] {
            ++fired;
            engine->stop();
        },
        2);
    ASSERT_TRUE(engine->start(peer.ip(), peer.port()));
    const int port = engine->local_port();

    // Never any RTP: no alarm. The stranger's packet runs the receive loop past the check with
    // the clock moved on; the peer's frames below are taken only after that.
    clock->advance(60s);
    stranger.send_to(port, build_rtp({0, false, 1, 160, 7}, std::string(160, '\xff')));

    // Enough frames to start playback: once played, all were received before the clock moves.
    for (std::uint16_t seq = 1; seq <= 3; ++seq)
        peer.send_to(port, build_rtp({0, false, seq, seq * 160u, 7}, std::string(160, '\x80')));
    ASSERT_TRUE(wait_until([&] {
        const auto s = card.samples();
        return std::count(s.begin(), s.end(), 32124) >= 160 * 3;
    }));
    EXPECT_EQ(fired, 0);
    clock->advance(4900ms);
    const int checks = clock->reads();
    stranger.send_to(port, build_rtp({0, false, 4, 640, 7}, std::string(160, '\xff')));  // does not count
    // Each pass of the receive loop reads the clock once: by the third read after the send, the
    // pass that took the stranger's packet has ended.
    ASSERT_TRUE(wait_until([&] { return clock->reads() >= checks + 3; }));
    EXPECT_EQ(fired, 0);
    clock->advance(200ms);
    ASSERT_TRUE(wait_until([&] { return fired > 0; }));
    EXPECT_FALSE(engine->running());
    clock->advance(60s);
    engine.reset();  // joins the receive thread: no alarm can come after this
    EXPECT_EQ(fired, 1);
}

TEST(RTPHandler, LevelsAreClampedAndApplied) {
    FakeSoundCard card;
    UdpPeer peer;
    RTPHandler engine(0, false, false, options(&card));
    const struct {
        double set;
        double level;
    } cases[] = {{1.5, 1.0}, {-0.2, 0.0}, {0.25, 0.25}};
    for (const auto& c : cases) {
        engine.set_tx_volume(c.set);
        engine.set_rx_volume(c.set);
        EXPECT_EQ(engine.get_tx_volume(), c.level);
        EXPECT_EQ(engine.get_rx_volume(), c.level);
    }
    engine.set_volume(std::nullopt, 0.5);
    EXPECT_EQ(engine.get_tx_volume(), 0.25);
    EXPECT_EQ(engine.get_rx_volume(), 0.5);

    // Microphone at 1000, sent at level 0: zero samples; at 1.0: untouched (mu-law of 1000).
    ASSERT_TRUE(engine.start("127.0.0.1", peer.port()));
    const auto mic = ulaw_decode(ulaw_encode(1000));
    engine.set_tx_volume(0);
    // The one frame the send thread may have taken before the change can still be on its way.
    peer.drain();
    auto pkts = parse_all(peer.collect_count(12));
    ASSERT_EQ(pkts.size(), 12u);
    pkts.erase(pkts.begin());
    EXPECT_EQ(count_frames(pkts, 0), static_cast<int>(pkts.size()));
    engine.set_tx_volume(1.0);
    EXPECT_TRUE(receive_frames(peer, mic, 6));
}

// Music replaces the microphone; when it ends or cannot be decoded, silence is sent until
// stop_music() gives the microphone back.
TEST(RTPHandler, MusicIntoTheCall) {
    qiv::test::TempDir dir;
    const std::string tone = (dir.path() / "short.wav").string();
    ASSERT_TRUE(qiv::test::make_tone_file(tone, 0.2));
    const std::string garbage = (dir.path() / "garbage.mp3").string();
    std::ofstream(garbage) << "not audio at all";
    const std::string missing = (dir.path() / "missing.mp3").string();
    const auto mic = ulaw_decode(ulaw_encode(1000));

    const struct {
        const char* name;
        std::string file;
        bool accepted;
        bool tone_heard;
    } cases[] = {
        {"short file", tone, true, true},
        {"undecodable", garbage, true, false},
        {"missing", missing, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSoundCard card;
        UdpPeer peer;
        RTPHandler engine(0, false, false, options(&card));
        ASSERT_TRUE(engine.start("127.0.0.1", peer.port()));
        EXPECT_TRUE(receive_frames(peer, mic, 4)) << "microphone before music";

        EXPECT_EQ(engine.set_music_file(c.file), c.accepted);
        EXPECT_TRUE(engine.music_mode);
        // Until the music has been heard (ffmpeg may be slow to start) and 25 silent frames
        // have followed it, or for a second of frames when there is nothing to hear.
        int tone_frames = 0, silent_after = 0, mic_frames = 0;
        const auto deadline = std::chrono::steady_clock::now() + kCeiling;
        // The one frame the send thread may have taken before music_mode was set.
        peer.drain();
        bool first = true;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& p : parse_all(peer.collect(100ms))) {
                const auto s = decode_ulaw(p.payload);
                if (std::exchange(first, false) && all_equal(s, mic)) continue;
                if (all_equal(s, 0)) {
                    ++silent_after;
                } else if (all_equal(s, mic)) {
                    ++mic_frames;
                } else {
                    ++tone_frames;
                    silent_after = 0;
                }
            }
            if (c.tone_heard ? tone_frames > 0 && silent_after >= 25 : silent_after >= 50) break;
        }
        EXPECT_EQ(mic_frames, 0);
        if (c.tone_heard) {
            EXPECT_GE(tone_frames, 9);  // 0.2 s is 10 frames
            EXPECT_LE(tone_frames, 11);
        } else {
            EXPECT_EQ(tone_frames, 0);
        }
        EXPECT_GE(silent_after, 25) << "after the end the microphone stays off";
        EXPECT_FALSE(engine.music_playing());
        EXPECT_TRUE(engine.music_mode);

        engine.stop_music();
        EXPECT_FALSE(engine.music_mode);
        EXPECT_TRUE(receive_frames(peer, mic, 4)) << "microphone after stop_music";
    }
}

// The engine against a real SIP phone: music in, DTMF out, for both codecs.
TEST(RTPHandler, CallMediaWithBaresip) {
    std::string own_ip;
    const std::string err = qiv::test::enter_private_network(own_ip);
    ASSERT_EQ(err, "");
    qiv::test::TempDir dir;
    const std::string tone = (dir.path() / "tone.wav").string();
    ASSERT_TRUE(qiv::test::make_tone_file(tone, 5));

    for (const std::string codec : {"PCMU", "G722"}) {
        SCOPED_TRACE(codec);
        qiv::test::BaresipPeer phone;
        ASSERT_EQ(phone.start_error(), "");

        // Our packets pass through a relay that records them on their way to the phone.
        UdpPeer relay;
        // The real sound card path: this machine has no devices, so the engine sends silence
        // until the music starts and plays nothing.
        RTPHandler engine(0, false, false);
        engine.set_codec(codec);
        ASSERT_EQ(engine.codec(), codec);
        ASSERT_TRUE(engine.start("127.0.0.1", relay.port()));
        const auto media = phone.call(engine.local_port(), codec);
        ASSERT_TRUE(media) << phone.log();

        std::vector<UdpPeer::Received> sent;
        std::atomic<bool> relaying{true};
        std::atomic<int> events_relayed{0};
        std::atomic<int> audio_after_events{0};
        std::thread forward([&] {
            while (relaying) {
                for (auto& r : relay.collect(20ms)) {
                    relay.send_to(media->port, r.data, media->ip.c_str());
                    if (r.data.size() > 1 &&
                        (static_cast<unsigned char>(r.data[1]) & 0x7f) == kTelephoneEventPayloadType)
                        ++events_relayed;
                    else if (events_relayed >= 11)
                        ++audio_after_events;
                    sent.push_back(std::move(r));
                }
            }
        });
        ASSERT_TRUE(engine.set_music_file(tone));
        // ffmpeg may take long to deliver its first samples on a loaded machine.
        ASSERT_TRUE(wait_until([&] { return engine.music_playing(); }, 30s));
        // Two and a half seconds of the music reach the phone.
        int rate = 0;
        std::size_t before = 0;
        ASSERT_TRUE(wait_until([&] { return (before = phone.decoded(rate).size(), rate > 0); }, 10s));
        ASSERT_TRUE(wait_until(
            [&] {
                return rate > 0 &&
                       phone.decoded(rate).size() >= before + 5 * static_cast<std::size_t>(rate) / 2;
            },
            15s));
        EXPECT_TRUE(engine.music_playing());
        EXPECT_TRUE(engine.send_dtmf_rfc2833("#", 160));
        ASSERT_TRUE(wait_until([&] { return events_relayed >= 11; }, 10s)) << events_relayed;
        // Room for a stray twelfth event, which must not come: ten frames of audio after the last.
        ASSERT_TRUE(wait_until([&] { return audio_after_events >= 10; }, 10s));
        relaying = false;
        forward.join();
        phone.hangup();
        engine.stop();

        // What went out: 50 audio packets a second, 160 payload bytes, timestamps +160,
        // and 8 + 3 telephone events.
        const auto pkts = parse_all(sent);
        const int pt = codec == "G722" ? 9 : 0;
        std::vector<std::pair<Packet, std::chrono::steady_clock::time_point>> audio;
        int events = 0;
        for (std::size_t i = 0; i < pkts.size(); ++i) {
            if (pkts[i].header.payload_type == kTelephoneEventPayloadType) {
                ++events;
                continue;
            }
            ASSERT_EQ(pkts[i].header.payload_type, pt);
            ASSERT_EQ(pkts[i].payload.size(), 160u);
            audio.emplace_back(pkts[i], sent[i].at);
        }
        EXPECT_EQ(events, 11);
        ASSERT_GE(audio.size(), 100u);
        for (std::size_t i = 1; i < audio.size(); ++i) {
            EXPECT_EQ(audio[i].first.header.timestamp - audio[i - 1].first.header.timestamp, 160u) << i;
        }
        std::vector<std::chrono::steady_clock::time_point> times;
        for (const auto& a : audio) times.push_back(a.second);
        expect_real_time_pacing(times);

        // What the phone heard: the 1 kHz tone, at the codec's rate.
        const auto heard = phone.decoded(rate);
        EXPECT_EQ(rate, codec == "G722" ? 16000 : 8000);
        // The dump may go on with silence until the hang-up reaches the phone: the tone ends
        // at the last loud sample. One second of it, ending half a second before that.
        auto last = heard.end();
        while (last != heard.begin() && std::abs(*(last - 1)) < 300) --last;
        ASSERT_GT(last - heard.begin(), rate * 3 / 2);
        const std::vector<std::int16_t> middle(last - rate * 3 / 2, last - rate / 2);
        EXPECT_GT(qiv::test::tone_share(middle, rate, 1000), 0.9);
        EXPECT_LT(qiv::test::tone_share(middle, rate, 1500), 0.01);

        const std::string log = phone.log();
        EXPECT_NE(log.find("received event: '#' (end=1)"), std::string::npos) << log;
    }
}
