#pragma once
// The backend's one client on the local broker: first connect, subscriptions, the dispatcher
// with its routing table, the smart-panel caches, the full rebuild after every loss of the
// connection, the health pass and Support/mqtt_status.json.
//
// The client is replaced on every rebuild: read client() each time you publish and tolerate
// null. Handlers run on the client's network thread and must not block.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt.hpp"
#include "runtime/job_queue.hpp"
#include "runtime/mqtt_routes.hpp"
#include "runtime/task_threads.hpp"

namespace qiv::common {
class Clock;
class Scheduler;
}  // namespace qiv::common

namespace qiv::runtime {

class MqttReconnectQueue;
struct ConsoleSettingsState;

// What the hub needs of the settings record; the app fills it from the console settings.
struct MqttHubConfig {
    std::string server;          // Mqtt_server; blank: invalid
    int port = 1883;             // Mqtt_port, already normalised
    bool use_websocket = false;  // Mqtt_use_websocket
    std::string username;        // mqtt_username
    std::string password;        // mqtt_password
    std::string console_name;    // Sp_Name (commands on shared topics address it)
    std::filesystem::path support_dir;
};

// The hub's settings taken from the console's settings record.
MqttHubConfig mqtt_hub_config(const ConsoleSettingsState& settings, std::filesystem::path support_dir);

using TopicHandler = std::function<void(const std::string& topic, const std::string& payload)>;
using ClientPtr = std::shared_ptr<common::MqttClient>;

// What the cloud bridge tells the health pass.
struct CloudHealth {
    bool allowed = false;  // cloud features allowed and the cloud host set
    bool has_client = false;
    bool connected = true;                           // a client that cannot report counts as connected
    std::optional<double> seconds_since_disconnect;  // of an existing cloud client
};

// The parts of the backend the hub reaches, one small interface per part. Each is optional: a
// null pointer means that part is absent, and the hub then does what the system does without it
// (mostly nothing). The application keeps every part alive as long as the hub.

// The cloud bridge.
class HubCloudBridge {
public:
    virtual ~HubCloudBridge() = default;
    virtual void note_injected_topic(const std::string& topic) = 0;  // skip mirroring it for 8 s
    virtual void note_claim(const std::string& key, double ts) = 0;  // claimer map
    virtual bool has_cloud_client() = 0;
    virtual bool skip_mirror(const std::string& topic) = 0;  // unexpired skip mark
    virtual void mirror_to_cloud(const common::MqttMessage& msg) = 0;
    virtual void start_cloud_bridge() = 0;
    virtual void record_local_client(const ClientPtr& c) = 0;  // unwrapped publish of the mirror
    virtual void publish_brand() = 0;
    virtual void reload_cloud_settings() = 0;
    virtual CloudHealth cloud_health() = 0;
    virtual void restart_cloud_bridge() = 0;
};

// The touch-key bridge.
class HubKeyBridge {
public:
    virtual ~HubKeyBridge() = default;
    virtual bool is_key_topic(const std::string& topic) = 0;
    virtual void key_message(const std::string& topic, const std::string& payload) = 0;
    virtual bool key_bridge_connected() = 0;  // false: no bridge to tell
    virtual std::vector<std::string> relay_serials() = 0;
};

// The burglar panels.
class HubBurglarPanels {
public:
    virtual ~HubBurglarPanels() = default;
    virtual void ingest_burglar(const std::string& topic, const std::string& payload) = 0;
    virtual void flush_burglar_cache() = 0;
};

// The music backend.
class HubMusic {
public:
    virtual ~HubMusic() = default;
    // True when it held another client before.
    virtual bool attach_music(const ClientPtr& c) = 0;
    virtual void publish_playlists() = 0;
    virtual void republish_speakers() = 0;
    // After a reconnect: the speaker announcements of the sessions that play, retained again.
    virtual void republish_sessions() = 0;
};

// The scenario engine and the panel state it keeps.
class HubScenario {
public:
    virtual ~HubScenario() = default;
    // Registers the engine's own topic callbacks on the client.
    virtual void attach_engine(const ClientPtr& c) = 0;
    virtual void note_manual_change(const std::string& kind, const std::string& id,
                                    const std::string& payload) = 0;
    virtual void group_thermostat(const std::string& group, const std::string& payload) = 0;
    virtual void save_config_cache(const std::map<std::string, std::string>& cache) = 0;
    virtual void publish_home_modes() = 0;
    virtual void schedule_background_publish() = 0;
    virtual void load_chipids() = 0;
};

// The speaker clock sync.
class HubSpeakerSync {
public:
    virtual ~HubSpeakerSync() = default;
    virtual void start_speaker_sync() = 0;
    virtual void on_call_topic(const std::string& payload, const std::string& own_name) = 0;
};

// SIP and the ringtone.
class HubSip {
public:
    virtual ~HubSip() = default;
    virtual bool attach_sip(const ClientPtr& c) = 0;  // false when the SIP client takes none
    virtual void request_sip_reload() = 0;            // change_SIP
    virtual void store_ring_volume(int volume) = 0;   // sip_ring_volume in memory
    virtual void set_ring_volume_live(int volume) = 0;
};

// Notifications, web push, and the other console-wide requests the hub passes on.
class HubNotices {
public:
    virtual ~HubNotices() = default;
    virtual void load_notification_settings() = 0;
    virtual void notify(const std::string& category, const std::string& title, const std::string& body,
                        const std::string& type, const std::string& tag) = 0;
    // Topic and payload of smartpanel/status/<group>.
    virtual void thermostat_notice(const std::string& topic, const std::string& payload) = 0;
    virtual void add_push_subscription(const nlohmann::ordered_json& sub) = 0;
    virtual void remove_push_subscription(const std::string& endpoint) = 0;
    virtual void send_web_push(const nlohmann::ordered_json& rec) = 0;
    virtual void trigger_weather_update(bool from_location_change) = 0;
    virtual void factory_reset_prepare() = 0;
};

// Own callbacks that bypass the dispatcher.
class HubOwnCallbacks {
public:
    virtual ~HubOwnCallbacks() = default;
    virtual void on_smartpanel_ping(common::MqttClient& c, const common::MqttMessage& m) = 0;
    virtual void on_logs_request(common::MqttClient& c, const common::MqttMessage& m) = 0;
    virtual void on_logs_stats_request(common::MqttClient& c, const common::MqttMessage& m) = 0;
};

// The health pass, step "settings change" (may request a rebuild to a new address).
class HubHealth {
public:
    virtual ~HubHealth() = default;
    virtual void settings_change_pass() = 0;
};

struct MqttHubHooks {
    // Routed handlers by the names in the routing table (see mqtt_routes.cpp).
    std::map<std::string, TopicHandler, std::less<>> routes;

    HubCloudBridge* cloud = nullptr;
    HubKeyBridge* key_bridge = nullptr;
    HubBurglarPanels* burglar = nullptr;
    HubMusic* music = nullptr;
    HubScenario* scenario = nullptr;
    HubSpeakerSync* speaker_sync = nullptr;
    HubSip* sip = nullptr;
    HubNotices* notices = nullptr;
    HubOwnCallbacks* own_callbacks = nullptr;
    HubHealth* health = nullptr;
};

// The hub's payload size check (mqtt_payload_limits): false, with one throttled log line per
// topic family, when the payload is too big to be read. The dispatcher and the hub's own
// callbacks drop such a payload before anything parses it.
bool accept_mqtt_payload(const std::string& topic, std::size_t size);

class MqttHub {
public:
    MqttHub(MqttHubConfig config, MqttHubHooks hooks, std::shared_ptr<common::Clock> clock,
            std::shared_ptr<common::Scheduler> scheduler);
    ~MqttHub();
    MqttHub(const MqttHub&) = delete;
    MqttHub& operator=(const MqttHub&) = delete;

    // The rebuild queue of the background task manager; null: no queued rebuilds.
    void set_reconnect_queue(MqttReconnectQueue* queue);
    // Replaces (or adds) a routed handler, built-in ones included.
    void set_route_handler(std::string_view name, TopicHandler handler);
    // Dispatched rows whose handler was never filled, in table order; the first connect at start
    // logs each one.
    std::vector<const RouteRow*> unfilled_routes() const;

    // First connect at start; blocks at most 20 s. True when connected.
    bool setup_mqtt();
    // Full rebuild to `server` (also run by the health pass). Returns when done or given up.
    void do_mqtt_reconnect(const std::string& server);
    // One health pass; returns how long to sleep before the next.
    std::chrono::milliseconds mqtt_check_pass();
    void start_health_thread();  // thread "mqtt_check"
    // Stops the health thread, the hub's own threads and the client.
    void stop();

    ClientPtr client() const { return client_.load(); }
    bool is_main_mqtt_connected() const;
    bool mqtt_connected() const { return mqtt_connected_; }
    // The current client is connected and its connect callback has run: subscriptions asked
    // for and the parts handed the client.
    bool mqtt_ready() const;
    bool full_reconnect_in_progress() const { return full_reconnect_in_progress_; }
    std::string server() const;
    void write_mqtt_status_file(bool connected);

    // The dispatcher (the client's general message callback).
    void on_mqtt_message(const common::MqttMessage& msg);
    void begin_smartpanel_config_retained_replay();

    // Copies of the caches, for other threads.
    std::map<std::string, std::string> smartpanel_config_cache() const;
    std::map<std::string, std::string> smartpanel_status_cache() const;
    std::map<std::string, std::string> midea_ac_state_cache() const;
    // A deleted device: drops every status and config cache key that holds the serial (compared
    // upper-cased); the number dropped.
    int forget_smartpanel_serial(const std::string& serial);
    // The config cache as loaded from disk at start.
    void seed_smartpanel_config_cache(std::map<std::string, std::string> cache);

private:
    struct Caches {
        std::map<std::string, std::string> config, status, ac;
        std::uint64_t replay_gen = 0;
        std::set<std::string> replay_seen, clearing;
        bool replay_active = false;
    };

    // Delayed work through the shared scheduler; dropped once the hub stops.
    bool schedule(const std::string& key, std::chrono::milliseconds delay, std::function<void()> fn);
    ClientPtr build_client();
    bool connect_with_attempts(const ClientPtr& c, std::chrono::milliseconds probe_timeout,
                               std::chrono::milliseconds pause, std::chrono::milliseconds bound);
    void on_connect(common::MqttClient& c, int rc);
    void on_disconnect(common::MqttClient& c, int rc, const std::string& cause);
    void subscribe_all(const ClientPtr& c);
    void run_sub_step(SubStep step, const ClientPtr& c);
    void publish_after_connect();
    void start_cloud_bridge_later(const char* failure_prefix);
    void retire(ClientPtr old);
    bool reconnect_lock_held();

    void install_builtin_routes();
    void call_route(const RouteRow& row, const common::MqttMessage& msg);
    void log_unfilled_routes() const;
    // Parses the payload as JSON and hands it to `hook` of the notices part on the worker of `jobs`.
    void json_on_thread(JobQueue& jobs, const std::string& payload,
                        void (HubNotices::*hook)(const nlohmann::ordered_json&), const std::string& error);
    void handle_call_topic(const std::string& payload);
    void handle_ring_volume(const std::string& payload);
    void handle_weather_refresh(const std::string& payload);
    void handle_status_cache(const std::string& topic, const std::string& payload);
    void handle_ac_cache(const std::string& topic, const std::string& payload);
    void handle_config_cache(const std::string& topic, const std::string& payload);
    void save_config_cache();
    void store_or_remove(std::map<std::string, std::string>& cache, const std::string& topic,
                         const std::string& payload);
    void finish_config_replay(std::uint64_t gen);

    const MqttHubHooks hooks_;
    std::shared_ptr<common::Clock> clock_;
    std::shared_ptr<common::Scheduler> scheduler_;

    mutable std::mutex config_mu_;
    MqttHubConfig config_;

    mutable std::mutex routes_mu_;
    std::map<std::string, TopicHandler, std::less<>> handlers_;

    std::atomic<std::shared_ptr<common::MqttClient>> client_;
    std::atomic<bool> mqtt_connected_{false};
    // The client whose connect callback ran to its end; cleared whenever the client changes.
    std::atomic<const common::MqttClient*> ready_client_{nullptr};
    std::atomic<bool> was_disconnected_{false};
    std::atomic<bool> full_reconnect_in_progress_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<MqttReconnectQueue*> queue_{nullptr};
    std::atomic<bool> reconnecting_{false};  // a full rebuild runs

    std::atomic<bool> vkey_retain_cleaned_{false};
    std::atomic<bool> chipids_loaded_{false};

    // Health pass state (health thread only).
    std::optional<double> last_full_reconnect_time_;
    int republish_counter_ = 0;
    std::optional<bool> last_status_file_connected_;
    std::optional<double> last_cloud_reconnect_time_;

    mutable std::mutex cache_mu_;
    Caches caches_;

    std::mutex sched_mu_;  // guards stopping_ against our scheduled tasks and their count
    std::condition_variable sched_cv_;
    int sched_running_ = 0;  // our scheduled tasks running now
    std::set<std::string> sched_keys_;

    std::mutex retired_mu_;
    std::vector<ClientPtr> retired_;  // old clients, destroyed off their own threads

    TaskThreads tasks_;
    // Work that messages start, one worker per kind.
    struct Jobs {
        JobQueue factory_reset{"factory-reset", 1, JobQueue::WhenFull::refuse};
        JobQueue ring_volume{"qiv-ring-vol", 1, JobQueue::WhenFull::keep_latest};
        JobQueue push_subscribe{"push-subscribe", 16, JobQueue::WhenFull::refuse};
        JobQueue web_push{"web-push", 16, JobQueue::WhenFull::refuse};
        void stop() {
            for (auto* q : {&factory_reset, &ring_volume, &push_subscribe, &web_push}) q->stop();
        }
    } jobs_;
    std::jthread health_thread_;
};

}  // namespace qiv::runtime
