#pragma once
// The AirPlay receiver: shairport-sync decodes a phone's audio into a FIFO and the web
// re-encodes it to MP3 over RTP for one speaker or group.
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

class AirPlayManager {
public:
    // `broadcast` tells the Cast pages; may be empty.
    AirPlayManager(WebMedia& media, std::function<void(const std::string&, const ordered_json&)> broadcast);
    ~AirPlayManager();  // ends a session without notices
    AirPlayManager(const AirPlayManager&) = delete;
    AirPlayManager& operator=(const AirPlayManager&) = delete;

    static std::filesystem::path pipe_path();
    bool is_available() const;
    ordered_json start(int dest_port, std::optional<std::vector<int>> speakers_list = std::nullopt,
                       const std::string& rtp_ip = "239.255.1.1",
                       std::optional<int> playback_volume = std::nullopt);
    ordered_json stop();
    ordered_json set_playback_volume(const ordered_json& volume);
    ordered_json get_status() const;
    std::optional<int> active_port() const;
    // The route's start: group members, port release, lease and page notice.
    ordered_json airplay_start(const ordered_json& body, int* status);
    // The console's loudspeaker: never a capture, Bluetooth or null sink.
    static std::optional<std::string> _get_console_hw_sink_web();
    // Restarts the encoder of a live session so that a mirror change takes effect; false when idle.
    bool apply_local_mirror();
    // Set_Console.txt, for the local mirror's settings.
    std::function<ordered_json()> console_settings;
    void broadcast(const std::string& type, const ordered_json& data) const;

private:
    void _start_rtp_encoder();
    void stop_encoder();
    void cleanup();
    void pcm_bridge(std::stop_token st);
    void health_check(std::stop_token st);
    void publish_status(bool active) const;
    std::string targets_text() const;

    WebMedia& media_;
    std::function<void(const std::string&, const ordered_json&)> broadcast_;
    mutable std::mutex mu_;
    std::unique_ptr<common::Child> shairport_process;
    std::unique_ptr<common::Child> ffmpeg_process;
    std::jthread bridge_;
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
    std::function<bool(const ordered_json&)> save_settings;
};
// GET, POST /api/stream/local_mirror.
void register_local_mirror_route(core::Router& router, AirPlayManager& airplay, LocalMirrorHooks hooks);

// GET /api/airplay/status, POST /api/airplay/start, /stop, /volume. `may_control`: the console
// itself or a logged-in session.
void register_airplay_routes(core::Router& router, AirPlayManager& airplay,
                             std::function<bool(core::Request&)> may_control);

}  // namespace qiv::web::media
