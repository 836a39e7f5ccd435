/*
 * Loads, repairs and saves the voice settings JSON, and translates between spoken words and system
 * switch names with the alias table kept in it. Loading lays the file's members over the factory
 * values and then repairs single fields, so the caller gets a full object even when the file is
 * missing or broken. Saving uses the same overlay but normalises just the enabled flag and the
 * aliases before writing. The alias normaliser turns several input shapes into four linked tables,
 * which the text rewriting and the label lookups read.
 */
#include "automation/voice_config.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "automation/voice_app.hpp"
#include "automation/voice_text.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/layout.hpp"

namespace qiv::automation {

using ordered_json = nlohmann::ordered_json;

namespace {

std::string speech_base() {
    return "https://" + runtime::cloud_mqtt_host();
}
std::string factory_key() {
    return common::env_str("QIV_SPEECH_API_KEY", "");
}
std::string factory_stt_url() {
    return speech_base() + "/stt/v1/audio/transcriptions";
}
std::string factory_tts_url() {
    return speech_base() + "/tts/v1/audio/speech";
}

// Python-like truth of a stored value.
bool truth(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// `int(value or 5)` clamped to 2..12; anything else 5.
int record_seconds_of(const ordered_json& v) {
    constexpr int fallback = 5;
    long long n = fallback;
    // A stored number 0 is false and so gives 5, while the text "0" is true, parses to 0 and is
    // raised to 2 by the clamp.
    if (!truth(v)) {
        n = fallback;
    } else if (v.is_boolean()) {
        n = 1;
    } else if (v.is_number()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return fallback;
        // Clamped while still a double, so 1e300 becomes 12.0 before the integer conversion; NaN
        // has to leave above because no bound would stop it.
        n = common::whole_within(std::clamp(d, 2.0, 12.0)).value_or(fallback);
    } else if (v.is_string()) {
        const std::string t = common::trim(v.get<std::string>());
        std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        // Accepts an optional sign followed by digits. The limit of nine characters keeps stoll
        // from overflowing: "-3" parses and clamps to 2, "90" to 12, while "7.5" or a lone "+"
        // gives 5.
        if (i >= t.size() || t.size() > 9 ||
            !std::all_of(t.begin() + static_cast<long>(i), t.end(), ::isdigit))
            return fallback;
        n = std::stoll(t);
    } else {
        return fallback;
    }
    return static_cast<int>(std::clamp<long long>(n, 2, 12));
}

// Null, zero and empty values give 0.35, so a stored 0 is not kept. A finite number is taken as
// read, with no clamp to 0..1.
double min_confidence_of(const ordered_json& v) {
    constexpr double fallback = 0.35;
    if (!truth(v)) return fallback;
    if (v.is_boolean()) return 1.0;
    const auto n = common::number_value(v);
    return n && std::isfinite(*n) ? *n : fallback;
}

std::string trimmed_member(const ordered_json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const auto t = unicode_trim(voice_text(obj, k));
        if (!t.empty()) return t;
    }
    return "";
}

bool same_ci(const std::string& a, const std::string& b) {
    return unicode_lower(a) == unicode_lower(b);
}

// Undoes voice_alias_key: "Hall||Lamp" gives "Lamp". The last separator counts, and an id without
// one comes back as it is.
std::string bare_key_name(const std::string& key_id) {
    const auto at = key_id.rfind("||");
    return at == std::string::npos ? key_id : unicode_trim(key_id.substr(at + 2));
}

// Works in place on settings already laid over the factory values. The key must be settled first,
// because the last step copies it into an empty tts_api_key.
void normalize_loaded(ordered_json& cfg, const VoiceApp* app) {
    (void)app;
    auto key = unicode_trim(common::json_text(cfg["stt_api_key"]));
    if (key.empty()) key = factory_key();
    cfg["stt_api_key"] = key;

    const auto url = unicode_trim(common::json_text(cfg["stt_url"]));
    const auto retired = common::to_lower(common::trim(common::env_str("QIV_SPEECH_RETIRED_HOST", "")));
    // The test for an empty retired host is needed: find with an empty string succeeds at position
    // 0, which would reset every stored address.
    if (url.empty() || (!retired.empty() && unicode_lower(url).find(retired) != std::string::npos))
        cfg["stt_url"] = factory_stt_url();

    const auto model = unicode_trim(common::json_text(cfg["stt_model"]));
    if (model.empty() || model.rfind("whisper-large", 0) == 0) cfg["stt_model"] = "base";

    cfg["enabled"] = truth(cfg["enabled"]);
    cfg["record_seconds"] = record_seconds_of(cfg["record_seconds"]);
    cfg["min_confidence"] = min_confidence_of(cfg["min_confidence"]);
    cfg["voice_aliases"] = normalize_voice_aliases(cfg["voice_aliases"]);

    const auto mode = unicode_lower(unicode_trim(common::json_text(cfg["tts_mode"])));
    cfg["tts_mode"] = (mode == "local" || mode == "cloud") ? mode : "local";

    if (unicode_trim(common::json_text(cfg["tts_url"])).empty()) cfg["tts_url"] = factory_tts_url();
    if (unicode_trim(common::json_text(cfg["tts_api_key"])).empty()) cfg["tts_api_key"] = key;
}

// Shallow overlay: a member of top replaces the whole member of base, nested objects included. A
// file holding voice_aliases with just rows thus drops the other three tables until normalisation
// builds them again. A top that is not an object changes nothing.
void lay_over(ordered_json& base, const ordered_json& top) {
    if (!top.is_object()) return;
    for (auto it = top.begin(); it != top.end(); ++it) base[it.key()] = it.value();
}

}  // namespace

std::string voice_text(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return "";
    const auto it = obj.find(key);
    if (it == obj.end()) return "";
    return common::json_text(*it);
}

ordered_json factory_voice_config() {
    const std::string key = factory_key();
    return ordered_json{{"enabled", true},
                        {"stt_mode", "cloud"},
                        {"stt_url", factory_stt_url()},
                        {"stt_api_key", key},
                        {"stt_model", "base"},
                        {"language", "fa"},
                        {"record_seconds", 5},
                        {"min_confidence", 0.35},
                        {"min_switch_match", 0.45},
                        {"tts_feedback", true},
                        {"tts_mode", "local"},
                        {"tts_url", factory_tts_url()},
                        {"tts_api_key", key},
                        {"tts_voice", ""},
                        {"require_confirm_risky", true},
                        {"voice_aliases",
                         {{"rows", ordered_json::array()},
                          {"groups", ordered_json::object()},
                          {"keys", ordered_json::object()},
                          {"words", ordered_json::object()}}}};
}

std::filesystem::path voice_settings_path(const VoiceApp* app) {
    return std::filesystem::path(runtime::resolve_support_dir(app ? app->s_path() : "")) /
           kVoiceSettingsFileName;
}

ordered_json load_voice_config(const VoiceApp* app) {
    ordered_json cfg = factory_voice_config();
    const auto path = voice_settings_path(app);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        try {
            const auto text = common::read_file(path);
            if (!text) throw std::runtime_error("cannot read " + path.string());
            lay_over(cfg, common::parse_json_or_throw(*text));
        } catch (const std::exception& e) {
            common::log(std::string("voice config load failed: ") + e.what());
            cfg = factory_voice_config();
        }
    }
    normalize_loaded(cfg, app);
    return cfg;
}

// With replace false, members missing from cfg keep their loaded values: saving {"enabled": false}
// leaves a stored record_seconds of 8 at 8. With replace true they return to the factory values.
// Either way the whole object is written, defaults included.
ordered_json save_voice_config(const VoiceApp* app, const ordered_json& cfg, bool replace) {
    ordered_json out = replace ? factory_voice_config() : load_voice_config(app);
    lay_over(out, cfg);
    // Other members go to the file as cfg gave them; a record_seconds of 40 is written as 40 and
    // clamped to 12 at the next load.
    out["enabled"] = truth(out["enabled"]);
    out["voice_aliases"] = normalize_voice_aliases(out["voice_aliases"]);
    const auto path = voice_settings_path(app);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // The file holds the gateway keys: owner-only.
    std::string error;
    if (!common::write_store(path, common::dumps(out, common::JsonStyle::Indent2), &error, 0600))
        throw std::runtime_error("voice settings not written: " + error);
    return out;
}

// Collects (system, spoken) pairs in the order rows, groups, keys, words, then derives the linked
// tables from that list. A lone groups entry Hall: "big room" yields the same groups entry, one
// row, and the words entry "big room": Hall.
ordered_json normalize_voice_aliases(const ordered_json& raw) {
    ordered_json out{{"rows", ordered_json::array()},
                     {"groups", ordered_json::object()},
                     {"keys", ordered_json::object()},
                     {"words", ordered_json::object()}};
    if (!raw.is_object()) return out;
    std::vector<std::pair<std::string, std::string>> rows;
    auto has_like = [&rows](const std::string& system, const std::string& spoken) {
        return std::any_of(rows.begin(), rows.end(),
                           [&](const auto& r) { return same_ci(r.first, system) && r.second == spoken; });
    };
    if (auto it = raw.find("rows"); it != raw.end() && it->is_array()) {
        for (const auto& row : *it) {
            if (!row.is_object()) continue;
            auto system = trimmed_member(row, {"system", "name", "key"});
            auto spoken = trimmed_member(row, {"spoken", "alias", "word"});
            if (!system.empty() && !spoken.empty()) rows.emplace_back(system, spoken);
        }
    }
    if (auto it = raw.find("groups"); it != raw.end() && it->is_object()) {
        for (auto g = it->begin(); g != it->end(); ++g) {
            const auto system = unicode_trim(g.key());
            const auto spoken = unicode_trim(common::json_text(g.value()));
            if (system.empty() || spoken.empty()) continue;
            out["groups"][system] = spoken;
            if (!has_like(system, spoken)) rows.emplace_back(system, spoken);
        }
    }
    if (auto it = raw.find("keys"); it != raw.end()) {
        if (it->is_object()) {
            for (auto k = it->begin(); k != it->end(); ++k) {
                const auto id = unicode_trim(k.key());
                const auto spoken = unicode_trim(common::json_text(k.value()));
                if (id.empty() || spoken.empty()) continue;
                out["keys"][id] = spoken;
                const auto system = bare_key_name(id);
                // The row carries the bare key name while the keys table keeps the full id, so
                // equal names in two groups stay apart there.
                if (!system.empty() && !has_like(system, spoken)) rows.emplace_back(system, spoken);
            }
        } else if (it->is_array()) {
            for (const auto& k : *it) {
                if (!k.is_object()) continue;
                const auto group = trimmed_member(k, {"group"});
                const auto name = trimmed_member(k, {"name", "key"});
                const auto spoken = trimmed_member(k, {"alias", "spoken"});
                if (group.empty() || name.empty() || spoken.empty()) continue;
                out["keys"][voice_alias_key(group, name)] = spoken;
                if (!has_like(name, spoken)) rows.emplace_back(name, spoken);
            }
        }
    }
    if (auto it = raw.find("words"); it != raw.end() && it->is_object()) {
        for (auto w = it->begin(); w != it->end(); ++w) {
            const auto spoken = unicode_trim(w.key());
            const auto system = unicode_trim(common::json_text(w.value()));
            if (spoken.empty() || system.empty()) continue;
            if (!has_like(system, spoken)) rows.emplace_back(system, spoken);
        }
    }
    for (const auto& [system, spoken] : rows) {
        out["rows"].push_back({{"system", system}, {"spoken", spoken}});
        // A later row overwrites an earlier one with the same lowercased spoken form, so the
        // collecting order above decides conflicts: if rows maps "lamp" to A and words maps it to
        // B, B stays.
        out["words"][unicode_lower(spoken)] = system;
        // Key names enter groups here too, and an existing entry is kept; lookup_spoken_alias
        // therefore finds a plain key name in groups before it looks at keys.
        if (!out["groups"].contains(system)) out["groups"][system] = spoken;
    }
    return out;
}

std::string apply_voice_alias_text(const std::string& text, const ordered_json& aliases) {
    if (text.empty() || !aliases.is_object()) return text;
    // spoken form (folded) -> system name, in map order
    std::vector<std::pair<std::u32string, std::string>> forms;
    auto add = [&forms](const std::string& spoken, const std::string& system, bool override_existing) {
        // An empty form must not get in: the replace loop below would match it without moving
        // forward.
        if (spoken.empty() || system.empty()) return;
        const auto key = fold_case(to_u32(spoken));
        for (auto& f : forms) {
            if (f.first == key) {
                if (override_existing) f.second = system;
                return;
            }
        }
        forms.emplace_back(key, system);
    };
    // A non-empty words table stands in for rows; groups and keys afterwards add forms not yet
    // known and never override one.
    if (auto w = aliases.find("words"); w != aliases.end() && w->is_object() && !w->empty()) {
        for (auto it = w->begin(); it != w->end(); ++it) add(it.key(), common::json_text(it.value()), true);
    } else if (auto r = aliases.find("rows"); r != aliases.end() && r->is_array()) {
        for (const auto& row : *r) add(voice_text(row, "spoken"), voice_text(row, "system"), true);
    }
    if (auto g = aliases.find("groups"); g != aliases.end() && g->is_object())
        for (auto it = g->begin(); it != g->end(); ++it) add(common::json_text(it.value()), it.key(), false);
    if (auto k = aliases.find("keys"); k != aliases.end() && k->is_object())
        for (auto it = k->begin(); it != k->end(); ++it)
            add(common::json_text(it.value()), bare_key_name(it.key()), false);
    if (forms.empty()) return text;
    // Longest form first, so "wall lamp" is replaced before "lamp" can break it up. The stable
    // sort keeps insertion order among equal lengths.
    std::stable_sort(forms.begin(), forms.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::u32string running = to_u32(text);
    for (const auto& [form, system] : forms) {
        const std::u32string replacement = to_u32(system);
        // Matches are sought in the folded copy but cut out of the unfolded text at the same
        // positions, so fold_case has to keep one code point for one. Folding is repeated per form
        // because earlier replacements change the text.
        std::u32string folded = fold_case(running);
        std::u32string next;
        std::size_t pos = 0;
        for (std::size_t at = folded.find(form); at != std::u32string::npos; at = folded.find(form, pos)) {
            next.append(running, pos, at - pos);
            next += replacement;
            pos = at + form.size();
        }
        next.append(running, pos, std::u32string::npos);
        running = std::move(next);
    }
    return to_utf8(running);
}

std::string voice_alias_key(const std::string& group_name, const std::string& key_name) {
    const auto g = unicode_trim(group_name);
    const auto k = unicode_trim(key_name);
    return g.empty() ? k : g + "||" + k;
}

// Tries groups, then keys, then rows, and in the first two an exact name before a case-insensitive
// one. A blank alias does not end the search.
std::string lookup_spoken_alias(const std::string& system_name, const ordered_json* aliases) {
    const auto name = unicode_trim(system_name);
    if (name.empty() || !aliases || !aliases->is_object()) return "";
    auto non_empty = [](const ordered_json& v) { return unicode_trim(common::json_text(v)); };
    const auto groups = aliases->value("groups", ordered_json::object());
    const auto keys = aliases->value("keys", ordered_json::object());
    if (groups.is_object()) {
        if (auto it = groups.find(name); it != groups.end() && !non_empty(*it).empty()) return non_empty(*it);
        for (auto it = groups.begin(); it != groups.end(); ++it)
            if (same_ci(it.key(), name) && !non_empty(it.value()).empty()) return non_empty(it.value());
    }
    if (keys.is_object()) {
        if (auto it = keys.find(name); it != keys.end() && !non_empty(*it).empty()) return non_empty(*it);
        // A plain name also matches the part after the separator, so "Lamp" finds the first stored
        // id such as "Hall||Lamp", whichever group it belongs to.
        for (auto it = keys.begin(); it != keys.end(); ++it)
            if ((same_ci(it.key(), name) || same_ci(bare_key_name(it.key()), name)) &&
                !non_empty(it.value()).empty())
                return non_empty(it.value());
    }
    if (auto r = aliases->find("rows"); r != aliases->end() && r->is_array()) {
        for (const auto& row : *r) {
            const auto spoken = unicode_trim(voice_text(row, "spoken"));
            if (!spoken.empty() && same_ci(unicode_trim(voice_text(row, "system")), name)) return spoken;
        }
    }
    return "";
}

std::string spoken_label_for_switch(const std::string& group_name, const std::string& key_name,
                                    const std::string& fallback_label, const ordered_json* aliases) {
    const auto group = unicode_trim(group_name);
    const auto key = unicode_trim(key_name);
    const auto fallback = unicode_trim(fallback_label);
    const auto group_spoken = lookup_spoken_alias(group, aliases);
    std::string key_spoken;
    // The group-qualified id is looked up first so that equal key names in two groups can be
    // spoken differently; the plain key name is the second choice.
    if (!group.empty() && !key.empty())
        key_spoken = lookup_spoken_alias(voice_alias_key(group, key), aliases);
    if (key_spoken.empty()) key_spoken = lookup_spoken_alias(key, aliases);

    std::vector<std::string> parts;
    // A group name without an alias is used only if it holds non-ASCII text. With group "Hall"
    // unaliased and the key alias "big lamp", the label is just "big lamp".
    if (!group_spoken.empty()) {
        parts.push_back(group_spoken);
    } else if (has_non_ascii(group)) {
        parts.push_back(group);
    }
    if (!key_spoken.empty()) {
        parts.push_back(key_spoken);
    } else if (has_non_ascii(key)) {
        parts.push_back(key);
    } else if (!key.empty() && parts.empty()) {
        // An ASCII key is a late choice, used when no group part was found: a fallback with
        // non-ASCII text replaces it, and beside a group part the key is left out.
        if (has_non_ascii(fallback)) return fallback;
        parts.push_back(key);
    }
    if (!parts.empty()) return common::join(parts, " ");
    // Reached only with a blank key and a group that gave no part.
    if (!fallback.empty()) return fallback;
    if (!key.empty()) return key;
    if (!group.empty()) return group;
    return "کلید";
}

}  // namespace qiv::automation
