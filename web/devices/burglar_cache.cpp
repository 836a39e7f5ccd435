/*
 * Brings burglar panel data of uneven shape into comparable snapshots, merges several copies of
 * the same panel into one, and keeps the result in a JSON file. A panel list passes through
 * as_snapshot entry by entry and is grouped by base; partitions are then settled one by one by the
 * `_ts` that normalize_burglar_partition stamps on them. The merge functions share no state and
 * take no lock, so callers pass in copies. An unreadable or corrupt file gives an empty list
 * rather than an error.
 */
#include "web/devices/burglar_cache.hpp"

#include <chrono>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "automation/burglar_panels.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/store_file.hpp"
#include "common/text.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;

namespace {

// Both kinds of read failure share one log key, so a file that stays unreadable does not fill the
// log on every page request.
constexpr auto kCorruptLogInterval = std::chrono::seconds(30);

using common::field_text;

std::size_t list_size(const ordered_json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? it->size() : 0;
}

bool has_list(const ordered_json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_array();
}

// How much a copy of a partition says: its state, its zones and outputs, its devices.
std::size_t richness(const ordered_json& p) {
    // A state counts 4 and a list that is present counts 1 plus its length, so an empty list still
    // beats a missing one. With s "arm", 8 zones, no pgm and 2 devices the score is 4 + 9 + 0 + 2
    // = 15.
    std::size_t score = field_text(p, "s").empty() ? 0 : 4;
    if (has_list(p, "zone")) score += 1 + list_size(p, "zone");
    if (has_list(p, "pgm")) score += 1 + list_size(p, "pgm");
    return score + list_size(p, "dev");
}

const ordered_json* object_at(const ordered_json& map, const std::string& key) {
    if (!map.is_object()) return nullptr;
    const auto it = map.find(key);
    return it != map.end() && it->is_object() ? &*it : nullptr;
}

// An entry of a panel list as a snapshot: status "unknown" when unset, partitions an object,
// `lastSeen` a whole number.
ordered_json as_snapshot(const ordered_json& entry) {
    ordered_json snap = entry;
    if (field_text(entry, "status").empty()) snap["status"] = "unknown";
    if (!snap.contains("system")) snap["system"] = nullptr;
    const auto parts = entry.find("partitions");
    snap["partitions"] = parts != entry.end() && parts->is_object() ? *parts : ordered_json::object();
    // Stored as an integer here so that the merge can call get<long long>() on it without a type
    // error.
    snap["lastSeen"] = static_cast<long long>(burglar_number(entry, "lastSeen"));
    return snap;
}

void log_corrupt(const std::string& text) {
    common::log_throttled("burglar-cache-read", text, kCorruptLogInterval);
}

}  // namespace

// The 0 for a missing value makes an unstamped copy lose to a stamped one, and the finite check
// keeps NaN and infinity out of the callers' casts to long long.
double burglar_number(const ordered_json& obj, const char* key) {
    const auto* v = common::json_field(obj, key);
    const auto n = v ? common::number_value(*v) : std::nullopt;
    return n && std::isfinite(*n) ? *n : 0;
}

void normalize_burglar_partition(ordered_json& part, double now_ms) {
    if (!part.is_object()) return;
    // A state sent as a number or boolean is kept as its JSON text: 3 becomes "3", and " ARM "
    // becomes "arm".
    if (const auto it = part.find("s"); it != part.end() && !it->is_null())
        *it = common::to_lower(common::trim(it->is_string() ? it->get<std::string>() : it->dump()));
    for (const char* key : {"zone", "pgm"}) {
        const auto it = part.find(key);
        if (it == part.end()) {
            part[key] = ordered_json::array();
        } else if (!it->is_array()) {
            *it = automation::burglar_list(*it);
        }
    }
    // Replaces any `_ts` in the payload, so merges compare the times given here and not the
    // panel's own clock.
    part["_ts"] = static_cast<long long>(now_ms);
}

ordered_json _merge_burglar_partitions(const ordered_json& a, const ordered_json& b) {
    ordered_json out = ordered_json::object();
    const auto take = [&](const std::string& key) {
        if (out.contains(key)) return;
        const auto* pa = object_at(a, key);
        const auto* pb = object_at(b, key);
        if (!pa || !pb) {
            // With one usable side there is nothing to compare; with none the key stays, holding
            // an empty object.
            out[key] = pa ? *pa : pb ? *pb : ordered_json::object();
            return;
        }
        const double ta = burglar_number(*pa, "_ts"), tb = burglar_number(*pb, "_ts");
        if (ta != tb) {
            out[key] = ta > tb ? *pa : *pb;
            return;
        }
        // Strictly greater, so a full tie goes to b. Two copies without `_ts` both count as 0 and
        // are decided here too.
        out[key] = richness(*pa) > richness(*pb) ? *pa : *pb;
    };
    for (const auto* side : {&a, &b}) {
        if (!side->is_object()) continue;
        for (auto it = side->begin(); it != side->end(); ++it) take(it.key());
    }
    return out;
}

ordered_json _merge_burglar_panel_lists(const std::vector<ordered_json>& lists) {
    std::map<std::string, ordered_json> by_base;
    for (const auto& list : lists) {
        if (!list.is_array()) continue;
        for (const auto& entry : list) {
            if (!entry.is_object()) continue;
            const std::string base = field_text(entry, "base");
            if (base.empty()) continue;
            ordered_json snap = as_snapshot(entry);
            const auto found = by_base.find(base);
            if (found == by_base.end()) {
                by_base.emplace(base, std::move(snap));
                continue;
            }
            ordered_json& earlier = found->second;
            // Has to run before snap may be moved from below.
            ordered_json partitions = _merge_burglar_partitions(earlier["partitions"], snap["partitions"]);
            const long long seen_earlier = earlier["lastSeen"].get<long long>();
            const long long seen_new = snap["lastSeen"].get<long long>();
            // On an equal lastSeen the later list supplies the status and the other members, so
            // the order in which callers pass the lists matters.
            const bool newer = seen_new >= seen_earlier;
            ordered_json chosen = newer ? std::move(snap) : earlier;
            const ordered_json& loser = newer ? earlier : snap;
            if (chosen["system"].is_null() && loser.contains("system")) chosen["system"] = loser["system"];
            const std::string own = field_text(chosen, "status");
            const std::string other = field_text(loser, "status");
            // The older copy only fills gaps. If list one has lastSeen 500 and online, and list
            // two 700 and unknown, the result is the second entry with status online and lastSeen
            // 700. An offline in the newer copy stands.
            if ((own.empty() || own == "unknown") && !other.empty()) chosen["status"] = other;
            if (other == "online" && field_text(chosen, "status") != "offline") chosen["status"] = "online";
            chosen["partitions"] = std::move(partitions);
            chosen["lastSeen"] = std::max(seen_earlier, seen_new);
            earlier = std::move(chosen);
        }
    }
    ordered_json out = ordered_json::array();
    for (auto& [base, snap] : by_base) out.push_back(std::move(snap));
    return out;
}

ordered_json BurglarCacheFile::read_panels() const {
    ordered_json panels = ordered_json::array();
    std::error_code ec;
    if (!fs::exists(path_, ec)) return panels;
    const auto text = common::read_file(path_);
    if (!text) {
        log_corrupt("⚠️ Burglar panel cache read failed: cannot read " + path_.filename().string());
        return panels;
    }
    auto doc = common::parse_json(*text);
    if (!doc) doc = common::parse_leading_json(*text);
    if (!doc || !doc->is_object()) {
        fs::path bad = path_;
        bad += ".bad";
        fs::rename(path_, bad, ec);
        // If the file cannot be moved aside it is deleted; otherwise later reads would stumble
        // over the same text.
        if (ec) fs::remove(path_, ec);
        log_corrupt("⚠️ Burglar panel cache corrupt — ignoring until next write");
        return panels;
    }
    const auto list = doc->find("panels");
    if (list == doc->end() || !list->is_array()) return panels;
    for (const auto& p : *list) {
        if (p.is_object() && !field_text(p, "base").empty()) panels.push_back(p);
    }
    return panels;
}

bool BurglarCacheFile::write(const ordered_json& panels, double ts_seconds) const {
    const ordered_json doc = {{"ts", ts_seconds}, {"panels", panels}};
    std::string error;
    if (common::write_store(path_, common::dumps(doc, common::JsonStyle::Indent2), &error)) return true;
    common::log("⚠️ Burglar panel cache write (web) failed: " + error);
    return false;
}

}  // namespace qiv::web::devices
