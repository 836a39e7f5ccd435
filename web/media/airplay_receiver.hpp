#pragma once
// The AirPlay receiver: shairport-sync decodes a phone's audio into a FIFO and the web
// re-encodes it to MP3 over RTP for one speaker or group. The DLNA renderer is built on it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/outbox.hpp"

namespace qiv::common {
class Child;
}
namespace qiv::web::core {
class Router;
class Request;
}  // namespace qiv::web::core

namespace qiv::web::media {

class WebMedia;
using ordered_json = nlohmann::ordered_json;

// What tells the two receivers apart in names, notices and files.
struct ReceiverFlavour {
    std::string label;          // "AirPlay", "DLNA"
    std::string client_prefix;  // of the music client id: "airplay_rtp_"
    std::string file, file_name, stream_type;
    std::string pipe_name;      // in the temporary folder
    std::string gst_stream_id;  // the session's id in the GStreamer engine
    std::string mirror_key;     // Set_Console.txt key of the local mirror
    std::string mirror_stream;  // PulseAudio stream name of the mirror output
    std::string ffmpeg_log;     // in the temporary folder
    static ReceiverFlavour airplay();
};

class AirPlayManager {
public:
    // `broadcast` tells the Cast pages; may be empty.
    AirPlayManager(WebMedia& media, std::function<void(const std::string&, const ordered_json&)> broadcast);
    virtual ~AirPlayManager();  // ends a session without notices
    AirPlayManager(const AirPlayManager&) = delete;
    AirPlayManager& operator=(const AirPlayManager&) = delete;

    std::filesystem::path pipe_path() const;
    virtual bool is_available() const;
    virtual ordered_json start(int dest_port, std::optional<std::vector<int>> speakers_list = std::nullopt,
                               const std::string& rtp_ip = "239.255.1.1",
                               std::optional<int> playback_volume = std::nullopt);
    virtual ordered_json stop();
    virtual ordered_json set_playback_volume(const ordered_json& volume);
    virtual ordered_json get_status() const;
    std::optional<int> active_port() const;
    // The route's start: group members, port release, lease and page notice.
    ordered_json airplay_start(const ordered_json& body, int* status);
    // The console's loudspeaker: never a capture, Bluetooth or null sink.
    static std::optional<std::string> _get_console_hw_sink_web();
    // Applies a mirror change to a live session: the engine's switch, else an encoder restart.
    // False when idle or when neither worked.
    bool apply_local_mirror(bool enabled, int volume);
    // Set_Console.txt, for the local mirror's settings.
    std::function<ordered_json()> console_settings;
    void broadcast(const std::string& type, const ordered_json& data) const;
    const ReceiverFlavour& flavour() const { return flavour_; }

protected:
    struct Encoder;
    AirPlayManager(WebMedia& media, std::function<void(const std::string&, const ordered_json&)> broadcast,
                   ReceiverFlavour flavour);
    // Replaces a running encoder; throws when the new one cannot run. Caller holds mu_.
    virtual void _start_rtp_encoder();
    // The ffmpeg encoder of a session, with the PCM bridge from the FIFO.
    void start_ffmpeg_bridge();
    // ffmpeg with `argv` plus the mirror output as the session's encoder; throws when it ends at
    // once. `with_bridge`: fed from the FIFO through its stdin.
    void spawn_ffmpeg(std::vector<std::string> argv, bool with_bridge);
    static std::optional<int> volume_value(const ordered_json& volume);
    // The mirror setting {enabled, volume} and the loudspeaker, when it is to be copied there.
    std::optional<std::pair<std::string, int>> mirror_target() const;
    std::vector<std::string> mirror_output_args() const;
    void stop_encoder();
    virtual void cleanup();
    void pcm_bridge(std::stop_token st, int out, std::atomic<bool>* done);
    void health_check(std::stop_token st);
    void publish_status(bool active) const;
    // The speakers' retained stop, the null status and the cleared lease of an ended session.
    void publish_end(int port, const std::string& targets) const;
    // Sent once mu_ is released (when held through outbox_), in the order made.
    void post_publish(const std::string& topic, const std::string& payload, bool retain) const;
    std::string targets_text() const;
    std::filesystem::path ffmpeg_log() const;

    WebMedia& media_;
    std::function<void(const std::string&, const ordered_json&)> broadcast_;
    ReceiverFlavour flavour_;
    mutable std::mutex mu_;  // taken through outbox_.hold(): never held across a publish
    mutable common::Outbox outbox_;
    std::unique_ptr<common::Child> shairport_process;
    std::unique_ptr<Encoder> encoder_;
    std::jthread health_;
    bool active = false;
    int current_port = 0;
    std::vector<int> current_speakers;
    double start_time = 0;
    std::atomic<int> playback_volume{80};
    std::string _rtp_ip_for_stream = "239.255.1.1";
    std::string airplay_name = "QIV Console";
    std::filesystem::path config_path;
};

struct LocalMirrorHooks {
    std::function<bool(core::Request&)> may_control;
    std::function<bool(core::Request&)> ensure_localhost_session;
    std::function<ordered_json()> read_settings;
    // Edits the record as it is on disk when saved (null when missing or empty); `change`
    // returns false to write nothing. False when it cannot be read or written.
    std::function<bool(const std::function<bool(ordered_json& record)>& change)> update_settings;
};
// GET, POST /api/stream/local_mirror. `dlna` may be null.
void register_local_mirror_route(core::Router& router, AirPlayManager& airplay, AirPlayManager* dlna,
                                 LocalMirrorHooks hooks);

// GET /api/airplay/status, POST /api/airplay/start, /stop, /volume. `may_control`: the console
// itself or a logged-in session.
void register_airplay_routes(core::Router& router, AirPlayManager& airplay,
                             std::function<bool(core::Request&)> may_control);

}  // namespace qiv::web::media
