#pragma once
// Burglar alarm panels on the local broker: their state topics merged into one table, the
// transitions worth telling the user, and the cache file the web console shows them from.
//
// Every message the hub receives comes here (from its network thread); the cache is also
// written from the hub's flush thread, and the web console writes the same file.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace qiv::automation {

inline constexpr double _BURGLAR_NOTIF_COOLDOWN_S = 15.0;
inline constexpr int _BURGLAR_LOWBAT_PCT = 20;
inline constexpr const char* kBurglarCacheFileName = "burglar_panels_cache.json";

struct BurglarTopic {
    std::string base;  // "burglar-<hex>"
    std::string kind;  // "status", "system", "partition" or "other"
    int n = 0;         // the partition number (kind "partition")
};

// {base, kind, n}, or nullopt for a topic that is no panel's.
std::optional<BurglarTopic> _parse_burglar_topic(std::string_view topic);

// A partition's `zone` or `pgm` as a list: JSON text parsed (an empty list when that fails), an
// object's values ordered by key (numeric keys by number, then the others as text), a list as it
// is, anything else an empty list.
nlohmann::ordered_json burglar_list(nlohmann::ordered_json value);

// One notification a transition raises.
struct BurglarEvent {
    std::optional<int> partition;  // empty for panel events
    std::string event;             // "triggered", "armed_away", ..., "bat_missing"
    std::string key;               // cool-down key within the panel
    std::string category, title, body, type;
};

struct BurglarPanelsOptions {
    std::filesystem::path cache_path;      // Support/burglar_panels_cache.json
    std::shared_ptr<common::Clock> clock;  // empty: the system clock
    // The notification with its extra fields; empty: none is raised.
    std::function<void(const std::string& category, const std::string& title, const std::string& body,
                       const std::string& type, const std::string& tag, const nlohmann::ordered_json& extra)>
        notify;
};

class BurglarPanels {
public:
    explicit BurglarPanels(BurglarPanelsOptions opts);
    ~BurglarPanels();

    // True when the topic is a panel's; merges it, writes the cache and raises what changed.
    bool _ingest_burglar_mqtt(const std::string& topic, const std::string& payload);
    // Copies of every snapshot, sorted by base (a JSON list).
    nlohmann::ordered_json get_burglar_panels() const;
    // Merges the table into the cache file on disk and writes it.
    void _persist_burglar_panels_cache();

private:
    std::vector<BurglarEvent> _burglar_diff_events(const BurglarTopic& info,
                                                   const nlohmann::ordered_json& previous,
                                                   const nlohmann::ordered_json& panel, bool baseline);
    void _emit_burglar_event(const std::string& base, const BurglarEvent& event);

    BurglarPanelsOptions opts_;

    mutable std::mutex mu_;                           // `_burglar_panels_lock`
    std::unique_ptr<nlohmann::ordered_json> panels_;  // `_burglar_panels`: base -> snapshot
    std::map<std::string, std::set<std::string>> baselines_;
    std::mutex emit_mu_;
    std::map<std::string, double> last_emit_;  // base|key -> monotonic seconds
    std::mutex persist_mu_;                    // one read-merge-write of the file at a time
};

}  // namespace qiv::automation
