#pragma once
// The web console's own speaker streams: the registry of every sender the web process runs
// (`web_stream_registry`), the file and microphone encoders with their watchers, the HTTP
// A-law senders, the port release before every web play, the web's leases, and the web's own
// MQTT subscriber (the bridge) that obeys the backend's release requests and re-arms the
// equalizer of live senders.
//
// Locking: the registry's tables live under one lock (`mu_`), never held while waiting for a
// process, sleeping or publishing; the lease view and the equalizer state each have their own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/broker_address.hpp"
#include "audio/leases.hpp"
#include "runtime/task_threads.hpp"

namespace qiv::common {
class Clock;
class MqttClient;
class Scheduler;
}  // namespace qiv::common
namespace qiv::audio {
class EncoderProcess;
struct AcquireResult;
}  // namespace qiv::audio
namespace qiv::web::core {
class Router;
class Request;
class Response;
}  // namespace qiv::web::core

namespace qiv::web::media {

class RTPStream;
class MusicRoutes;
class RadioDiscovery;
class RadioStore;
using ordered_json = nlohmann::ordered_json;

// The parts of the web application the media part reaches, one small interface per part. Each
// is optional: a null pointer means that part is absent, and the media part then does what it
// does without it (said at each). The application keeps every part alive as long as the media
// part.

// The web's shared publisher (QoS 1). Absent: nothing is published.
class MediaPublisher {
public:
    virtual ~MediaPublisher() = default;
    // Never throws.
    virtual void publish(const std::string& topic, const std::string& payload, bool retain) = 0;
    // The same, waiting at most `wait` for the broker's acknowledgement: nullopt when it came,
    // else why not.
    virtual std::optional<std::string> publish_confirmed(const std::string& topic, const std::string& payload,
                                                         std::chrono::milliseconds wait) = 0;
};

// The broker settings. Absent: no console name and no broker address.
class MediaBrokerSettings {
public:
    virtual ~MediaBrokerSettings() = default;
    virtual std::string console_name() = 0;
    // Where the bridge and the one-shot polls connect; nullopt when no broker address is set.
    virtual std::optional<common::BrokerAddress> broker() = 0;
};

// Who may use the stream routes. Absent: everyone.
class MediaAccess {
public:
    virtual ~MediaAccess() = default;
    // A request from the console itself or with a logged-in session.
    virtual bool may_control(core::Request& req) = 0;
};

// Senders and receivers built elsewhere (Cast, paging, AirPlay, DLNA). Absent: there are none.
class MediaOtherSenders {
public:
    virtual ~MediaOtherSenders() = default;
    // AirPlay or DLNA on that port: stopped before the web's own senders.
    virtual void stop_receivers_on_port(int port) = 0;
    // Cast encoders and paging sessions on that port; the one of `except_web_client_id` sends no
    // notice of its own.
    virtual void stop_on_port(int port, const std::string& except_web_client_id, bool publish_stops) = 0;
    // The backend ended a microphone: Cast encoders on that port (of that client only, if named).
    virtual void stop_cast_on_port(int port, const std::string& web_client_id) = 0;
    // Ports they send to now, with their source type ("cast", "paging", "airplay", "dlna").
    virtual std::vector<std::pair<int, std::string>> active_ports() = 0;
    // paging/mic/+/... and paging/talkback/+/... messages of the bridge.
    virtual void paging_message(const std::string& topic, const std::string& payload) = 0;
    // Stream events for the Cast WebSocket clients.
    virtual void broadcast(const std::string& type, const ordered_json& data) = 0;
};

// Who sent a request, as the music routes see it.
struct WebCaller {
    std::string user_id;   // "anonymous" when the session holds none
    std::string username;  // "anonymous" when the session holds none
    bool is_admin = false;
    bool is_localhost = false;
};

// The shell's guards as the music and radio routes see them. Absent: every guard refuses and the
// caller is anonymous.
class MusicGuards {
public:
    virtual ~MusicGuards() = default;
    virtual bool require_login(core::Request& req) = 0;
    virtual bool require_permission(core::Request& req, std::string_view resource) = 0;
    virtual bool logged_in(core::Request& req) = 0;  // the session's `logged_in` flag
    virtual void ensure_localhost_session(core::Request& req) = 0;
    virtual WebCaller caller(core::Request& req) = 0;
};

// The shell's settings readers and JSON store, and the backend's presets writer, as the music and
// radio routes use them. Absent: no settings, and the routes write their files themselves.
class MusicStore {
public:
    virtual ~MusicStore() = default;
    virtual ordered_json console_settings() = 0;  // Set_Console.txt
    virtual ordered_json mqtt_config() = 0;
    virtual ordered_json browser_mqtt_config(const ordered_json& config, core::Request& req) = 0;
    // The JSON store's writer; false with `error` set on failure.
    virtual bool write_json(const std::filesystem::path& path, const ordered_json& data, int indent,
                            std::string* error) = 0;
    // The backend's presets writer when the web runs inside it: false without one, or when it
    // failed.
    virtual bool save_music_presets(const ordered_json& presets) = 0;
};

// The AirPlay and DLNA receivers as the music routes show them. Absent: both inactive.
class MusicReceivers {
public:
    virtual ~MusicReceivers() = default;
    // {active, port, speakers, start_time} of the AirPlay receiver.
    virtual ordered_json airplay_status() = 0;
    // {success, message, error} of stopping a receiver.
    virtual ordered_json stop_airplay() = 0;
    virtual ordered_json stop_dlna() = 0;
};

// What the web application lends the media part.
struct MediaContext {
    std::filesystem::path install_root;
    std::filesystem::path music_dir;
    std::filesystem::path alarm_dir;
    std::shared_ptr<common::Clock> clock;  // null: the system clock
    MediaPublisher* publisher = nullptr;
    MediaBrokerSettings* broker_settings = nullptr;
    MediaAccess* access = nullptr;
    MediaOtherSenders* others = nullptr;
    MusicGuards* music_guards = nullptr;
    MusicStore* music_store = nullptr;
    MusicReceivers* receivers = nullptr;
};

// `web_stream_entry`.
struct WebStreamEntry {
    std::shared_ptr<audio::EncoderProcess> process;
    std::stop_source stop_event;
    bool watched = false;
    std::string engine;  // "ffmpeg" or "gstreamer"
    std::string destination;
    int port = 0;
    std::optional<std::string> file;  // full path; none for the microphone
    bool is_microphone = false;
    std::optional<std::string> stream_type;  // "music", "alarm" or "microphone"
    std::optional<std::string> type;         // "sos"
    double start_time = 0;
    double volume = 1.0;
    bool is_temp_file = false;
    std::optional<std::string> log_file;  // the encoder's report, removed with the entry
};

struct FfmpegStreamResult {
    bool success = false;
    std::string error;
    std::string client_id;
    std::shared_ptr<audio::EncoderProcess> process;
    std::stop_source stop_event;
    bool watched = false;
    std::string engine;
    std::optional<std::string> log_file;
};

class WebMedia {
public:
    explicit WebMedia(MediaContext ctx);
    ~WebMedia();  // stop()
    WebMedia(const WebMedia&) = delete;
    WebMedia& operator=(const WebMedia&) = delete;

    // The seven stream routes.
    void register_routes(core::Router& router);
    // The bridge thread, once.
    void start_paging_mqtt_bridge();
    // Ends the bridge, the watchers and every sender.
    void stop();

    // ---- senders ----
    FfmpegStreamResult start_ffmpeg_stream(const std::optional<std::string>& input_file,
                                           const std::string& dest_ip = "239.255.1.1", int dest_port = 100,
                                           double volume = 1.0, const std::string& bitrate = "192k",
                                           const std::string& client_id = "");
    // Registers the entry and starts its watcher.
    void register_stream(const std::string& client_id, WebStreamEntry entry);
    // The registry entry of a sender that start_ffmpeg_stream started.
    WebStreamEntry entry_of(const FfmpegStreamResult& started, const std::string& destination, int port,
                            std::optional<std::string> file, double volume) const;
    // The retained play on `call_topic` naming the port's targets, with the caching of
    // `source_type` and the current equalizer.
    void publish_play(const std::string& destination, int port, const std::string& source_type) const;
    bool stop_ffmpeg_stream(const std::string& client_id);
    void stop_all_ffmpeg_streams();
    std::vector<std::string> get_group_members(const std::string& group_number) const;
    std::string call_topic_stop_targets(const std::string& port) const;
    void _stop_all_microphone_streams_on_hangup();

    // Internet radio discovery and its caches (the radio store resolves through it too).
    RadioDiscovery& radio() { return *radio_; }
    MusicRoutes& music() { return *music_; }

    // The speakers of a port for notices: a group's members (numbers as numbers), else [port].
    ordered_json speaker_list(int port) const;
    std::string console_name() const;
    void publish(const std::string& topic, const std::string& payload, bool retain) const;
    void publish_call_topic_stop(int port) const;
    void publish_mc_stream_stop(const std::string& client_id, int port,
                                const std::string& web_client_id) const;

    // Live A-law senders under a key of their owner (a Cast connection), with the page's web
    // client id.
    void add_rtp_stream(const std::string& key, std::shared_ptr<RTPStream> sender,
                        const std::string& web_client_id);
    std::shared_ptr<RTPStream> rtp_stream(const std::string& key) const;
    // Forgets and stops it: its (port, web client id), nullopt when there was none.
    std::optional<std::pair<int, std::string>> remove_rtp_stream(const std::string& key);

    std::optional<WebStreamEntry> stream(const std::string& client_id) const;
    std::vector<std::string> stream_ids() const;
    std::size_t rtp_stream_count() const;

    // ---- port release and leases ----
    void release_port_for_play(const std::string& port, bool notify_qiv = true,
                               const std::string& except_web_client_id = "");
    void _stop_web_sources_on_port(int port, const std::string& except_web_client_id = "",
                                   bool publish_call_topic_stops = true);
    audio::AcquireResult _rtp_acquire_for_web_play(const std::string& exclude_client_id,
                                                   const ordered_json& speakers, const ordered_json& rtp_port,
                                                   const std::string& source_type = "web_music",
                                                   std::optional<double> merge_timeout_sec = std::nullopt,
                                                   std::optional<double> preempt_sleep = std::nullopt);
    void _web_publish_lease(const std::vector<std::string>& ports, const std::string& client_id,
                            const std::string& source_type = "web");
    void _web_clear_lease(const std::vector<std::string>& ports);
    ordered_json _fetch_active_music_clients_snapshot(double timeout_sec = 2.6);
    bool lease_state_ready() const { return lease_ready_.load(); }
    audio::LeaseMap web_rtp_leases() const { return leases_.snapshot(); }

    // ---- bridge handlers ----
    void _web_update_rtp_lease(const std::string& topic, const std::string& payload);
    void _handle_web_release(const std::string& payload);
    void _web_mc_stream_stop_from_mqtt(const std::string& payload);
    void _handle_equalizer_mqtt(const std::string& payload);
    void _web_apply_eq_rearm();

    // (preamp, bands): the live state of the bridge, else Support/equalizer.json, else flat.
    std::pair<std::string, std::string> get_equalizer_settings() const;

private:
    // The stream routes' handlers.
    core::Response handle_start_rtp_stream(core::Request& req);
    core::Response handle_stop_rtp_stream(core::Request& req);
    core::Response handle_audio_chunk(core::Request& req);
    core::Response handle_upload_and_stream(core::Request& req);
    core::Response handle_active_streams(core::Request& req);
    core::Response handle_stream_info(core::Request& req);
    core::Response handle_mc_stream_status(core::Request& req);
    // The music or alarm file a start names (`alarm` tells which); nullopt when neither has it.
    std::optional<std::string> resolve_stream_file(std::string name, bool& alarm) const;

    void broadcast(const std::string& type, const ordered_json& data) const;
    std::string play_message(const std::string& url, int port, const std::string& stream_type) const;
    void monitor_encoder(std::string client_id, std::shared_ptr<audio::EncoderProcess> process,
                         std::stop_source stop_event, std::stop_token shutdown);
    void end_sender(const std::string& client_id, const WebStreamEntry& entry);
    std::optional<std::string> find_media_file(const std::string& name) const;
    void auto_next(const std::string& client_id, const WebStreamEntry& ended);
    void stop_chunk_sender(const std::string& key, bool publish_stops);
    void sleep_sec(double sec, std::stop_token st = {}) const;
    void bridge_loop(std::stop_token st);
    void bridge_dispatch(const std::string& topic, const std::string& payload);
    void run_on_pool(std::function<void()> task);

    MediaContext ctx_;
    std::shared_ptr<common::Clock> clock_;
    std::unique_ptr<MusicRoutes> music_;
    std::unique_ptr<RadioDiscovery> radio_;
    std::unique_ptr<RadioStore> radio_store_;

    mutable std::mutex mu_;  // the registry's one lock: the tables below
    std::map<std::string, WebStreamEntry> web_streams_;
    std::map<std::string, std::shared_ptr<RTPStream>> rtp_streams_;
    std::map<std::string, std::string> mc_web_client_ids_;
    bool stopping_ = false;
    std::mutex chunk_mu_;  // one HTTP chunk sender is made at a time

    audio::LeaseRegistry leases_{false};
    std::atomic<bool> lease_ready_{false};

    mutable std::mutex eq_mu_;  // guards eq_state_
    std::optional<std::pair<std::string, std::string>> eq_state_;
    std::unique_ptr<common::Scheduler> scheduler_;  // the equalizer re-arm timer

    runtime::TaskThreads watchers_;  // one per sender

    // The bridge's two workers.
    std::mutex pool_mu_;  // guards pool_queue_ and pool_stopping_
    std::condition_variable pool_cv_;
    std::deque<std::function<void()>> pool_queue_;
    bool pool_stopping_ = false;
    std::vector<std::jthread> pool_workers_;
    std::mutex bridge_mu_;  // guards bridge_client_
    std::shared_ptr<common::MqttClient> bridge_client_;
    std::jthread bridge_;
};

}  // namespace qiv::web::media
