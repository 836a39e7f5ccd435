#pragma once
// The switches the voice assistant can reach: this console's panel key groups (owned by one of
// its identities), the key-groups file that the smart-home page fills, the virtual key groups,
// the `keyGroups` list that hydration builds, and the sorted catalogue the settings page shows.
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qiv::automation {

class VoiceApp;

inline constexpr const char* kVoiceKeyGroupsFileName = "voice_key_groups.json";

// Key fields with their fallbacks: name (`name`, `title`, `label`, and `key_name` when asked),
// serial (`relay_serial`, `serial`), number (`relay_number` unless null, else `number`).
std::string switch_key_name(const nlohmann::ordered_json& key, bool with_key_name = false);
std::string switch_key_serial(const nlohmann::ordered_json& key);
nlohmann::ordered_json switch_key_number(const nlohmann::ordered_json& key);
// A whole number (integer, integral float or decimal text); nullopt otherwise, fractions included.
std::optional<long long> whole_number(const nlohmann::ordered_json& value);

std::vector<std::filesystem::path> _support_paths(const VoiceApp* app);
std::set<std::string> _local_server_ids(const VoiceApp* app);
bool _cfg_belongs_to_local(const nlohmann::ordered_json& cfg, const std::set<std::string>& ids);

std::map<std::string, std::string> load_smartpanel_config_cache_file(const VoiceApp* app);

std::filesystem::path voice_key_groups_path(const VoiceApp* app);
// The cleaned groups; throws std::runtime_error when the file cannot be written.
nlohmann::ordered_json save_voice_key_groups(const VoiceApp* app, const nlohmann::ordered_json& groups);
nlohmann::ordered_json load_voice_key_groups(const VoiceApp* app);

// Fills the app's config cache and virtual key groups when empty, and rebuilds `keyGroups`.
VoiceApp* hydrate_app_switch_sources(VoiceApp* app);
nlohmann::ordered_json list_voice_alias_catalog(VoiceApp* app);

}  // namespace qiv::automation
