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

// Hooks into subsystems built elsewhere. An empty hook means that part is absent: the hub then
// does what the system does without it (mostly nothing).
struct MqttHubHooks {
    // Routed handlers by the names in the routing table (see mqtt_routes.cpp).
    std::map<std::string, TopicHandler, std::less<>> routes;

    // Cloud bridge.
    std::function<void(const std::string& topic)> cloud_injected;        // skip mirroring it for 8 s
    std::function<void(const std::string& key, double ts)> cloud_claim;  // claimer map
    std::function<bool()> cloud_has_client;
    std::function<bool(const std::string& topic)> cloud_skip_mirror;  // unexpired skip mark
    std::function<void(const common::MqttMessage&)> cloud_mirror;
    std::function<void()> cloud_start;
    std::function<void(const ClientPtr&)> cloud_record_client;  // unwrapped publish of the mirror
    std::function<void()> publish_brand;
    std::function<void()> reload_cloud_settings;
    std::function<CloudHealth()> cloud_health;
    std::function<void()> cloud_restart;

    // Touch-key bridge.
    std::function<bool(const std::string& topic)> gilsa_is_topic;
    TopicHandler gilsa_message;
    std::function<bool()> gilsa_connected;  // false: no bridge to tell
    std::function<std::vector<std::string>()> gilsa_relay_serials;

    // Burglar panels.
    TopicHandler burglar_ingest;
    std::function<void()> burglar_cache_flush;

    // Music backend. music_attach returns true when it held another client before.
    std::function<bool(const ClientPtr&)> music_attach;
    std::function<void()> publish_playlists;
    std::function<void()> republish_speakers;
    // After a reconnect: the speaker announcements of the sessions that play, retained again.
    std::function<void()> republish_sessions;

    // Scenario engine: attach registers its own topic callbacks on the client.
    std::function<void(const ClientPtr&)> scenario_attach;
    std::function<void(const std::string& kind, const std::string& id, const std::string& payload)>
        scenario_manual_change;
    std::function<void(const std::string& group, const std::string& payload)> scenario_group_thermostat;
    std::function<void(const std::map<std::string, std::string>& cache)> save_config_cache;
    std::function<void()> publish_home_modes;
    std::function<void()> schedule_background_publish;
    std::function<void()> load_chipids;

    // Speaker clock sync.
    std::function<void()> speaker_sync_start;
    std::function<void(const std::string& payload, const std::string& own_name)> speaker_sync_call_topic;

    // SIP and ringtone.
    std::function<bool(const ClientPtr&)> sip_attach;  // false when the SIP client takes none
    std::function<void()> request_sip_reload;          // change_SIP
    std::function<void(int)> store_ring_volume;        // sip_ring_volume in memory
    std::function<void(int)> set_ring_volume_live;

    // Notifications and web push.
    std::function<void()> load_notification_settings;
    std::function<void(const std::string& category, const std::string& title, const std::string& body,
                       const std::string& type, const std::string& tag)>
        notify;
    TopicHandler thermostat_notice;  // topic and payload of smartpanel/status/<group>
    std::function<void(const nlohmann::ordered_json&)> add_push_subscription;
    std::function<void(const std::string& endpoint)> remove_push_subscription;
    std::function<void(const nlohmann::ordered_json&)> send_web_push;
    std::function<void(bool from_location_change)> trigger_weather_update;
    std::function<void()> factory_reset_prepare;

    // Own callbacks that bypass the dispatcher.
    common::MqttClient::MessageCallback smartpanel_ping;
    common::MqttClient::MessageCallback logs_request;
    common::MqttClient::MessageCallback logs_stats_request;

    // Health pass, step "settings change" (may request a rebuild to a new address).
    std::function<void()> settings_change_pass;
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
    // Parses the payload as JSON and hands it to `hook` on the worker of `jobs`.
    void json_on_thread(JobQueue& jobs, const std::string& payload,
                        const std::function<void(const nlohmann::ordered_json&)>& hook,
                        const std::string& error);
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
