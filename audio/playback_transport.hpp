#pragma once
// Transport of running sessions: next, previous, jumps to a named file, pause, resume, seek,
// stop and volume, over file sessions and the registered capture, Bluetooth, microphone and
// call-to-prayer records.
//
// Threads: commands come from the MQTT network thread, which must not wait; submit() queues
// them for one worker that runs them in arrival order, waits included (encoders ending, the
// volume's look-ups for its session, the web console's answers). The handlers are public so
// they can also be run directly. Locks: only the table's `streams_lock`, briefly; never the
// play or port locks of playback.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/stream_table.hpp"

namespace qiv::audio {

class FilePlayback;
class GStreamerEngine;
class GStreamerSession;
class MusicBackend;
class PortArbitration;
class SpeakerChannel;
class StreamInfo;

// The application's live capture as the transport drives it. Null: there is no application
// object, and capture records are handled as the table alone allows.
class TransportCapture {
public:
    virtual ~TransportCapture() = default;
    virtual void stop_streaming(const std::string& mode) = 0;  // "pause" or "stop"
    virtual bool start_streaming() = 0;
    virtual bool update_online_speaker_volume(int volume) = 0;  // Windows live gain
    virtual void _mark_capture_session_stopped(const std::string& client_id,
                                               const std::shared_ptr<SessionProcess>& process) = 0;
    virtual std::string vsync_NO() const = 0;
    virtual void set_vsync_NO(const std::string& value) = 0;
    virtual std::shared_ptr<SessionProcess> process() const = 0;
    virtual void set_process(std::shared_ptr<SessionProcess> process) = 0;
    virtual bool _is_streaming() const = 0;
    virtual void set_is_streaming(bool value) = 0;
    virtual nlohmann::ordered_json online_music_data() const = 0;
    virtual void set_online_music_data(const nlohmann::ordered_json& data) = 0;
};

struct TransportHooks {
    std::shared_ptr<TransportCapture> capture;
    // Stops the call to prayer of that entry; may throw. Empty: the entry is removed here.
    std::function<void(const std::string& client_id)> stop_azan_playback;
    // The speaker clock sync's `watch` of a group and port; empty: no clock sync.
    std::function<void(const std::string& ip, int port)> speaker_sync_watch;
    // Local web console addresses of a path, in the order to try.
    std::function<std::vector<std::string>(const std::string& path)> local_web_urls;
};

struct PlaybackTransportDeps {
    MusicBackend& backend;
    FilePlayback& playback;
    SpeakerChannel& speakers;
    PortArbitration& arbitration;
    GStreamerEngine* engine = nullptr;  // null: ffmpeg only
    std::function<std::vector<std::string>()> get_music_files;
    TransportHooks hooks;
};

class PlaybackTransport {
public:
    explicit PlaybackTransport(PlaybackTransportDeps deps);
    ~PlaybackTransport();  // shutdown()
    PlaybackTransport(const PlaybackTransport&) = delete;
    PlaybackTransport& operator=(const PlaybackTransport&) = delete;

    // Queued commands hold at most this many bytes of JSON text: a flood of commands carrying
    // long fields must not pile up in memory behind a busy worker.
    static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

    // Queues a command for the worker; never blocks. Refused with a busy error when the queue
    // would pass kMaxQueuedBytes.
    void submit(const std::string& name, const nlohmann::ordered_json& command);
    // Bytes of JSON text the queued commands hold.
    std::size_t queued_bytes();
    // Runs a command on the calling thread.
    void handle(const std::string& name, const nlohmann::ordered_json& command);
    // Cuts waits short, drops queued commands and joins the worker.
    void shutdown();

    void handle_next_command(const nlohmann::ordered_json& command);
    void handle_previous_command(const nlohmann::ordered_json& command);
    void handle_play_next_command(const nlohmann::ordered_json& command);
    void handle_play_previous_command(const nlohmann::ordered_json& command);
    void handle_pause_command(const nlohmann::ordered_json& command);
    void handle_resume_command(const nlohmann::ordered_json& command);
    void handle_seek_command(const nlohmann::ordered_json& command);
    void handle_stop_command(const nlohmann::ordered_json& command);
    void handle_volume_command(const nlohmann::ordered_json& command);

    // True when a new track plays.
    bool play_next_song(const std::string& client_id);
    bool play_previous_song(const std::string& client_id);
    bool play_specific_next_file(const std::string& client_id, const std::string& file);
    bool play_specific_previous_file(const std::string& client_id, const std::string& file);

private:
    void step_or_jump(const nlohmann::ordered_json& command, bool forward, bool named);
    bool step_song(const std::string& client_id, bool forward);
    bool jump_to_file(const std::string& client_id, const std::string& file);
    // The entry a command's client id names; the unknown-client error when there is none.
    std::optional<std::pair<std::string, StreamEntry>> named_entry(const nlohmann::ordered_json& command);
    void toggle_record(const std::string& id, const std::shared_ptr<DictStreamEntry>& entry, bool resume);
    void pause_file(const std::string& id, const std::shared_ptr<StreamInfo>& info);
    void resume_file(const std::string& id, const std::shared_ptr<StreamInfo>& info);
    void seek_file(const std::string& id, const std::shared_ptr<StreamInfo>& info,
                   const nlohmann::ordered_json& command);
    void stop_entry(const std::string& id, const StreamEntry& entry, bool preempt, bool capture_restart);
    void stop_unknown(const std::string& id, bool preempt);
    void stop_microphone(const std::string& id, const nlohmann::ordered_json& record);
    void volume_record(const std::string& id, const std::shared_ptr<DictStreamEntry>& entry, int volume);
    void volume_file(const std::string& id, const std::shared_ptr<StreamInfo>& info, int volume);
    std::optional<std::string> find_volume_target(const std::string& client_id);
    // Ends the encoder of a file session (its watchers first) and clears the handle.
    void end_file_encoder(const std::shared_ptr<StreamInfo>& info, double wait_sec);
    // The engine session of a file session while GStreamer is selected; null otherwise.
    std::shared_ptr<GStreamerSession> engine_session(const std::string& client_id) const;
    void status(const std::string& id, const std::string& st, const std::string& message);
    bool wait(double sec);
    std::vector<std::string> music_files() const;
    void run_worker(std::stop_token stop);

    PlaybackTransportDeps deps_;
    std::stop_source stop_;  // shutdown: cuts every wait short
    std::mutex queue_mu_;    // guards queue_, queued_bytes_ and stopping_
    std::condition_variable_any queue_cv_;
    struct Queued {
        std::string name;
        std::shared_ptr<const nlohmann::ordered_json> command;
        std::size_t bytes = 0;
    };
    std::deque<Queued> queue_;
    std::size_t queued_bytes_ = 0;
    bool stopping_ = false;
    std::jthread worker_;
};

}  // namespace qiv::audio
