/*
 * Turns loosely typed JSON values into relay references, numbers and trimmed text, and holds the
 * tables that tie enum values and tuning fields to their names in stored records. Reading is
 * forgiving: a value that cannot be used comes back as an empty optional or a null pointer, and
 * the caller picks the default. The member and number_of helpers do the basic lookups, and
 * parse_ref and legacy_cell_ref build on them and end in ref_from, which alone decides whether a
 * relay number is acceptable. Everything sits in an unnamed namespace, so each including source
 * file gets its own copy, and none of it holds state that changes.
 */
#pragma once

// Helpers shared by the files of thermostat_engine.

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "automation/relay_string.hpp"
#include "automation/thermostat_engine.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

namespace {

// Read in both directions, by role_name and role_from_name. A role without a row here would be
// written with an empty name and could not be read back.
constexpr std::array<std::pair<RelayRole, const char*>, 9> kRoles = {{
    {RelayRole::FanLow, "fan_low"},
    {RelayRole::FanMed, "fan_med"},
    {RelayRole::FanHigh, "fan_high"},
    {RelayRole::Compressor, "compressor"},
    {RelayRole::Pump, "pump"},
    {RelayRole::Valve, "valve"},
    {RelayRole::AuxHeat, "aux_heat"},
    {RelayRole::ReversingValve, "reversing_valve"},
    {RelayRole::Purge, "purge"},
}};
// Indexed directly by fan stage, 0 to 3, so the order is part of the meaning.
constexpr std::array<const char*, 4> kStageNames = {"off", "low", "medium", "high"};
// The position in this list is the link to legacy_role_order: slot i holds the relay of role i.
constexpr std::array<const char*, 3> kLegacySlots = {"low", "medium", "high"};

// Unit types a tuning field belongs to.
constexpr unsigned kFcu = 1, kDucted = 2, kEvap = 4, kAll = kFcu | kDucted | kEvap;

using TuningMember =
    std::variant<double ThermostatTuning::*, int ThermostatTuning::*, bool ThermostatTuning::*>;
// One row of the tuning table. Default and limits are doubles whatever the member's type; integers
// are truncated from them and a bool takes its default as def != 0. The units mask lets one name
// have different limits per unit type, as with fan_speed_count, which goes up to 3 for kFcu and
// kDucted but only to 2 for kEvap.
struct TuningField {
    const char* name;
    unsigned units;
    double def, lo, hi;
    TuningMember member;
};
using T = ThermostatTuning;
// In the order the record lists them; a name may appear once per unit type.
const TuningField kTuningFields[] = {
    {"hysteresis", kAll, 0.5, 0.1, 5.0, &T::hysteresis},
    {"stop_hysteresis", kAll, 0.0, 0.0, 3.0, &T::stop_hysteresis},
    {"stage1_threshold", kAll, 0.5, 0.1, 5.0, &T::stage1_threshold},
    {"stage2_threshold", kAll, 1.5, 0.2, 8.0, &T::stage2_threshold},
    {"stage3_threshold", kAll, 2.5, 0.3, 12.0, &T::stage3_threshold},
    {"stage_downshift", kAll, 0.3, 0.0, 3.0, &T::stage_downshift},
    {"stage_dwell_sec", kAll, 20, 0, 3600, &T::stage_dwell_sec},
    {"stale_timeout_sec", kAll, 120, 15, 3600, &T::stale_timeout_sec},
    {"temp_calibration", kAll, 0.0, -10.0, 10.0, &T::temp_calibration},
    {"setpoint_min", kAll, 16.0, 5.0, 30.0, &T::setpoint_min},
    {"setpoint_max", kAll, 40.0, 15.0, 45.0, &T::setpoint_max},
    {"fan_speed_count", kFcu | kDucted, 3, 1, 3, &T::fan_speed_count},
    {"fan_speed_count", kEvap, 2, 1, 2, &T::fan_speed_count},
    {"fan_postrun_sec", kFcu, 0, 0, 300, &T::fan_postrun_sec},
    {"compressor_min_off_sec", kDucted, 300, 30, 1800, &T::compressor_min_off_sec},
    {"compressor_min_on_sec", kDucted, 180, 30, 1800, &T::compressor_min_on_sec},
    {"fan_prerun_sec", kDucted, 10, 0, 120, &T::fan_prerun_sec},
    {"fan_postrun_sec", kDucted, 60, 0, 300, &T::fan_postrun_sec},
    {"mode_lockout_sec", kDucted, 900, 0, 3600, &T::mode_lockout_sec},
    {"pump_prewet_sec", kEvap, 120, 0, 600, &T::pump_prewet_sec},
    {"fan_dryout_sec", kEvap, 60, 0, 600, &T::fan_dryout_sec},
    {"humidity_inhibit_enabled", kEvap, 0, 0, 1, &T::humidity_inhibit_enabled},
    {"humidity_limit", kEvap, 70.0, 20.0, 100.0, &T::humidity_limit},
    {"purge_enabled", kEvap, 0, 0, 1, &T::purge_enabled},
    {"purge_interval_hours", kEvap, 8, 1, 48, &T::purge_interval_hours},
};

// Gives the single mask bit that is tested against TuningField::units. Any type other than the two
// named cases is treated as kFcu.
inline unsigned unit_bit(UnitType type) {
    switch (type) {
        case UnitType::DuctedSplit:
            return kDucted;
        case UnitType::Evaporative:
            return kEvap;
        default:
            return kFcu;
    }
}

inline std::string lower_trim(std::string_view s) {
    return common::to_lower(common::trim(s));
}

// A finite number, or a text that is one; anything else is no number.
inline std::optional<double> number_of(const ordered_json& v) {
    double d = 0;
    // Booleans are not numbers to the JSON library, so true ends in the last branch and gives no
    // value instead of 1.
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        const std::string s = common::trim(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        char* end = nullptr;
        d = std::strtod(s.c_str(), &end);
        // The whole text must be consumed: "12" and " 12 " give 12, while "12abc" stops early and
        // is refused.
        if (end != s.c_str() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // strtod also accepts "nan" and "inf" and returns infinity on overflow, as for "1e999".
    // Stopping them here keeps them out of later clamps and integer casts.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// The member `key` of an object, null members counting as absent.
inline const ordered_json* member(const ordered_json& obj, const char* key) {
    // Checking the type first lets callers pass any JSON value, such as a list where an object was
    // expected. The returned pointer refers into obj and is valid only while obj lives unchanged.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

inline std::optional<RelayRef> ref_from(const std::string& serial, double number) {
    const std::string s = common::trim(serial);
    // The range is checked before the cast because converting a double that does not fit an int is
    // undefined. Fractions are cut, so 3.9 becomes relay 3, while 0.5 is below 1 and refused.
    if (s.empty() || number < 1 || number > 1e6) return std::nullopt;
    return RelayRef{s, static_cast<int>(number)};
}

// "SERIAL_N", {serial, number} or [serial, number].
inline std::optional<RelayRef> parse_ref(const ordered_json& v) {
    if (v.is_string()) {
        auto p = parse_relay_ref(common::trim(v.get<std::string>()));
        if (!p) return std::nullopt;
        return ref_from(p->first, p->second);
    }
    // Both pointers stay null for any other shape, such as a list of three, and the check below
    // then refuses it.
    const ordered_json* serial = nullptr;
    const ordered_json* number = nullptr;
    if (v.is_object()) {
        serial = member(v, "serial");
        number = member(v, "number");
    } else if (v.is_array() && v.size() == 2) {
        serial = &v[0];
        number = &v[1];
    }
    if (!serial || !number) return std::nullopt;
    const auto n = number_of(*number);
    if (!n) return std::nullopt;
    return ref_from(common::json_text(*serial), *n);
}

inline std::string ref_text(const RelayRef& r) {
    return relay_ref(r.serial, r.number);
}

// Scales, rounds and scales back, with halves going away from zero: 21.46 to one decimal is 214.6,
// then 215, then 21.5.
inline double round_to(double v, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

// The three legacy input cells, "r1".."r3" standing for the slots when none of them is given.
inline std::array<const ordered_json*, 3> legacy_cells(const ordered_json& fan_relays) {
    // Cells start as null pointers, and a slot that is not found stays null. The others point into
    // fan_relays, which must outlive the result.
    std::array<const ordered_json*, 3> cells{};
    if (!fan_relays.is_object()) return cells;
    bool named = false;
    // One named slot is enough to switch all three lookups to the names. With "low" and "r2"
    // given, only "low" is read and "r2" is ignored.
    for (const char* slot : kLegacySlots) named = named || fan_relays.contains(slot);
    const std::array<const char*, 3> keys = {"r1", "r2", "r3"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto it = fan_relays.find(named ? kLegacySlots[i] : keys[i]);
        if (it != fan_relays.end()) cells[i] = &*it;
    }
    return cells;
}

// A legacy cell with a serial and a number above 0.
inline std::optional<RelayRef> legacy_cell_ref(const ordered_json* cell) {
    if (!cell || !cell->is_object()) return std::nullopt;
    const ordered_json* serial = member(*cell, "serial");
    const ordered_json* number = member(*cell, "number");
    if (!serial || !number) return std::nullopt;
    const auto n = number_of(*number);
    if (!n) return std::nullopt;
    return ref_from(common::json_text(*serial), *n);
}

// An empty slot is written as serial "" and number 0 rather than left out, so the cell always has
// both keys.
inline ordered_json legacy_cell_json(const std::optional<RelayRef>& r) {
    return {{"serial", r ? r->serial : ""}, {"number", r ? r->number : 0}};
}

}  // namespace

}  // namespace qiv::automation
