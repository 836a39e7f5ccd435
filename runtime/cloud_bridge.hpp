#pragma once
// The cloud bridge: the backend's second MQTT client, on the cloud service's broker over
// WebSocket with TLS. It mirrors chosen local messages under `<device_uuid>/`, injects the
// cloud app's commands locally, and lets consoles that share one identity elect one holder.
// It also keeps the start-up capability record, Support/cloud_status.json and the brand.
//
// For other parts: cloud_client() and device_uuid() to publish on the cloud yourself,
// is_cloud_bridge_leader(), the user-activity pair, and the two push hooks that the cloud
// snapshots fill. Every method may be called from any thread and never throws.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mqtt.hpp"
#include "runtime/cloud_election.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/task_threads.hpp"

namespace qiv::common {
class Clock;
class Scheduler;
}  // namespace qiv::common

namespace qiv::runtime {

// The cloud keys of the settings record, as the bridge uses them.
struct CloudSettings {
    bool enabled = false;
    bool auto_update = false;
    int port = 443;  // normalised
};

struct CloudBridgeContext {
    std::filesystem::path install_root;
    std::filesystem::path support_dir;
    std::function<ClientPtr()> local_client;                   // the hub's current client
    std::function<std::string()> server_id;                    // the music backend's console name
    std::function<std::string()> local_mqtt_host;              // of the settings record
    std::function<std::string()> brand;                        // "qiv" or "pux"
    std::function<void(const CloudSettings&)> store_settings;  // a reload's values, in memory
    CloudSettings settings;
    std::shared_ptr<common::Clock> clock;
    std::shared_ptr<common::Scheduler> scheduler;
};

inline constexpr const char* kCloudMqttWsPath = "/mqtt";

// "qiv_cloud_", the last six hex digits of the host's node number ("local0" when unknown;
// QIV_CLOUD_NODE_ID overrides it), "_" and the device id made safe, cut to 23 characters.
std::string cloud_client_id(std::string_view device_uuid);

class CloudBridge {
public:
    explicit CloudBridge(CloudBridgeContext ctx);
    ~CloudBridge();
    CloudBridge(const CloudBridge&) = delete;
    CloudBridge& operator=(const CloudBridge&) = delete;

    // Start-up probe: record, file, block when cloud is on but unsupported, one log line.
    void _probe_and_store_runtime_capabilities(const std::string& runtime_version, bool touch_key_bridge);
    bool _cloud_runtime_allowed() const;
    bool _gilsa_runtime_allowed() const;
    bool _cloud_ota_runtime_allowed() const;

    void _start_cloud_mqtt_bridge();
    void _stop_cloud_mqtt_bridge();
    void _restart_cloud_mqtt_bridge();
    void reload_cloud_settings_and_apply();
    void _notify_cloud_legacy_blocked(std::string reason = {});

    // Local side.
    void _cloud_mirror_publish(const std::string& topic, const std::string& payload, int qos = 0,
                               bool retain = false);
    // Puts the mirror on a hub client's publish (each new client, and at every cloud connect).
    void record_local_client(const ClientPtr& client);
    void note_injected_topic(const std::string& topic);  // qiv/cloud_bridge/injected
    void note_claim(const std::string& key, double sender_time);
    void _note_local_publish_skip_mirror(const std::string& topic, double seconds = 2.5);
    // Whether the topic (as received) is skip-marked; an expired mark found here is removed.
    bool skip_mirror(const std::string& topic);
    void _register_cloud_mirror_echo(const std::string& topic, const std::string& payload, double ttl = 5.0);
    bool _is_cloud_mirror_echo(const std::string& topic, const std::string& payload);

    bool _is_cloud_bridge_leader() const;
    void _mark_cloud_user_activity();
    bool _is_cloud_user_active() const;
    void _schedule_cloud_full_state_push(const std::string& reason);
    // The relay bitmaps on a thread of their own, unless pushed in the last 5 s (presence and
    // ping share the throttle).
    void _push_relay_states_if_due();
    void _publish_brand();
    CloudHealth health() const;

    std::shared_ptr<common::MqttClient> cloud_client() const { return client_.load(); }
    std::string device_uuid() const;
    // Wall-clock seconds of the last cloud connect; 0 before the first.
    double connected_at() const { return connected_at_.load(); }
    // Set by the cloud snapshots; run on threads of their own.
    void set_full_state_push(std::function<void()> push);
    void set_relay_states_push(std::function<void()> push);

private:
    struct Coalesced {
        std::string topic, payload;
        int qos = 0;
        bool retain = false;
    };

    std::string host() const;
    bool apply_credentials();
    void mirror(const std::string& topic, const std::string& payload, int qos, bool retain,
                bool from_coalescer);
    void coalesce(const std::string& topic, const std::string& payload, int qos);
    void cloud_publish(const ClientPtr& c, const std::string& topic, const std::string& payload, int qos,
                       bool retain);
    void connect_attempt(const ClientPtr& c, int attempt);
    void on_connected(common::MqttClient& c);
    void on_disconnected(common::MqttClient& c, int rc);
    void on_cloud_message(common::MqttClient& c, const common::MqttMessage& msg);
    void connect_failed(const ClientPtr& c, int rc, int attempt);
    void claim_pass(std::uint64_t gen);
    void write_status(bool connected);
    void skipped(const std::string& reason, const std::string& topic);
    void count_drop(const std::string& reason, const std::string& topic);
    bool throttle(const std::string& key, double seconds);
    double now() const;
    double mono() const;

    CloudBridgeContext ctx_;
    CloudClaimBoard claims_;
    const bool force_cloud_;  // QIV_FORCE_CLOUD

    mutable std::mutex mu_;  // guards the fields below
    CloudSettings settings_;
    std::string device_uuid_, password_;
    bool cloud_supported_ = false, gilsa_supported_ = false, runtime_ok_ = true;
    bool packaged_ = false;
    std::string probe_reason_;
    std::function<void()> full_push_, relay_push_;

    std::atomic<std::shared_ptr<common::MqttClient>> client_;
    std::atomic<std::shared_ptr<common::MqttClient>> wrapped_local_;
    std::atomic<bool> blocked_{false};
    std::atomic<bool> enabled_{false}, supported_{false};  // copies of the settings' and the probe's
    std::atomic<bool> starting_{false};
    std::mutex start_lock_;
    std::atomic<bool> reconnect_cancelled_{false};
    std::atomic<int> failures_{0};
    std::atomic<double> connected_at_{0}, connected_at_mono_{-1e9}, last_disconnect_{0};
    std::atomic<double> last_user_activity_{0}, last_full_push_{-1e9}, last_relay_push_{-1e9};

    std::mutex skip_mu_;
    std::map<std::string, double, std::less<>> skip_until_;
    std::mutex echo_mu_;
    std::map<std::pair<std::string, std::string>, double> echo_guard_;
    std::mutex coalesce_mu_;
    std::map<std::string, Coalesced> coalesce_pending_;
    std::mutex throttle_mu_;
    std::map<std::string, double> throttle_at_;
    struct DropWindow {
        double start = -1e9;
        int count = 0;
        std::string last;
    };
    std::map<std::string, DropWindow> drop_windows_;  // under throttle_mu_
    std::mutex status_mu_;                            // one writer of the status file at a time

    std::vector<ClientPtr> retired_;  // under mu_: stopped clients, dropped off their threads
    TaskThreads tasks_;
};

}  // namespace qiv::runtime
