#pragma once
// Home modes on the server console: the registry and actions that arrive on retained
// smartpanel/ topics (with their copy in the support directory), the selection and the active
// mode, the mode icons, the virtual key groups and curtains, and carrying out a mode's actions.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/scenario_hooks.hpp"
#include "common/mqtt.hpp"
#include "runtime/job_queue.hpp"

namespace qiv::common {
class Clock;
class Scheduler;
}  // namespace qiv::common

namespace qiv::automation {

// A relay board's keys that a virtual key switches.
struct RealKeyTarget {
    std::string serial{};        // trimmed
    std::vector<int> numbers{};  // whole numbers 1..1000, numeric text too; others dropped
    bool complete = false;       // a serial and a non-empty `numbers` list
    std::string record{};        // the entry as written, when not complete (for the log)
};

// A key of `Group_key` as the virtual key control reads it (leniently, in this one place).
struct VirtualKey {
    std::optional<double> number{};  // `key_number`, else `number`: a JSON number; text does not count
    std::string number_text{};       // that number as text, for topics and logs
    std::string home_mode{};         // trimmed; empty when none
    std::vector<RealKeyTarget> real_keys{};  // one for each entry of `real_keys`
};

// One entry for each entry of `Group_key`'s `keys` in the virtual key groups.
std::vector<VirtualKey> read_group_keys(const nlohmann::ordered_json& groups);

// What home modes reach in the rest of the backend. An empty hook does what the system does
// without that part.
struct HomeModesHooks {
    std::function<std::shared_ptr<common::MqttClient>()> client;  // empty or null: no client
    std::function<bool()> is_server_mode;                         // empty: the server
    // The device bus's relay-string builder; nullopt (or empty): built here without board counts.
    std::function<std::optional<std::string>(const std::string& serial,
                                             const std::map<int, std::string>& changes)>
        build_relay_command;
    // Cloud mirror; empty `cloud_mirror_publish`: no cloud client.
    std::function<void(const std::string& topic, const std::string& payload, int qos, bool retain)>
        cloud_mirror_publish;
    std::function<bool(const std::string& topic)> check_skip_mirror;
    // Publish that bypasses the cloud mirror; empty: the client's own publish.
    std::function<bool(const std::string& topic, const std::string& payload, int qos, bool retain)>
        mqtt_publish_original;
    std::function<void(const std::string& category, const std::string& title, const std::string& body,
                       const std::string& type, const std::string& tag)>
        emit_notification;
    // The notifications' change filter; empty: the last value notified here.
    std::function<bool(const std::string& key, const std::string& value)> notif_state_changed;
    std::function<std::string()> notif_time_str;  // empty: local HH:MM:SS
    // The music backend's confirmed music/command publisher; empty: a plain QoS 1 publish.
    std::function<bool(const std::string& json_text)> publish_music_command;
    std::function<std::string()> server_id;  // the music backend's; empty: none
    // A mode icon as a 64 by 64 IX image for an icon class; empty hook: no encoder, no icons.
    std::function<std::string(const std::string& icon_class)> render_mode_icon;
};

struct HomeModesOptions {
    std::string support_dir;  // empty: nothing persisted or read
    std::shared_ptr<common::Clock> clock;
    std::shared_ptr<common::Scheduler> scheduler;  // runs the pending OFFs of relay pulses
};

class HomeModes : public std::enable_shared_from_this<HomeModes>, public VirtualKeys {
public:
    HomeModes(HomeModesHooks hooks, HomeModesOptions opts);
    ~HomeModes();
    HomeModes(const HomeModes&) = delete;
    HomeModes& operator=(const HomeModes&) = delete;
    // Pending pulses and icon syncs end; nothing more goes out.
    void stop();

    // The topic callbacks for the scenario engine, in their registration order.
    std::vector<TopicRegistration> topic_registrations();

    // Snapshots for the web, voice and cloud readers.
    nlohmann::ordered_json home_modes_registry() const;
    nlohmann::ordered_json home_modes_config() const;
    std::string home_modes_active() const;
    bool home_modes_retained_seen() const;
    nlohmann::ordered_json curtains_config() const;
    nlohmann::ordered_json virtual_key_groups() const;  // null until a message arrived
    nlohmann::ordered_json key_groups() const;          // `keyGroups`
    void set_key_groups(const nlohmann::ordered_json& groups);

    // Handlers.
    void _on_home_modes_registry_message(const common::MqttMessage& msg);
    void _on_home_modes_config_message(const common::MqttMessage& msg);
    void _on_home_modes_legacy_message(const common::MqttMessage& msg);
    void _on_home_modes_select_message(const common::MqttMessage& msg);
    void _on_home_modes_active_message(const common::MqttMessage& msg);
    void _on_groupkeys_message(const common::MqttMessage& msg);
    void _on_curtains_message(const common::MqttMessage& msg);

    bool _home_mode_id_is_valid(const std::string& mode_id) const;
    void _handle_home_mode_select(const std::string& mode_id, std::optional<int> key_number = std::nullopt);
    void _publish_home_modes_active(const std::string& mode_id);
    bool _publish_home_modes_v2_from_support();
    void _maybe_seed_home_modes_from_support();
    void _sync_home_mode_icons_async(const nlohmann::ordered_json& registry);
    void _persist_home_modes_v2();
    // Migrated (registry, config) of the file; nullopt without a file. A file that is there but
    // empty or damaged gives the last good copy this process read (nullopt before there was one),
    // and is logged.
    std::optional<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>> _home_modes_file_snapshot()
        const;
    void _persist_smartpanel_config_cache(const std::map<std::string, std::string>& cache);
    // Entries of the file the hub's cache lacks (see config_cache_additions).
    std::map<std::string, std::string> _load_smartpanel_config_cache_from_disk(
        const std::map<std::string, std::string>& cache) const;

    // Actions.
    void _apply_home_mode(const std::string& mode_id, std::optional<int> key_number = std::nullopt);
    void _apply_home_mode_relays(const nlohmann::ordered_json& actions);
    void _apply_home_mode_curtains(const nlohmann::ordered_json& actions);
    void _apply_home_mode_thermostats(const nlohmann::ordered_json& actions);
    void _apply_home_mode_player_blocks(const nlohmann::ordered_json& actions);
    void _apply_home_mode_remote_buttons(const nlohmann::ordered_json& actions);
    nlohmann::ordered_json _load_home_mode_player_blocks() const;
    bool _publish_home_mode_music_command(nlohmann::ordered_json payload);
    bool _publish_home_mode_json(const std::string& topic, const nlohmann::ordered_json& payload, int qos = 1,
                                 bool retain = false);
    void _pulse_relay_async(const std::string& serial, int number, double duration_sec);
    void handle_virtual_key_control(int key_number, const std::string& state) override;

private:
    std::shared_ptr<common::MqttClient> client() const;
    bool server_console() const;
    void mirror(const common::MqttMessage& msg) const;
    // Takes in what a message brought unless the file holds what it would wipe (logs
    // `stale_line` then); false when ignored.
    bool take_in(std::optional<nlohmann::ordered_json> registry, std::optional<nlohmann::ordered_json> config,
                 const char* stale_line);
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain) const;
    bool publish_relays(const std::string& serial, const std::map<int, std::string>& changes);
    void relay_state(const std::string& serial, int number, const std::string& state);
    void after(double seconds, std::function<void()> task);
    void notify(const std::string& category, const std::string& body, const std::string& tag);
    void icon_sync(nlohmann::ordered_json registry, std::stop_token st);
    // A mode's music commands, which must not wait on the MQTT thread; joined by stop().
    void spawn(std::function<void(std::stop_token)> work);
    std::string file_path(const char* name) const;

    HomeModesHooks hooks_;
    HomeModesOptions opts_;
    std::atomic<bool> stopped_{false};
    std::atomic<long long> pulse_seq_{0};

    struct State;  // registry, config, active id, seen flag, curtains, key groups
    mutable std::mutex mu_;
    std::unique_ptr<State> state_;

    std::mutex icon_mu_;  // guards the two below
    std::map<std::string, std::string> icon_cache_;
    bool icons_forced_done_ = false;
    // One icon sync at a time; of the registries that come meanwhile only the newest waits.
    runtime::JobQueue icon_jobs_{"home-mode-icons", 1, runtime::JobQueue::WhenFull::keep_latest};
    // A mode's music commands, in the order the modes were applied.
    runtime::JobQueue music_jobs_{"home-mode-music", 4, runtime::JobQueue::WhenFull::refuse};
};

}  // namespace qiv::automation
