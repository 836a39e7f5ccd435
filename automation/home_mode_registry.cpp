/*
 * Builds, checks and converts the JSON that describes home modes: a registry listing the modes and
 * a config holding each mode's action lists. migrate_home_modes_payload is the centre; it accepts
 * the version 2 layout or a flat older one and fills gaps from the default builders. Two
 * predicates tell whether stored data holds more than the defaults. The last functions turn a
 * cache of config topics into file text and read back what the cache lacks. Apart from constant
 * tables there is no shared state, so results depend on the arguments alone.
 */
#include "automation/home_mode_registry.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

namespace {

struct DefaultMode {
    const char* id;
    const char* name;
    const char* icon;
};
// Serves both as the source of the default registry and as the reference for
// _home_modes_registry_has_custom_data. After a change of a name or icon here, stored registries
// with the old text count as customised. The ids should agree with HOME_MODES_BUILTIN_IDS, since
// migration does not add a registry entry for a builtin id.
constexpr DefaultMode kDefaultModes[] = {
    {"presence", "حالت حضور", "fa-house-user"},
    {"away", "حالت خروج", "fa-plane-departure"},
    {"night", "حالت شب", "fa-moon"},
};

// The key alone is enough, whatever its value; this is how migration tells a mode entry from other
// objects in the flat layout.
bool holds_action_list_key(const ordered_json& entry) {
    for (const char* k : HOME_MODE_ACTION_LISTS)
        if (entry.contains(k)) return true;
    return false;
}

bool id_in_registry(const ordered_json& registry, const std::string& id) {
    const auto it = registry.find("modes");
    if (it == registry.end() || !it->is_array()) return false;
    // Stored ids are compared as trimmed text, so a numeric id 3 equals "3". The id passed in is
    // not trimmed.
    for (const auto& m : *it)
        if (m.is_object() && common::trim(json_scalar_text(m.value("id", ordered_json()))) == id) return true;
    return false;
}

}  // namespace

bool is_builtin_home_mode(const std::string& id) {
    for (const char* b : HOME_MODES_BUILTIN_IDS)
        if (id == b) return true;
    return false;
}

// Strings come back without quotes and null as empty text. Everything else is given as JSON, so
// true becomes "true" and an object its full text.
std::string json_scalar_text(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

ordered_json home_modes_empty_config() {
    ordered_json entry = ordered_json::object();
    for (const char* k : HOME_MODE_ACTION_LISTS) entry[k] = ordered_json::array();
    return entry;
}

ordered_json _default_home_modes_registry() {
    ordered_json modes = ordered_json::array();
    int order = 0;
    for (const auto& m : kDefaultModes)
        modes.push_back(
            {{"id", m.id}, {"name", m.name}, {"icon", m.icon}, {"builtin", true}, {"order", order++}});
    return {{"version", 2}, {"modes", std::move(modes)}};
}

ordered_json default_home_modes_config() {
    ordered_json config = ordered_json::object();
    add_missing_builtin_entries(config);
    return config;
}

// Returns an entry with exactly the known lists: other keys are dropped, and a list that is
// missing or not an array becomes an empty one.
ordered_json _normalize_home_mode_config_entry(const ordered_json& entry) {
    ordered_json out = home_modes_empty_config();
    if (!entry.is_object()) return out;
    for (const char* k : HOME_MODE_ACTION_LISTS)
        if (auto it = entry.find(k); it != entry.end() && it->is_array()) out[k] = *it;
    return out;
}

// Entries already present are not touched, so it can be called again on the same config.
void add_missing_builtin_entries(ordered_json& config) {
    for (const char* b : HOME_MODES_BUILTIN_IDS)
        if (!config.contains(b)) config[b] = home_modes_empty_config();
}

// Returns the registry and the config, in that order. Data that is not an object gives the
// defaults for both.
std::pair<ordered_json, ordered_json> migrate_home_modes_payload(const ordered_json& data) {
    ordered_json registry = _default_home_modes_registry();
    ordered_json config = ordered_json::object();
    if (!data.is_object()) return {registry, default_home_modes_config()};

    const auto version = data.find("version");
    const auto reg = data.find("registry");
    const auto cfg = data.find("config");
    // The number test must come before get, which throws on other types. Both 2 and 2.0 pass,
    // while the text "2" leads to the flat layout below.
    if (version != data.end() && version->is_number() && version->get<double>() == 2 && reg != data.end() &&
        reg->is_object() && cfg != data.end() && cfg->is_object()) {
        // A registry without any modes is replaced by the default one, so the result always lists
        // some.
        if (auto modes = reg->find("modes"); modes != reg->end() && modes->is_array() && !modes->empty())
            registry = *reg;
        for (const auto& [id, entry] : cfg->items()) config[id] = _normalize_home_mode_config_entry(entry);
        add_missing_builtin_entries(config);
        return {registry, config};
    }

    // In the flat layout each mode id is a top-level key. The three names skipped here belong to
    // the newer layout and are never modes.
    for (const auto& [key, entry] : data.items()) {
        if (key == "version" || key == "registry" || key == "config") continue;
        if (entry.is_object() && holds_action_list_key(entry))
            config[key] = _normalize_home_mode_config_entry(entry);
    }
    add_missing_builtin_entries(config);
    auto& modes = registry["modes"];
    for (const auto& [key, entry] : config.items()) {
        if (is_builtin_home_mode(key) || id_in_registry(registry, key)) continue;
        // The id doubles as the name because the flat layout has no other. The first custom mode
        // gets order 3, as the three defaults hold 0 to 2.
        modes.push_back({{"id", key},
                         {"name", key},
                         {"icon", "fa-circle"},
                         {"builtin", false},
                         {"order", static_cast<int>(modes.size())}});
    }
    // Cuts from the end, where the custom modes were added. Only the registry is shortened; the
    // config keeps its entries.
    if (modes.size() > static_cast<std::size_t>(HOME_MODES_MAX))
        modes.erase(modes.begin() + HOME_MODES_MAX, modes.end());
    return {registry, config};
}

// True as soon as one list of one mode has an element; entries made only of empty lists do not
// count.
bool _home_modes_config_has_actions(const ordered_json& config) {
    if (!config.is_object()) return false;
    for (const auto& [id, entry] : config.items()) {
        if (!entry.is_object()) continue;
        for (const char* k : HOME_MODE_ACTION_LISTS)
            if (auto it = entry.find(k); it != entry.end() && it->is_array() && !it->empty()) return true;
    }
    return false;
}

bool _home_modes_registry_has_custom_data(const ordered_json& registry) {
    if (!registry.is_object()) return false;
    const auto modes = registry.find("modes");
    if (modes == registry.end() || !modes->is_array() || modes->empty()) return false;
    for (const auto& m : *modes) {
        if (!m.is_object()) continue;
        const std::string id = common::trim(json_scalar_text(m.value("id", ordered_json())));
        if (id.empty()) continue;
        const DefaultMode* def = nullptr;
        for (const auto& d : kDefaultModes)
            if (id == d.id) def = &d;
        // An id outside the defaults is custom by itself. For a default id the name, icon and
        // builtin flag are compared, but not the order, and a default that is absent is not
        // noticed.
        if (!def) return true;
        if (json_scalar_text(m.value("name", ordered_json())) != def->name ||
            json_scalar_text(m.value("icon", ordered_json())) != def->icon ||
            !common::truthy(m.value("builtin", ordered_json())))
            return true;
    }
    return false;
}

bool is_config_cache_topic(const std::string& topic_in) {
    std::string topic = topic_in;
    // Trailing slashes are removed before the last test, so "smartpanel/config/x/id/" is left out
    // just like the form without the slash.
    if (!topic.starts_with("smartpanel/config/")) return false;
    while (topic.ends_with("/")) topic.pop_back();
    return !topic.ends_with("/id");
}

namespace {
bool deleted(const ordered_json& v) {
    if (!v.is_object()) return false;
    const auto it = v.find("deleted");
    // Only the JSON value true marks a deletion; 1 or "true" does not.
    return it != v.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

// Writes one JSON object with the topics as keys. Blank payloads, text that is not JSON and
// deletion markers are left out. The map is sorted, so the same cache gives the same text.
std::string config_cache_file_text(const std::map<std::string, std::string>& cache) {
    ordered_json out = ordered_json::object();
    for (const auto& [topic, payload] : cache) {
        if (!is_config_cache_topic(topic)) continue;
        const std::string text = common::utf8_sanitize(payload);
        if (common::trim(text).empty()) continue;
        auto parsed = common::parse_json(text);
        if (!parsed || deleted(*parsed)) continue;
        out[topic] = std::move(*parsed);
    }
    return common::dumps(out, common::JsonStyle::Indent2);
}

std::map<std::string, std::string> config_cache_additions(const std::string& file_text,
                                                          const std::map<std::string, std::string>& cache) {
    std::map<std::string, std::string> out;
    const auto data = common::parse_json(file_text);
    if (!data || !data->is_object()) return out;
    for (const auto& [raw_topic, value] : data->items()) {
        const std::string topic = common::trim(raw_topic);
        if (!is_config_cache_topic(topic) || deleted(value)) continue;
        // The cache wins over the file; only a topic that is absent or has an empty payload is
        // filled in.
        if (auto it = cache.find(topic); it != cache.end() && !it->second.empty()) continue;
        // A string value is returned as its bare text, anything else as compact JSON.
        out[topic] =
            value.is_string() ? value.get<std::string>() : common::dumps(value, common::JsonStyle::Compact);
    }
    return out;
}

}  // namespace qiv::automation
