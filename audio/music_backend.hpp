#pragma once
// The backend's music service: the session table, the router of the music topics, the
// `music/command` vocabulary, and the `music/status`, `music/active_clients_response` and
// retained `music/config` reports, plus the periodic speaker offline check.
//
// Threads: the topic entries (route_*) run on the MQTT network thread and never wait there; `play`
// runs on a thread of its own; the config publisher and the speaker check run on the object's
// own scheduler (with a FakeClock nothing runs until the test calls scheduler().run_due()).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/active_clients.hpp"
#include "audio/client_ids.hpp"
#include "audio/music_handlers.hpp"
#include "audio/music_status.hpp"
#include "audio/stream_table.hpp"

namespace qiv::common {
class Clock;
class MqttClient;
class Scheduler;
}  // namespace qiv::common

namespace qiv::audio {

// What the application object lends the music backend.
struct MusicAppHooks {
    CaptureProbe capture;
    // Republish the live speaker status when 30 s have passed since its last publication.
    std::function<void()> republish_speaker_status_if_due;
};

// `equalizer_settings`: texts as the speaker play URL takes them.
struct EqualizerSettings {
    std::string network_caching = "100";
    std::string equalizer_preamp = "12";
    std::string equalizer_bands = "0 0 0 0 0 0 0 0 0 0";
};

struct MusicBackendConfig {
    std::string console_name;               // `Sp_Name`; empty gives "Console_Backend"
    std::string mqtt_server = "localhost";  // resolved broker host
    std::string console_ip = "0.0.0.0";
    std::string s_path;                       // install root (trailing separator added)
    std::string music_path;                   // empty: the data directory of this platform
    bool winos = false;                       // Windows or Android layout
    std::shared_ptr<common::Clock> clock;     // null: the system clock
    std::shared_ptr<MusicHandlers> handlers;  // null: the stand-ins
    MusicAppHooks app;
    // The owner of the equalizer (the speaker channel); nothing: the defaults of this platform.
    std::function<std::optional<EqualizerSettings>()> equalizer_source;
};

struct MusicSubscription {
    const char* filter;
    int qos;
};

class MusicBackend {
public:
    static constexpr const char* rtp_ip = "239.255.1.1";
    static constexpr int base_rtp_port = 100;
    static constexpr std::size_t max_streams = 20;
    // Plays starting at once (each on its own thread until its encoder runs).
    static constexpr std::size_t kMaxStartingPlays = max_streams;
    static constexpr std::size_t album_cover_max_payload_bytes = 92160;

    MusicBackend(std::shared_ptr<common::MqttClient> mqtt_client, MusicBackendConfig config);
    ~MusicBackend();  // stops the scheduler, then joins the play threads
    MusicBackend(const MusicBackend&) = delete;
    MusicBackend& operator=(const MusicBackend&) = delete;

    // Identity.
    const std::string& server_id() const { return server_id_; }
    const std::string& console_name() const { return server_id_; }
    const std::string& music_folder() const { return music_path_; }
    const std::string& install_root() const { return s_path_; }
    const std::string& mqtt_server() const { return config_.mqtt_server; }
    const std::string& console_ip() const { return config_.console_ip; }
    const std::string& os_name() const { return os_; }
    bool winos() const { return winos_; }
    bool use_gstreamer_streams() const { return use_gstreamer_streams_; }

    // Tunable delays (seconds).
    double music_preempt_wait_sec() const { return music_preempt_wait_sec_; }
    double music_port_release_wait_sec() const { return music_port_release_wait_sec_; }
    double music_speaker_settle_wait_sec() const { return music_speaker_settle_wait_sec_; }
    double radio_nowplaying_poll_interval() const { return radio_nowplaying_poll_interval_; }

    // The current MQTT client; the hub hands a new one after a reconnect.
    std::shared_ptr<common::MqttClient> client() const;
    void set_client(std::shared_ptr<common::MqttClient> client);

    // The topics this object takes from the hub, with their QoS.
    static const std::vector<MusicSubscription>& subscriptions();
    // Subscribes them, schedules the delayed `music/config`, and on the first call starts the
    // periodic `music/config` publisher and the speaker check.
    void setup_subscriptions();

    // The entries of the hub's music rows (music_routes), one per topic; they never throw: a
    // failure is logged with the topic.
    void route_command(const std::string& payload);
    void route_playlist_update(const std::string& payload);
    void route_airplay_status(const std::string& payload);
    void route_equalizer(const std::string& payload);
    void route_rtp_lease(const std::string& topic, const std::string& payload);  // qiv/rtp/lease/<port>
    void handle_command(nlohmann::ordered_json command);
    // A starting play adds its session only through this: false (nothing added) when a stop for
    // its client came before, so a stop that finds no session yet still ends the play. `play` is
    // the token the play thread was given.
    bool register_play_session(std::stop_token play, const std::function<void()>& add);

    void send_status_to_client(const std::string& client_id, const std::string& status,
                               const std::string& message, std::optional<StreamEntry> entry = std::nullopt);
    void send_active_clients_list(bool force = false);
    // Retained `music/config`; waits up to 2 s for the broker (never call on the network thread).
    void publish_console_config();

    // Client ids of this console's captures.
    std::string make_online_music_client_id(std::string_view speaker_value,
                                            const std::optional<SiteId>& site = std::nullopt) const;
    std::string make_bluetooth_client_id(std::string_view speaker_value) const;

    ActiveStreams& active_streams() { return active_streams_; }
    std::recursive_mutex& streams_lock() { return active_streams_.streams_lock(); }

    EqualizerSettings equalizer_settings() const;

    // `_online_music_data`: the live-capture state the application writes (an object; empty when
    // no capture).
    nlohmann::ordered_json online_music_data() const;
    void set_online_music_data(const nlohmann::ordered_json& data);
    // `_airplay_client`: the web receiver's row, or null.
    nlohmann::ordered_json airplay_client() const;

    common::Clock& clock() { return *clock_; }
    common::Scheduler& scheduler() { return *scheduler_; }
    MusicHandlers& handlers() { return *handlers_; }

private:
    void start_play_thread(nlohmann::ordered_json command, const std::string& client_id);
    void _log_invalid_mqtt_json(const std::string& topic, const std::string& detail,
                                const std::string& payload);
    void delayed_console_config(bool retry);
    void periodic_console_config();
    void _periodic_speaker_offline_check_impl();

    const MusicBackendConfig config_;
    std::shared_ptr<common::Clock> clock_;
    std::shared_ptr<MusicHandlers> handlers_;
    std::string server_id_;
    std::string os_;
    bool winos_ = false;
    std::string s_path_;
    std::string music_path_;
    bool use_gstreamer_streams_ = true;
    double music_preempt_wait_sec_ = 0.25;
    double music_port_release_wait_sec_ = 0.2;
    double music_speaker_settle_wait_sec_ = 0.12;
    double radio_nowplaying_poll_interval_ = 15.0;

    mutable std::mutex client_mu_;  // guards client_
    std::shared_ptr<common::MqttClient> client_;

    ActiveStreams active_streams_;
    StatusDeduper last_status_message_;

    mutable std::mutex state_mu_;  // guards the fields below
    std::shared_ptr<const nlohmann::ordered_json> online_music_data_;
    std::shared_ptr<const nlohmann::ordered_json> airplay_client_;
    std::optional<std::chrono::steady_clock::time_point> last_active_clients_attempt_;

    std::atomic<bool> periodic_started_{false};
    std::atomic<bool> speaker_check_failed_{false};

    // Stops, before they add their session, the plays of `client_id` that are starting (all
    // when empty).
    void cancel_starting_plays(const std::string& client_id);

    struct PlayThread {
        std::shared_ptr<std::atomic<bool>> done;
        std::string client_id;
        std::stop_source cancel;  // a stop for the client, or shutdown
        bool registered = false;  // its session is in the table: stops reach it there
        std::jthread thread;
    };
    std::mutex play_mu_;  // guards play_threads_ and stopping_
    std::vector<PlayThread> play_threads_;
    bool stopping_ = false;

    std::unique_ptr<common::Scheduler> scheduler_;
};

// The platform name of this build: "Linux", "Android" or "Windows".
std::string music_platform_name();

}  // namespace qiv::audio
