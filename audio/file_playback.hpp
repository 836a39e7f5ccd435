#pragma once
// File sessions: a play command becomes a StreamInfo in the session table, a speaker command
// and an encoder sending MP3 over RTP; two watchers per session find the end of a track and
// move on by the session's play mode; stop and clean-up end sessions of every kind.
//
// Threads: plays run on the caller's thread; every session has a monitor (0.5 s) and a
// position tracker (1 s), owned here and joined by shutdown(). Lock order: a client's play
// lock (try only), the port locks (ascending), then `streams_lock` briefly, then threads_mu_.
// The next track never takes a play lock: a play holding it may be joining that very watcher.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/encoder_process.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/stream_table.hpp"

namespace qiv::audio {

class MusicBackend;
class SpeakerChannel;
class PortArbitration;
class GStreamerEngine;

// The library's read side, as playback uses it. Empty functions give empty answers.
struct PlaybackLibrary {
    std::function<std::vector<std::string>()> get_music_files;
    std::function<int(const std::string& path)> get_audio_duration;
    std::function<std::vector<std::string>(const std::string& playlist_id)> get_playlist_files;
    std::function<std::optional<nlohmann::ordered_json>(const std::string& file_value)> resolve_radio_station;
    std::function<std::string(const std::string& client_id, const std::vector<std::string>& running_ids)>
        resolve_existing_logical_client_id;
};

// What the application's live capture lends the stop of capture records. All may be empty.
struct PlaybackCaptureHooks {
    // A capture record on `port` was stopped: the capture's speaker number, its session mark and
    // the call-topic watchdog.
    std::function<void(const std::string& port, const std::string& client_id,
                       const std::shared_ptr<SessionProcess>& process)>
        capture_session_stopped;
    // True while one of the application's capture sessions still has a running process.
    std::function<bool()> capture_sessions_running;
    std::function<void()> clear_capture_data;  // the application's `_online_music_data`
    std::function<void()> stop_capture;        // clean-up: end the capture process, stop_streaming("stop")
};

struct FilePlaybackDeps {
    MusicBackend& backend;
    SpeakerChannel& speakers;
    PortArbitration& arbitration;
    GStreamerEngine* engine = nullptr;  // null: ffmpeg only
    PlaybackLibrary library;
    PlaybackCaptureHooks capture;
    std::filesystem::path install_root;  // for the encoder's channel setting
    // Draws a permutation of 0..n-1 (shuffle); empty: a random one.
    std::function<std::vector<int>(int n)> shuffle;
};

// The encoder handle a file session keeps: either engine behind the table's process view.
class EncoderHandle final : public SessionProcess {
public:
    EncoderHandle(std::shared_ptr<EncoderProcess> process, bool gstreamer)
        : process_(std::move(process)), gstreamer_(gstreamer) {}
    bool is_running() const override { return !process_->poll().has_value(); }
    // Terminate, wait up to 3 s, then kill.
    void stop() override;
    EncoderProcess& process() const { return *process_; }
    bool is_gstreamer() const { return gstreamer_; }
    // The poll result; a GStreamer session ends with 0 after an error too, and gives 1 then.
    std::optional<int> exit_code() const;
    // ffmpeg keeps running after its file ends; a GStreamer session ends itself.
    bool lingers_after_end() const { return !gstreamer_ && is_running(); }
    // Takes this handle's GStreamer session out of `engine` while it is the engine's session
    // for `client_id`; a later session of that id is left alone.
    void remove_engine_session(GStreamerEngine* engine, const std::string& client_id) const;

private:
    std::shared_ptr<EncoderProcess> process_;
    bool gstreamer_;
};

// The encoder behind a session's process handle; null when it has none.
inline EncoderProcess* encoder_of(const std::shared_ptr<SessionProcess>& process) {
    auto* handle = dynamic_cast<EncoderHandle*>(process.get());
    return handle ? &handle->process() : nullptr;
}

// ---- pure rules ----

// Lower-cased and trimmed; "", "none" and "no_repeat" give "off", "repeat_one" gives "one".
std::string normalize_play_mode(std::string_view mode);
// The session's speakers from a command's value: "Name : 105#2005" gives "105"; a named entry
// whose number is not all digits is dropped; bare entries are kept as they are.
std::vector<std::string> normalize_play_speakers(const nlohmann::ordered_json& value);

using Shuffler = std::function<std::vector<int>(int n)>;
// The next and previous file by the session's play mode; may draw and keep a new permutation.
std::optional<std::string> next_file_for(StreamState& s, const Shuffler& shuffle);
std::optional<std::string> previous_file_for(StreamState& s, const Shuffler& shuffle);

// The table entry as the port rules see it.
SessionView session_view(const std::string& key, const StreamEntry& entry);

struct StopOptions {
    bool skip_call_topic_stop = false;
    bool skip_onlinemusic_notify = false;
    // Ports whose lease now belongs to the session that replaces this one: left alone.
    PortSet keep_lease_ports{};
};

class FilePlayback {
public:
    explicit FilePlayback(FilePlaybackDeps deps);
    ~FilePlayback();  // shutdown()
    FilePlayback(const FilePlayback&) = delete;
    FilePlayback& operator=(const FilePlayback&) = delete;

    // The whole play on the calling thread; `stop` cuts its waits short (shutdown).
    void handle_play_command(const nlohmann::ordered_json& command, std::stop_token stop = {});
    void play_playlist(const std::string& playlist_id, const nlohmann::ordered_json& speakers,
                       const nlohmann::ordered_json& rtp_port, int volume, const std::string& client_id,
                       const std::string& play_mode = "all", const std::string& start_file = "",
                       std::stop_token stop = {});
    void play_all_music(const nlohmann::ordered_json& speakers, const nlohmann::ordered_json& rtp_port,
                        int volume, const std::string& client_id, const std::string& play_mode = "all",
                        const std::string& start_file = "", std::stop_token stop = {});

    bool start_stream_playback(const std::shared_ptr<StreamInfo>& info);
    void start_stream_monitoring(const std::shared_ptr<StreamInfo>& info);
    void start_stream_position_tracking(const std::shared_ptr<StreamInfo>& info);
    void stop_stream_position_tracking(StreamInfo& info);

    std::optional<std::string> get_next_file_for_stream(StreamInfo& info);
    std::optional<std::string> get_previous_file_for_stream(StreamInfo& info);
    bool play_next_file(const std::string& client_id, const std::string& next_file,
                        const std::vector<std::string>& speakers, const PortValue& rtp_port, int volume,
                        const std::optional<StreamEntry>& previous);

    // Stops the entry's encoder, watchers and speakers and releases its leases; the entry stays.
    void stop_stream(const std::string& client_id, const StopOptions& opts = {});
    void cleanup_all_streams();
    int get_available_rtp_port();

    // Polls a radio session's now-playing interface while it plays; a change of song or artwork
    // sends "playing" again (with the new cover).
    void _start_radio_nowplaying_tracking(const std::shared_ptr<StreamInfo>& info);
    // Runs `fn` on a thread of its own, ended and joined at shutdown.
    void run_task(std::function<void(std::stop_token)> fn) { spawn(std::move(fn)); }

    // Ends the watchers and waits for them; later sessions start none.
    void shutdown();

    // Ends the session's position tracker (its offset becomes the position reached) and, with
    // `monitor`, its encoder watcher, and waits up to 3 s for them to be gone, so that the same
    // record can start its own again.
    void end_watchers(const std::shared_ptr<StreamInfo>& info, bool monitor);
    // Terminates an encoder, waits up to `wait_sec`, then kills it.
    void end_encoder(const std::shared_ptr<SessionProcess>& handle, double wait_sec);

    // Absolute path of a file named in the music folder (or its sibling `folder`), or nothing
    // when there is none or the name, or a link on the way, would leave the folder.
    std::optional<std::filesystem::path> media_path(const std::string& name,
                                                    const std::string& folder = "music") const;

private:
    struct Watchers;

    // The steps of a play command, in their order. Each answers false (or `refused`) once it
    // has logged or told the client why the play ends there.
    struct PlayRequest;
    struct PlaySource;
    struct ReplacedTrack;
    struct ClientPlayLock;
    enum class PlayRoute { refused, playlist, single };
    PlayRequest read_play_request(const nlohmann::ordered_json& command);
    // Duplicates, the client's play lock (taken into `lock`) and the port the play names.
    bool validate_play(const nlohmann::ordered_json& command, const PlayRequest& request,
                       ClientPlayLock& lock);
    // Who holds the speakers and ports: takes their lease for this play.
    bool arbitrate_play(PlayRequest& request);
    // Radio station, playlist, or the single file or stream and its speakers.
    PlayRoute resolve_play(PlayRequest& request, PlaySource& source);
    bool resolve_station(PlayRequest& request);
    // Stops the client's own session; false on shutdown.
    bool replace_own_session(const PlayRequest& request, ReplacedTrack& replaced, std::stop_token stop);
    std::shared_ptr<StreamInfo> new_play_session(const nlohmann::ordered_json& command,
                                                 const PlayRequest& request, const PlaySource& source,
                                                 const ReplacedTrack& replaced);
    // Registers the session, sets the speakers up and starts its encoder.
    void start_play_session(const PlayRequest& request, const std::shared_ptr<StreamInfo>& info, bool remote,
                            std::stop_token stop);
    // The error status, and the lease given back when this play took it.
    void refuse_play(const PlayRequest& request, const std::string& message);

    void stop_file_session(const std::shared_ptr<StreamInfo>& info, const StopOptions& opts);
    // Ends the session's encoder (and its GStreamer session while it is this one's).
    void stop_encoder(const std::shared_ptr<StreamInfo>& info);
    void stop_record(const std::string& key, const std::shared_ptr<DictStreamEntry>& entry,
                     const StopOptions& opts);
    // `stop`: the session's event or shutdown; `shutdown`: shutdown alone (for the track change).
    void monitor_stream_process(std::shared_ptr<StreamInfo> info, std::stop_token stop,
                                std::stop_token shutdown);
    void track_stream_position(std::shared_ptr<StreamInfo> info, std::stop_token stop,
                               std::stop_token shutdown);
    // End of the current track, found by either watcher.
    void advance_after_track(const std::shared_ptr<StreamInfo>& info, double end_wait_sec,
                             std::stop_token stop);
    // A session that ended by itself: speakers stopped, leases cleared, entry removed, status.
    void finish_session(const std::shared_ptr<StreamInfo>& info, const std::string& status,
                        const std::string& message);
    bool claim_track_end(const std::shared_ptr<StreamInfo>& info);
    bool shutting_down();
    bool stop_requested(const StreamInfo& info);
    bool is_current(const std::shared_ptr<StreamInfo>& info) const;
    bool erase_if_current(const std::shared_ptr<StreamInfo>& info);
    // A session whose encoder did not start: removed, its speakers stopped, its leases freed.
    void end_failed_start(const std::shared_ptr<StreamInfo>& info);
    void refuse_invalid_port(const std::string& client_id, const nlohmann::ordered_json& port_value,
                             const std::string& file);
    double current_duration(const std::shared_ptr<StreamInfo>& info);
    std::shared_ptr<EncoderProcess> start_ffmpeg(const std::shared_ptr<StreamInfo>& info, const StreamState& s);
    // The encoder for the state `s` on the chosen engine; null when none started.
    std::shared_ptr<EncoderHandle> start_encoder(const std::shared_ptr<StreamInfo>& info, const StreamState& s);
    void start_watchers(const std::shared_ptr<StreamInfo>& info);
    void spawn(std::function<void(std::stop_token)> fn);
    using WatcherBody = void (FilePlayback::*)(std::shared_ptr<StreamInfo>, std::stop_token, std::stop_token);
    void spawn_watcher(const std::shared_ptr<StreamInfo>& info, std::stop_token event, bool Watchers::*alive,
                       WatcherBody body);
    std::shared_ptr<Watchers> watchers_of(const StreamInfo* info);
    bool sleep(double sec, std::stop_token stop = {});
    bool playlist_start(const std::string& kind, const std::string& list_id, std::vector<std::string> files,
                        const nlohmann::ordered_json& speakers, const nlohmann::ordered_json& rtp_port,
                        int volume, const std::string& client_id, const std::string& play_mode,
                        const std::string& start_file, std::stop_token stop);
    void restore_previous(const std::shared_ptr<StreamInfo>& previous, std::stop_token stop);
    void register_new_session(const std::shared_ptr<StreamInfo>& info);
    // The first session of a play: not added when the play was stopped (or the service stops)
    // before it got this far.
    bool register_starting_session(const std::shared_ptr<StreamInfo>& info, std::stop_token stop);
    std::vector<int> draw_permutation(int n);
    bool is_duplicate(const nlohmann::ordered_json& command, const std::string& client_id);
    std::shared_ptr<std::mutex> play_lock(const std::string& client_id);
    std::vector<SessionView> list_sessions() const;

    FilePlaybackDeps deps_;

    std::mutex keys_mu_;                              // guards recent_play_keys_ and play_locks_
    std::map<std::string, double> recent_play_keys_;  // key -> monotonic seconds
    std::map<std::string, std::shared_ptr<std::mutex>> play_locks_;
    static constexpr std::size_t kPrunePlayLocksFrom = 64;

    std::mutex threads_mu_;  // guards workers_, watchers_ and stopping_
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<Worker> workers_;
    std::map<const StreamInfo*, std::shared_ptr<Watchers>> watchers_;
    bool stopping_ = false;
};

}  // namespace qiv::audio
