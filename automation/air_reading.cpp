/*
 * Turns raw air sensor payloads into fixed-order readings and decides which payloads to publish
 * again with a fresh time stamp. map_air_reading() fills one slot per entry of kAirKeys, and the
 * reading's accessors find their slots through the same table. AirStamper::merge() compares each
 * payload's air_signature() with the last one for that serial, under its own lock, so that time
 * fields and tiny changes in value do not count as news.
 */
#include "automation/air_reading.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

// An entry's position here is its index in a reading's values and active arrays. Source names are
// tried from left to right, and nullptr fills an unused slot.
const std::array<AirKeySource, kAirKeyCount> kAirKeys = {{
    {"temperature", {"temperature", "temp"}},
    {"humidity", {"humidity", "hum"}},
    {"pm25", {"pm25", nullptr}},
    {"pm10", {"pm10", nullptr}},
    {"pm1", {"pm1.0", "pm1"}},
    {"co2", {"co2", nullptr}},
    {"tvoc", {"tvoc", nullptr}},
    {"hcho", {"hcho", nullptr}},
    {"noise", {"noise", nullptr}},
    {"hv", {"hv", "light"}},
    {"smoke", {"smoke", nullptr}},
}};

namespace {

constexpr const char* kTimeKeys[] = {"updated_at", "updatedAt", "last_update", "lastUpdate"};
constexpr const char* kSignatureValueKeys[] = {"temperature", "temp",  "humidity", "hum",   "pm25",
                                               "pm10",        "pm1",   "pm1.0",    "co2",   "tvoc",
                                               "hcho",        "noise", "hv",       "light", "smoke"};

// The whole trimmed text must be a number: " 21.5 " is accepted, "21.5C" is not. strtod also
// accepts "inf" and "nan", so callers that need a finite value must check for it.
std::optional<double> parse_number_text(const std::string& s) {
    const std::string t = common::trim(s);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return std::nullopt;
    return v;
}

std::optional<int> key_index(std::string_view key) {
    for (std::size_t i = 0; i < kAirKeyCount; ++i)
        if (key == kAirKeys[i].key) return static_cast<int>(i);
    return std::nullopt;
}

// If updated_at is present it alone decides, even when it is null; updatedAt is looked at only
// without it. Null, 0, "0" and an empty text count as no stamp.
bool has_stamp(const ordered_json& data) {
    const ordered_json* v = nullptr;
    if (data.contains("updated_at"))
        v = &data["updated_at"];
    else if (data.contains("updatedAt"))
        v = &data["updatedAt"];
    if (!v || v->is_null()) return false;
    if (v->is_string()) return !v->get<std::string>().empty() && v->get<std::string>() != "0";
    if (v->is_number()) return v->get<double>() != 0;
    return true;
}

}  // namespace

// Rounds by way of decimal text, so 20.96 and 21.04 both become 21.0. Infinities and NaN come back
// unchanged.
double round1(double v) {
    if (!std::isfinite(v)) return v;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::strtod(buf, nullptr);
}

std::optional<double> usable_number(const ordered_json& v) {
    if (v.is_boolean()) return std::nullopt;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "#" || s.empty()) return std::nullopt;
        return parse_number_text(s);
    }
    return std::nullopt;
}

AirSensorReading map_air_reading(const ordered_json& payload) {
    AirSensorReading r;
    if (!payload.is_object()) return r;
    for (std::size_t i = 0; i < kAirKeyCount; ++i) {
        for (const char* src : kAirKeys[i].sources) {
            if (!src) continue;
            auto it = payload.find(src);
            if (it == payload.end()) continue;
            // An unusable value does not end the search: with "temperature" set to "#" and "temp"
            // set to 21, the reading gets 21.
            if (auto v = usable_number(*it)) {
                r.values[i] = *v;
                r.active[i] = true;
                break;
            }
        }
    }
    return r;
}

// An unknown key gives 0.0, which looks like a real zero; is_active() tells the two apart.
double AirSensorReading::get(std::string_view key) const {
    auto i = key_index(key);
    return i ? values[*i] : 0.0;
}

bool AirSensorReading::is_active(std::string_view key) const {
    auto i = key_index(key);
    return i && active[*i];
}

std::map<std::string, double> AirSensorReading::active_values() const {
    std::map<std::string, double> out;
    for (std::size_t i = 0; i < kAirKeyCount; ++i)
        if (active[i]) out[kAirKeys[i].key] = values[i];
    return out;
}

// Unlike active_values(), this includes keys for which the payload held no usable number.
std::map<std::string, double> AirSensorReading::all_values() const {
    std::map<std::string, double> out;
    for (std::size_t i = 0; i < kAirKeyCount; ++i) out[kAirKeys[i].key] = values[i];
    return out;
}

// Two payloads get the same text when they differ only in key order, time fields or changes lost
// in rounding. A reading sent as the text "21.04" also matches the number 20.96.
std::string air_signature(const ordered_json& payload) {
    // nlohmann::json (not ordered) keeps its keys sorted.
    nlohmann::json sig = nlohmann::json::object();
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        const std::string& key = it.key();
        bool time_key = false;
        for (const char* t : kTimeKeys) time_key = time_key || key == t;
        if (time_key) continue;
        const std::string lower = common::to_lower(key);
        bool value_key = false;
        for (const char* k : kSignatureValueKeys) value_key = value_key || lower == k;
        std::optional<double> num;
        if (value_key && !it.value().is_boolean()) num = usable_number(it.value());
        if (num)
            sig[key] = round1(*num);
        else
            sig[key] = nlohmann::json::parse(it.value().dump());
    }
    return sig.dump();
}

// True means out should be published again with its new updated_at; on false, out is a plain copy
// of data.
bool AirStamper::merge(const std::string& serial, const ordered_json& data, bool retained, bool skip,
                       double now_sec, double min_interval_sec, ordered_json& out) {
    out = data;
    if (!data.is_object()) return false;
    const std::string sig = air_signature(data);
    std::lock_guard lk(mu_);
    auto it = signatures_.find(serial);
    const bool first_seen = it == signatures_.end();
    // The comparison must come before the new signature is stored, or no change would ever be
    // seen.
    const bool changed = !first_seen && it->second != sig;
    signatures_[serial] = sig;
    // The signature is stored even for a skipped payload, so the next one is compared with the
    // latest content.
    if (skip) return false;

    const auto stamp = [&] {
        // Whole milliseconds, rounded down: 12.3456 seconds become 12345.
        out["updated_at"] = static_cast<long long>(std::floor(now_sec * 1000.0));
        last_republish_[serial] = now_sec;
        return true;
    };
    if (retained) {
        if (changed) return stamp();
        // A retained payload without a stamp is passed on once per serial, with a blank stamp
        // because its real age is unknown. bootstrapped_ prevents a repeat.
        if (!has_stamp(data) && !bootstrapped_.contains(serial)) {
            out["updated_at"] = "";
            bootstrapped_.insert(serial);
            last_republish_[serial] = now_sec;
            return true;
        }
        return false;
    }
    if (first_seen || changed || !has_stamp(data)) return stamp();
    const auto last = last_republish_.find(serial);
    const double last_time = last == last_republish_.end() ? 0.0 : last->second;
    // Unchanged live payloads are limited by the interval: with 60 seconds and the last one at
    // 1000, 1030 is held back and 1060 is stamped.
    if (now_sec - last_time >= min_interval_sec) return stamp();
    return false;
}

double air_republish_min_sec() {
    const std::string raw = common::env_str("QIV_AIR_REPUBLISH_MIN_SEC", "60");
    auto v = parse_number_text(raw);
    if (!v || !std::isfinite(*v)) return 60.0;
    // Values below 15 are raised to 15, so "5" gives 15 and "90" gives 90; unreadable or
    // non-finite text gives 60.
    return std::max(15.0, *v);
}

}  // namespace qiv::automation
