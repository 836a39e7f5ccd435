#pragma once
// Live capture sessions: the kiosk browser's audio (the online-music null sink's monitor) or a
// paired phone's Bluetooth audio, encoded to MP3 over RTP multicast for one speaker or group,
// driven by `music/onlinemusic` requests and by the transport's pause, resume, stop and volume.
//
// Threads: requests are queued by the MQTT network thread and run by one capture worker in
// arrival order (a start waits on pactl, the encoder, ffmpeg and the broker). Starts and stops
// from any thread are serialised by op_mu_; the capture fields are guarded by mu_, which is
// only held briefly and never while calling out. One reader thread per ffmpeg capture.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/active_clients.hpp"
#include "audio/call_topic_publisher.hpp"
#include "audio/capture_sources.hpp"
#include "audio/file_playback.hpp"
#include "audio/playback_transport.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::audio {

class GStreamerEngine;
class MusicService;

// The Bluetooth routing the capture relies on. Until it is plugged in, a Bluetooth request
// finds no source and is refused.
struct BluetoothCaptureHooks {
    // The A2DP PulseAudio source (local Bluetooth playback silenced), or nothing.
    std::function<std::optional<std::string>()> setup_bluetooth_capture_sink;
    std::function<void()> cleanup_bluetooth_capture_sink;
    std::function<void()> _start_bt_rtp_watchdog;
    std::function<void(bool enabled, bool restore_local)> set_bluetooth_console_speaker;
    std::function<void()> disable_bluetooth_mic_profile;
};

struct LiveCaptureDeps {
    std::function<std::shared_ptr<MusicService>()> music;      // null until the music backend is built
    std::function<CallTopicPublisher*()> publisher;            // the application's speaker commands
    std::function<nlohmann::ordered_json()> settings;          // Set_Console.txt record (Sp_Name, BT_Name)
    std::function<std::optional<std::string>()> multicast_ip;  // Windows encoders bind to it
    BluetoothCaptureHooks bluetooth;
    GStreamerEngine* engine = nullptr;  // null: the process-wide engine
    std::shared_ptr<common::Clock> clock;
    bool windows = false;
    // Requests wait in the queue until release_held(): the backend's start-up clean-up of
    // earlier sessions must not end a capture that a retained request has just started.
    bool start_held = false;
};

class LiveCapture final : public TransportCapture, public std::enable_shared_from_this<LiveCapture> {
public:
    explicit LiveCapture(LiveCaptureDeps deps);
    ~LiveCapture() override;  // shutdown()
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    // Queues a `music/onlinemusic` payload for the capture worker; never blocks.
    void submit(const std::string& payload);
    // Lets the worker run the requests held so far and the ones to come.
    void release_held();
    // Drops queued requests and joins the worker and the readers (bounded by their encoders).
    void shutdown();

    void _handle_online_music(const std::string& payload);
    void toggle_streaming(bool on);
    std::string _build_online_speaker_url(const std::string& target);
    void _publish_online_stream_play(const std::string& url, const std::string& target);

    // TransportCapture
    void stop_streaming(const std::string& mode = "stop") override;
    bool start_streaming() override;
    bool update_online_speaker_volume(int volume) override;
    void _mark_capture_session_stopped(const std::string& client_id,
                                       const std::shared_ptr<SessionProcess>& process) override;
    std::string vsync_NO() const override;
    void set_vsync_NO(const std::string& value) override;
    std::shared_ptr<SessionProcess> process() const override;
    void set_process(std::shared_ptr<SessionProcess> process) override;
    bool _is_streaming() const override;
    void set_is_streaming(bool value) override;
    nlohmann::ordered_json online_music_data() const override;
    void set_online_music_data(const nlohmann::ordered_json& data) override;

    // What the rest of the music side borrows.
    PlaybackCaptureHooks playback_hooks();
    CaptureProbe probe();
    CaptureState capture_state() const;
    std::string capture_play_url(const SessionView& record);

    // `_is_bluetooth_stream_active`: a playing Bluetooth session in the table, or a running
    // capture whose record's source is "bluetooth".
    bool _is_bluetooth_stream_active();
    // The watchdog's stop: ends the Bluetooth capture at its own target, whatever target the
    // capture record names last.
    void stop_bluetooth_capture();

    OnlineMusicSink& sink() { return sink_; }
    std::vector<std::string> session_ids() const;

private:
    struct Session {
        std::shared_ptr<SessionProcess> process;
        std::string rtp_port, source, stream_type;
        std::shared_ptr<const nlohmann::ordered_json> data;
        bool gstreamer = false;
    };
    void run_worker(std::stop_token st);
    bool start_locked(MusicService& music);
    // GStreamer when selected and it starts, else ffmpeg; registers the capture.
    bool start_encoder(MusicService& music, const std::string& client_id, const std::string& target,
                       const std::string& mode, int volume, const std::string& ffmpeg,
                       std::optional<std::string> device);
    // Null when ffmpeg ended at once.
    std::shared_ptr<EncoderProcess> start_ffmpeg(MusicService& music, const std::string& client_id,
                                                 const std::string& target, const std::string& mode,
                                                 int volume, const std::string& ffmpeg,
                                                 std::optional<std::string> device);
    void register_capture(MusicService& music, const std::string& client_id, const std::string& target,
                          const std::string& mode, int volume, std::shared_ptr<SessionProcess> process,
                          bool gstreamer);
    void read_ffmpeg_output(std::stop_token st, std::string client_id,
                            std::shared_ptr<SessionProcess> process, std::shared_ptr<void> owner, int fd);
    void drop_session(const std::string& client_id, const std::shared_ptr<SessionProcess>& process);
    // Undoes the sink and the Bluetooth routing that no remaining capture uses.
    void release_unused_sources();
    void stop_request(MusicService& music, const nlohmann::ordered_json& request, const std::string& source,
                      const std::string& own_server);
    nlohmann::ordered_json current_data(MusicService& music);
    void clear_data(MusicService* music);
    std::string console_name() const;
    void publish_notice_stop(MusicService& music, const std::string& target, std::string source);
    void spawn_reader(std::function<void(std::stop_token)> fn);

    LiveCaptureDeps deps_;
    OnlineMusicSink sink_;
    std::recursive_mutex op_mu_;  // one start or stop at a time, from every thread

    mutable std::mutex mu_;  // guards the capture fields below
    std::string vsync_NO_;
    std::shared_ptr<const nlohmann::ordered_json> online_music_data_;  // null: no record
    std::map<std::string, Session> sessions_;                          // `_online_capture_sessions`
    std::shared_ptr<SessionProcess> process_;
    bool is_streaming_ = false;
    std::string current_online_client_id_;
    bool skip_mqtt_publish_ = false;
    std::string mqtt_vsync_no_;

    std::mutex queue_mu_;  // guards queue_ and stopping_
    std::condition_variable_any queue_cv_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    bool held_ = false;
    std::mutex readers_mu_;  // guards readers_
    std::vector<std::jthread> readers_;
    std::jthread worker_;
};

}  // namespace qiv::audio
