/*
 * Carries the audio of one call over a UDP socket as RTP. The send thread takes a frame from music
 * or the microphone queue every 20 ms, or silence, then scales, encodes and sends it. The receive
 * thread decodes the peer's packets into the jitter queue, which the playback thread writes to the
 * speaker, and raises an alarm when a stream falls silent. The codec must be chosen before
 * start(), which opens socket and devices before the threads that use them; stop() joins the
 * threads before it releases either.
 */
#include "telephony/rtp_handler.hpp"

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/g711.hpp"
#include "common/thread_name.hpp"
#include "telephony/rtp_packet.hpp"
#include "telephony/sink_routing.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <netdb.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace qiv::telephony {

namespace {

constexpr auto kFrameTime = std::chrono::milliseconds(20);
// A sender that is behind by up to this much catches up; beyond it the schedule starts afresh.
constexpr auto kMaxCatchUp = std::chrono::milliseconds(100);
constexpr std::uint32_t kTimestampStep = 160;  // G.722's RTP clock runs at 8 kHz too
// With 20 ms packets this is one second of sound, the longest delay the queue can build up.
constexpr std::size_t kJitterMax = 50;
// Playback waits for this many frames, 60 ms with 20 ms packets, so that small differences in
// arrival do not cause gaps.
constexpr std::size_t kJitterPrime = 3;
// Ten 20 ms frames keep the microphone's delay at 200 ms or less.
constexpr std::size_t kMicQueueMax = 10;
constexpr int kSilenceAlarmMinSec = 5;

// The generator is shared by all engines, which may be built on different threads, hence the lock.
std::uint32_t random32() {
    static std::mutex mu;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    return static_cast<std::uint32_t>(rng());
}

// A numeric address is tried first and costs no lookup. A name goes to the resolver, which may
// block, and its first IPv4 result is taken. Empty host, port outside 1 to 65535 or failed lookup
// gives nullopt.
std::optional<sockaddr_in> resolve_ipv4(const std::string& host, int port) {
    if (host.empty() || port <= 0 || port > 65535) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return a;
}

std::string ip_text(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

std::string percent(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", v * 100);
    return buf;
}

}  // namespace

bool hd_audio_available() {
    try {
        return g722_available();
    } catch (...) {
        return false;
    }
}

RTPHandler::RTPHandler(int local_port, bool noise_cancel, bool echo_cancel)
    : RTPHandler(local_port, noise_cancel, echo_cancel, Options{}) {}

// Sequence number, timestamp and SSRC start at random values, as RTP asks for, so that two streams
// are unlikely to be confused.
RTPHandler::RTPHandler(int local_port, bool noise_cancel, bool echo_cancel, Options options)
    : clock_(options.clock ? options.clock : common::system_clock()),
      devices_factory_(options.devices ? options.devices : AudioDevicesFactory(make_portaudio_devices)),
      route_to_hardware_(options.route_to_hardware),
      processor_(noise_cancel, echo_cancel),
      music_(options.ffmpeg),
      local_port_(local_port),
      sequence_(static_cast<std::uint16_t>(random32())),
      timestamp_(random32()),
      ssrc_(random32()) {}

RTPHandler::~RTPHandler() {
    stop();
    // Destroyed from the silence alarm's callback: no other thread is left to join its thread,
    // which touches nothing of this engine any more.
    if (ended_receive_.joinable()) ended_receive_.detach();
}

void RTPHandler::set_tx_level(double level) {
    set_tx_volume(level);
}
void RTPHandler::set_rx_level(double level) {
    set_rx_volume(level);
}

// Settles rate, frame length, payload type and coder together, since the threads read them without
// a lock. Names are matched in any case; whatever is neither G722 nor PCMA becomes PCMU, and so
// does G.722 when its coder cannot be made.
void RTPHandler::set_codec(std::string_view codec) {
    if (started_) return;  // the threads already use the codec in force
    if (common::to_upper(codec) == "G722") {
        std::string error;
        if (hd_audio_available()) {
            try {
                g722_enc_ = std::make_unique<G722Encoder>();
                g722_dec_ = std::make_unique<G722Decoder>();
            } catch (const std::exception& e) {
                error = e.what();
            }
        } else {
            error = "G.722 not available";
        }
        // The settings change only once both coders exist. If the decoder failed after the encoder
        // was made, the resets below drop the encoder, whose presence would make send_frame() use
        // G.722.
        if (error.empty()) {
            codec_ = "G722";
            sample_rate_ = 16000;
            // 320 samples at 16 kHz last 20 ms, as do 160 at 8 kHz, so the send loop keeps one
            // pace for all codecs.
            frame_samples_ = 320;
            payload_type_ = 9;
            common::log("[Audio] Call codec = G.722 (HD wideband 16kHz)");
            return;
        }
        common::log("[Audio] G.722 init failed, falling back to PCMU: " + error);
    }
    g722_enc_.reset();
    g722_dec_.reset();
    const bool alaw = common::to_upper(codec) == "PCMA";
    codec_ = alaw ? "PCMA" : "PCMU";
    sample_rate_ = 8000;
    frame_samples_ = 160;
    payload_type_ = alaw ? 8 : 0;
    common::log(alaw ? "[Audio] Call codec = PCMA (8kHz)" : "[Audio] Call codec = PCMU (8kHz)");
}

// Sets the silence alarm and arms it again. Time-outs under 5 seconds are raised to 5, so 2
// becomes 5 and 30 stays 30. The callback runs on the receive thread and may call stop().
void RTPHandler::set_on_no_rtp_timeout(std::function<void()> callback, double timeout_sec) {
    std::lock_guard lock(alarm_mu_);
    on_no_rtp_ = std::move(callback);
    const double secs = std::max<double>(kSilenceAlarmMinSec, timeout_sec);
    no_rtp_timeout_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
    alarm_fired_ = false;
}

std::optional<sockaddr_in> RTPHandler::peer() const {
    std::lock_guard lock(peer_mu_);
    return peer_;
}

// The result tells whether the socket is up, not whether the peer was found: with an unresolved
// peer the threads run but nothing is sent. A later call on a started engine replaces the peer and
// leaves socket, devices and threads as they are.
bool RTPHandler::start(const std::string& remote_addr, int remote_port) {
    std::lock_guard life(lifecycle_mu_);
    {
        std::lock_guard lock(peer_mu_);
        peer_ = resolve_ipv4(remote_addr, remote_port);
    }
    if (started_) return true;  // only retargeted

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    const int rcvbuf = 65536;
    // The 50 ms time-out lets the receive loop notice a stop and check the silence alarm when no
    // packets come.
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(local_port_.load()));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        common::log("❌ [RTP] bind to port " + std::to_string(local_port_.load()) +
                    " failed: " + std::strerror(errno));
        close(fd);
        started_ = false;
        return false;
    }
    socklen_t len = sizeof local;
    // With local port 0 the kernel picks a free one, so the port really bound is read back.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) local_port_ = ntohs(local.sin_port);
    fd_ = fd;
    // Set before the threads start, because their loops end as soon as they see it false.
    running_ = true;
    started_ = true;

    // The devices are opened before any thread exists; the loops use input_ and output_ without a
    // lock.
    open_devices();
    if (!input_) common::log("⚠️ [Audio] No microphone stream. We will send silence RTP frames.");
    if (!output_) common::log("⚠️ [Audio] No speaker stream. Received RTP audio will not be played.");

    // A new flag for this run, shared with the receive thread, which can then still read it after
    // the engine itself is destroyed.
    receive_detached_ = std::make_shared<std::atomic<bool>>(false);
    send_thread_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("rtp-send");
        send_loop(st);
    });
    receive_thread_ = std::jthread([this, d = receive_detached_](std::stop_token st) {
        common::name_this_thread("rtp-receive");
        receive_loop(st, d);
    });
    // A missing device gets no thread, as these loops use their stream without checking it.
    // Sending and receiving go on without it.
    if (output_)
        playback_thread_ = std::jthread([this](std::stop_token st) {
            common::name_this_thread("rtp-playback");
            playback_loop(st);
        });
    if (input_)
        mic_thread_ = std::jthread([this](std::stop_token st) {
            common::name_this_thread("rtp-mic");
            mic_loop(st);
        });
    return true;
}

// Opens what it can: a failed microphone does not keep the speaker from being opened, and a
// failure to route leaves the speaker as it was opened.
void RTPHandler::open_devices() {
    devices_ = devices_factory_();
    if (!devices_ || !devices_->library_ok()) {
        common::log("⚠️ [Audio] Audio library not available: SIP audio input and output are unavailable");
        return;
    }
    std::string error;
    input_ = devices_->open_input(sample_rate_, frame_samples_, error);
    if (!input_) common::log("⚠️ [Audio] Microphone open failed: " + error);

#ifdef __linux__
    const bool route = route_to_hardware_ && common::which("pactl").has_value();
    SinkRouter router(pactl_runner(), [this](int ms) { clock_->sleep_for(std::chrono::milliseconds(ms)); });
    // This list has to be read before the output opens, so that it does not contain the new
    // stream; route() gets it below as the earlier state.
    const auto before = route ? router.current_inputs() : std::set<std::string>{};
    const int out_frames = static_cast<int>(common::env_int("QIV_SIP_OUT_FRAMES", 1024, 1, 1 << 16));
#else
    const int out_frames = 1024;
#endif
    error.clear();
    output_ = devices_->open_output(sample_rate_, out_frames, error);
    if (!output_) {
        common::log("⚠️ [Audio] Speaker open failed: " + error);
        return;
    }
    // 1600 samples are 200 ms at 8 kHz and 100 ms at 16 kHz.
    output_->write(Frame(1600, 0));  // 3200 zero bytes fill the device buffer
#ifdef __linux__
    if (!route_to_hardware_) return;
    if (!route) {
        common::log("ℹ️ [Audio] route-to-hardware skipped: pactl not found");
        return;
    }
    try {
        const std::string line = router.route(before, static_cast<int>(getpid()));
        if (!line.empty()) common::log(line);
    } catch (const std::exception& e) {
        common::log(std::string("ℹ️ [Audio] route-to-hardware skipped: ") + e.what());
    }
#endif
}

// Threads are moved out under the lock but joined without it: the alarm callback may call stop()
// on the receive thread and needs the same lock, so joining while holding it would deadlock. A
// repeated call finds no threads and no socket and does no harm.
void RTPHandler::stop() {
    // Four loops, plus a receive thread left over from an earlier stop() made inside its own
    // callback.
    std::jthread threads[5];
    {
        std::lock_guard life(lifecycle_mu_);
        running_ = false;
        started_ = false;
        threads[0] = std::move(send_thread_);
        threads[1] = std::move(receive_thread_);
        threads[2] = std::move(playback_thread_);
        threads[3] = std::move(mic_thread_);
        if (ended_receive_.joinable() && ended_receive_.get_id() != std::this_thread::get_id())
            threads[4] = std::move(ended_receive_);
        // Called from the silence alarm on the receive thread: that thread cannot join itself.
        // It is told not to touch this engine again, and the next stop() from another thread,
        // or the destructor, joins it.
        if (threads[1].joinable() && threads[1].get_id() == std::this_thread::get_id()) {
            // receive_loop() reads this flag right after the callback returns and leaves without
            // touching a member.
            receive_detached_->store(true);
            ended_receive_ = std::move(threads[1]);
        }
    }
    {
        std::lock_guard lock(jitter_mu_);
        jitter_.clear();
    }
    music_.stop();
    music_mode = false;
    mute_remote_audio = false;
    // Every loop ends within one frame or one 50 ms receive time-out.
    for (auto& t : threads) t.request_stop();
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    std::lock_guard life(lifecycle_mu_);
    // By now no other loop uses the streams or the socket. The streams go before the device
    // object, which shuts the audio library down when destroyed.
    input_.reset();
    output_.reset();
    devices_.reset();
    // The exchange hands the descriptor to one caller only, so it is not closed twice.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
}

bool RTPHandler::music_playing() const {
    return music_.playing();
}

// Music is requested at the codec's sample rate. If it cannot start, music_mode stays on all the
// same, and the peer hears silence rather than the microphone until stop_music() or stop().
bool RTPHandler::set_music_file(const std::string& path) {
    music_mode = true;  // the microphone stops being sent from now on
    try {
        return music_.start(path, sample_rate_);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error loading music: ") + e.what());
        return false;
    }
}

void RTPHandler::stop_music() {
    music_.stop();
    music_mode = false;
    mute_remote_audio = false;
    common::log("🛑 Music stopped");
}

void RTPHandler::set_level(std::atomic<double>& level, double v, const char* label) {
    // NaN is tested first because std::clamp would let it through. So 1.4 becomes 1.0 and NaN
    // becomes 0.
    const double clamped = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    const double old = level.exchange(clamped);
    common::log(std::string(label) + percent(old) + " -> " + percent(clamped));
}

void RTPHandler::set_tx_volume(double v) {
    set_level(tx_volume_, v, "📢 TX Volume changed: ");
}
void RTPHandler::set_rx_volume(double v) {
    set_level(rx_volume_, v, "🔊 RX Volume changed: ");
}

// An absent value leaves its level unchanged.
void RTPHandler::set_volume(std::optional<double> tx, std::optional<double> rx) {
    if (tx) set_tx_volume(*tx);
    if (rx) set_rx_volume(*rx);
}

// Used by the send loop and by DTMF at the same time. The lock covers both the numbering and the
// sendto, so packets leave in the order of their sequence numbers. Audio advances the timestamp by
// 160; event packets pass their own timestamp and leave the shared one alone. False when there is
// no peer or socket, or the datagram was not taken whole.
bool RTPHandler::send_packet(int pt, bool marker, std::optional<std::uint32_t> timestamp,
                             std::string_view payload, bool advance) {
    const auto to = peer();
    const int fd = fd_.load();
    if (!to || fd < 0) return false;
    std::lock_guard lock(send_mu_);
    RtpHeader h{pt, marker, sequence_, timestamp.value_or(timestamp_), ssrc_};
    const std::string pkt = build_rtp(h, payload);
    ++sequence_;
    if (advance) timestamp_ += kTimestampStep;
    return sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) ==
           static_cast<ssize_t>(pkt.size());
}

// False means that the caller should send silence. Music in any state keeps the microphone out:
// the loading check covers the time before the first frame is ready, and music_mode covers the
// time after the file has ended.
bool RTPHandler::choose_frame(Frame& frame) {
    const bool in_music = music_mode || music_.playing() || music_.loading();
    if (in_music) {
        switch (music_.next_frame(static_cast<std::size_t>(frame_samples_), frame)) {
            case CallMusic::Take::frame:
                return true;
            case CallMusic::Take::finished:
                common::log("🎵 Music playback finished (end of file) — mic stays muted (music_mode)");
                return false;
            case CallMusic::Take::none:
                return false;
        }
    }
    std::lock_guard lock(mic_mu_);
    if (mic_queue_.empty()) return false;
    frame = std::move(mic_queue_.front());
    mic_queue_.pop_front();
    // Microphone frames are processed here on the send thread, just before they go out, not when
    // they are recorded.
    processor_.process_input(frame);
    return true;
}

// Takes the frame by value because the level is applied in place. G.711 makes one byte of each
// sample, so 160 samples give 160 bytes; G.722 at 64 kbit/s packs 320 samples into the same 160.
void RTPHandler::send_frame(Frame frame) {
    apply_level(frame, tx_volume_.load());
    std::string payload;
    if (g722_enc_) {
        const auto coded = g722_enc_->encode(std::span<const std::int16_t>(frame));
        payload.assign(coded.begin(), coded.end());
    } else {
        payload.resize(frame.size());
        const bool alaw = payload_type_ == 8;
        for (std::size_t i = 0; i < frame.size(); ++i)
            payload[i] =
                static_cast<char>(alaw ? common::alaw_encode(frame[i]) : common::ulaw_encode(frame[i]));
    }
    send_packet(payload_type_, false, std::nullopt, payload, true);  // send errors are ignored
}

void RTPHandler::send_loop(std::stop_token st) {
    using clock = std::chrono::steady_clock;  // media pacing runs on real time
    auto next = clock::now();
    unsigned frames = 0;
    Frame frame;
    while (!st.stop_requested() && running_) {
        const auto now = clock::now();
        if (now < next) {
            const auto remaining = next - now;
            if (remaining > std::chrono::milliseconds(1)) {
                // With 10 ms left it sleeps 8, then 1.6 of the remaining 2, and yields through the
                // last 0.4, so a coarse timer rarely makes it late.
                std::this_thread::sleep_for(remaining * 8 / 10);  // wake early rather than late
            } else {
                std::this_thread::yield();
            }
            continue;
        }
        // Paced from the previous send time so that late wake-ups on a busy machine do not add
        // up to fewer than 50 frames a second; after a long stall, start afresh rather than
        // send a burst the peer's jitter buffer cannot take.
        next += kFrameTime;
        // Say a frame was due at 0. Waking at 30 ms sets next to 20, which is already past, so the
        // following frame goes out at once. Waking at 150 ms leaves 130 ms of arrears, over the
        // limit, and next becomes 170.
        if (now - next > kMaxCatchUp) next = now + kFrameTime;
        // The previous round may have moved the frame away; clearing gives it a known state again.
        frame.clear();
        // A frame is taken even without a peer, so music keeps its real-time position and old
        // speech does not wait in the queue for a peer to appear.
        const bool chosen = choose_frame(frame);
        const bool have_peer = peer().has_value() && fd_.load() >= 0;
        // The counter goes up only while music has nowhere to go, so the warning comes about once
        // a second.
        if (music_.playing() && !have_peer && ++frames % 50 == 0) {
            common::log("⚠️ [RTP] Music is playing but there is no peer or socket to send it to");
        }
        if (!have_peer) continue;
        // Silence is sent as ordinary frames, which keeps the packets and the timestamps steady
        // for the peer.
        if (!chosen) frame.assign(static_cast<std::size_t>(frame_samples_), 0);
        send_frame(std::move(frame));
    }
}

// The flag is passed by value as a shared pointer, so this thread owns a share and can read it
// when the engine is gone. Time-outs and packets that were not accepted go on to the alarm check
// at the end of the loop.
void RTPHandler::receive_loop(std::stop_token st, std::shared_ptr<std::atomic<bool>> detached) {
    std::string buf(2048, '\0');
    unsigned muted_drops = 0;
    while (!st.stop_requested() && running_) {
        const int fd = fd_.load();
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            fd < 0 ? -1 : recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        bool accepted = false;
        const auto to = peer();
        // The fixed RTP header is 12 bytes, so a datagram must be longer to carry a payload.
        if (n > 12 && to && from.sin_addr.s_addr == to->sin_addr.s_addr) {
            // Only the negotiated peer's packets count; the port is not compared, since devices
            // may send from another port than they receive on.
            const auto pkt = parse_rtp(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            const bool audio = pkt && pkt->header.payload_type == payload_type_;
            // Telephone events are not played, but they show that the peer is alive and hold off
            // the alarm.
            const bool event = pkt && pkt->header.payload_type == kTelephoneEventPayloadType;
            if (audio || event) {
                accepted = true;
                // Unset until the first accepted packet, so a call that never received audio does
                // not raise the alarm here.
                last_rtp_ = clock_->now();
                std::lock_guard lock(alarm_mu_);
                // Packets coming back arm the alarm again, which makes it fire once per gap.
                alarm_fired_ = false;
            }
            if (audio && output_) {
                if (mute_remote_audio) {
                    if (++muted_drops % 50 == 0) {
                        common::log("🔇 [RTP] Remote audio muted: dropped " + std::to_string(muted_drops) +
                                    " packets");
                    }
                } else {
                    Frame frame;
                    if (g722_dec_) {
                        const auto* p = reinterpret_cast<const std::uint8_t*>(pkt->payload.data());
                        frame = g722_dec_->decode(std::span<const std::uint8_t>(p, pkt->payload.size()));
                    } else {
                        frame.resize(pkt->payload.size());
                        const bool alaw = payload_type_ == 8;
                        for (std::size_t i = 0; i < frame.size(); ++i) {
                            const auto code = static_cast<std::uint8_t>(pkt->payload[i]);
                            frame[i] = alaw ? common::alaw_decode(code) : common::ulaw_decode(code);
                        }
                    }
                    // The echo reference gets the frame at its received level, before the
                    // listening volume scales it.
                    processor_.add_reference(frame);
                    apply_level(frame, rx_volume_.load());
                    std::lock_guard lock(jitter_mu_);
                    // When the queue is over its limit the oldest frames go, which bounds the
                    // delay and keeps the newest sound.
                    jitter_.push_back(std::move(frame));
                    while (jitter_.size() > kJitterMax) jitter_.pop_front();
                }
            }
        }
        if (accepted || !last_rtp_ || !to) continue;

        std::function<void()> callback;
        double timeout_sec = 0;
        {
            std::lock_guard lock(alarm_mu_);
            if (!on_no_rtp_ || alarm_fired_ || clock_->now() - *last_rtp_ < no_rtp_timeout_) continue;
            alarm_fired_ = true;
            // The callback is copied and called after the lock is released: it may set a new
            // alarm, which takes alarm_mu_, or stop the engine.
            callback = on_no_rtp_;
            timeout_sec = std::chrono::duration<double>(no_rtp_timeout_).count();
        }
        common::log("📞 [RTP] No RTP for " + std::to_string(static_cast<int>(timeout_sec)) +
                    "s, call cleared (BYE may not have been received)");
        callback();
        if (detached->load()) return;  // stopped from the callback: this engine may be gone
    }
}

// Starts taking frames once three are waiting. When the queue runs dry it plays silence until
// three have gathered again, so one late packet does not lead to a gap after every following
// frame.
void RTPHandler::playback_loop(std::stop_token st) {
    bool primed = false;
    // One frame of zeros, written whenever there is nothing to play, keeps the device supplied.
    const Frame silence(static_cast<std::size_t>(frame_samples_), 0);
    while (!st.stop_requested() && running_) {
        Frame frame;
        bool took = false;
        {
            std::lock_guard lock(jitter_mu_);
            if (!primed && jitter_.size() >= kJitterPrime) primed = true;
            if (primed) {
                if (jitter_.empty()) {
                    primed = false;
                } else {
                    frame = std::move(jitter_.front());
                    jitter_.pop_front();
                    took = true;
                }
            }
        }
        // The blocking write paces this loop.
        if (!output_->write(took ? frame : silence)) clock_->sleep_for(kFrameTime, st);
    }
}

// Fills the queue that choose_frame() empties. The frame's size tells read() how many samples to
// fetch, 20 ms of them.
void RTPHandler::mic_loop(std::stop_token st) {
    Frame frame(static_cast<std::size_t>(frame_samples_));
    while (!st.stop_requested() && running_) {
        if (!input_->read(frame)) {
            // A failed read may return at once; the pause keeps the loop from spinning.
            clock_->sleep_for(kFrameTime, st);
            continue;
        }
        // The device is still read during music so that its buffer does not fill up, but the
        // speech is dropped and cannot be sent later.
        if (music_mode || music_.playing() || music_.loading()) continue;
        std::lock_guard lock(mic_mu_);
        // The frame is copied because the next read reuses it.
        mic_queue_.push_back(frame);
        while (mic_queue_.size() > kMicQueueMax) mic_queue_.pop_front();
    }
}

// Sends one digit as telephone events and blocks the caller meanwhile. For 160 ms, n is 8: eight
// packets with durations 160 to 1280, then three end packets, with ten waits of 20 ms between
// them, 200 ms in all. The send loop goes on with its own frames in between.
bool RTPHandler::send_dtmf_rfc2833(std::string_view digit, int duration_ms, int pt) {
    try {
        const auto to = peer();
        if (!to || fd_.load() < 0) return false;
        // Text that is not exactly one character, or a character without an event code, is refused
        // before anything is sent.
        const auto event = digit.size() == 1 ? dtmf_event_code(digit[0]) : std::nullopt;
        if (!event) return false;
        constexpr int kVolume = 10;
        std::uint32_t ts;
        {
            std::lock_guard lock(send_mu_);
            // All packets of one digit carry the timestamp of its start; with differing ones the
            // receiver would take them for several digits.
            ts = timestamp_;
        }
        // At least four packets go out even for a short tone: 50 ms would give 2.
        const int n = std::max(4, duration_ms / 20);
        for (int i = 0; i < n; ++i) {
            if (i > 0) clock_->sleep_for(kFrameTime);
            // The duration counts 8 kHz units in a 16-bit field, so it stops at 65535, reached
            // from the 410th packet on.
            const int duration = std::min(65535, (i + 1) * 160);
            // The marker bit is set on the first packet only, to show where the event begins.
            send_packet(pt, i == 0, ts, telephone_event_payload(*event, false, kVolume, duration), false);
        }
        // The end packet is sent three times with the same final duration, so losing one or two
        // does not leave the digit hanging.
        for (int i = 0; i < 3; ++i) {
            clock_->sleep_for(kFrameTime);
            send_packet(pt, false, ts,
                        telephone_event_payload(*event, true, kVolume, std::min(65535, n * 160)), false);
        }
        common::log("📲 RFC2833 DTMF '" + std::string(digit) + "' sent (" + std::to_string(n) +
                    "+3 packets) → " + ip_text(*to) + ":" + std::to_string(ntohs(to->sin_port)));
        return true;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ send_dtmf_rfc2833 error: ") + e.what());
        return false;
    }
}

}  // namespace qiv::telephony
