/*
 * Turns MQTT messages from alarm panels into one JSON snapshot per panel, and differences between
 * snapshots into notifications. Ingestion parses the topic, copies the old state, merges the
 * payload and compares both while it holds mu_. After mu_ is released it rewrites the cache and
 * emits the events, because saving takes mu_ again through get_burglar_panels and the mutex is not
 * recursive. The lock order is therefore persist_mu_ before mu_, while emit_mu_ guards just the
 * cool-down table. The table starts empty, and panels known only to the cache file survive a save
 * through the merge.
 */
#include "automation/burglar_panels.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_base(std::string_view seg) {
    constexpr std::string_view prefix = "burglar-";
    if (!seg.starts_with(prefix)) return false;
    const auto hex = seg.substr(prefix.size());
    return hex.size() >= 6 && hex.size() <= 12 && std::all_of(hex.begin(), hex.end(), is_hex);
}

// Looks a key up without throwing: a value that is no object gives null just as a missing key
// does. The pointer leads into obj, so it must not be used after obj is changed or destroyed.
const ordered_json* member(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// Text is parsed once only, so JSON text that itself holds a string ends as an empty list. An
// object with the keys "10", "2" and "a" comes out as the values of "2", "10" and "a".
ordered_json burglar_list(ordered_json v) {
    if (v.is_string()) {
        auto parsed = common::parse_json(v.get<std::string>());
        if (!parsed) return ordered_json::array();
        v = std::move(*parsed);
    }
    if (v.is_array()) return v;
    if (!v.is_object()) return ordered_json::array();
    std::vector<std::pair<std::string, const ordered_json*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    // At most nine digits count as a number, which keeps std::stol in range even where long has 32
    // bits. A longer run of digits is sorted as text.
    const auto numeric = [](const std::string& k) {
        return !k.empty() && k.size() < 10 && k.find_first_not_of("0123456789") == std::string::npos;
    };
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        const bool na = numeric(a.first), nb = numeric(b.first);
        if (na && nb) return std::stol(a.first) < std::stol(b.first);
        if (na != nb) return na;
        return a.first < b.first;
    });
    auto out = ordered_json::array();
    for (const auto& [k, val] : items) out.push_back(*val);
    return out;
}

namespace {

double ts_of(const ordered_json& part) {
    const auto* t = member(part, "_ts");
    return t && t->is_number() ? t->get<double>() : 0.0;
}

double last_seen_of(const ordered_json& panel) {
    const auto* t = member(panel, "lastSeen");
    return t && t->is_number() ? t->get<double>() : 0.0;
}

// Replaces each %s or %d with the next value, both as plain text. Inserted values are not scanned
// again, so a sensor name that contains "%s" stays as it is. A placeholder with no value left
// vanishes, and any other '%' is copied.
std::string fill(std::string fmt, const std::vector<std::string>& values) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd')) {
            if (next < values.size()) out += values[next++];
            ++i;
        } else {
            out += fmt[i];
        }
    }
    return out;
}

const std::map<std::string, std::string>& state_texts() {
    static const std::map<std::string, std::string> t = {
        {"armed_away", "مسلح شد (کامل)"}, {"armed_home", "مسلح شد (در خانه)"}, {"disarmed", "غیرمسلح شد"}};
    return t;
}

}  // namespace

// Slashes at both ends are dropped first, so "/burglar-a1b2c3/partition/2/state" gives kind
// "partition" with n 2. A valid base with an unfamiliar tail still yields a topic, of kind
// "other", which ingestion counts as a sign of life.
std::optional<BurglarTopic> _parse_burglar_topic(std::string_view topic) {
    while (topic.starts_with('/')) topic.remove_prefix(1);
    while (topic.ends_with('/')) topic.remove_suffix(1);
    const auto segs = common::split(topic, '/');
    if (segs.empty() || !is_base(segs[0])) return std::nullopt;
    BurglarTopic t{segs[0], "other", 0};
    if (segs.size() == 2 && (segs[1] == "status" || segs[1] == "system")) {
        t.kind = segs[1];
    } else if (segs.size() == 4 && segs[1] == "partition" && segs[3] == "state" && !segs[2].empty() &&
               segs[2].size() < 10 && segs[2].find_first_not_of("0123456789") == std::string::npos) {
        // Fewer than ten digits fit an int, so stoi does not overflow. Partition 0 keeps the kind
        // "other", and "02" becomes 2, so both spellings share one partition key.
        const int n = std::stoi(segs[2]);
        if (n >= 1) {
            t.kind = "partition";
            t.n = n;
        }
    }
    return t;
}

BurglarPanels::BurglarPanels(BurglarPanelsOptions opts)
    : opts_(std::move(opts)), panels_(std::make_unique<ordered_json>(ordered_json::object())) {
    if (!opts_.clock) opts_.clock = common::system_clock();
}

// Defined here because the header only forward-declares the JSON type, and deleting panels_ needs
// the complete type.
BurglarPanels::~BurglarPanels() = default;

bool BurglarPanels::_ingest_burglar_mqtt(const std::string& topic, const std::string& payload) {
    const auto info = _parse_burglar_topic(topic);
    if (!info) return false;
    const std::string text = common::trim(common::utf8_replace(payload));
    const double now_ms = std::floor(opts_.clock->wall_seconds() * 1000.0);
    std::vector<BurglarEvent> events;
    bool persist = false;
    {
        std::lock_guard lk(mu_);
        auto& panels = *panels_;
        // The first message creates a full snapshot. The diff reads status, system and partitions
        // through a const reference, where operator[] on an absent key is undefined behaviour, so
        // these keys must exist from the start.
        if (!panels.contains(info->base)) {
            ordered_json snap;
            snap["base"] = info->base;
            snap["status"] = "unknown";
            snap["system"] = nullptr;
            snap["partitions"] = ordered_json::object();
            snap["lastSeen"] = 0;
            panels[info->base] = std::move(snap);
        }
        auto& panel = panels[info->base];
        const std::string n = std::to_string(info->n);
        // Copies taken before the merge overwrites the panel. For a partition not seen yet the
        // copy is null, and the diff then stays silent.
        ordered_json previous;
        previous["status"] = panel["status"];
        previous["system"] = panel["system"];
        previous["partition"] = panel["partitions"].contains(n) ? panel["partitions"][n] : ordered_json();
        // insert reports true the first time this base sends this kind, or this partition number.
        // That message only sets the reference, so the states that arrive after a start are not
        // announced as changes.
        const bool baseline =
            baselines_[info->base].insert(info->kind == "partition" ? "partition:" + n : info->kind).second;

        // Status text may come bare or in JSON quotes, in either case of letters. Whatever is not
        // "online", an empty payload included, counts as offline. A status message by itself
        // neither moves lastSeen nor triggers a save.
        if (info->kind == "status") {
            std::string s = common::to_lower(text);
            if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
                s = common::trim(s.substr(1, s.size() - 2));
            panel["status"] = s == "online" ? "online" : "offline";
        } else if (info->kind == "system" && !text.empty()) {
            if (auto doc = common::parse_json(text)) {
                panel["system"] = std::move(*doc);
                panel["lastSeen"] = now_ms;
                persist = true;
            }
        } else if (info->kind == "partition" && !text.empty()) {
            if (auto doc = common::parse_json(text)) {
                if (doc->is_object()) {
                    auto& part = *doc;
                    if (part.contains("s"))
                        part["s"] = common::to_lower(common::trim(common::json_text(part["s"])));
                    for (const char* k : {"zone", "pgm"})
                        if (part.contains(k)) part[k] = burglar_list(part[k]);
                    // The cache merge picks the newer copy of each partition by this stamp. A
                    // payload that is not an object gets none and counts as time 0 there.
                    part["_ts"] = now_ms;
                }
                panel["partitions"][n] = std::move(*doc);
                panel["lastSeen"] = now_ms;
                persist = true;
            }
        }
        // Any message other than a status shows that an unknown panel is alive. A panel already
        // marked offline stays so until a status message says otherwise.
        if (info->kind != "status" && panel["status"] == "unknown") panel["status"] = "online";
        try {
            events = _burglar_diff_events(*info, previous, panel, baseline);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ burglar diff error: ") + e.what());
            events.clear();
        }
    }
    // mu_ is free again here. Saving locks it once more, and a notify callback that calls
    // get_burglar_panels would deadlock if it were still held.
    if (persist) _persist_burglar_panels_cache();
    for (const auto& ev : events) _emit_burglar_event(info->base, ev);
    return true;
}

// Compares the copy made before the merge with the merged panel and touches no member itself. The
// caller must hold mu_, because panel refers into the live table.
std::vector<BurglarEvent> BurglarPanels::_burglar_diff_events(const BurglarTopic& info,
                                                              const ordered_json& previous,
                                                              const ordered_json& panel, bool baseline) {
    std::vector<BurglarEvent> out;
    if (baseline) return out;
    const std::string& base = info.base;
    if (info.kind == "status") {
        const std::string was = previous["status"].get<std::string>();
        const std::string is = panel["status"].get<std::string>();
        const auto known = [](const std::string& s) { return s == "online" || s == "offline"; };
        if (!known(was) || !known(is) || was == is) return out;
        if (is == "offline")
            out.push_back({std::nullopt, "offline", "offline", "burglar_status", "دزدگیر: قطع ارتباط",
                           fill("پنل %s آفلاین شد", {base}), "warning"});
        else
            out.push_back({std::nullopt, "online", "online", "burglar_status", "دزدگیر",
                           fill("پنل %s دوباره آنلاین شد", {base}), "info"});
        return out;
    }
    if (info.kind == "system") {
        const auto* old_power = member(previous["system"], "power");
        const auto* new_power = member(panel["system"], "power");
        if (!old_power || !new_power || !old_power->is_object() || !new_power->is_object()) return out;
        // An absent or unreadable value gives nullopt, and the comparisons below need both sides,
        // so a field that appears for the first time raises nothing.
        const auto field = [](const ordered_json* power, const char* key) -> std::optional<long long> {
            const auto* v = member(*power, key);
            return v ? common::lenient_whole(*v) : std::nullopt;
        };
        const auto ac_was = field(old_power, "ac"), ac_is = field(new_power, "ac");
        if (ac_was && ac_is && *ac_was != *ac_is) {
            if (*ac_is == 0)
                out.push_back({std::nullopt, "ac_off", "ac_off", "burglar_status", "دزدگیر: برق شهر",
                               fill("برق شهر پنل %s قطع شد — روی باتری", {base}), "warning"});
            else
                out.push_back({std::nullopt, "ac_on", "ac_on", "burglar_status", "دزدگیر: برق شهر",
                               fill("برق شهر پنل %s وصل شد", {base}), "info"});
        }
        const auto st_was = field(old_power, "status"), st_is = field(new_power, "status");
        if (st_was && st_is && *st_was != *st_is && *st_is == 0)
            out.push_back({std::nullopt, "bat_missing", "bat_missing", "burglar_status", "دزدگیر: باتری",
                           fill("باتری پنل %s جدا یا خراب است", {base}), "warning"});
        return out;
    }
    if (info.kind != "partition") return out;
    const auto& prev = previous["partition"];
    const std::string N = std::to_string(info.n);
    const auto* cur_it = member(panel["partitions"], N.c_str());
    if (!cur_it || !prev.is_object() || !cur_it->is_object()) return out;
    const auto& cur = *cur_it;

    std::string label = common::field_text(cur, "name");
    if (label.empty()) label = common::field_text(prev, "name");
    if (label.empty()) label = fill("پارتیشن %s", {N});

    const std::string s_new = common::field_text(cur, "s");
    const std::string s_old = common::field_text(prev, "s");
    if (!s_new.empty() && s_new != s_old) {
        if (s_new == "triggered") {
            std::vector<std::string> sensors, zones;
            if (const auto* dev = member(cur, "dev"); dev && dev->is_array())
                for (const auto& d : *dev)
                    if (d.is_object() && common::field_text(d, "s") == "1") {
                        std::string name = common::field_text(d, "name");
                        sensors.push_back(name.empty() ? common::field_text(d, "id") : name);
                    }
            if (const auto* zone = member(cur, "zone"); zone && zone->is_array())
                for (std::size_t i = 0; i < zone->size(); ++i) {
                    // Zones are numbered by position from 1, so a list of 0, 1, true reports zones
                    // 2 and 3.
                    const std::string z = common::to_lower(common::trim(common::json_text((*zone)[i])));
                    if (z == "1" || z == "true") zones.push_back(std::to_string(i + 1));
                }
            std::string detail;
            if (!sensors.empty()) detail += " — سنسور: " + common::join(sensors, "، ");
            if (!zones.empty()) detail += " — زون: " + common::join(zones, "، ");
            out.push_back({info.n, "triggered", N + ":triggered", "burglar_alarm", "دزدگیر: آلارم!",
                           fill("پارتیشن «%s» تحریک شد%s", {label, detail}), "error"});
        } else if (auto it = state_texts().find(s_new); it != state_texts().end()) {
            const std::string user =
                member(cur, "event") ? common::field_text(cur["event"], "user") : std::string();
            const std::string by = user.empty() ? std::string() : fill(" توسط %s", {user});
            out.push_back({info.n, s_new, N + ":" + s_new, "burglar_status", "دزدگیر",
                           fill("پارتیشن «%s» %s%s", {label, it->second, by}), "info"});
        }
    }
    const auto* dev = member(cur, "dev");
    if (!dev || !dev->is_array()) return out;
    const auto* old_dev = member(prev, "dev");
    // Devices are matched by id and not by position, so a reordered list raises nothing by itself.
    // An entry without an id cannot be matched and is skipped.
    for (const auto& d : *dev) {
        if (!d.is_object() || !d.contains("id") || d["id"].is_null()) continue;
        const std::string id = common::json_text(d["id"]);
        const ordered_json* before = nullptr;
        if (old_dev && old_dev->is_array())
            for (const auto& o : *old_dev)
                if (o.is_object() && o.contains("id") && common::json_text(o["id"]) == id) before = &o;
        std::string name = common::field_text(d, "name");
        if (name.empty()) name = id;
        // Tamper is reported on entering state "2". A device that was not in the previous list
        // counts as entering it.
        if (common::field_text(d, "s") == "2" && !(before && common::field_text(*before, "s") == "2"))
            out.push_back({info.n, "tamper", N + ":tamper:" + id, "burglar_alarm", "دزدگیر: تمپر",
                           fill("سنسور «%s» (پارتیشن «%s») تمپر شد", {name, label}), "error"});
        const auto* bat = member(d, "bat");
        const auto pct = bat ? common::lenient_whole(*bat) : std::nullopt;
        // Reports the crossing only: 25 to 19 raises lowbat, 19 to 15 does not, and 20 is not yet
        // low. A first reading of 12 with no earlier value does raise it, while a negative value
        // is ignored.
        if (!pct || *pct < 0 || *pct >= _BURGLAR_LOWBAT_PCT) continue;
        const auto* old_bat = before ? member(*before, "bat") : nullptr;
        const auto old_pct = old_bat ? common::lenient_whole(*old_bat) : std::nullopt;
        if (!old_pct || *old_pct >= _BURGLAR_LOWBAT_PCT)
            out.push_back({info.n, "lowbat", N + ":lowbat:" + id, "burglar_status", "دزدگیر: باتری سنسور",
                           fill("باتری سنسور «%s» پایین است (%d٪)", {name, std::to_string(*pct)}),
                           "warning"});
    }
    return out;
}

void BurglarPanels::_emit_burglar_event(const std::string& base, const BurglarEvent& ev) {
    try {
        {
            // Monotonic time keeps the cool-down independent of changes to the wall clock. The
            // window runs from the last event let through: after one at 100 s, the same key is
            // dropped at 110 s and passes at 115 s. Dropped events are not sent later.
            const double now = opts_.clock->monotonic_seconds();
            std::lock_guard lk(emit_mu_);
            const std::string key = base + "|" + ev.key;
            auto it = last_emit_.find(key);
            if (it != last_emit_.end() && now - it->second < _BURGLAR_NOTIF_COOLDOWN_S) return;
            last_emit_[key] = now;
        }
        if (!opts_.notify) return;
        const std::string body =
            ev.body + " — " + common::format_local(opts_.clock->system_now(), "%H:%M:%S");
        ordered_json extra;
        extra["source"] = "burglar";
        extra["base"] = base;
        extra["partition"] = ev.partition ? ordered_json(*ev.partition) : ordered_json();
        extra["event"] = ev.event;
        extra["url"] = "#burglar";
        opts_.notify(ev.category, ev.title, body, ev.type, "qiv-burglar", extra);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ burglar notify error: ") + e.what());
    }
}

ordered_json BurglarPanels::get_burglar_panels() const {
    std::lock_guard lk(mu_);
    auto out = ordered_json::array();
    // An object keeps insertion order: sort the copies by base.
    std::vector<const ordered_json*> sorted;
    for (const auto& [base, snap] : panels_->items()) sorted.push_back(&snap);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return (*a)["base"].template get<std::string>() < (*b)["base"].template get<std::string>();
    });
    for (const auto* s : sorted) out.push_back(*s);
    return out;
}

void BurglarPanels::_persist_burglar_panels_cache() {
    // Taken before the table is copied, so a save that had to wait writes the table as it stands
    // when its turn comes.
    std::lock_guard lk(persist_mu_);
    const auto current = get_burglar_panels();
    // Merged with what the web console saved, under the store's lock, so neither save is lost.
    std::string error;
    const bool saved = common::update_store(
        opts_.cache_path,
        [&](const std::optional<std::string>& text) -> std::optional<std::string> {
            ordered_json on_disk = ordered_json::array();
            if (text)
                if (auto doc = common::parse_leading_json(*text); doc && doc->is_object())
                    if (const auto* p = member(*doc, "panels"); p && p->is_array()) on_disk = *p;

            std::map<std::string, ordered_json> merged;
            // Disk first, memory second: on equal stamps the later list wins, so memory has the
            // last word.
            for (const ordered_json* list : std::initializer_list<const ordered_json*>{&on_disk, &current}) {
                for (const auto& p : *list) {
                    if (!p.is_object() || !p.contains("base") || !p["base"].is_string()) continue;
                    const std::string base = p["base"].get<std::string>();
                    // The first copy of a base is taken whole, so a panel or partition present on
                    // one side only is kept.
                    auto [it, fresh] = merged.try_emplace(base, p);
                    if (fresh) continue;
                    auto& m = it->second;
                    if (const auto* parts = member(p, "partitions"); parts && parts->is_object()) {
                        if (!m["partitions"].is_object()) m["partitions"] = ordered_json::object();
                        for (const auto& [k, part] : parts->items()) {
                            const auto* old = member(m["partitions"], k.c_str());
                            // Each partition is chosen by itself: a disk copy stamped 9000
                            // survives a copy in memory stamped 7000, while other partitions may
                            // still come from memory.
                            if (!old || ts_of(part) >= ts_of(*old)) m["partitions"][k] = part;
                        }
                    }
                    // The system state has no stamp of its own, so lastSeen decides. With 9000 on
                    // disk and 7000 in memory the maximum is 9000, and the system in memory is not
                    // taken. A null system does not replace a stored one.
                    const double seen = std::max(last_seen_of(m), last_seen_of(p));
                    m["lastSeen"] = seen;
                    if (const auto* sys = member(p, "system");
                        sys && !sys->is_null() && last_seen_of(p) >= seen)
                        m["system"] = *sys;
                    // Status ignores lastSeen, since status messages do not move it. A known
                    // status in memory replaces the one on disk, and "unknown" leaves it alone.
                    const std::string status = common::field_text(p, "status");
                    if (!status.empty() && status != "unknown") m["status"] = status;
                }
            }
            ordered_json doc;
            // Seconds here, whereas lastSeen and _ts hold milliseconds.
            doc["ts"] = opts_.clock->wall_seconds();
            doc["panels"] = ordered_json::array();
            for (auto& [base, p] : merged) doc["panels"].push_back(std::move(p));
            return common::dumps(doc, common::JsonStyle::Indent2);
        },
        &error);
    if (!saved) common::log("⚠️ Burglar panel cache write failed: " + error);
}

}  // namespace qiv::automation
