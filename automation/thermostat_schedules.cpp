/*
 * Reads weekly schedules from JSON, finds the slot that holds at a given minute and builds the
 * command for it. A schedule's key and target fields decide whom it addresses; find_slot picks the
 * slot, slot_settings or off_settings turns the outcome into ScheduleSettings, and group_command
 * or air_conditioner_command puts those into the receiver's own format. In the other direction,
 * observe_settings reads a reported payload, and is_manual_change compares it with what was last
 * sent. Nothing is remembered between calls, so the caller has to keep the last sent values.
 */
#include "automation/thermostat_schedules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "automation/thermostat_engine.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

namespace {

// Treats null as absent and accepts any JSON type for obj. The pointer refers into obj and must
// not outlive it.
const ordered_json* member(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Text trimmed, numbers as written; booleans read empty here, unlike common::json_text.
std::string text_of(const ordered_json* v) {
    if (!v) return "";
    if (v->is_string()) return common::trim(v->get<std::string>());
    if (v->is_number()) return v->dump();
    return "";
}

// The whole trimmed text has to be an integer that fits an int: "07" gives 7, while "7h", "+7" and
// empty text give nothing. Negative numbers pass, so slot_time checks the range itself.
std::optional<int> small_int(std::string_view s) {
    const std::string t = common::trim(s);
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

double one_decimal(double v) {
    return std::round(v * 10.0) / 10.0;
}

// Days are keyed by the digit as text, "0" to "6". A missing day and one that is not a list are
// treated alike, as a day without slots.
const ordered_json* day_list(const ordered_json& days, int weekday) {
    const ordered_json* list = member(days, std::to_string(weekday).c_str());
    return list && list->is_array() ? list : nullptr;
}

}  // namespace

std::map<std::string, ordered_json> schedules_from_json(const ordered_json& root) {
    std::map<std::string, ordered_json> out;
    const ordered_json* map = member(root, "schedules");
    // Without an object under "schedules" the root itself is taken as the map. An empty object
    // there still counts, and gives no schedules.
    if (!map || !map->is_object()) map = &root;
    if (!map->is_object()) return out;
    for (const auto& [k, v] : map->items()) {
        const std::string key = common::trim(k);
        // Trimming can make two keys equal, in which case the one read later replaces the earlier.
        if (!key.empty() && v.is_object()) out[key] = v;
    }
    return out;
}

// An explicit target_type and target_id come first, and the key fills in what they leave out. For
// example, "midea:42" with neither field gives type "midea", id "42" and kind AirConditioner.
ScheduleAddress schedule_address(const std::string& key, const ordered_json& schedule) {
    ScheduleAddress a;
    const bool midea_key = key.starts_with("midea:");
    const bool software_key = key.starts_with("software:");
    a.type = common::to_lower(text_of(member(schedule, "target_type")));
    if (a.type.empty()) a.type = midea_key ? "midea" : "thermostat";
    a.id = text_of(member(schedule, "target_id"));
    // Only an id taken from the key loses its prefix, 6 characters for "midea:" and 9 for
    // "software:". A target_id is used as written.
    if (a.id.empty()) {
        a.id = key;
        if (midea_key) a.id.erase(0, 6);
        // A "software:" key names a unit id, never one that carries the prefix.
        if (software_key) a.id.erase(0, 9);
    }
    // The software test comes first, so a "software:" key wins even over a target_type of "midea".
    // The kind can differ from the type text: such a key without a target_type is Software but
    // still shows "thermostat".
    if (a.type == "software" || a.type == "software_thermostat" || software_key)
        a.kind = ScheduleTarget::Software;
    else if (a.type == "midea" || a.type == "midea_ac" || a.type == "ac" || midea_key)
        a.kind = ScheduleTarget::AirConditioner;
    return a;
}

bool schedule_enabled(const ordered_json& schedule) {
    const ordered_json* e = member(schedule, "enabled");
    // A schedule is on unless it says otherwise; a null "enabled" counts as not given.
    return !e || truth_value(*e);
}

std::optional<int> slot_time(const ordered_json& v) {
    if (!v.is_string()) return std::nullopt;
    // Exactly two parts are required, so "07:30:00" is refused. "07:30" gives 7 * 60 + 30 = 450,
    // and "7:5" is accepted as 425.
    const auto parts = common::split(v.get<std::string>(), ':');
    if (parts.size() != 2) return std::nullopt;
    const auto h = small_int(parts[0]);
    const auto m = small_int(parts[1]);
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
    return *h * 60 + *m;
}

// Slots are tried in list order and the first match wins, so order matters when slots overlap.
// Unreadable slots are passed over without ending the search.
std::optional<ordered_json> find_slot(const ordered_json& days, int weekday, int minute) {
    const ordered_json* list = day_list(days, weekday);
    if (!list) return std::nullopt;
    for (const auto& slot : *list) {
        // Needed before the lookups below, because value() throws when called on anything but an
        // object.
        if (!slot.is_object()) continue;
        const auto start = slot_time(slot.value("start", ordered_json()));
        const auto end = slot_time(slot.value("end", ordered_json()));
        // A slot with equal edges has no length; without this check the wrapping branch would make
        // it cover the whole day.
        if (!start || !end || *start == *end) continue;
        // The start belongs to the slot and the end does not, so of 08:00-12:00 and 12:00-14:00
        // only the second holds at minute 720. For 22:00-06:00, that is 1320 to 360, minutes 1380
        // and 300 are inside and 720 is not.
        const bool inside =
            *start < *end ? (*start <= minute && minute < *end) : (minute >= *start || minute < *end);
        if (inside) return slot;
    }
    return std::nullopt;
}

std::optional<double> next_boundary(const ordered_json& days, double now) {
    const std::time_t t = static_cast<std::time_t>(std::floor(now));
    std::tm today{};
    localtime_r(&t, &today);
    // tm_wday counts from Sunday as 0, while the schedule counts from Monday: Sunday gives (0 + 6)
    // % 7 = 6 and Monday gives 0.
    const int weekday = (today.tm_wday + 6) % 7;
    const int current = today.tm_hour * 60 + today.tm_min;
    std::optional<double> best;
    // Day 7 is today's weekday again. It is needed when only today has slots and their edges have
    // passed, as the next one is then a week away.
    for (int d = 0; d <= 7; ++d) {
        const ordered_json* list = day_list(days, (weekday + d) % 7);
        if (!list) continue;
        for (const auto& slot : *list) {
            if (!slot.is_object()) continue;
            for (const char* edge : {"start", "end"}) {
                const auto minute = slot_time(slot.value(edge, ordered_json()));
                // An edge in the current minute counts as passed, so a caller that wakes exactly
                // on an edge gets the following one. Each edge is judged alone, so one readable
                // edge is enough even if the other is malformed.
                if (!minute || (d == 0 && *minute <= current)) continue;
                std::tm at = today;
                // The day may run past the end of the month; mktime carries it over, turning
                // January 33 into February 2.
                at.tm_mday += d;
                at.tm_hour = *minute / 60;
                at.tm_min = *minute % 60;
                at.tm_sec = 0;
                // Makes mktime work out daylight saving for the target day. Keeping today's flag
                // could shift the result by an hour when the clocks change in between.
                at.tm_isdst = -1;
                const double ts = static_cast<double>(std::mktime(&at));
                if (!best || ts < *best) best = ts;
            }
        }
    }
    return best;
}

std::string schedule_mode(const ordered_json& raw) {
    // Anything but text is treated as empty and so ends up as "cool".
    const std::string m = raw.is_string() ? common::to_lower(common::trim(raw.get<std::string>())) : "";
    if (m == "cooling") return "cool";
    if (m == "heating") return "heat";
    if (m == "fan" || m == "fan_only" || m == "fanonly" || m == "vent" || m == "ventilate") return "fan";
    if (m == "cool" || m == "heat" || m == "auto" || m == "dry") return m;
    return "cool";
}

std::string ScheduleSettings::signature() const {
    // All OFF settings share one signature, whatever mode or fan speed they carry.
    if (!power) return "off";
    // Optional values that are not set are written as null, and the key order is fixed, so equal
    // settings give equal text that can be compared directly.
    ordered_json j = {{"setpoint", setpoint ? ordered_json(*setpoint) : ordered_json()},
                      {"mode", mode},
                      {"fan_auto", fan_auto ? ordered_json(*fan_auto) : ordered_json()},
                      {"fan_speed", fan_speed ? ordered_json(*fan_speed) : ordered_json()}};
    return j.dump();
}

// The slot must be an object, since value() throws for other types. A slot without "power" is on.
ScheduleSettings slot_settings(const ordered_json& slot) {
    ScheduleSettings s;
    const ordered_json* power = member(slot, "power");
    s.power = !power || truth_value(*power);
    s.mode = schedule_mode(slot.value("mode", ordered_json()));
    const ordered_json* sp = member(slot, "setpoint");
    // "target" is read only when "setpoint" is missing or null. A setpoint given as text is not
    // parsed and does not lead to "target"; it gives 24.
    if (!sp) sp = member(slot, "target");
    s.setpoint = sp && sp->is_number() ? sp->get<double>() : 24.0;
    if (const ordered_json* fa = member(slot, "fan_auto")) s.fan_auto = truth_value(*fa);
    if (const std::string fs = text_of(member(slot, "fan_speed")); !fs.empty()) s.fan_speed = fs;
    return s;
}

// Power is already false by default. Only non-air-conditioner targets get a fan speed, as
// air_conditioner_command sends nothing but the power when off.
ScheduleSettings off_settings(bool air_conditioner) {
    ScheduleSettings s;
    if (!air_conditioner) s.fan_speed = "off";
    return s;
}

ordered_json group_command(const ScheduleSettings& s) {
    ordered_json t = ordered_json::object();
    t["enabled"] = s.power;
    t["mode"] = s.mode == "dry" ? "cool" : s.mode;  // panels have no dry mode
    // The setpoint is sent only while on, but the mode is sent in both cases.
    if (s.power && s.setpoint) t["setpoint"] = *s.setpoint;
    if (s.fan_auto) t["fan_auto"] = *s.fan_auto;
    // A given fan speed is passed on even when off; the "off" below is only the fallback, so a
    // panel told to stop is always told a fan speed too.
    if (s.fan_speed)
        t["fan_speed"] = *s.fan_speed;
    else if (!s.power)
        t["fan_speed"] = "off";
    return {{"thermostat", std::move(t)}};
}

ordered_json air_conditioner_command(const ScheduleSettings& s) {
    ordered_json c = {{"power", s.power}};
    // An OFF command carries the power flag alone; mode, target and fan are dropped.
    if (!s.power) return c;
    c["mode"] = s.mode == "fan" ? "fan_only" : s.mode;
    if (s.setpoint) c["target"] = *s.setpoint;
    // Automatic fan wins over a named speed when both are set. A fan_auto of false has no effect
    // of its own and lets the speed through.
    if (s.fan_auto && *s.fan_auto)
        c["fan"] = "auto";
    else if (s.fan_speed)
        c["fan"] = *s.fan_speed;
    return c;
}

// Fields that are missing or unreadable stay empty, and is_manual_change does not count an empty
// field as a difference. A payload that is not a JSON object gives an entirely empty result.
ObservedSettings observe_settings(std::string_view payload) {
    ObservedSettings o;
    const auto parsed = common::lenient_parse(payload);
    if (!parsed.value || !parsed.value->is_object()) return o;
    const ordered_json* obj = &*parsed.value;
    // When the nested object is present, every field is read from it and the outer level is
    // ignored.
    if (const ordered_json* t = member(*obj, "thermostat"); t && t->is_object()) obj = t;
    // Returns the first key that exists even if its value is null, unlike member. A null "power"
    // is therefore read as off and "enabled" is not consulted.
    auto find = [&](std::initializer_list<const char*> keys) -> const ordered_json* {
        for (const char* k : keys)
            if (auto it = obj->find(k); it != obj->end()) return &*it;
        return nullptr;
    };
    if (const ordered_json* p = find({"power", "enabled"})) {
        if (p->is_boolean()) {
            o.power = p->get<bool>();
        } else if (p->is_number()) {
            o.power = p->get<double>() != 0.0;
        } else if (p->is_string()) {
            const std::string s = p->get<std::string>();
            // Matched exactly as written, without the trimming and lower-casing that truth_value
            // does.
            static const char* const off[] = {"0", "false", "False", "OFF", "off", ""};
            o.power = std::find(std::begin(off), std::end(off), s) == std::end(off);
        } else {
            o.power = p->is_null() ? false : !p->empty();
        }
    }
    if (auto it = obj->find("mode"); it != obj->end() && it->is_string()) {
        const std::string m = common::to_lower(common::trim(it->get<std::string>()));
        // Known spellings fold together; anything else is compared as written.
        const std::string n = schedule_mode(ordered_json(m));
        // schedule_mode turns unknown text into "cool", which would make an unknown mode look like
        // cooling. So "cooling" is stored as "cool", but "turbo" stays "turbo" and differs from
        // it.
        o.mode = n == "cool" && m != "cool" && m != "cooling" ? m : n;
    }
    for (const char* k : {"setpoint", "target", "target_temp"}) {
        auto it = obj->find(k);
        if (it == obj->end() || it->is_null()) continue;
        if (it->is_number() && !it->is_boolean()) {
            o.setpoint = one_decimal(it->get<double>());
        } else if (it->is_string()) {
            const std::string s = common::trim(it->get<std::string>());
            double v = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (!s.empty() && ec == std::errc() && p == s.data() + s.size() && std::isfinite(v))
                o.setpoint = one_decimal(v);
        }
        // The first key that is present and not null decides. If its value cannot be read, the
        // setpoint stays empty and the later keys are not tried.
        break;
    }
    return o;
}

bool is_manual_change(const ObservedSettings& seen, bool last_power,
                      const std::optional<std::string>& last_mode,
                      const std::optional<double>& last_setpoint) {
    // After OFF, a report without a power field counts as no change.
    if (!last_power) return seen.power.value_or(false);
    if (seen.power && !*seen.power) return true;
    // A mode that is missing on either side is no evidence of a change, and "auto" on either side
    // switches the comparison off.
    if (seen.mode && last_mode && *seen.mode != "auto" && *last_mode != "auto" && *seen.mode != *last_mode)
        return true;
    // Both sides are rounded to one decimal before comparing. The small tolerance is needed
    // because 22.2 - 22.0 comes out slightly below 0.2 in binary floating point, and a step of
    // exactly 0.2 has to count.
    return seen.setpoint && last_setpoint &&
           std::abs(*seen.setpoint - one_decimal(*last_setpoint)) >= 0.2 - 1e-9;
}

}  // namespace qiv::automation
