#pragma once
// Media of one call of the own SIP agent: 20 ms PCMU, PCMA or G.722 frames over RTP on one UDP
// socket, the sound card's microphone and speaker, music into the call, RFC 2833 DTMF and the
// media-silence alarm. A new engine per call; never restarted after stop().
#include "telephony/audio_devices.hpp"
#include "telephony/audio_processor.hpp"
#include "telephony/call_media.hpp"
#include "telephony/call_music.hpp"
#include "telephony/g722.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <netinet/in.h>

namespace qiv::common {
class Clock;
}

namespace qiv::telephony {

// Payload type of telephone events in our SDP.
inline constexpr int kTelephoneEventPayloadType = 101;

// True when the G.722 codec may be used in calls.
bool hd_audio_available();

class RTPHandler : public CallMedia {
public:
    struct Options {
        std::shared_ptr<common::Clock> clock;  // media-silence alarm and DTMF spacing; real clock if null
        AudioDevicesFactory devices;           // PortAudio if empty
        std::string ffmpeg = "ffmpeg";
        bool route_to_hardware = true;  // PulseAudio routing of the playback stream (Linux)
    };

    // local_port 0 takes any free port (see local_port()).
    explicit RTPHandler(int local_port = 10000, bool noise_cancel = false, bool echo_cancel = false);
    RTPHandler(int local_port, bool noise_cancel, bool echo_cancel, Options options);
    ~RTPHandler() override;
    RTPHandler(const RTPHandler&) = delete;
    RTPHandler& operator=(const RTPHandler&) = delete;

    // "G722" (any case) when available, "PCMA", anything else PCMU. Before start() only.
    void set_codec(std::string_view codec);
    // Calls `callback` once when RTP has stopped for `timeout_sec` (at least 5) after it had
    // arrived. The callback runs on the receive thread and may stop() this engine.
    void set_on_no_rtp_timeout(std::function<void()> callback, double timeout_sec = 12);

    // A second start() only retargets the media.
    bool start(const std::string& remote_addr, int remote_port);
    void stop() override;

    bool set_music_file(const std::string& path);
    void stop_music() override;

    bool send_dtmf_rfc2833(std::string_view digit, int duration_ms = 250,
                           int pt = kTelephoneEventPayloadType);

    void set_tx_volume(double v);
    void set_rx_volume(double v);
    double get_tx_volume() const { return tx_volume_.load(); }
    double get_rx_volume() const { return rx_volume_.load(); }
    void set_volume(std::optional<double> tx, std::optional<double> rx);

    // Set by the agent and the backend.
    std::atomic<bool> music_mode{false};         // the microphone is not sent
    std::atomic<bool> mute_remote_audio{false};  // received audio is dropped
    bool music_playing() const override;
    void set_tx_level(double level) override;
    void set_rx_level(double level) override;

    std::string codec() const { return codec_; }
    int sample_rate() const { return sample_rate_; }
    int frame_samples() const { return frame_samples_; }
    int payload_type() const { return payload_type_; }
    int local_port() const { return local_port_.load(); }
    bool running() const { return running_.load(); }

private:
    void send_loop(std::stop_token st);
    void receive_loop(std::stop_token st, std::shared_ptr<std::atomic<bool>> detached);
    void playback_loop(std::stop_token st);
    void mic_loop(std::stop_token st);
    void open_devices();
    bool choose_frame(Frame& frame);
    void send_frame(Frame frame);
    bool send_packet(int pt, bool marker, std::optional<std::uint32_t> timestamp, std::string_view payload,
                     bool advance);
    std::optional<sockaddr_in> peer() const;
    void set_level(std::atomic<double>& level, double v, const char* label);

    std::shared_ptr<common::Clock> clock_;
    AudioDevicesFactory devices_factory_;
    const bool route_to_hardware_;
    AudioProcessor processor_;
    CallMusic music_;

    std::atomic<int> local_port_;
    std::string codec_ = "PCMU";
    int sample_rate_ = 8000;
    int frame_samples_ = 160;
    int payload_type_ = 0;
    std::unique_ptr<G722Encoder> g722_enc_;  // send thread only
    std::unique_ptr<G722Decoder> g722_dec_;  // receive thread only

    std::mutex lifecycle_mu_;  // start/stop
    std::atomic<bool> running_{false};
    std::atomic<bool> started_{false};
    std::atomic<int> fd_{-1};

    mutable std::mutex peer_mu_;
    std::optional<sockaddr_in> peer_;

    // One counter for audio and events; each packet takes its own number.
    std::mutex send_mu_;
    std::uint16_t sequence_;
    std::uint32_t timestamp_;
    const std::uint32_t ssrc_;

    std::atomic<double> tx_volume_{1.0};
    std::atomic<double> rx_volume_{1.0};

    std::mutex jitter_mu_;
    std::deque<Frame> jitter_;
    std::mutex mic_mu_;
    std::deque<Frame> mic_queue_;

    std::mutex alarm_mu_;
    std::function<void()> on_no_rtp_;
    std::chrono::nanoseconds no_rtp_timeout_{std::chrono::seconds(12)};
    bool alarm_fired_ = false;                                       // receive thread
    std::optional<std::chrono::steady_clock::time_point> last_rtp_;  // receive thread

    std::unique_ptr<AudioDevices> devices_;
    std::unique_ptr<AudioStream> input_;
    std::unique_ptr<AudioStream> output_;
    std::shared_ptr<std::atomic<bool>> receive_detached_;
    std::jthread send_thread_, receive_thread_, playback_thread_, mic_thread_;
    std::jthread ended_receive_;  // a receive thread stopped from its own callback, still to be joined
};

}  // namespace qiv::telephony
