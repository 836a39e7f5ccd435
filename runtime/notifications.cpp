/*
 * Turns events into notification records and sends each one two ways: to browsers through a job
 * queue, and to the cloud client on the caller's own thread. Category notices pass through
 * _emit_notification, which checks the settings, drops quick repeats, builds a tagged record and
 * sends both copies; talkback invites build their own record and skip those checks. Scenario and
 * thermostat notices first resolve a readable name, trying the config cache before the other name
 * sources. mu_ guards the settings, the change store, the repeat filter and the last tag stamp. It
 * is not recursive, so it is released before another method that takes it is called.
 */
#include "runtime/notifications.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <tuple>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/exception_text.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"

namespace qiv::runtime {

using nlohmann::ordered_json;

namespace {

constexpr double kRepeatWindowSeconds = 3.0;

// As common::json_text, but booleans read "True"/"False", as the messages and change signatures show them.
std::string text_of(const ordered_json& v) {
    // Strings come back without the quotes dump() would add, so a serial stored as "12" and one
    // stored as the number 12 both compare equal to the text 12.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

// The result points into obj, so it is valid only while obj lives unchanged. A value that is not
// an object gives null, which lets callers probe untested values.
const ordered_json* member(const ordered_json& obj, const char* name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// The order of names is the priority. Blank strings and values of other types are skipped: for
// name and title, {"name": "  ", "title": " Hall "} gives "Hall".
std::string first_text(const ordered_json& obj, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (const auto* v = member(obj, n); v && v->is_string()) {
            const std::string t = common::trim(v->get<std::string>());
            if (!t.empty()) return t;
        }
    return "";
}

// Accepts null so that the result of member() can be passed in unchecked.
std::optional<int> as_int(const ordered_json* v) {
    if (!v) return std::nullopt;
    if (auto n = common::number_value(*v)) return common::whole_as<int>(*n);
    return std::nullopt;
}

// A key bound to the relay: `relay_serial` (else `serial`) as text and `relay_number` (else
// `number`) as an integer.
bool key_binds(const ordered_json& key, const std::string& serial, int number) {
    // An explicit null falls back just like a missing field, and serial and number fall back
    // independently: {"relay_serial": null, "serial": "A1", "relay_number": 3, "number": 9} binds
    // to A1/3.
    const auto* s = member(key, "relay_serial");
    if (!s || s->is_null()) s = member(key, "serial");
    const auto* n = member(key, "relay_number");
    if (!n || n->is_null()) n = member(key, "number");
    if (!s || !n) return false;
    const auto num = as_int(n);
    return text_of(*s) == serial && num && *num == number;
}

// Strings are compared exactly and the only number that means on is 1, so 2, null and objects all
// read as off.
bool power_is_on(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() == 1;
    if (v.is_string()) {
        const auto s = v.get<std::string>();
        return s == "1" || s == "on" || s == "ON";
    }
    return false;
}

}  // namespace

// Only the clock gets a default, so later code uses it without a null check. The callbacks may
// stay empty, and a new use of one has to test it first, as the existing uses do.
Notifications::Notifications(NotificationsContext ctx) : ctx_(std::move(ctx)) {
    if (!ctx_.clock) ctx_.clock = common::system_clock();
}

// Defined here because the header only forward-declares the JSON type, and the unique_ptr holding
// the settings needs the complete type to delete it.
Notifications::~Notifications() = default;

// Reads the file on each call and replaces the cached settings, so calling it again is how an
// edited file takes effect. A missing file leaves notifications disabled without a log line; a bad
// one does the same and logs the error.
ordered_json Notifications::_load_notification_settings() {
    ordered_json s = {{"enabled", false}, {"categories", ordered_json::object()}};
    try {
        if (auto text = common::read_file(ctx_.support_dir / "notification_settings.json")) {
            const auto doc = common::parse_json_or_throw(*text);
            if (!doc.is_object()) throw std::runtime_error("not an object");
            // Only a JSON true enables notifications; 1 or "true" reads as false. Categories that
            // are not an object are ignored, so the cached value is an object in every case.
            if (const auto* e = member(doc, "enabled")) s["enabled"] = e->is_boolean() && e->get<bool>();
            if (const auto* c = member(doc, "categories"); c && c->is_object()) s["categories"] = *c;
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ notification settings load error: ") + e.what());
    }
    // The lock is taken only for the swap, so file reading and parsing do not hold up other
    // threads.
    std::lock_guard lk(mu_);
    settings_ = std::make_unique<ordered_json>(s);
    return s;
}

bool Notifications::_notif_enabled(const std::string& category) {
    bool loaded;
    {
        std::lock_guard lk(mu_);
        loaded = settings_ != nullptr;
    }
    // Must run without mu_ held, because the loader locks it too. Two threads may both load on
    // first use; each stores a complete object, and settings_ does not return to null afterwards.
    if (!loaded) _load_notification_settings();
    std::lock_guard lk(mu_);
    // This reference is valid only under the lock, since a reload destroys the object it refers
    // to.
    const auto& s = *settings_;
    if (!s.value("enabled", false)) return false;
    // Indexing a const JSON object requires the key to exist. The loader guarantees that by
    // starting from defaults that hold both keys.
    const auto& cats = s["categories"];
    // Key and group relays are raised as `group`; the settings page offers `switch` and `relay`.
    const auto on = [&](const char* name) {
        const auto* v = member(cats, name);
        return v && v->is_boolean() && v->get<bool>();
    };
    if (category == "group") return on("group") || on("switch") || on("relay");
    return on(category.c_str());
}

// The first value seen for a key counts as a change. Comparing and storing happen under one lock,
// so two threads bringing the same new value cannot both get true.
bool Notifications::_notif_state_changed(const std::string& key, const std::string& value) {
    std::lock_guard lk(mu_);
    auto it = last_state_.find(key);
    if (it != last_state_.end() && it->second == value) return false;
    last_state_[key] = value;
    return true;
}

std::string Notifications::_notif_time_str() const {
    try {
        return common::format_local(ctx_.clock->system_now(), "%H:%M:%S");
    } catch (...) {
        // A failed time format costs only the time text; the notice is still sent.
        return "";
    }
}

ordered_json Notifications::notification_payload(const std::string& title, const std::string& body,
                                                 const std::string& ntype, const std::string& tag,
                                                 const std::string& category,
                                                 const ordered_json* extra) const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock->system_now().time_since_epoch())
            .count();
    long long stamp = ms;
    {
        // Two records in one millisecond still get their own tags.
        std::lock_guard lk(mu_);
        // The stamp strictly increases even when the clock stands still or is set back: after
        // stamp 1000, a reading of 1000 gives 1001 and a later reading of 900 gives 1002.
        stamp = last_stamp_ = std::max<long long>(ms, last_stamp_ + 1);
    }
    // The stamp is added to a caller's tag as well: with stamp 1000, "thermo-x" becomes
    // "thermo-x-1000", and an empty tag in category "group" becomes "qiv-group-1000".
    ordered_json rec = {{"title", title},
                        {"body", body},
                        {"type", ntype},
                        {"tag", (tag.empty() ? "qiv-" + category : tag) + "-" + std::to_string(stamp)}};
    // Extra fields can add to the record but cannot replace the title, body, type or tag set
    // above.
    if (extra && extra->is_object())
        for (const auto& [k, v] : extra->items())
            if (k != "category" && !rec.contains(k)) rec[k] = v;
    return rec;
}

void Notifications::push_on_thread(const ordered_json& record, const char* failure) {
    if (!ctx_.web_push) return;
    // The callback and the record are captured by copy because the job may run after this call has
    // returned and the caller's record is gone.
    const auto posted = pushes_.post([push = ctx_.web_push, record] {
        try {
            push(record);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Web push error: ") + e.what());
        }
    });
    if (posted != JobQueue::Posted::refused) return;
    // A storm would write a line per refused push: one every few seconds says how many.
    unsigned long refused = 0;
    {
        std::lock_guard lk(refused_mu_);
        // The failure text serves as log prefix, throttle key and counter key, so each kind of
        // push has its own count.
        refused = ++refused_[failure];
    }
    if (common::log_throttled(
            std::string("notification-push-refused:") + failure,
            std::string(failure) + "too many waiting (" + std::to_string(refused) + " refused)",
            kRefusedLogInterval)) {
        std::lock_guard lk(refused_mu_);
        // Subtracts what was reported instead of clearing the counter, since other threads may add
        // refusals while the line is written: with 7 reported and 2 added meanwhile, 2 remain for
        // the next line. When the throttle holds the line back, the count keeps growing.
        refused_[failure] -= refused;
    }
}

void Notifications::cloud_copy(const ordered_json& record) {
    auto client = ctx_.cloud_client ? ctx_.cloud_client() : nullptr;
    const std::string uuid = ctx_.device_uuid ? ctx_.device_uuid() : "";
    // Without a client or a device id there is no topic to publish on, so the cloud copy is
    // dropped silently.
    if (!client || uuid.empty()) return;
    // Straight on the cloud client: the mirror's allow-list does not apply and the local broker
    // never sees the record.
    client->publish_raw(uuid + "/smartpanel/notification", common::dumps(record, common::JsonStyle::Spaced),
                        1, false);
}

void Notifications::_emit_notification(const std::string& category, const std::string& title,
                                       const std::string& body, const std::string& ntype,
                                       const std::string& tag, const ordered_json* extra) {
    try {
        if (!_notif_enabled(category)) return;
        {
            const double now = std::chrono::duration<double>(ctx_.clock->now().time_since_epoch()).count();
            std::lock_guard lk(mu_);
            // The title is not part of the signature, so the same body under another title in the
            // same category counts as a repeat.
            const std::string sig = category + "|" + body;
            auto it = emit_last_.find(sig);
            // A dropped repeat does not renew the time. After a send at 10.0 s, one at 12.9 s is
            // dropped and one at 13.0 s goes out, so a steady stream still gets through once per
            // window.
            if (it != emit_last_.end() && now - it->second < kRepeatWindowSeconds) return;
            emit_last_[sig] = now;
        }
        common::log("🔔 notif emit [" + category + "]: " + body);
        const auto rec = notification_payload(title, body, ntype, tag, category, extra);
        // The browser push is queued before the cloud publish, so an error from the cloud client
        // cannot prevent it.
        push_on_thread(rec, "⚠️ emit local push error: ");
        try {
            cloud_copy(rec);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ emit cloud publish error: ") + e.what());
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ emit notification error: ") + e.what());
    }
}

void Notifications::_emit_scenario_notification(const std::string& serial, int number,
                                                const std::string& state) {
    try {
        // Checked here to avoid the name lookups when the category is off; _emit_notification
        // checks it again.
        if (!_notif_enabled("scenario")) return;
        std::string label;
        // A key name is required for a friendly label: group "Hall" with key "Lamp" gives
        // "Hall:Lamp", and "Lamp" without a group stands alone. A group without a key name falls
        // through to the serial/number label.
        if (auto names = _lookup_switch_group_name(serial, number); names && !names->second.empty())
            label = names->first.empty() ? names->second : names->first + ":" + names->second;
        else
            label = "رله " + serial + "/" + std::to_string(number);
        const std::string up = common::to_upper(state);
        const std::string verb = up == "ON" ? "روشن شد" : up == "OFF" ? "خاموش شد" : "تغییر کرد";
        // The time is part of the body and therefore of the repeat signature, so the same relay
        // and state in a later second counts as a new notice.
        _emit_notification("scenario", "QIV", "سناریو — " + label + " " + verb + " — " + _notif_time_str());
    } catch (...) {
        common::log("⚠️ Scenario notification not sent: " + common::current_exception_text());
    }
}

void Notifications::thermostat_notice(const std::string& topic, const std::string& payload) {
    try {
        const auto doc = common::parse_json(payload);
        if (!doc || !doc->is_object()) return;
        const auto* inner = member(*doc, "thermostat");
        // The fields may sit under "thermostat" or at the top level. th refers into doc, which has
        // to outlive it.
        const ordered_json& th = inner && inner->is_object() ? *inner : *doc;
        bool counts = false;
        for (const char* k : {"set", "setpoint", "target", "target_temp", "power", "on", "mode", "fan_speed"})
            counts = counts || member(th, k);
        // Payloads with none of these control fields, such as pure readings, raise no notice.
        if (!counts) return;
        const auto pick = [&](std::initializer_list<const char*> names) -> const ordered_json* {
            for (const char* n : names)
                if (const auto* v = member(th, n)) return v;
            return nullptr;
        };
        const auto* setpoint = pick({"set", "setpoint", "target", "target_temp"});
        const auto* power = pick({"power", "on"});
        const auto* mode = member(th, "mode");
        // A missing field is written as None, so {"set": 22, "power": true} gives "22|True|None".
        // A field that later appears or disappears therefore counts as a change.
        const std::string sig = (setpoint ? text_of(*setpoint) : "None") + "|" +
                                (power ? text_of(*power) : "None") + "|" + (mode ? text_of(*mode) : "None");
        // The new state is stored before the category setting is checked, so a change that arrives
        // while thermostat notices are off is not announced once they are turned on.
        if (!_notif_state_changed("thermostat_" + topic, sig)) return;
        const std::string name = _lookup_thermostat_name(topic);
        std::string body = name.empty() ? "ترموستات" : "ترموستات " + name;
        if (power && !power->is_null()) body += power_is_on(*power) ? " روشن شد" : " خاموش شد";
        if (setpoint && !setpoint->is_null()) body += " — تنظیم: " + text_of(*setpoint) + "°";
        body += " — " + _notif_time_str();
        _emit_notification("thermostat", "QIV", body, "info", "thermo-" + topic);
    } catch (...) {
        common::log("⚠️ Thermostat notification not sent: " + common::current_exception_text());
    }
}

std::optional<std::pair<std::string, std::string>> Notifications::lookup_name_in_config_cache(
    const std::string& serial, int number) {
    if (!ctx_.config_cache) return std::nullopt;
    for (const auto& [topic, text] : ctx_.config_cache()) {
        const auto entry = common::parse_json(text);
        if (!entry || !entry->is_object()) continue;
        if (const auto* d = member(*entry, "deleted"); d && d->is_boolean() && d->get<bool>()) continue;
        const auto* keys = member(*entry, "keys");
        if (!keys || !keys->is_array()) continue;
        const std::string entry_name = first_text(*entry, {"name"});
        for (const auto& key : *keys) {
            if (!key.is_object() || !key_binds(key, serial, number)) continue;
            const std::string key_name = first_text(key, {"name", "title", "label"});
            std::string group = first_text(key, {"group", "group_name", "room"});
            if (group.empty()) group = entry_name;
            // A matching key without any name does not end the search; a later entry may bind the
            // same relay and have one.
            if (!key_name.empty() || !group.empty()) return std::pair{group, key_name};
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> Notifications::_lookup_switch_group_name(
    const std::string& serial, int number) {
    if (auto hit = lookup_name_in_config_cache(serial, number)) return hit;
    const auto groups = ctx_.virtual_key_groups ? ctx_.virtual_key_groups() : ordered_json();
    // direct holds a key bound to the relay itself, container a virtual key that lists the relay
    // among its real keys. The walk returns true only when it has a final answer in direct.
    std::optional<std::pair<std::string, std::string>> direct, container;
    const auto walk = [&](const ordered_json& group) {
        const std::string group_name = first_text(group, {"name", "title", "label"});
        const auto* keys = member(group, "keys");
        if (!keys || !keys->is_array()) return false;
        for (const auto& key : *keys) {
            if (!key.is_object()) continue;
            const std::string key_name = first_text(key, {"name", "title", "label"});
            if (key_binds(key, serial, number)) {
                if (!group_name.empty()) {
                    direct = std::pair{group_name, key_name};
                    return true;
                }
                // A match in an unnamed group is kept as a fallback while the search goes on for a
                // named group.
                if (!direct) direct = std::pair{group_name, key_name};
                continue;
            }
            const auto* reals = member(key, "real_keys");
            if (!reals || !reals->is_array()) continue;
            for (const auto& r : *reals) {
                const auto* rs = member(r, "serial");
                const auto* nums = member(r, "numbers");
                if (!rs || text_of(*rs) != serial || !nums || !nums->is_array()) continue;
                bool has = false;
                // An entry that is not a usable number gives nullopt, which never equals the
                // number sought.
                for (const auto& n : *nums) has = has || as_int(&n) == number;
                if (!has) continue;
                const auto* kn = member(key, "key_number");
                if (!kn || kn->is_null()) kn = member(key, "number");
                if (auto vn = as_int(kn)) {
                    // The virtual key may have its own entry in the config cache under the serial
                    // "Group_key". For relay A1/3, a key with key_number 5 and real_keys
                    // [{"serial": "A1", "numbers": [2, 3]}] is looked up as Group_key/5; if that
                    // finds nothing, the group and key names here become the container fallback.
                    if (auto hit = lookup_name_in_config_cache("Group_key", *vn)) {
                        direct = hit;
                        return true;
                    }
                }
                if (!container && (!group_name.empty() || !key_name.empty()))
                    container = std::pair{group_name, key_name};
                break;
            }
        }
        return false;
    };
    if (groups.is_array()) {
        for (const auto& g : groups)
            if (g.is_object() && walk(g)) return direct;
    } else if (groups.is_object()) {
        for (const auto& [_, g] : groups.items())
            if (g.is_object() && walk(g)) return direct;
    }
    // A direct binding, even from an unnamed group, takes precedence over a containing virtual
    // key.
    if (direct) return direct;
    return container;
}

std::optional<std::pair<std::string, std::string>> Notifications::_lookup_curtain_for_relay(
    const std::string& serial, int number) {
    const auto curtains = ctx_.curtains_config ? ctx_.curtains_config() : ordered_json();
    const auto check = [&](const ordered_json& c) -> std::optional<std::pair<std::string, std::string>> {
        // Open is tested before close, so a curtain that has the same relay in both roles reports
        // "open". The returned name may be empty.
        for (const auto& [dir, s, n] : {std::tuple{"open", "open_relay_serial", "open_relay_number"},
                                        std::tuple{"close", "close_relay_serial", "close_relay_number"}}) {
            const auto* cs = member(c, s);
            if (cs && text_of(*cs) == serial && as_int(member(c, n)) == number)
                return std::pair{first_text(c, {"name", "title"}), std::string(dir)};
        }
        return std::nullopt;
    };
    if (curtains.is_array()) {
        for (const auto& c : curtains)
            if (auto hit = check(c)) return hit;
    } else if (curtains.is_object()) {
        for (const auto& [_, c] : curtains.items())
            if (auto hit = check(c)) return hit;
    }
    return std::nullopt;
}

std::string Notifications::_lookup_thermostat_name(const std::string& topic) {
    const std::string prefix = "smartpanel/status/";
    // For "smartpanel/status/living_room" the suffix is "living_room". It is tried as
    // "smartpanel/config/living_room" in the cache, then as a speaker group, and finally shown as
    // "living room". A topic without the prefix is used whole.
    const std::string suffix = topic.rfind(prefix, 0) == 0 ? topic.substr(prefix.size()) : topic;
    if (ctx_.config_cache) {
        const auto cache = ctx_.config_cache();
        if (auto it = cache.find("smartpanel/config/" + suffix); it != cache.end())
            if (auto entry = common::parse_json(it->second)) {
                const std::string name = first_text(*entry, {"name", "title", "label", "room"});
                if (!name.empty()) return name;
            }
    }
    if (ctx_.speaker_group_name) {
        const std::string name = ctx_.speaker_group_name(suffix);
        if (!name.empty()) return name;
    }
    std::string out = suffix;
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

void Notifications::_on_talkback_invite(const common::MqttMessage& msg) {
    try {
        const auto doc = common::parse_json(msg.payload);
        if (!doc || !doc->is_object()) return;
        // A missing or null field becomes empty text, and an invite without a wcid is ignored
        // because its tag depends on it.
        const std::string wcid = common::trim(text_of(doc->value("wcid", ordered_json())));
        if (wcid.empty()) return;
        const std::string target = common::trim(text_of(doc->value("target_user", ordered_json())));
        std::string console = common::trim(text_of(doc->value("console", ordered_json())));
        if (console.empty()) console = "QIV";
        // The tag carries no time stamp, so repeated invites with the same wcid share one tag.
        const ordered_json rec = {{"title", console},
                                  {"body", (target.empty() ? "" : target + " — ") + "درخواست صحبت از کنسول"},
                                  {"type", "talkback"},
                                  {"tag", "qiv-talkback-" + wcid},
                                  {"action", "talkback"},
                                  {"wcid", wcid},
                                  {"target_user", target},
                                  {"console", console}};
        push_on_thread(rec, "⚠️ talkback invite push error: ");
        cloud_copy(rec);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ talkback invite push error: ") + e.what());
    }
}

void Notifications::_on_talkback_uplink(const common::MqttMessage& msg) {
    try {
        // An absent callback counts as not leading, so nothing is forwarded.
        if (!ctx_.is_cloud_bridge_leader || !ctx_.is_cloud_bridge_leader()) return;
        auto client = ctx_.cloud_client ? ctx_.cloud_client() : nullptr;
        const std::string uuid = ctx_.device_uuid ? ctx_.device_uuid() : "";
        if (!client || uuid.empty()) return;
        // The payload passes through unchanged and only the topic gains the device id: "a/b" on
        // device "u1" is published as "u1/a/b".
        client->publish_raw(uuid + "/" + msg.topic, msg.payload, 0, false);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ talkback bridge error: ") + e.what());
    }
}

}  // namespace qiv::runtime
