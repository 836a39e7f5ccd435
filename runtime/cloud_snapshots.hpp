#pragma once
// Bringing the cloud broker up to date when a cloud user comes online: the answer to the
// app's smartpanel/ping, the full retained snapshot of the site's state, the relay and key
// device lists, the relay bitmaps, the rules push, and the registry of smart-key panels
// (Support/smartpanel_smart_key_panels.json) that survives restarts.
//
// Everything it reads of other parts comes through copies handed out by the hooks below; a
// hook left empty reads as nothing and its step is skipped.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/mqtt.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::runtime {

class CloudBridge;

inline constexpr const char* kSmartKeyPanelsFile = "smartpanel_smart_key_panels.json";

// A board's last relay-string state: status bits, input bits, channel count.
struct RelayBitmap {
    std::string status, input;
    int count = 0;
};

// A touch-key device of the touch-key bridge's configuration.
struct TouchKeyDevice {
    std::string relay_serial, packid;
    std::optional<int> gangs, mode;
};

struct CloudSnapshotHooks {
    // Scenario engine (all empty while there is none).
    std::function<bool()> has_engine;
    std::function<std::map<std::string, RelayBitmap>()> relay_string_states;
    std::function<std::vector<std::string>()> relay_state_keys;  // "<serial>_<number>"
    std::function<std::map<std::string, int>()> relay_channel_counts;
    std::function<void(const std::string& serial, int count)> set_relay_channel_count;
    std::function<std::map<std::string, std::map<std::string, double>>()> latest_air;
    // {"timeRules", "sensorRules", "relayRelayRules", "timeBasedRules"}; null when all are empty.
    std::function<nlohmann::ordered_json()> memory_rules;

    // The dispatcher's caches, topic to payload.
    std::function<std::map<std::string, std::string>()> status_cache, ac_cache, config_cache;

    // Home modes: (registry, config) in memory once received, else the file's migrated copy.
    std::function<std::optional<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>>()> home_modes;
    std::function<std::string()> home_modes_active;

    // The music backend's and the speaker registry's lists, on the local broker.
    std::function<void()> publish_music_lists;
    std::function<void()> republish_speakers;

    // The touch-key bridge's devices.
    std::function<std::vector<TouchKeyDevice>()> touch_key_devices;
};

// The relay and key device lists (payloads of smartpanel/relayids and smartpanel/keyids).
struct DiscoveryLists {
    std::vector<std::pair<std::string, int>> relays;  // serial, count (sorted)
    std::map<std::string, std::string> names;         // serial to display name, for relays
    std::vector<std::string> keys;                    // sorted
    std::string relay_payload() const;
    std::string key_payload() const;
};

// Inputs of the device lists, gathered from files and the engine.
struct DiscoveryInputs {
    std::vector<TouchKeyDevice> touch_keys;
    std::map<std::string, int> smart_key_panels;
    std::map<std::string, RelayBitmap> relay_string_states;
    std::vector<std::string> relay_state_keys;
    std::map<std::string, int> channel_counts;
    const nlohmann::ordered_json* key_groups = nullptr;  // smartpanel_virtual_key_groups.json
    std::map<std::string, std::string> names;
};
DiscoveryLists build_discovery_lists(const DiscoveryInputs& in);

// The configuration id of one key group (entry under `key` of the key-group object); nullopt
// for entries that get no configuration (not an object, deleted, no name).
std::optional<std::string> key_group_config_id(const std::string& key, const nlohmann::ordered_json& entry);
// Sub_Group references to display names; null unless `all_groups` is an object and `refs` a list.
nlohmann::ordered_json _normalize_smartpanel_sub_groups_to_names(const nlohmann::ordered_json& all_groups,
                                                                 const nlohmann::ordered_json& refs);
// The payload of a per-group configuration: the entry with its Sub_Group names resolved.
nlohmann::ordered_json key_group_config_payload(const nlohmann::ordered_json& all_groups,
                                                const nlohmann::ordered_json& entry);

// The registry file's panels (lenient: see the .cpp), only count-3 entries.
std::map<std::string, int> parse_smart_key_panels(const nlohmann::ordered_json& doc);
// "<status>:<input>:<count>" of one relay-string state; nullopt when it has no channels.
std::optional<std::string> relay_bitmap_payload(const RelayBitmap& state);

struct CloudSnapshotsContext {
    std::filesystem::path install_root, support_dir;
    CloudBridge* cloud = nullptr;
    std::shared_ptr<common::Clock> clock;  // empty: the system clock
    CloudSnapshotHooks hooks;
};

class CloudSnapshots {
public:
    explicit CloudSnapshots(CloudSnapshotsContext ctx);

    // The hub's own callback of smartpanel/ping.
    void _on_smartpanel_ping(common::MqttClient& client, const common::MqttMessage& message);
    // The full snapshot; the cloud bridge runs it on its "cloud_full_push" thread.
    void _push_smartpanel_state_to_cloud(const std::shared_ptr<common::MqttClient>& cloud_client);
    // Relay bitmaps; the number pushed. Null client: the bridge's current one.
    int _push_relay_string_states_to_cloud(std::shared_ptr<common::MqttClient> cloud_client = nullptr);
    bool _push_scenario_rules_to_cloud(const std::string& payload, const std::string& source);
    void _push_gilsa_discovery_to_cloud();
    std::pair<std::string, std::string> _collect_smartpanel_discovery_snapshots();

    void _remember_smart_key_panel(const std::string& serial, int relay_cnt = 3);
    std::map<std::string, int> _load_known_smart_key_panels() const;
    void _hydrate_scenario_engine_smart_key_panels();

private:
    bool publish(const std::shared_ptr<common::MqttClient>& c, const std::string& local_topic,
                 const std::string& payload, int qos, double echo_ttl);
    void push_file(const std::shared_ptr<common::MqttClient>& c, const std::string& file,
                   const std::string& local_topic, const char* list_key, bool with_group_configs);
    void push_group_configs(const std::shared_ptr<common::MqttClient>& c,
                            const nlohmann::ordered_json& groups);
    double unix_now() const;

    CloudSnapshotsContext ctx_;
    std::mutex registry_mu_;  // one writer of the registry file at a time
};

}  // namespace qiv::runtime
