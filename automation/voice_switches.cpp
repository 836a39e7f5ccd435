/*
 * Collects named groups of relay keys from the smart panel config cache, the stored voice groups
 * and the virtual groups, and merges them by lower-cased group name. hydrate_app_switch_sources
 * fills the app's cache and virtual groups from disk when they are empty, then replaces its key
 * groups with the merged list. list_voice_alias_catalog runs that first, then builds its own
 * sorted catalog from the same sources and may rewrite the voice groups file. Both drop cache
 * groups owned by another console, and both take the cache first because its group names decide
 * which stored groups are admitted.
 */
#include "automation/voice_switches.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "automation/voice_app.hpp"
#include "automation/voice_config.hpp"
#include "automation/voice_text.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"

namespace qiv::automation {

using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigCacheFile = "smartpanel_config_cache.json";
constexpr const char* kVirtualGroupsFile = "smartpanel_virtual_key_groups.json";
constexpr std::string_view kConfigPrefix = "smartpanel/config/";

// The error_code overload keeps a missing or unreadable path from throwing; it just counts as no
// folder.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The settings record in a Support folder, parsed strictly; nullopt when missing or broken.
std::optional<ordered_json> settings_record(const fs::path& support_dir) {
    const auto text = runtime::read_settings_text(support_dir);
    return text ? common::parse_json(*text) : std::nullopt;
}

// Reads the Linux link to the running executable. A failed read gives an empty path, which the
// folder search skips.
fs::path program_dir() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// `error` may be null when the caller wants broken files passed over silently.
std::optional<ordered_json> read_json_file(const fs::path& path, std::string* error) {
    const auto text = common::read_file(path);
    if (!text) {
        if (error) *error = "cannot read " + path.string();
        return std::nullopt;
    }
    try {
        return common::parse_json_or_throw(*text);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

// Only a boolean true marks a deletion; the string "true" or the number 1 does not.
bool is_deleted(const ordered_json& obj) {
    if (!obj.is_object()) return false;
    const auto it = obj.find("deleted");
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::optional<ordered_json> parse_payload(const std::string& payload) {
    auto parsed = common::parse_json(payload);
    if (!parsed) return std::nullopt;
    return parsed;
}

// When `global` is an object or a non-empty array it decides alone: the top-level server_id is
// read only if `global` is absent, empty or of another type. For an array, the first entry speaks
// for the whole config.
std::string owner_id(const ordered_json& cfg) {
    if (auto g = cfg.find("global"); g != cfg.end()) {
        if (g->is_array() && !g->empty()) return unicode_trim(voice_text(g->front(), "server_id"));
        if (g->is_object()) return unicode_trim(voice_text(*g, "server_id"));
    }
    return unicode_trim(voice_text(cfg, "server_id"));
}

// Ids go in trimmed and lower-cased because _cfg_belongs_to_local lower-cases the owner before
// looking it up in this set.
void add_account_ids(const ordered_json& settings, std::set<std::string>& ids) {
    if (!settings.is_object()) return;
    const auto account = settings.find("console_account");
    if (account == settings.end() || !account->is_object()) return;
    for (const char* field : {"Sp_Name", "Console_Name", "Console IP"}) {
        const auto id = unicode_lower(unicode_trim(voice_text(*account, field)));
        if (!id.empty()) ids.insert(id);
    }
}

// A missing member or one of another type gives an empty array, so callers can loop over the
// result without checking. The array is returned by value and does not depend on `obj` afterwards.
ordered_json array_member(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return ordered_json::array();
    const auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? *it : ordered_json::array();
}

// (lower-cased name, serial, number or 0)
struct KeySignature {
    std::string name, serial;
    long long number = 0;
    bool operator==(const KeySignature&) const = default;
};
// {"name": "Lamp", "relay_serial": "A1", "relay_number": 2} and {"title": "lamp", "serial": "A1",
// "number": "2"} both give (lamp, A1, 2) and count as one key. The serial keeps its case, and a
// number that is not whole becomes 0.
KeySignature signature_of(const ordered_json& key) {
    return {unicode_lower(switch_key_name(key)), switch_key_serial(key),
            whole_number(switch_key_number(key)).value_or(0)};
}

// `_merge_group_into_built`
void merge_group(ordered_json& built, const std::string& raw_name, const ordered_json& keys,
                 const ordered_json& id) {
    // The first source to bring a name fixes the group's spelling and id; later ones can only add
    // keys. So the order of the calls in hydrate_app_switch_sources is the order of precedence.
    const auto name = unicode_trim(raw_name);
    if (name.empty()) return;
    const auto lower = unicode_lower(name);
    for (auto& group : built) {
        if (unicode_lower(voice_text(group, "name")) != lower) continue;
        std::vector<KeySignature> seen;
        for (const auto& k : group["keys"]) seen.push_back(signature_of(k));
        if (keys.is_array()) {
            for (const auto& k : keys) {
                // This filter and the duplicate check apply only when joining an existing group.
                // The keys that create a group are stored as they came.
                if (!k.is_object() || switch_key_name(k).empty()) continue;
                const auto sig = signature_of(k);
                if (std::find(seen.begin(), seen.end(), sig) != seen.end()) continue;
                group["keys"].push_back(k);
                // Recording the signature at once also catches a duplicate within the same
                // incoming list.
                seen.push_back(sig);
            }
        }
        return;
    }
    built.push_back({{"name", name}, {"id", id}, {"keys", keys.is_array() ? keys : ordered_json::array()}});
}

// A config whose name is just "id", in any case, is treated as nameless, and local_cache_groups
// then leaves it out.
std::string cache_group_name(const ordered_json& cfg) {
    const auto name = unicode_trim(voice_text(cfg, "name"));
    return unicode_lower(name) == "id" ? std::string() : name;
}

std::map<std::string, std::string> live_or_file_cache(VoiceApp* app) {
    auto cache = app->smartpanel_config_cache();
    // An empty live cache falls back to the files, but unlike hydration this does not store the
    // result in the app.
    if (cache.empty()) cache = load_smartpanel_config_cache_file(app);
    return cache;
}

// The cache's groups owned by this console, parsed, in topic order.
std::vector<ordered_json> local_cache_groups(const std::map<std::string, std::string>& cache,
                                             const std::set<std::string>& ids) {
    std::vector<ordered_json> out;
    for (const auto& [topic, payload] : cache) {
        auto cfg = parse_payload(payload);
        // Payloads are kept as text in the cache, so each is parsed here and one that is broken or
        // not an object is skipped. The deletion test has to be repeated because a live cache has
        // not been through the file loader's filters.
        if (!cfg || !cfg->is_object() || is_deleted(*cfg) || !_cfg_belongs_to_local(*cfg, ids)) continue;
        if (cache_group_name(*cfg).empty()) continue;
        out.push_back(std::move(*cfg));
    }
    return out;
}

std::string virtual_group_name(const std::string& id, const ordered_json& data, bool group_key_rule) {
    auto name = unicode_trim(voice_text(data, "name"));
    if (name.empty()) name = unicode_trim(voice_text(data, "group_name"));
    if (!name.empty()) return name;
    // With the rule on, an unnamed group under the id "GROUPKEY" is called "Group_key", so both
    // spellings of the id meet in one merged group. With it off, the id is returned unchanged.
    const auto lower = common::to_lower(id);
    if (group_key_rule && (lower == "group_key" || lower == "groupkey")) return "Group_key";
    return id;
}

// Sorting makes the comparison of two group lists independent of their order, while a repeated
// name still counts as a difference.
std::vector<std::string> sorted_lower_names(const ordered_json& groups) {
    std::vector<std::string> names;
    if (!groups.is_array()) return names;
    for (const auto& g : groups) {
        auto n = voice_text(g, "name");
        if (n.empty()) n = voice_text(g, "group_name");
        names.push_back(unicode_lower(n));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string switch_key_name(const ordered_json& key, bool with_key_name) {
    for (const char* f : {"name", "title", "label", "key_name"}) {
        // `key_name` has to stay last in the list: the break ends the search there, so a field
        // placed after it would also be lost to callers that leave `with_key_name` off.
        if (!with_key_name && std::string_view(f) == "key_name") break;
        const auto t = unicode_trim(voice_text(key, f));
        if (!t.empty()) return t;
    }
    return "";
}

std::string switch_key_serial(const ordered_json& key) {
    for (const char* f : {"relay_serial", "serial"}) {
        const auto t = unicode_trim(voice_text(key, f));
        if (!t.empty()) return t;
    }
    return "";
}

// A non-null `relay_number` wins even if it is not a usable number; `number` is consulted only
// when it is missing or null. The value is returned raw, and whole_number decides whether it
// counts.
ordered_json switch_key_number(const ordered_json& key) {
    if (!key.is_object()) return nullptr;
    if (auto it = key.find("relay_number"); it != key.end() && !it->is_null()) return *it;
    if (auto it = key.find("number"); it != key.end()) return *it;
    return nullptr;
}

// Accepts 3, 3.0 and "007" (as 7); 2.5, "-1", "" and true give nullopt. Signs are refused in text
// only, so a negative JSON integer passes and callers that need a positive number test for it
// themselves.
std::optional<long long> whole_number(const ordered_json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bound keeps the cast within the range of long long, and the isfinite test shuts out
        // infinities and NaN.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (value.is_string()) {
        const auto t = common::trim(value.get<std::string>());
        // Fifteen digits always fit in a long long, so the stoll below cannot overflow.
        if (t.empty() || t.size() > 15 || !std::all_of(t.begin(), t.end(), ::isdigit)) return std::nullopt;
        return std::stoll(t);
    }
    return std::nullopt;
}

// Order matters to the callers: the resolved support folder comes first, then those found from the
// app's root, the working directory and the program's folder. Searches that stop at the first hit
// therefore prefer the resolved one.
std::vector<fs::path> _support_paths(const VoiceApp* app) {
    std::vector<fs::path> out;
    auto add = [&out](const fs::path& p) {
        if (p.empty()) return;
        // Compares normalized forms, so "/opt/q/./Support" is not added after "/opt/q/Support";
        // the path is kept as it was given.
        const auto clean = p.lexically_normal();
        for (const auto& have : out)
            if (have.lexically_normal() == clean) return;
        out.push_back(p);
    };
    const std::string root = app ? app->s_path() : std::string();
    try {
        add(runtime::resolve_support_dir(root));
    } catch (const std::exception&) {
        add(fs::path(root.empty() ? fs::current_path().string() : root) / "Support");
    }
    std::error_code ec;
    std::vector<fs::path> roots;
    if (!root.empty()) roots.emplace_back(root);
    roots.push_back(fs::current_path(ec));
    roots.push_back(program_dir());
    for (const auto& r : roots) {
        if (r.empty()) continue;
        if (is_dir(r / "Support")) add(r / "Support");
        auto tail = r;
        // A root such as "/opt/q/Support/" has an empty filename, so the trailing slash is
        // stripped before testing whether the root is itself a Support folder.
        if (!tail.has_filename()) tail = tail.parent_path();
        if (tail.filename() == "Support" && present(r)) add(r);
    }
    return out;
}

// The ids this console answers to, from the app's own names, its live settings and the settings
// files. Sources add up rather than replace each other, so a config matches if its owner equals
// any of them. Without an app the set is empty, which _cfg_belongs_to_local reads as no
// restriction.
std::set<std::string> _local_server_ids(const VoiceApp* app) {
    std::set<std::string> ids;
    if (!app) return ids;
    for (const auto& v : {app->music_server_id(), app->music_console_name()}) {
        const auto id = unicode_lower(unicode_trim(v));
        if (!id.empty()) ids.insert(id);
    }
    add_account_ids(app->console_settings(), ids);
    const auto dirs = _support_paths(app);
    // Stops at the first folder whose settings parse to an object; a broken record lets the search
    // go on to the next folder.
    for (const auto& dir : dirs) {
        if (!runtime::settings_file_exists(dir)) continue;
        if (auto s = settings_record(dir); s && s->is_object()) {
            add_account_ids(*s, ids);
            break;
        }
    }
    if (!dirs.empty())
        if (auto s = settings_record(dirs.front())) add_account_ids(*s, ids);
    return ids;
}

bool _cfg_belongs_to_local(const ordered_json& cfg, const std::set<std::string>& ids) {
    const auto owner = owner_id(cfg);
    // Errs on the side of keeping: a config without an owner belongs here, and with no known local
    // ids every config does.
    return owner.empty() || ids.empty() || ids.count(unicode_lower(owner)) > 0;
}

// Merges the cache files of all support folders instead of stopping at the first. When two files
// hold the same topic, the folder later in the list wins.
std::map<std::string, std::string> load_smartpanel_config_cache_file(const VoiceApp* app) {
    std::map<std::string, std::string> out;
    for (const auto& dir : _support_paths(app)) {
        const auto path = dir / kConfigCacheFile;
        if (!present(path)) continue;
        std::string error;
        const auto data = read_json_file(path, &error);
        if (!data) {
            common::log("smartpanel_config_cache load failed (" + path.string() + "): " + error);
            continue;
        }
        if (!data->is_object()) continue;
        for (auto it = data->begin(); it != data->end(); ++it) {
            const auto topic = common::trim(it.key());
            // rfind with position 0 tests only the start of the topic, so this is a prefix check.
            if (topic.rfind(kConfigPrefix, 0) != 0) continue;
            if (topic.ends_with("/id") || topic.ends_with("/id/")) continue;
            const auto& payload = it.value();
            if (payload.is_null() || (payload.is_string() && payload.get<std::string>().empty())) continue;
            if (is_deleted(payload)) continue;
            if (payload.is_string()) {
                const auto text = payload.get<std::string>();
                // A payload may be a JSON object or a string containing JSON, so the deletion mark
                // is looked for in both forms. Text that does not parse is still stored, and
                // local_cache_groups drops it later.
                if (auto parsed = parse_payload(text); parsed && is_deleted(*parsed)) continue;
                out[topic] = text;
            } else {
                // An object payload is written back to text so that the map has the same form as
                // the live cache.
                out[topic] = common::dumps(payload);
            }
        }
    }
    return out;
}

fs::path voice_key_groups_path(const VoiceApp* app) {
    // An existing folder is enough even without the file in it, since this path is also where
    // save_voice_key_groups writes.
    for (const auto& dir : _support_paths(app))
        if (is_dir(dir) || present(dir / kVoiceKeyGroupsFileName)) return dir / kVoiceKeyGroupsFileName;
    try {
        return fs::path(runtime::resolve_support_dir(app ? app->s_path() : "")) / kVoiceKeyGroupsFileName;
    } catch (const std::exception&) {
        std::error_code ec;
        return fs::current_path(ec) / "Support" / kVoiceKeyGroupsFileName;
    }
}

// Writes a reduced copy of `groups` and returns exactly what was stored. Nameless groups are
// dropped, while a named group stays even if none of its keys pass. Throws when the file cannot be
// written.
ordered_json save_voice_key_groups(const VoiceApp* app, const ordered_json& groups) {
    const auto path = voice_key_groups_path(app);
    std::error_code ec;
    // The error is not examined here, because a folder that could not be created makes the write
    // below fail, and that is reported.
    fs::create_directories(path.parent_path(), ec);
    ordered_json cleaned = ordered_json::array();
    if (groups.is_array()) {
        for (const auto& g : groups) {
            if (!g.is_object()) continue;
            auto name = unicode_trim(voice_text(g, "name"));
            if (name.empty()) name = unicode_trim(voice_text(g, "group_name"));
            if (name.empty()) continue;
            ordered_json keys = ordered_json::array();
            for (const auto& k : array_member(g, "keys")) {
                if (!k.is_object()) continue;
                const auto key_name = switch_key_name(k);
                const auto serial = switch_key_serial(k);
                const auto number = whole_number(switch_key_number(k));
                // A stored key needs a name, a serial and a number of at least 1. A number given
                // as "3" is saved as the integer 3, while 0 or 2.5 drops the key.
                if (key_name.empty() || serial.empty() || !number || *number < 1) continue;
                keys.push_back({{"name", key_name}, {"relay_serial", serial}, {"relay_number", *number}});
            }
            cleaned.push_back(
                {{"name", name}, {"id", g.contains("id") ? g["id"] : ordered_json()}, {"keys", keys}});
        }
    }
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const ordered_json file{{"groups", cleaned}, {"updated_at", now}};
    std::string error;
    if (!common::write_store(path, common::dumps(file, common::JsonStyle::Indent2), &error))
        throw std::runtime_error("voice_key_groups not written: " + error);
    return cleaned;
}

// Takes the first file that holds a usable list, without merging folders. The preferred path is
// tried first; if it is missing, broken or of the wrong shape, the support folders are searched in
// order. With nothing found the result is an empty array.
ordered_json load_voice_key_groups(const VoiceApp* app) {
    // Two layouts are accepted: a bare array of groups, or an object with the array under `groups`
    // as save_voice_key_groups writes it.
    auto groups_of = [](const ordered_json& data) -> std::optional<ordered_json> {
        if (data.is_array()) return data;
        if (data.is_object())
            if (auto it = data.find("groups"); it != data.end() && it->is_array()) return *it;
        return std::nullopt;
    };
    const auto path = voice_key_groups_path(app);
    if (present(path)) {
        std::string error;
        if (auto data = read_json_file(path, &error)) {
            if (auto g = groups_of(*data)) return *g;
        } else {
            common::log("voice_key_groups load failed: " + error);
        }
    }
    for (const auto& dir : _support_paths(app)) {
        const auto candidate = dir / kVoiceKeyGroupsFileName;
        if (!present(candidate)) continue;
        std::string error;
        if (auto data = read_json_file(candidate, &error)) {
            if (auto g = groups_of(*data)) return *g;
        } else {
            common::log("voice_key_groups load failed (" + candidate.string() + "): " + error);
        }
    }
    return ordered_json::array();
}

VoiceApp* hydrate_app_switch_sources(VoiceApp* app) {
    if (!app) return app;
    const auto ids = _local_server_ids(app);

    auto cache = app->smartpanel_config_cache();
    // Live data wins: the files are read only when the app has no cache at all, not to fill in
    // single topics.
    if (cache.empty()) {
        cache = load_smartpanel_config_cache_file(app);
        app->set_smartpanel_config_cache(cache);
    }

    auto virtual_groups = app->virtual_key_groups();
    if (!virtual_groups.is_object() || virtual_groups.empty()) {
        virtual_groups = ordered_json::object();
        for (const auto& dir : _support_paths(app)) {
            if (!present(dir / kVirtualGroupsFile)) continue;
            // The first file with a non-empty object is taken; broken or empty ones are passed
            // over without a log entry.
            if (auto data = read_json_file(dir / kVirtualGroupsFile, nullptr);
                data && data->is_object() && !data->empty()) {
                virtual_groups = *data;
                break;
            }
        }
        app->set_virtual_key_groups(virtual_groups);
    }

    ordered_json built = ordered_json::array();
    std::set<std::string> local_names;
    for (const auto& cfg : local_cache_groups(cache, ids)) {
        const auto name = cache_group_name(cfg);
        local_names.insert(unicode_lower(name));
        merge_group(built, name, array_member(cfg, "keys"), cfg.value("id", ordered_json()));
    }
    for (const auto& g : load_voice_key_groups(app)) {
        const auto name = unicode_trim(voice_text(g, "name"));
        if (name.empty()) continue;
        // Once the cache names any local group, it limits the stored groups to those names. With
        // Kitchen alone in the cache, a stored Garage is left out; with no local cache groups,
        // every named stored group is admitted.
        if (!local_names.empty() && !local_names.count(unicode_lower(name))) continue;
        merge_group(built, name, array_member(g, "keys"),
                    g.is_object() ? g.value("id", ordered_json()) : ordered_json());
    }
    for (auto it = virtual_groups.begin(); it != virtual_groups.end(); ++it) {
        const auto& data = it.value();
        if (!data.is_object() || is_deleted(data)) continue;
        // The map key stands in for a missing or null id.
        ordered_json id = data.contains("id") && !data["id"].is_null() ? data["id"] : ordered_json(it.key());
        merge_group(built, virtual_group_name(it.key(), data, true), array_member(data, "keys"), id);
    }
    app->set_key_groups(built);
    return app;
}

ordered_json list_voice_alias_catalog(VoiceApp* app) {
    if (!app) return ordered_json::array();
    // Has to come first: it loads the cache and virtual groups into the app, and both are read
    // back from there below.
    hydrate_app_switch_sources(app);
    const auto ids = _local_server_ids(app);
    const auto cache = live_or_file_cache(app);

    struct Key {
        std::string name;
        std::optional<std::string> serial;
        std::optional<long long> number;
    };
    struct Group {
        std::string name;
        std::vector<Key> keys;
    };
    std::vector<Group> groups;
    // Groups meet by lower-cased name, keys by exact name, so "Lamp" and "lamp" stay two entries
    // of one group.
    auto ingest = [&groups](const std::string& name, const ordered_json& keys) {
        const auto lower = unicode_lower(name);
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& x) { return unicode_lower(x.name) == lower; });
        if (g == groups.end()) {
            groups.push_back({name, {}});
            // push_back may move the vector's storage, so the iterator is taken anew from the end.
            g = groups.end() - 1;
        }
        if (!keys.is_array()) return;
        for (const auto& k : keys) {
            if (!k.is_object()) continue;
            const auto key_name = switch_key_name(k, true);
            if (key_name.empty()) continue;
            auto serial = switch_key_serial(k);
            auto number = switch_key_number(k);
            // A key without its own serial borrows that of its first real key, and also the first
            // of its `numbers` if it has no number itself. The other real keys are not consulted.
            if (serial.empty()) {
                const auto real = array_member(k, "real_keys");
                if (!real.empty()) {
                    serial = switch_key_serial(real.front());
                    if (number.is_null()) {
                        const auto numbers = array_member(real.front(), "numbers");
                        if (!numbers.empty()) number = numbers.front();
                    }
                }
            }
            std::optional<std::string> s = serial.empty() ? std::nullopt : std::optional(serial);
            const auto n = whole_number(number);
            auto same = std::find_if(g->keys.begin(), g->keys.end(),
                                     [&](const Key& x) { return x.name == key_name; });
            if (same != g->keys.end()) {
                // A repeated key only fills gaps. If "Lamp" first comes with serial A1 and no
                // number, and then with A1 and 2, the single entry ends as A1 and 2; values
                // already set are kept.
                if (!same->serial) same->serial = s;
                if (!same->number) same->number = n;
                continue;
            }
            g->keys.push_back({key_name, s, n});
        }
    };

    std::set<std::string> local_names;
    for (const auto& cfg : local_cache_groups(cache, ids)) {
        const auto name = cache_group_name(cfg);
        local_names.insert(unicode_lower(name));
        ingest(name, array_member(cfg, "keys"));
    }
    const auto file_groups = load_voice_key_groups(app);
    for (const auto& g : file_groups) {
        auto name = unicode_trim(voice_text(g, "name"));
        if (name.empty()) name = unicode_trim(voice_text(g, "group_name"));
        // Stricter than hydration: without local cache groups no stored group is admitted here,
        // which leaves the virtual groups below as the source.
        if (name.empty() || local_names.empty() || !local_names.count(unicode_lower(name))) continue;
        ingest(name, array_member(g, "keys"));
    }
    // Virtual groups are a fallback for the catalog, used only when the cache gave no group,
    // whereas hydration merges them in every time.
    if (groups.empty()) {
        const auto virtual_groups = app->virtual_key_groups();
        if (virtual_groups.is_object()) {
            for (auto it = virtual_groups.begin(); it != virtual_groups.end(); ++it) {
                if (!it.value().is_object() || is_deleted(it.value())) continue;
                ingest(virtual_group_name(it.key(), it.value(), false), array_member(it.value(), "keys"));
            }
        }
    }

    auto by_lower = [](const auto& a, const auto& b) {
        return unicode_lower(a.name) < unicode_lower(b.name);
    };
    // A stable sort keeps names that differ only in case in the order they were collected.
    std::stable_sort(groups.begin(), groups.end(), by_lower);
    ordered_json catalog = ordered_json::array();
    ordered_json healed = ordered_json::array();
    for (auto& g : groups) {
        std::stable_sort(g.keys.begin(), g.keys.end(), by_lower);
        ordered_json keys = ordered_json::array();
        ordered_json healed_keys = ordered_json::array();
        for (const auto& k : g.keys) {
            ordered_json entry{{"name", k.name}};
            if (k.serial) entry["serial"] = *k.serial;
            if (k.number) entry["number"] = *k.number;
            keys.push_back(entry);
            // The catalog lists a key even without serial or number, but only a complete one can
            // be switched, so only those go into the list meant for the file. A group left with no
            // such key is omitted from it.
            if (k.serial && !k.serial->empty() && k.number && *k.number > 0)
                healed_keys.push_back(
                    {{"name", k.name}, {"relay_serial", *k.serial}, {"relay_number", *k.number}});
        }
        catalog.push_back({{"name", g.name}, {"keys", keys}});
        if (!healed_keys.empty())
            healed.push_back({{"name", g.name}, {"id", nullptr}, {"keys", healed_keys}});
    }
    try {
        // Compares group names only, so a change in the keys alone does not trigger a write.
        // Stored Kitchen and Hall against collected hall and kitchen count as equal, which spares
        // rewriting the file on each call.
        if (sorted_lower_names(healed) != sorted_lower_names(file_groups)) save_voice_key_groups(app, healed);
    } catch (const std::exception& e) {
        // A failed write is only logged, because the catalog is already complete and is still
        // returned.
        common::log(std::string("voice_key_groups heal failed: ") + e.what());
    }
    return catalog;
}

}  // namespace qiv::automation
