#pragma once
// The home-mode list and its actions as data: the defaults, the six-list action entry, the
// migration of stored and legacy payloads, and the two tests behind the stale-message guards.
// Free functions, so the web console's store uses the same rules.
#include <array>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

namespace qiv::automation {

inline constexpr int HOME_MODES_MAX = 10;
inline constexpr std::array<const char*, 3> HOME_MODES_BUILTIN_IDS = {"presence", "away", "night"};
// The six action lists of a config entry, in their order.
inline constexpr std::array<const char*, 6> HOME_MODE_ACTION_LISTS = {
    "relays_on", "relays_off", "curtains", "thermostats", "player_blocks", "remote_buttons"};

inline constexpr const char* kHomeModesFileName = "smartpanel_home_modes.json";
inline constexpr const char* kVirtualKeyGroupsFileName = "smartpanel_virtual_key_groups.json";
inline constexpr const char* kConfigCacheFileName = "smartpanel_config_cache.json";

bool is_builtin_home_mode(const std::string& id);

// `HOME_MODES_EMPTY_CONFIG`: the six lists, each empty.
nlohmann::ordered_json home_modes_empty_config();
nlohmann::ordered_json _default_home_modes_registry();
// The three built-ins, each with the empty entry.
nlohmann::ordered_json default_home_modes_config();
nlohmann::ordered_json _normalize_home_mode_config_entry(const nlohmann::ordered_json& entry);
// Adds an empty entry for every missing built-in id.
void add_missing_builtin_entries(nlohmann::ordered_json& config);
// (registry, config) from a version-2 file, a legacy config-only object, or the defaults.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> migrate_home_modes_payload(
    const nlohmann::ordered_json& data);
bool _home_modes_config_has_actions(const nlohmann::ordered_json& config);
bool _home_modes_registry_has_custom_data(const nlohmann::ordered_json& registry);

// Text of a scalar as the payloads mean it: strings as they are, integers in decimal, null empty.
std::string json_scalar_text(const nlohmann::ordered_json& v);

// The copy of the retained panel configurations on disk: {topic: parsed payload} of every
// `smartpanel/config/<id>` entry that holds JSON and is not deleted (never ".../id" topics).
bool is_config_cache_topic(const std::string& topic);
std::string config_cache_file_text(const std::map<std::string, std::string>& cache);
// Entries of the file to add to `cache`: those not present there with a non-empty payload.
std::map<std::string, std::string> config_cache_additions(const std::string& file_text,
                                                          const std::map<std::string, std::string>& cache);

}  // namespace qiv::automation
