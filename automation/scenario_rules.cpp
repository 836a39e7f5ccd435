/*
 * Turns loosely typed rule JSON into checked values and works out whether a rule applies at a
 * given local minute. The readers of relay, interval and enabled flag answer bad input with a
 * default or nullopt, while rule_slots throws on a slot whose needed number is absent or not
 * numeric, so its callers need a try block. For a weekly rule, weekly_window runs first and its
 * effective_weekday, not the calendar day, is what days_contain must be asked about. Nothing here
 * keeps state between calls.
 */
#include "automation/scenario_rules.hpp"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "automation/relay_string.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

TickTime tick_time(const common::Clock& clock) {
    const auto now = clock.system_now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    TickTime out;
    out.now = clock.wall_seconds();
    // tm_wday counts from Sunday as 0, so adding 6 modulo 7 puts Monday at 0: Sunday 0 becomes 6,
    // Wednesday 3 becomes 2.
    out.weekday = (tm.tm_wday + 6) % 7;
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    out.hhmm = buf;
    // The date is part of the stamp so that the once-per-minute check in _can_fire tells 08:00
    // today from 08:00 yesterday.
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
    out.stamp = buf;
    out.minute = tm.tm_hour * 60 + tm.tm_min;
    return out;
}

namespace {

// A number or a numeric text, fractions cut; nullopt when neither (common::json_whole takes no text).
std::optional<long long> whole_number(const ordered_json& v) {
    if (v.is_boolean()) return std::nullopt;
    if (v.is_number()) return common::json_whole(v);
    if (v.is_string()) {
        if (auto i = parse_int_text(v.get<std::string>())) return i;
        const std::string t = common::trim(v.get<std::string>());
        if (t.empty()) return std::nullopt;
        char* end = nullptr;
        const double d = std::strtod(t.c_str(), &end);
        // strtod stops at the first character it can't use, so "12abc" leaves end short of the
        // text's end and is refused as a whole.
        if (end != t.c_str() + t.size()) return std::nullopt;
        return common::whole_within(d);
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> parse_hhmm(const ordered_json& v) {
    if (!v.is_string()) return std::nullopt;
    auto parts = common::split(v.get<std::string>(), ':');
    if (parts.size() != 2) return std::nullopt;
    auto h = parse_int_text(parts[0]);
    auto m = parse_int_text(parts[1]);
    // The bounds keep the result well inside int, at most 610000. Hours and minutes are not held
    // to 23 and 59, so "24:00" gives 1440, an end just after the last minute of the day, 1439.
    if (!h || !m || *h < -10000 || *h > 10000 || *m < -10000 || *m > 10000) return std::nullopt;
    return static_cast<int>(*h * 60 + *m);
}

long long _rule_int(const ordered_json& rule, const char* key, long long def) {
    if (!rule.is_object()) return def;
    auto it = rule.find(key);
    if (it == rule.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) return def;
    auto v = whole_number(*it);
    // Zero is kept rather than replaced by the default, because an interval of 0 is how a rule
    // turns its repeats off.
    if (!v || *v < 0) return def;
    return *v;
}

std::optional<RuleRelay> rule_relay(const ordered_json& rule) {
    if (!rule.is_object()) return std::nullopt;
    auto s = rule.find("relay_serial");
    if (s == rule.end() || s->is_null() || s->is_boolean()) return std::nullopt;
    RuleRelay r;
    // A serial stored as a JSON number is written out as text, so 12345 and "12345" name the same
    // relay.
    r.serial = common::trim(s->is_string() ? s->get<std::string>() : s->dump());
    if (r.serial.empty()) return std::nullopt;
    auto n = rule.find("relay_number");
    if (n == rule.end() || n->is_null()) return std::nullopt;
    auto number = whole_number(*n);
    if (!number || *number <= 0 || *number > 100000) return std::nullopt;
    r.number = static_cast<int>(*number);
    return r;
}

// A missing key means enabled but an explicit null means disabled. Zero and empty text disable
// too; other text enables whatever it says.
bool rule_enabled(const ordered_json& rule) {
    auto it = rule.find("enabled");
    if (it == rule.end()) return true;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_null()) return false;
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return !it->get<std::string>().empty();
    return true;
}

bool days_contain(const ordered_json& rule, int weekday) {
    auto it = rule.find("days");
    if (it == rule.end() || !it->is_array()) return true;
    for (const auto& d : *it)
        if (d.is_number() && !d.is_boolean() && d.get<double>() == weekday) return true;
    // An empty list ends here and matches no day, unlike an absent one.
    return false;
}

bool days_empty_list(const ordered_json& rule) {
    auto it = rule.find("days");
    return it != rule.end() && it->is_array() && it->empty();
}

WeeklyWindow weekly_window(const ordered_json& rule, int weekday, int minute) {
    WeeklyWindow w;
    if (auto it = rule.find("on"); it != rule.end()) w.on = parse_hhmm(*it);
    if (auto it = rule.find("off"); it != rule.end()) w.off = parse_hhmm(*it);
    w.effective_weekday = weekday;
    if (w.on && w.off) {
        // With on 22:00 (1320) and off 06:00 (360), Tuesday 02:00 (120) is inside and counts as
        // Monday. At minute 360 itself the window is already closed, yet the day is still Monday,
        // so the OFF edge belongs to the window it ends. Equal times count as wrapping and are
        // inside at every minute.
        const bool wraps = *w.on >= *w.off;
        // A wrapping window belongs to the day it started on.
        if (wraps && minute <= *w.off) w.effective_weekday = (weekday + 6) % 7;
        if (!wraps)
            w.inside = *w.on <= minute && minute < *w.off;
        else
            w.inside = *w.on == *w.off || minute >= *w.on || minute < *w.off;
    } else if (w.on) {
        // With just an on time the window runs to midnight; with just an off time inside stays
        // false.
        w.inside = minute >= *w.on;
    }
    return w;
}

std::vector<TimeSlot> rule_slots(const ordered_json& rule) {
    std::vector<TimeSlot> out;
    auto it = rule.find("time_slots");
    if (it == rule.end() || !it->is_array()) return out;
    // The default stands in for an absent or null field only; a value that is present but not
    // numeric throws even where a default exists.
    const auto required = [](const ordered_json& slot, const char* key, std::optional<long long> def) {
        auto f = slot.find(key);
        if (f == slot.end() || f->is_null()) {
            if (def) return *def;
            throw std::runtime_error(std::string("slot without ") + key);
        }
        auto v = whole_number(*f);
        if (!v) throw std::runtime_error(std::string("slot ") + key + " is not a number: " + f->dump());
        return *v;
    };
    int index = 0;
    for (const auto& slot : *it) {
        TimeSlot s;
        // Malformed entries use up an index too, since the index is part of the timer key and
        // skipping them would shift the keys of later slots.
        s.index = index++;
        if (!slot.is_object()) {
            out.push_back(s);
            continue;
        }
        long long hour = -1, minute = -1;
        bool parts_ok = true;
        if (auto t = slot.find("time"); t != slot.end() && t->is_string()) {
            // A "time" text takes precedence over "hour" and "minute". If it can't be parsed the
            // slot is kept as invalid instead of throwing.
            auto parts = common::split(t->get<std::string>(), ':');
            std::optional<long long> h = parts.size() == 2 ? parse_int_text(parts[0]) : std::nullopt;
            std::optional<long long> m = parts.size() == 2 ? parse_int_text(parts[1]) : std::nullopt;
            parts_ok = h && m;
            if (parts_ok) hour = *h, minute = *m;
        } else {
            hour = required(slot, "hour", std::nullopt);
            minute = required(slot, "minute", 0);
        }
        const long long duration = required(slot, "duration_minutes", std::nullopt);
        // The ranges are checked while the values are still long long, so the casts below can't
        // cut them and start() stays within 0 to 1439.
        s.valid = parts_ok && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && duration > 0 &&
                  duration <= 1000000;
        if (s.valid) {
            s.hour = static_cast<int>(hour);
            s.minute = static_cast<int>(minute);
            s.duration_minutes = static_cast<int>(duration);
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace qiv::automation
