/*
 * Publishes the site's state as retained messages to the cloud broker, from JSON files in the
 * support directory and from copies the hooks hand out. A ping that finds the cloud user idle asks
 * the bridge to schedule a full push; _push_smartpanel_state_to_cloud works through its steps in
 * order, each guarding its own failures so that the next still runs. Where two steps write one
 * topic, the later payload stays. The free functions that build ids, lists and payloads do no I/O.
 * The registry of three-channel panels is read from disk on each use and written under
 * registry_mu_.
 */
#include "runtime/cloud_snapshots.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/cloud_topics.hpp"

namespace qiv::runtime {

using common::log;
using common::truthy;
using nlohmann::ordered_json;

namespace {

// Seconds handed to the bridge with each push as the lifetime of its echo note; the kind of topic
// decides which one applies.
constexpr double kBitmapEchoSec = 5.0;
constexpr double kConfigEchoSec = 60.0;
constexpr double kRulesEchoSec = 8.0;
constexpr double kSnapshotEchoSec = 5.0;

// Compared without regard to case. Callers treat this word as a placeholder in a serial or id
// field, not as a real board, and leave it out.
bool is_group_key(std::string_view s) {
    return common::to_lower(s) == "group_key";
}

std::string slash_to_underscore(std::string s) {
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

// The text of a JSON scalar as the files hold it: strings as they are, numbers written out;
// booleans read empty, unlike common::json_text.
std::string text_of(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return {};
}

// Gives an empty text for a non-object, a missing field or a value that is neither string nor
// number, so callers can pass unchecked rows.
std::string field_text(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it == obj.end() ? std::string() : text_of(*it);
}

bool is_deleted(const ordered_json& entry) {
    auto it = entry.find("deleted");
    return it != entry.end() && truthy(*it);
}

// At least six characters, all hex digits: "A1B2C3" and "123456" qualify, "abc" does not. Such ids
// are matched in upper and lower case as well.
bool is_hex_alias(std::string_view s) {
    return s.size() >= 6 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// A key entry's board serial ("relay_serial", else "serial"), trimmed; empty for GROUP_KEY.
std::string key_serial(const ordered_json& key) {
    // "serial" is consulted just when "relay_serial" is blank; a GROUP_KEY in "relay_serial" ends
    // the search and gives an empty result.
    std::string s = common::trim(field_text(key, "relay_serial"));
    if (s.empty()) s = common::trim(field_text(key, "serial"));
    return is_group_key(s) ? std::string() : s;
}

std::optional<int> int_of(const ordered_json& v) {
    auto n = common::number_value(v);
    if (!n) return std::nullopt;
    return static_cast<int>(*n);
}

// Missing: nullopt with `error` empty; unreadable: nullopt with `error` set.
std::optional<ordered_json> read_json_file(const std::filesystem::path& path, std::string& error) {
    error.clear();
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as missing instead of
    // throwing.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    auto text = common::read_file(path);
    if (!text) {
        error = "cannot read " + path.filename().string();
        return std::nullopt;
    }
    try {
        // The parser's exception ends here as text in `error`, so callers can tell a broken file
        // from an absent one.
        return common::parse_json_or_throw(*text);
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace

// ---- pure rules ------------------------------------------------------------------------------

std::optional<std::string> key_group_config_id(const std::string& key, const ordered_json& entry) {
    // Picks the last level of the topic smartpanel/config/<id>. Slashes become underscores because
    // a slash would add a topic level, which a "smartpanel/config/+" subscription does not match.
    if (!entry.is_object() || is_deleted(entry)) return std::nullopt;
    const std::string raw_name = common::trim(field_text(entry, "name"));
    if (raw_name.empty()) return std::nullopt;
    const std::string name = slash_to_underscore(raw_name);
    const std::string id = slash_to_underscore(common::trim(field_text(entry, "id")));
    const std::string obj_key = slash_to_underscore(common::trim(key));

    // One key with a real board serial is enough to make the group a hardware group; such groups
    // prefer a stable id over the display name.
    bool hardware = false;
    if (auto keys = entry.find("keys"); keys != entry.end() && keys->is_array())
        for (const auto& k : *keys) hardware = hardware || !key_serial(k).empty();
    if (hardware) {
        // A candidate that merely repeats the name, as written or with slashes or blanks replaced,
        // is no separate id. With name "Hall 1", id "Hall_1" and object key "AB12", the id is
        // skipped and "AB12" is returned. If no candidate is left, the name is used, as for groups
        // without hardware.
        std::string spaced = raw_name;
        std::replace(spaced.begin(), spaced.end(), ' ', '_');
        std::vector<std::string> candidates{id};
        if (obj_key != id) candidates.push_back(obj_key);
        for (const auto& c : candidates) {
            if (c.empty() || is_group_key(c) || c == name || c == spaced || c == raw_name) continue;
            return c;
        }
    }
    return name;
}

// Builds a lookup from each live group's name, id and object key to its display name, then runs
// the references through it. A reference that matches nothing stays as it is, so names already
// resolved pass through unchanged.
ordered_json _normalize_smartpanel_sub_groups_to_names(const ordered_json& all_groups,
                                                       const ordered_json& refs) {
    if (!all_groups.is_object() || !refs.is_array()) return nullptr;
    // try_emplace keeps the earlier entry, so when two groups share an alias, the one that comes
    // first in the document gets it.
    std::map<std::string, std::string> alias;  // first entry wins
    auto add = [&](const std::string& a, const std::string& display) {
        if (a.empty()) return;
        alias.try_emplace(a, display);
        alias.try_emplace(slash_to_underscore(a), display);
        if (is_hex_alias(a)) {
            alias.try_emplace(common::to_upper(a), display);
            alias.try_emplace(common::to_lower(a), display);
        }
    };
    for (const auto& [key, entry] : all_groups.items()) {
        if (!entry.is_object() || is_deleted(entry)) continue;
        const std::string name = common::trim(field_text(entry, "name"));
        const std::string id = common::trim(field_text(entry, "id"));
        // A group without a name is shown by its id, and without either by its object key, so an
        // alias does not resolve to an empty text.
        const std::string display = !name.empty() ? name : !id.empty() ? id : key;
        add(name, display);
        add(id, display);
        add(key, display);
    }
    ordered_json out = ordered_json::array();
    std::set<std::string> seen;
    for (const auto& r : refs) {
        const std::string ref = common::trim(text_of(r));
        if (ref.empty()) continue;
        // The exact form is tried before the altered ones. With a group of id "ab12cd" and name
        // "Hall/1", the references "AB12CD", "Hall_1" and "Hall/1" all resolve to "Hall/1".
        std::vector<std::string> forms{ref, slash_to_underscore(ref)};
        if (is_hex_alias(ref)) {
            forms.push_back(common::to_upper(ref));
            forms.push_back(common::to_lower(ref));
        }
        std::string resolved = ref;
        for (const auto& f : forms)
            if (auto it = alias.find(f); it != alias.end()) {
                resolved = it->second;
                break;
            }
        // Different references to one group collapse into a single name, which keeps the position
        // of the first.
        if (seen.insert(resolved).second) out.push_back(resolved);
    }
    return out;
}

// Works on a copy, so the stored group is untouched. Just the first element of "global" is looked
// at; an entry without a list of sub groups there goes out unchanged.
ordered_json key_group_config_payload(const ordered_json& all_groups, const ordered_json& entry) {
    ordered_json payload = entry;
    auto global = payload.find("global");
    if (global == payload.end() || !global->is_array() || global->empty() || !(*global)[0].is_object())
        return payload;
    auto& first = (*global)[0];
    const char* found = nullptr;
    // "Sub_Group" is preferred, but if it is absent or not a list, the lower-case spelling is
    // used.
    for (const char* k : {"Sub_Group", "sub_group"})
        if (auto it = first.find(k); it != first.end() && it->is_array()) {
            found = k;
            break;
        }
    if (!found) return payload;
    // The names must be computed before the erase below, since `found` may be the very "sub_group"
    // field that is removed. The result then carries the "Sub_Group" spelling alone.
    ordered_json names = _normalize_smartpanel_sub_groups_to_names(all_groups, first[found]);
    first.erase("sub_group");
    first["Sub_Group"] = std::move(names);
    return payload;
}

// Accepts a list of serials, an object of serial to number, or an object of serial to
// {"relay_cnt"} or {"count"}, each either bare or under "panels". {"panels": {"A1": {"relay_cnt":
// 3}, "B2": 2}} gives A1 with 3 and drops B2.
std::map<std::string, int> parse_smart_key_panels(const ordered_json& doc) {
    std::map<std::string, int> out;
    auto keep = [&](const std::string& serial, std::optional<int> count) {
        const std::string s = common::trim(serial);
        // An unreadable count is nullopt, which does not equal 3, so that entry is dropped too.
        if (!s.empty() && !is_group_key(s) && count == 3) out[s] = 3;
    };
    const ordered_json* panels = &doc;
    if (doc.is_object())
        if (auto it = doc.find("panels"); it != doc.end()) panels = &*it;
    if (panels->is_array()) {
        // A plain list carries no counts; being listed is taken to mean three channels.
        for (const auto& s : *panels)
            if (s.is_string()) keep(s.get<std::string>(), 3);
    } else if (panels->is_object()) {
        for (const auto& [serial, v] : panels->items()) {
            std::optional<int> count;
            if (v.is_number())
                count = int_of(v);
            else if (v.is_object())
                for (const char* k : {"relay_cnt", "count"})
                    if (auto it = v.find(k); !count && it != v.end()) count = int_of(*it);
            keep(serial, count);
        }
    }
    return out;
}

// The status text supplies the count when none is set: status "101", input "1" and count 0 give
// "101:100:3".
std::optional<std::string> relay_bitmap_payload(const RelayBitmap& state) {
    int count = state.count;
    if (count <= 0 && !state.status.empty()) count = static_cast<int>(state.status.size());
    if (count <= 0) return std::nullopt;
    const auto n = static_cast<std::size_t>(count);
    // The input is cut or padded with zeros to the channel count, so a missing input text reads as
    // all zeros.
    std::string input = state.input.substr(0, n);
    input.resize(n, '0');
    return state.status.substr(0, n) + ":" + input + ":" + std::to_string(count);
}

// Merges the sources in two passes: first each board's highest known channel number is collected,
// then the boards are divided between relays and keys. The second pass needs the final counts and
// the full set of touch boards, so it must stay last.
DiscoveryLists build_discovery_lists(const DiscoveryInputs& in) {
    std::map<std::string, int> counts;
    std::set<std::string> keys;
    // Notes the serial even without a usable hint, leaving its count at 0 for "unknown". Hints can
    // raise a count but not lower it, so the order of the sources does not matter.
    auto raise = [&](const std::string& serial, int hint) {
        const std::string s = common::trim(serial);
        if (s.empty() || is_group_key(s)) return;
        int& c = counts.try_emplace(s, 0).first->second;
        if (hint > 0) c = std::max(c, hint);
    };
    // Looks at channel_counts alone. A panel known just from the registry therefore stays in the
    // relay list as well as the key list until its channel count is also 3.
    auto three_channels = [&](const std::string& s) {
        auto it = in.channel_counts.find(s);
        return it != in.channel_counts.end() && it->second == 3;
    };

    // Touch boards are exempt from the three-channel rule below: a board with three channels that
    // serves a touch key is still listed as a relay.
    std::set<std::string> touch;
    for (const auto& d : in.touch_keys)
        if (!common::trim(d.relay_serial).empty()) touch.insert(common::trim(d.relay_serial));
    // Without a relay serial the device is listed under its packid. The channel hint is gangs,
    // else mode, else 1, held within 1 to 4, so gangs 6 counts as 4.
    for (const auto& d : in.touch_keys)
        raise(d.relay_serial.empty() ? d.packid : d.relay_serial,
              std::clamp(d.gangs.value_or(d.mode.value_or(1)), 1, 4));
    for (const auto& [serial, count] : in.smart_key_panels) {
        keys.insert(serial);
        raise(serial, count);
    }
    for (const auto& [serial, st] : in.relay_string_states) raise(serial, st.count);
    // Splits at the last underscore, so a serial may itself contain some: "AB_12_4" is board
    // "AB_12", channel 4. A suffix that is no number reads as 0, which records the board without a
    // hint.
    for (const auto& ref : in.relay_state_keys)
        if (auto at = ref.rfind('_'); at != std::string::npos)
            raise(ref.substr(0, at), std::atoi(ref.c_str() + at + 1));
    for (const auto& [serial, count] : in.channel_counts) raise(serial, count);

    if (in.key_groups && in.key_groups->is_object())
        for (const auto& [key, group] : in.key_groups->items()) {
            if (!group.is_object() || is_deleted(group)) continue;
            // The group itself becomes a key device, under its id or else its object key, even
            // when its list of keys is missing.
            std::string id = common::trim(field_text(group, "id"));
            if (id.empty()) id = key;
            if (!id.empty() && !is_group_key(id)) keys.insert(id);
            auto list = group.find("keys");
            if (list == group.end() || !list->is_array()) continue;
            for (const auto& k : *list) {
                const std::string serial = key_serial(k);
                if (serial.empty()) continue;
                // A key's channel number serves as a lower bound for the board's size: keys on
                // channels 2 and 4 raise the count to at least 4.
                std::optional<int> number;
                for (const char* f : {"relay_number", "number"})
                    if (auto it = k.find(f); !number && it != k.end()) number = int_of(*it);
                raise(serial, number.value_or(0));
                if (!touch.contains(serial) && three_channels(serial)) keys.insert(serial);
            }
        }

    DiscoveryLists out;
    // Iterates over copies, so replacing an unknown count with 32 changes what is listed but not
    // the collected map.
    for (auto [serial, count] : counts) {
        if (count <= 0) count = 32;
        // A three-channel board without a touch key moves to the key list and is left out of the
        // relays, and so gets no entry in `names`.
        if (!touch.contains(serial) && three_channels(serial)) {
            keys.insert(serial);
            continue;
        }
        out.relays.emplace_back(serial, count);
        if (auto it = in.names.find(serial); it != in.names.end()) out.names[serial] = it->second;
    }
    out.keys.assign(keys.begin(), keys.end());
    return out;
}

// "name" is present just for boards that have one; readers of the list have to cope with its
// absence.
std::string DiscoveryLists::relay_payload() const {
    ordered_json list = ordered_json::array();
    for (const auto& [serial, count] : relays) {
        ordered_json e = {{"serial", serial}, {"count", count}};
        if (auto it = names.find(serial); it != names.end()) e["name"] = it->second;
        list.push_back(std::move(e));
    }
    return common::dumps(list);
}

std::string DiscoveryLists::key_payload() const {
    return common::dumps(ordered_json(keys));
}

// ---- the component ---------------------------------------------------------------------------

CloudSnapshots::CloudSnapshots(CloudSnapshotsContext ctx) : ctx_(std::move(ctx)) {
    // Filling in the clock here lets the other methods use it without a null check.
    if (!ctx_.clock) ctx_.clock = common::system_clock();
}

double CloudSnapshots::unix_now() const {
    return common::epoch_seconds(ctx_.clock->system_now());
}

// An empty payload is a valid ping and is answered with an empty requestId. A payload that does
// not parse as an object is logged and gets no pong, nor does it count as user activity.
void CloudSnapshots::_on_smartpanel_ping(common::MqttClient& client, const common::MqttMessage& message) {
    try {
        ordered_json data = ordered_json::object();
        if (!common::trim(message.payload).empty()) {
            std::string error;
            auto parsed = common::lenient_parse_object(message.payload, &error);
            if (!parsed) throw std::runtime_error(error.empty() ? "not an object" : error);
            data = std::move(*parsed);
        }
        // Either spelling is accepted, and the value goes back with its JSON type, so a numeric id
        // returns as a number. Empty or zero values count as missing.
        ordered_json request_id = "";
        for (const char* k : {"requestId", "request_id"})
            if (auto it = data.find(k); it != data.end() && truthy(*it)) {
                request_id = *it;
                break;
            }
        // Built before the cloud work, so "ts" is taken ahead of the pushes that may follow.
        const ordered_json pong = {{"requestId", request_id}, {"ts", unix_now()}};
        if (CloudBridge* cloud = ctx_.cloud) {
            // The old state must be read before the activity is marked; afterwards a return from
            // idle could no longer be told from a steady stream of pings, and the full push
            // depends on that difference.
            const bool was_active = cloud->_is_cloud_user_active();
            cloud->_mark_cloud_user_activity();
            if (!was_active) {
                cloud->_push_relay_states_if_due();
                cloud->_schedule_cloud_full_state_push("ping_reactivate");
            }
        }
        client.publish("smartpanel/pong", common::dumps(pong), 1, false);
    } catch (const std::exception& e) {
        log(std::string("Smartpanel ping handler: ") + e.what());
    }
}

// The one route for retained snapshot messages other than the rules push. It needs a non-null
// client and bridge, which the public methods check before they call down to here.
bool CloudSnapshots::publish(const std::shared_ptr<common::MqttClient>& c, const std::string& local_topic,
                             const std::string& payload, int qos, double echo_ttl) {
    // Noted first: the broker hands our own retained copy straight back.
    ctx_.cloud->_register_cloud_mirror_echo(local_topic, payload, echo_ttl);
    const auto r =
        c->publish_raw(cloud_topic_for(ctx_.cloud->device_uuid(), local_topic), payload, qos, true);
    // Just a failure already known at this point counts. A publish still in flight returns true,
    // so "pushed" in the log means handed over, not confirmed.
    if (r.done() && !r.ok()) {
        log("Cloud push " + local_topic + ": " + r.error());
        return false;
    }
    return true;
}

// Sends one retained message per group that has a configuration id. Two groups that yield the same
// id share a topic, and the later one's payload is what remains.
void CloudSnapshots::push_group_configs(const std::shared_ptr<common::MqttClient>& c,
                                        const ordered_json& groups) {
    if (!groups.is_object()) return;
    const std::string uuid = ctx_.cloud->device_uuid();
    for (const auto& [key, entry] : groups.items()) {
        const auto id = key_group_config_id(key, entry);
        if (!id) continue;
        // The whole group object goes along with the entry, because sub group references can point
        // to any other group in it.
        const std::string topic = "smartpanel/config/" + *id;
        if (publish(c, topic, common::dumps(key_group_config_payload(groups, entry)), 1, kConfigEchoSec))
            log("Cloud: pushed " + topic + " → " + cloud_topic_for(uuid, topic));
    }
}

// Publishes one support file as a single message. Errors are caught here, so a broken file does
// not keep the following ones from being sent.
void CloudSnapshots::push_file(const std::shared_ptr<common::MqttClient>& c, const std::string& file,
                               const std::string& local_topic, const char* list_key,
                               bool with_group_configs) {
    try {
        std::string error;
        auto doc = read_json_file(ctx_.support_dir / file, error);
        if (!doc) {
            // A missing file is normal and returns quietly, leaving whatever the cloud broker
            // already retains; an unreadable one goes to the log through the catch below.
            if (!error.empty()) throw std::runtime_error(error);
            return;
        }
        // Strips the wrapper object, so {"curtains": [...]} goes out as the bare list; a file that
        // is already a list is sent as it is. The explicit copy matters: `it` points into the
        // document that the assignment replaces.
        if (list_key && doc->is_object())
            if (auto it = doc->find(list_key); it != doc->end() && it->is_array()) doc = ordered_json(*it);
        if (publish(c, local_topic, common::dumps(*doc), 1, kSnapshotEchoSec))
            log("Cloud: pushed " + local_topic + " → " +
                cloud_topic_for(ctx_.cloud->device_uuid(), local_topic));
        // Does not depend on the outcome of the publish above; the group configurations are tried
        // even if the whole document failed.
        if (with_group_configs) push_group_configs(c, *doc);
    } catch (const std::exception& e) {
        log("Cloud push " + file + ": " + e.what());
    }
}

// Does nothing without a client, a bridge or a device id, since the id is part of the cloud
// topics.
void CloudSnapshots::_push_smartpanel_state_to_cloud(const std::shared_ptr<common::MqttClient>& c) {
    if (!c || !ctx_.cloud) return;
    const std::string uuid = ctx_.cloud->device_uuid();
    if (uuid.empty()) return;
    const auto& h = ctx_.hooks;
    auto pushed = [&](const std::string& topic) {
        log("Cloud: pushed " + topic + " → " + cloud_topic_for(uuid, topic));
    };

    try {  // 1. home modes
        auto modes = h.home_modes ? h.home_modes() : std::nullopt;
        // The three home mode topics are attempted together or not at all; an empty configuration
        // does not overwrite what the cloud holds.
        if (modes && modes->first.is_object() && modes->second.is_object() && !modes->second.empty()) {
            for (const auto& [topic, value] : {std::pair{"smartpanel/home_modes/registry", &modes->first},
                                               std::pair{"smartpanel/home_modes/config", &modes->second}})
                if (publish(c, topic, common::dumps(*value), 1, kSnapshotEchoSec)) pushed(topic);
            // An empty text here goes out as an empty retained payload, which in MQTT removes the
            // stored message: no active mode is then retained.
            const std::string active = h.home_modes_active ? h.home_modes_active() : "";
            if (publish(c, "smartpanel/home_modes/active", active, 1, kSnapshotEchoSec))
                pushed("smartpanel/home_modes/active");
        }
    } catch (const std::exception& e) {
        log(std::string("Cloud: home_modes v2 push error: ") + e.what());
    }

    // 2. files
    push_file(c, "smartpanel_virtual_key_groups.json", "smartpanel/groupkeys", nullptr, true);
    push_file(c, "smartpanel_curtains.json", "smartpanel/curtains", "curtains", false);
    push_file(c, "smartpanel_curtain_groups.json", "smartpanel/curtain_groups", "curtain_groups", false);
    push_file(c, "cloud_permissions.json", "smartpanel/cloud_permissions", nullptr, false);
    push_file(c, "smartpanel_rules.json", "smartpanel/rouls", nullptr, false);
    push_file(c, "thermostat_schedules.json", "smartpanel/thermostat_schedules", nullptr, false);

    // Uses the same topic as the rules file just pushed, so the rules in memory replace the file's
    // when there are some, and the file's stand when the hook returns null. This push goes through
    // the bridge's current client, not through `c`.
    try {  // 3. rules in memory
        if (h.memory_rules)
            if (auto rules = h.memory_rules(); rules.is_object())
                _push_scenario_rules_to_cloud(common::dumps(rules), "memory");
    } catch (const std::exception& e) {
        log(std::string("Cloud push rules in memory: ") + e.what());
    }

    try {  // 4. air sensors
        std::string error;
        // An absent file and one that is not a list both skip the sensor ids without a log entry;
        // `error` is set just for a file that cannot be read or parsed.
        if (auto rows = read_json_file(ctx_.support_dir / "air_data.json", error); rows && rows->is_array()) {
            ordered_json serials = ordered_json::array();
            for (const auto& row : *rows) {
                std::string sn = field_text(row, "sn");
                if (sn.empty()) sn = field_text(row, "serial");
                if (!sn.empty()) serials.push_back(sn);
            }
            if (!serials.empty() &&
                publish(c, "smartpanel/sensorids", common::dumps(serials), 1, kSnapshotEchoSec))
                pushed("smartpanel/sensorids");
        } else if (!error.empty()) {
            log("Cloud push air_data.json: " + error);
        }
        // One time stamp serves all readings of this run. It is the time of the push, not of the
        // measurement.
        const double ms = std::floor(unix_now() * 1000);
        const auto air =
            h.latest_air ? h.latest_air() : std::map<std::string, std::map<std::string, double>>{};
        for (const auto& [serial, values] : air) {
            ordered_json reading = ordered_json::object();
            // The reading is kept in memory as "pm1" but published as "pm1.0"; other names pass
            // unchanged.
            for (const auto& [k, v] : values) reading[k == "pm1" ? "pm1.0" : k] = v;
            reading["updated_at"] = static_cast<long long>(ms);
            const std::string topic = "/QIV/AIR" + serial;
            if (publish(c, topic, common::dumps(reading), 1, kSnapshotEchoSec)) pushed(topic);
        }
    } catch (const std::exception& e) {
        log(std::string("Cloud push air sensors: ") + e.what());
    }

    // 5. the dispatcher's caches
    const std::pair<const char*, const std::function<std::map<std::string, std::string>()>*> caches[] = {
        {"smartpanel/status/+", &h.status_cache},
        {"ac/+/state", &h.ac_cache},
        {"smartpanel/config/+", &h.config_cache}};
    // Runs after the group configurations from the file, so a cached payload for the same
    // smartpanel/config topic is the one left on the broker.
    for (const auto& [family, source] : caches) {
        try {
            if (!*source) continue;
            // Cached configurations get the same echo lifetime as those pushed from the file, 60
            // seconds instead of 5.
            const bool config = std::string_view(family) == "smartpanel/config/+";
            int n = 0;
            // Iterates over the copy the hook returned. Each publish adds 1 or 0, so `n` counts
            // the successes.
            for (const auto& [topic, payload] : (*source)())
                n += publish(c, topic, payload, 1, config ? kConfigEchoSec : kSnapshotEchoSec);
            if (n > 0)
                log("Cloud: pushed " + std::to_string(n) + " " + family + " → " +
                    cloud_topic_for(uuid, family));
        } catch (const std::exception& e) {
            log(std::string("Cloud push ") + family + ": " + e.what());
        }
    }

    // 6. music and speaker lists, on the local broker (the live mirror carries them)
    for (const auto* step : {&h.publish_music_lists, &h.republish_speakers}) {
        // A try for each step, so that a failure in the music lists does not hold back the
        // speakers.
        try {
            if (*step) (*step)();
        } catch (const std::exception& e) {
            log(std::string("Cloud push music/speaker lists: ") + e.what());
        }
    }

    // 7 and 8. device lists, relay bitmaps
    _push_gilsa_discovery_to_cloud();
}

// Returns 0 when there is no bridge, client, device id, engine or source of states, as well as
// when nothing was sent.
int CloudSnapshots::_push_relay_string_states_to_cloud(std::shared_ptr<common::MqttClient> c) {
    if (!ctx_.cloud) return 0;
    if (!c) c = ctx_.cloud->cloud_client();
    const std::string uuid = ctx_.cloud->device_uuid();
    const auto& h = ctx_.hooks;
    if (!c || uuid.empty() || !h.has_engine || !h.has_engine() || !h.relay_string_states) return 0;
    int n = 0;
    for (const auto& [serial, state] : h.relay_string_states()) {
        if (serial.empty() || is_group_key(serial)) continue;
        auto payload = relay_bitmap_payload(state);
        if (!payload) continue;
        // Bitmaps go out with QoS 0, without a delivery handshake, while the other snapshot
        // messages use QoS 1.
        n += publish(c, "/QIV/relay" + serial + "/out/string", *payload, 0, kBitmapEchoSec);
    }
    if (n > 0)
        log("Cloud: pushed " + std::to_string(n) + " relay bitmaps → " +
            cloud_topic_for(uuid, "/QIV/relay+/out/string"));
    return n;
}

// Always uses the bridge's current client. A blank payload is allowed and logged as a clear;
// `source` appears in the log alone.
bool CloudSnapshots::_push_scenario_rules_to_cloud(const std::string& payload, const std::string& source) {
    const auto c = ctx_.cloud ? ctx_.cloud->cloud_client() : nullptr;
    const std::string uuid = c ? ctx_.cloud->device_uuid() : "";
    if (!c || uuid.empty()) return false;
    const std::string topic = cloud_topic_for(uuid, "smartpanel/rouls");
    try {
        // As in publish, the echo is noted before the message leaves, or the copy coming back
        // could arrive ahead of the note.
        ctx_.cloud->_register_cloud_mirror_echo("smartpanel/rouls", payload, kRulesEchoSec);
        const auto r = c->publish_raw(topic, payload, 1, true);
        // Thrown so that a refused publish and an exception from the client end in the same log
        // line and the same false.
        if (r.done() && !r.ok()) throw std::runtime_error(r.error());
        log(std::string("Cloud: pushed smartpanel/rouls (retained)") +
            (common::trim(payload).empty() ? " (clear/tombstone)" : "") + " → " + topic +
            (source.empty() ? "" : " [" + source + "]"));
        return true;
    } catch (const std::exception& e) {
        log(std::string("Cloud push smartpanel/rouls: ") + e.what());
        return false;
    }
}

// Gathers files and hooks into one DiscoveryInputs and returns the relay and key payloads. A
// missing hook or file just leaves its input empty.
std::pair<std::string, std::string> CloudSnapshots::_collect_smartpanel_discovery_snapshots() {
    const auto& h = ctx_.hooks;
    DiscoveryInputs in;
    if (h.touch_key_devices) in.touch_keys = h.touch_key_devices();
    in.smart_key_panels = _load_known_smart_key_panels();
    if (h.relay_string_states) in.relay_string_states = h.relay_string_states();
    if (h.relay_state_keys) in.relay_state_keys = h.relay_state_keys();
    if (h.relay_channel_counts) in.channel_counts = h.relay_channel_counts();
    std::string error;
    auto groups = read_json_file(ctx_.support_dir / "smartpanel_virtual_key_groups.json", error);
    if (!error.empty()) log("Cloud discovery: groupkeys read error: " + error);
    // Points into the local `groups`, which therefore has to outlive the call to
    // build_discovery_lists below.
    in.key_groups = groups ? &*groups : nullptr;
    // `error` can be reused because read_json_file clears it first; an earlier failure is not
    // reported again here.
    auto names = read_json_file(ctx_.support_dir / "smartpanel_relay_serial_names.json", error);
    if (!error.empty()) log("Cloud discovery: relay serial names read error: " + error);
    if (names && names->is_object())
        for (const auto& [serial, name] : names->items()) {
            const std::string s = common::trim(serial), n = common::trim(text_of(name));
            if (!s.empty() && !n.empty()) in.names[s] = n;
        }
    const DiscoveryLists lists = build_discovery_lists(in);
    // An empty list becomes an empty text instead of "[]", which tells the caller to skip the
    // topic and leave the cloud's retained list alone.
    return {lists.relays.empty() ? "" : lists.relay_payload(), lists.keys.empty() ? "" : lists.key_payload()};
}

// The client is fetched once, so the lists and the bitmaps go over the same connection. An
// exception while gathering the lists skips the bitmaps too.
void CloudSnapshots::_push_gilsa_discovery_to_cloud() {
    const auto c = ctx_.cloud ? ctx_.cloud->cloud_client() : nullptr;
    if (!c || ctx_.cloud->device_uuid().empty()) return;
    try {
        const auto [relays, keys] = _collect_smartpanel_discovery_snapshots();
        const std::string uuid = ctx_.cloud->device_uuid();
        for (const auto& [topic, payload] :
             {std::pair{"smartpanel/relayids", &relays}, std::pair{"smartpanel/keyids", &keys}})
            if (!payload->empty() && publish(c, topic, *payload, 1, kSnapshotEchoSec))
                log(std::string("Cloud: pushed ") + topic + " → " + cloud_topic_for(uuid, topic));
        _push_relay_string_states_to_cloud(c);
    } catch (const std::exception& e) {
        log(std::string("Cloud push after Gilsa discovery: ") + e.what());
    }
}

// Takes no lock: _remember_smart_key_panel calls it while holding registry_mu_, and locking a
// std::mutex twice on one thread is undefined.
std::map<std::string, int> CloudSnapshots::_load_known_smart_key_panels() const {
    std::string error;
    auto doc = read_json_file(ctx_.support_dir / kSmartKeyPanelsFile, error);
    if (!error.empty()) log("Cloud discovery: smart_key_panels read error: " + error);
    return doc ? parse_smart_key_panels(*doc) : std::map<std::string, int>{};
}

// Hands the panels known from earlier runs to the engine. build_discovery_lists recognises a key
// panel by its channel count, so without this a remembered board could be listed as a relay.
void CloudSnapshots::_hydrate_scenario_engine_smart_key_panels() {
    if (!ctx_.hooks.set_relay_channel_count) return;
    for (const auto& [serial, count] : _load_known_smart_key_panels())
        ctx_.hooks.set_relay_channel_count(serial, count);
}

void CloudSnapshots::_remember_smart_key_panel(const std::string& serial_in, int relay_cnt) {
    const std::string serial = common::trim(serial_in);
    if (serial.empty() || is_group_key(serial) || relay_cnt != 3) return;
    // Runs before the lock and before the check for a known panel, so the engine is told even when
    // the file needs no change, and the hook does not run under registry_mu_.
    if (ctx_.hooks.set_relay_channel_count) ctx_.hooks.set_relay_channel_count(serial, relay_cnt);
    // Held from the read to the write; otherwise two callers could load the same map and the
    // second write would lose the first one's panel.
    std::lock_guard lk(registry_mu_);
    auto panels = _load_known_smart_key_panels();
    // A known panel leaves the file as it is, so repeated sightings cause no disk writes and do
    // not move "last_updated".
    if (auto it = panels.find(serial); it != panels.end() && it->second == relay_cnt) return;
    panels[serial] = relay_cnt;
    ordered_json doc = {
        {"panels", ordered_json::object()},
        {"last_updated", common::format_local(ctx_.clock->system_now(), "%Y-%m-%dT%H:%M:%S")}};
    // Writes a form that parse_smart_key_panels reads back: {"panels": {"A1": {"relay_cnt": 3}}}.
    // The wrapper keeps "last_updated" apart from the serials.
    for (const auto& [s, n] : panels) doc["panels"][s] = {{"relay_cnt", n}};
    std::string error;
    if (!common::write_store(ctx_.support_dir / kSmartKeyPanelsFile,
                             common::dumps(doc, common::JsonStyle::Indent2) + "\n", &error))
        log("Cloud discovery: smart_key_panels write error: " + error);
}

}  // namespace qiv::runtime
