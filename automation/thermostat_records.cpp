/*
 * Converts thermostat configuration, state and status between JSON and the engine's types. On the
 * way in, normalize_config settles the id and unit type first, then fills tuning, relays and
 * state, replacing unusable values with defaults or dropping them; only a record that is no object
 * or has no id is refused. On the way out, config_to_json and state_to_json write the normalized
 * form under keys the readers accept. The legacy functions map the three old relay slots to roles
 * and back, and can tell whether a given input survives that trip. The functions keep no state
 * between calls.
 */
#include "automation/thermostat_engine.hpp"
#include "common/json.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <variant>

#include "automation/relay_string.hpp"
#include "common/text.hpp"
#include "automation/thermostat_engine_internal.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

// ---------------------------------------------------------------- names and values

std::string unit_type_name(UnitType type) {
    // Paired with unit_type_from_name: both fall back to "fcu", so an unexpected value still gives
    // a name that can be read back.
    switch (type) {
        case UnitType::DuctedSplit:
            return "ducted_split";
        case UnitType::Evaporative:
            return "evaporative";
        default:
            return "fcu";
    }
}

// The fallback "software" is the same one authority_from_name uses for unknown text.
std::string authority_name(Authority authority) {
    switch (authority) {
        case Authority::LegacyPanel:
            return "legacy_panel";
        case Authority::Manual:
            return "manual";
        default:
            return "software";
    }
}

// Writes only the short spellings. The longer ones, such as "cooling" or "fan_only", are accepted
// by normalize_mode but never produced here.
std::string mode_name(ThermostatMode mode) {
    switch (mode) {
        case ThermostatMode::Heat:
            return "heat";
        case ThermostatMode::Auto:
            return "auto";
        case ThermostatMode::Fan:
            return "fan";
        default:
            return "cool";
    }
}

std::string role_name(RelayRole role) {
    for (const auto& [r, name] : kRoles)
        if (r == role) return name;
    // Reached only for a role without a row in kRoles.
    return "";
}

// Case and surrounding spaces do not matter, and unknown or empty text means Fcu. A mistyped unit
// type therefore raises no error but selects the Fcu defaults and limits.
UnitType unit_type_from_name(std::string_view name) {
    const std::string n = lower_trim(name);
    if (n == "ducted_split") return UnitType::DuctedSplit;
    if (n == "evaporative") return UnitType::Evaporative;
    return UnitType::Fcu;
}

// Unknown or empty text gives Software, so a record without an authority is treated as software
// controlled.
Authority authority_from_name(std::string_view name) {
    const std::string n = lower_trim(name);
    if (n == "legacy_panel") return Authority::LegacyPanel;
    if (n == "manual") return Authority::Manual;
    return Authority::Software;
}

// The comparison is exact, unlike the other name readers: "Fan_Low" or " fan_low" is no role, and
// normalize_relays drops such a key.
std::optional<RelayRole> role_from_name(std::string_view name) {
    for (const auto& [r, n] : kRoles)
        if (name == n) return r;
    return std::nullopt;
}

// Decides on or off for a JSON value of any type. Text is true unless it is blank or one of the
// listed words, so "yes", "1" and even "nope" are true. Null is false, though callers that look
// values up through member never pass null and keep their own default instead.
bool truth_value(const ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) {
        const std::string s = lower_trim(value.get<std::string>());
        return !(s.empty() || s == "0" || s == "false" || s == "off" || s == "no");
    }
    // Floats are tested as doubles because converting 0.5 to an integer first would give 0 and
    // read as off.
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_number()) return value.get<long long>() != 0;
    if (value.is_array() || value.is_object()) return !value.empty();
    return false;
}

std::optional<ThermostatMode> normalize_mode(std::string_view raw, UnitType unit_type,
                                             std::optional<ThermostatMode> fallback) {
    // Unknown or empty text leaves the fallback in place. With an empty fallback the caller can
    // tell that the text was not a mode.
    const std::string m = lower_trim(raw);
    std::optional<ThermostatMode> mode = fallback;
    if (m == "cooling" || m == "cool")
        mode = ThermostatMode::Cool;
    else if (m == "heating" || m == "heat")
        mode = ThermostatMode::Heat;
    else if (m == "auto")
        mode = ThermostatMode::Auto;
    else if (m == "fan" || m == "fan_only" || m == "fanonly" || m == "ventilate" || m == "vent")
        mode = ThermostatMode::Fan;
    // Runs after the fallback is applied, so a fallback of Heat or Auto is also turned into Cool
    // for an evaporative unit.
    if (mode && unit_type == UnitType::Evaporative &&
        (*mode == ThermostatMode::Heat || *mode == ThermostatMode::Auto))
        mode = ThermostatMode::Cool;
    return mode;
}

std::string fan_stage_name(int stage) {
    // The range check guards the array index; a stage such as 5 or -1 reads as "off".
    return stage >= 0 && stage <= 3 ? kStageNames[static_cast<std::size_t>(stage)] : "off";
}

// Inverse of fan_stage_name, with "med" accepted as well. Anything else is stage 0, including
// "auto" and digits such as "2".
int fan_stage_from_name(std::string_view name) {
    const std::string n = lower_trim(name);
    if (n == "low") return 1;
    if (n == "medium" || n == "med") return 2;
    if (n == "high") return 3;
    return 0;
}

// ---------------------------------------------------------------- records

ThermostatTuning default_tuning(UnitType unit_type) {
    // Normalizing an empty object makes every field take the table's default, so defaults are kept
    // in one place and pass through the same steps as given values.
    return normalize_tuning(unit_type, ordered_json::object());
}

// Walks the table and sets each field that applies to the unit type. A missing or unreadable value
// takes the default, while a number out of range is pulled to the nearest limit: hysteresis "abc"
// gives 0.5, but 9 gives 5.0.
ThermostatTuning normalize_tuning(UnitType unit_type, const ordered_json& raw) {
    ThermostatTuning t;
    const unsigned bit = unit_bit(unit_type);
    for (const auto& f : kTuningFields) {
        // Fields of other unit types keep the initial values of ThermostatTuning, and whatever the
        // record says about them is ignored.
        if (!(f.units & bit)) continue;
        const ordered_json* given = member(raw, f.name);
        // The member pointer may be to a double, int or bool, so the lambda is compiled once for
        // each type and assigns through the one the row holds.
        std::visit(
            [&](auto m) {
                using V = std::remove_reference_t<decltype(t.*m)>;
                if constexpr (std::is_same_v<V, bool>) {
                    t.*m = given ? truth_value(*given) : f.def != 0;
                } else {
                    double v = f.def;
                    if (auto n = given ? number_of(*given) : std::nullopt) v = std::clamp(*n, f.lo, f.hi);
                    t.*m = static_cast<V>(v);  // integer fields truncate after clamping
                }
            },
            f.member);
    }
    // Each limit can be within its own range and still cross the other. With a minimum of 30 and a
    // maximum of 15, the maximum becomes 31. normalize_state relies on this, because std::clamp is
    // undefined when the lower bound exceeds the upper.
    if (!(t.setpoint_max > t.setpoint_min)) t.setpoint_max = t.setpoint_min + 1.0;
    return t;
}

// Keeps the entries whose key is a known role and whose value parses as a relay reference. The
// rest are skipped without an error, so one bad entry does not cost the others.
RoleRelays normalize_relays(const ordered_json& raw) {
    RoleRelays out;
    if (!raw.is_object()) return out;
    for (const auto& [key, value] : raw.items()) {
        auto role = role_from_name(key);
        auto ref = role ? parse_ref(value) : std::nullopt;
        if (ref) out[*role] = *ref;
    }
    return out;
}

// Needs tuning that has been through normalize_tuning, since its setpoint limits bound the
// setpoint here. Absent power, fan settings and override keep the defaults of ThermostatState.
ThermostatState normalize_state(UnitType unit_type, const ThermostatTuning& tuning, const ordered_json& raw) {
    ThermostatState s;
    // "power" wins when both keys are present; "enabled" is consulted only if "power" is missing
    // or null.
    if (const ordered_json* p = member(raw, "power"))
        s.power = truth_value(*p);
    else if (const ordered_json* e = member(raw, "enabled"))
        s.power = truth_value(*e);
    const ordered_json* mode = member(raw, "mode");
    // The result can be dereferenced without a check because a fallback of Cool is passed, so it
    // is never empty.
    s.mode = *normalize_mode(mode ? common::json_text(*mode) : "", unit_type, ThermostatMode::Cool);
    const ordered_json* sp = member(raw, "setpoint");
    const auto n = sp ? number_of(*sp) : std::nullopt;
    // The default of 24 is clamped too: with a maximum of 20, a record without a setpoint starts
    // at 20.
    s.setpoint = std::clamp(n.value_or(24.0), tuning.setpoint_min, tuning.setpoint_max);
    if (const ordered_json* fa = member(raw, "fan_auto")) s.fan_auto = truth_value(*fa);
    if (const ordered_json* fs = member(raw, "fan_speed")) {
        const std::string v = lower_trim(common::json_text(*fs));
        // Blank text would otherwise replace the default speed with an empty name.
        if (!v.empty()) s.fan_speed = v;
    }
    // Stored as JSON text instead of a parsed object; state_to_json parses it again. Values that
    // are not objects are ignored.
    if (const ordered_json* mo = member(raw, "manual_override"); mo && mo->is_object())
        s.manual_override = mo->dump();
    return s;
}

// Returns nothing only for a record that is no object or has no id. The reason goes to error if
// the pointer is given, and error is left untouched on success.
std::optional<ThermostatConfig> normalize_config(std::string_view tid, const ordered_json& raw,
                                                 std::string* error) {
    const auto fail = [&](const char* why) -> std::optional<ThermostatConfig> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!raw.is_object()) return fail("record is not an object");
    ThermostatConfig c;
    // The id passed by the caller takes precedence; the record's own "id" is read only when that
    // one is blank.
    c.id = common::trim(tid);
    if (c.id.empty())
        if (const ordered_json* id = member(raw, "id")) c.id = common::trim(common::json_text(*id));
    if (c.id.empty()) return fail("missing id");
    const ordered_json* name = member(raw, "name");
    c.name = name ? common::json_text(*name) : "";
    if (c.name.empty()) c.name = c.id;
    const auto text = [&](const char* key) {
        const ordered_json* v = member(raw, key);
        return v ? common::trim(common::json_text(*v)) : std::string();
    };
    // Must be known before the steps below, because the heat default, the tuning fields and the
    // allowed modes all depend on it.
    c.unit_type = unit_type_from_name(text("unit_type"));
    c.authority = authority_from_name(text("authority"));
    c.air_sensor = text("air_sensor");
    c.group_id = text("group_id");
    if (const ordered_json* e = member(raw, "enabled")) c.enabled = truth_value(*e);
    // This is only the default; an explicit has_heat under "capabilities" replaces it for every
    // unit type.
    c.has_heat = c.unit_type != UnitType::Evaporative;
    if (const ordered_json* caps = member(raw, "capabilities"); caps && caps->is_object()) {
        if (const ordered_json* h = member(*caps, "has_heat")) c.has_heat = truth_value(*h);
        if (const ordered_json* a = member(*caps, "auto_changeover")) c.auto_changeover = truth_value(*a);
    }
    // Stands in for absent sections, so the normalizers run on it and yield defaults. As a named
    // local it outlives the calls that take it by reference.
    const ordered_json empty = ordered_json::object();
    const ordered_json* tuning = member(raw, "tuning");
    c.tuning = normalize_tuning(c.unit_type, tuning ? *tuning : empty);
    const ordered_json* relays = member(raw, "relays");
    c.relays = normalize_relays(relays ? *relays : empty);
    const ordered_json* state = member(raw, "state");
    // Comes after the tuning because the setpoint is clamped to the limits just computed.
    c.state = normalize_state(c.unit_type, c.tuning, state ? *state : empty);
    return c;
}

ordered_json state_to_json(const ThermostatState& s) {
    ordered_json j = ordered_json::object();
    j["power"] = s.power;
    j["mode"] = mode_name(s.mode);
    j["setpoint"] = s.setpoint;
    j["fan_auto"] = s.fan_auto;
    j["fan_speed"] = s.fan_speed;
    j["manual_override"] = common::parse_json(s.manual_override).value_or(ordered_json());
    // Missing, unparsable or non-object override text is written as an empty object, so readers
    // find an object under this key in every case.
    if (!j["manual_override"].is_object()) j["manual_override"] = ordered_json::object();
    return j;
}

// Writes the record in the shape normalize_config reads, with keys in the order they are added
// because ordered_json keeps insertion order.
ordered_json config_to_json(const ThermostatConfig& c) {
    ordered_json tuning = ordered_json::object();
    const unsigned bit = unit_bit(c.unit_type);
    for (const auto& f : kTuningFields) {
        // The same mask as in normalize_tuning, so a name listed once per unit type is written
        // from the matching row only.
        if (!(f.units & bit)) continue;
        std::visit([&](auto m) { tuning[f.name] = c.tuning.*m; }, f.member);
    }
    ordered_json relays = ordered_json::object();
    // Relays are written as reference text here, whereas status_to_json writes objects that also
    // carry the on flag.
    for (const auto& [role, ref] : c.relays) relays[role_name(role)] = ref_text(ref);
    ordered_json j = ordered_json::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["unit_type"] = unit_type_name(c.unit_type);
    j["authority"] = authority_name(c.authority);
    j["air_sensor"] = c.air_sensor;
    j["group_id"] = c.group_id;
    j["enabled"] = c.enabled;
    j["capabilities"] = {{"has_heat", c.has_heat}, {"auto_changeover", c.auto_changeover}};
    j["tuning"] = std::move(tuning);
    j["relays"] = std::move(relays);
    j["state"] = state_to_json(c.state);
    return j;
}

// ---------------------------------------------------------------- legacy slots

std::array<RelayRole, 3> legacy_role_order(UnitType unit_type) {
    // Entry i is the role behind slot i of kLegacySlots. Slot names therefore do not always mean
    // fan speeds: for a ducted split, "low" is the compressor and "medium" is the low fan.
    switch (unit_type) {
        case UnitType::DuctedSplit:
            return {RelayRole::Compressor, RelayRole::FanLow, RelayRole::FanHigh};
        case UnitType::Evaporative:
            return {RelayRole::Pump, RelayRole::FanLow, RelayRole::FanHigh};
        default:
            return {RelayRole::FanLow, RelayRole::FanMed, RelayRole::FanHigh};
    }
}

// Slots without a usable serial and number are left out of the result, not written as empty roles.
ordered_json legacy_fan_relays_to_roles(UnitType unit_type, const ordered_json& fan_relays) {
    ordered_json out = ordered_json::object();
    const auto roles = legacy_role_order(unit_type);
    const auto cells = legacy_cells(fan_relays);
    for (std::size_t i = 0; i < 3; ++i)
        if (auto r = legacy_cell_ref(cells[i])) out[role_name(roles[i])] = ref_text(*r);
    return out;
}

// The input is normalized first, so any reference form parse_ref accepts will do. Roles outside
// the unit's three, such as purge, have no slot and are lost, while all three slots are always
// written.
ordered_json roles_to_legacy_fan_relays(UnitType unit_type, const ordered_json& relays) {
    const RoleRelays known = normalize_relays(relays);
    const auto roles = legacy_role_order(unit_type);
    ordered_json out = ordered_json::object();
    for (std::size_t i = 0; i < 3; ++i) {
        auto it = known.find(roles[i]);
        out[kLegacySlots[i]] = legacy_cell_json(it == known.end() ? std::nullopt : std::optional(it->second));
    }
    return out;
}

bool legacy_roundtrip_matches(UnitType unit_type, const ordered_json& fan_relays) {
    // Converts to roles and back, then compares with the input slot by slot, which shows whether
    // the role form can stand for this record without loss.
    const ordered_json back =
        roles_to_legacy_fan_relays(unit_type, legacy_fan_relays_to_roles(unit_type, fan_relays));
    const auto cells = legacy_cells(fan_relays);
    for (std::size_t i = 0; i < 3; ++i) {
        // The input as given, a cell without a serial or number counting as empty.
        std::string serial;
        double number = 0;
        if (cells[i] && cells[i]->is_object()) {
            const ordered_json* s = member(*cells[i], "serial");
            const ordered_json* n = member(*cells[i], "number");
            serial = s ? common::trim(common::json_text(*s)) : "";
            number = n ? number_of(*n).value_or(0) : 0;
        }
        // A half-filled cell is treated as empty on this side as well, so it matches the "" and 0
        // that the conversion gives for it.
        if (serial.empty() || number <= 0) {
            serial.clear();
            number = 0;
        }
        const ordered_json& cell = back[kLegacySlots[i]];
        // Numbers are compared as doubles to expose what the conversion changed: an input of 2.5
        // comes back as 2, and 2000000 is over the limit and comes back as 0, so both report a
        // mismatch.
        if (cell["serial"] != serial || cell["number"].get<double>() != number) return false;
    }
    return true;
}

// ---------------------------------------------------------------- status

ordered_json status_to_json(const ThermostatStatus& s) {
    // A reading that is absent becomes null, so its key stays in the output and is not confused
    // with a reading of 0.
    const auto opt = [](const std::optional<double>& v) {
        return v ? ordered_json(*v) : ordered_json(nullptr);
    };
    ordered_json relays = ordered_json::object();
    for (const auto& [role, r] : s.relays)
        relays[role_name(role)] = {{"serial", r.ref.serial}, {"number", r.ref.number}, {"on", r.on}};
    ordered_json j = ordered_json::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["unit_type"] = unit_type_name(s.unit_type);
    j["authority"] = authority_name(s.authority);
    j["air_sensor"] = s.air_sensor;
    j["enabled"] = s.enabled;
    j["power"] = s.power;
    j["fan_auto"] = s.fan_auto;
    j["mode"] = mode_name(s.mode);
    j["active_mode"] = mode_name(s.active_mode);
    j["setpoint"] = s.setpoint;
    // The name is derived from the number on the next line, so the two agree for stages 0 to 3;
    // any other stage is named "off" while its number is written unchanged.
    j["fan_speed"] = fan_stage_name(s.fan_stage);
    j["fan_stage"] = s.fan_stage;
    j["demand"] = s.demand;
    j["aux_on"] = s.aux_on;
    j["indoor_temp"] = opt(s.indoor_temp);
    j["humidity"] = opt(s.humidity);
    j["sensor_age"] = opt(s.sensor_age);
    j["fault"] = s.fault;
    j["relays"] = std::move(relays);
    j["timers"] = {{"compressor_lock", s.compressor_lock}, {"prewet", s.prewet}, {"dryout", s.dryout}};
    j["updated_at"] = s.updated_at;
    return j;
}

}  // namespace qiv::automation
