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

namespace qiv::automation {

using nlohmann::ordered_json;

namespace {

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
constexpr std::array<const char*, 4> kStageNames = {"off", "low", "medium", "high"};
constexpr std::array<const char*, 3> kLegacySlots = {"low", "medium", "high"};

// Unit types a tuning field belongs to.
constexpr unsigned kFcu = 1, kDucted = 2, kEvap = 4, kAll = kFcu | kDucted | kEvap;

using TuningMember =
    std::variant<double ThermostatTuning::*, int ThermostatTuning::*, bool ThermostatTuning::*>;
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

unsigned unit_bit(UnitType type) {
    switch (type) {
        case UnitType::DuctedSplit:
            return kDucted;
        case UnitType::Evaporative:
            return kEvap;
        default:
            return kFcu;
    }
}

std::string lower_trim(std::string_view s) {
    return common::to_lower(common::trim(s));
}

std::string text_of(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

// A finite number, or a text that is one; anything else is no number.
std::optional<double> number_of(const ordered_json& v) {
    double d = 0;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        const std::string s = common::trim(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        char* end = nullptr;
        d = std::strtod(s.c_str(), &end);
        if (end != s.c_str() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// The member `key` of an object, null members counting as absent.
const ordered_json* member(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::optional<RelayRef> ref_from(const std::string& serial, double number) {
    const std::string s = common::trim(serial);
    if (s.empty() || number < 1 || number > 1e6) return std::nullopt;
    return RelayRef{s, static_cast<int>(number)};
}

// "SERIAL_N", {serial, number} or [serial, number].
std::optional<RelayRef> parse_ref(const ordered_json& v) {
    if (v.is_string()) {
        auto p = parse_relay_ref(common::trim(v.get<std::string>()));
        if (!p) return std::nullopt;
        return ref_from(p->first, p->second);
    }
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
    return ref_from(text_of(*serial), *n);
}

std::string ref_text(const RelayRef& r) {
    return relay_ref(r.serial, r.number);
}

double round_to(double v, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

// The three legacy input cells, "r1".."r3" standing for the slots when none of them is given.
std::array<const ordered_json*, 3> legacy_cells(const ordered_json& fan_relays) {
    std::array<const ordered_json*, 3> cells{};
    if (!fan_relays.is_object()) return cells;
    bool named = false;
    for (const char* slot : kLegacySlots) named = named || fan_relays.contains(slot);
    const std::array<const char*, 3> keys = {"r1", "r2", "r3"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto it = fan_relays.find(named ? kLegacySlots[i] : keys[i]);
        if (it != fan_relays.end()) cells[i] = &*it;
    }
    return cells;
}

// A legacy cell with a serial and a number above 0.
std::optional<RelayRef> legacy_cell_ref(const ordered_json* cell) {
    if (!cell || !cell->is_object()) return std::nullopt;
    const ordered_json* serial = member(*cell, "serial");
    const ordered_json* number = member(*cell, "number");
    if (!serial || !number) return std::nullopt;
    const auto n = number_of(*number);
    if (!n) return std::nullopt;
    return ref_from(text_of(*serial), *n);
}

ordered_json legacy_cell_json(const std::optional<RelayRef>& r) {
    return {{"serial", r ? r->serial : ""}, {"number", r ? r->number : 0}};
}

}  // namespace

// ---------------------------------------------------------------- names and values

std::string unit_type_name(UnitType type) {
    switch (type) {
        case UnitType::DuctedSplit:
            return "ducted_split";
        case UnitType::Evaporative:
            return "evaporative";
        default:
            return "fcu";
    }
}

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
    return "";
}

UnitType unit_type_from_name(std::string_view name) {
    const std::string n = lower_trim(name);
    if (n == "ducted_split") return UnitType::DuctedSplit;
    if (n == "evaporative") return UnitType::Evaporative;
    return UnitType::Fcu;
}

Authority authority_from_name(std::string_view name) {
    const std::string n = lower_trim(name);
    if (n == "legacy_panel") return Authority::LegacyPanel;
    if (n == "manual") return Authority::Manual;
    return Authority::Software;
}

std::optional<RelayRole> role_from_name(std::string_view name) {
    for (const auto& [r, n] : kRoles)
        if (name == n) return r;
    return std::nullopt;
}

bool truth_value(const ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) {
        const std::string s = lower_trim(value.get<std::string>());
        return !(s.empty() || s == "0" || s == "false" || s == "off" || s == "no");
    }
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_number()) return value.get<long long>() != 0;
    if (value.is_array() || value.is_object()) return !value.empty();
    return false;
}

std::optional<ThermostatMode> normalize_mode(std::string_view raw, UnitType unit_type,
                                             std::optional<ThermostatMode> fallback) {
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
    if (mode && unit_type == UnitType::Evaporative &&
        (*mode == ThermostatMode::Heat || *mode == ThermostatMode::Auto))
        mode = ThermostatMode::Cool;
    return mode;
}

std::string fan_stage_name(int stage) {
    return stage >= 0 && stage <= 3 ? kStageNames[static_cast<std::size_t>(stage)] : "off";
}

int fan_stage_from_name(std::string_view name) {
    const std::string n = lower_trim(name);
    if (n == "low") return 1;
    if (n == "medium" || n == "med") return 2;
    if (n == "high") return 3;
    return 0;
}

// ---------------------------------------------------------------- records

ThermostatTuning default_tuning(UnitType unit_type) {
    return normalize_tuning(unit_type, ordered_json::object());
}

ThermostatTuning normalize_tuning(UnitType unit_type, const ordered_json& raw) {
    ThermostatTuning t;
    const unsigned bit = unit_bit(unit_type);
    for (const auto& f : kTuningFields) {
        if (!(f.units & bit)) continue;
        const ordered_json* given = member(raw, f.name);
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
    if (!(t.setpoint_max > t.setpoint_min)) t.setpoint_max = t.setpoint_min + 1.0;
    return t;
}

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

ThermostatState normalize_state(UnitType unit_type, const ThermostatTuning& tuning, const ordered_json& raw) {
    ThermostatState s;
    if (const ordered_json* p = member(raw, "power"))
        s.power = truth_value(*p);
    else if (const ordered_json* e = member(raw, "enabled"))
        s.power = truth_value(*e);
    const ordered_json* mode = member(raw, "mode");
    s.mode = *normalize_mode(mode ? text_of(*mode) : "", unit_type, ThermostatMode::Cool);
    const ordered_json* sp = member(raw, "setpoint");
    const auto n = sp ? number_of(*sp) : std::nullopt;
    s.setpoint = std::clamp(n.value_or(24.0), tuning.setpoint_min, tuning.setpoint_max);
    if (const ordered_json* fa = member(raw, "fan_auto")) s.fan_auto = truth_value(*fa);
    if (const ordered_json* fs = member(raw, "fan_speed")) {
        const std::string v = lower_trim(text_of(*fs));
        if (!v.empty()) s.fan_speed = v;
    }
    if (const ordered_json* mo = member(raw, "manual_override"); mo && mo->is_object())
        s.manual_override = mo->dump();
    return s;
}

std::optional<ThermostatConfig> normalize_config(std::string_view tid, const ordered_json& raw,
                                                 std::string* error) {
    const auto fail = [&](const char* why) -> std::optional<ThermostatConfig> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!raw.is_object()) return fail("record is not an object");
    ThermostatConfig c;
    c.id = common::trim(tid);
    if (c.id.empty())
        if (const ordered_json* id = member(raw, "id")) c.id = common::trim(text_of(*id));
    if (c.id.empty()) return fail("missing id");
    const ordered_json* name = member(raw, "name");
    c.name = name ? text_of(*name) : "";
    if (c.name.empty()) c.name = c.id;
    const auto text = [&](const char* key) {
        const ordered_json* v = member(raw, key);
        return v ? common::trim(text_of(*v)) : std::string();
    };
    c.unit_type = unit_type_from_name(text("unit_type"));
    c.authority = authority_from_name(text("authority"));
    c.air_sensor = text("air_sensor");
    c.group_id = text("group_id");
    if (const ordered_json* e = member(raw, "enabled")) c.enabled = truth_value(*e);
    c.has_heat = c.unit_type != UnitType::Evaporative;
    if (const ordered_json* caps = member(raw, "capabilities"); caps && caps->is_object()) {
        if (const ordered_json* h = member(*caps, "has_heat")) c.has_heat = truth_value(*h);
        if (const ordered_json* a = member(*caps, "auto_changeover")) c.auto_changeover = truth_value(*a);
    }
    const ordered_json empty = ordered_json::object();
    const ordered_json* tuning = member(raw, "tuning");
    c.tuning = normalize_tuning(c.unit_type, tuning ? *tuning : empty);
    const ordered_json* relays = member(raw, "relays");
    c.relays = normalize_relays(relays ? *relays : empty);
    const ordered_json* state = member(raw, "state");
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
    if (!j["manual_override"].is_object()) j["manual_override"] = ordered_json::object();
    return j;
}

ordered_json config_to_json(const ThermostatConfig& c) {
    ordered_json tuning = ordered_json::object();
    const unsigned bit = unit_bit(c.unit_type);
    for (const auto& f : kTuningFields) {
        if (!(f.units & bit)) continue;
        std::visit([&](auto m) { tuning[f.name] = c.tuning.*m; }, f.member);
    }
    ordered_json relays = ordered_json::object();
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
    switch (unit_type) {
        case UnitType::DuctedSplit:
            return {RelayRole::Compressor, RelayRole::FanLow, RelayRole::FanHigh};
        case UnitType::Evaporative:
            return {RelayRole::Pump, RelayRole::FanLow, RelayRole::FanHigh};
        default:
            return {RelayRole::FanLow, RelayRole::FanMed, RelayRole::FanHigh};
    }
}

ordered_json legacy_fan_relays_to_roles(UnitType unit_type, const ordered_json& fan_relays) {
    ordered_json out = ordered_json::object();
    const auto roles = legacy_role_order(unit_type);
    const auto cells = legacy_cells(fan_relays);
    for (std::size_t i = 0; i < 3; ++i)
        if (auto r = legacy_cell_ref(cells[i])) out[role_name(roles[i])] = ref_text(*r);
    return out;
}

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
            serial = s ? common::trim(text_of(*s)) : "";
            number = n ? number_of(*n).value_or(0) : 0;
        }
        if (serial.empty() || number <= 0) {
            serial.clear();
            number = 0;
        }
        const ordered_json& cell = back[kLegacySlots[i]];
        if (cell["serial"] != serial || cell["number"].get<double>() != number) return false;
    }
    return true;
}

// ---------------------------------------------------------------- status

ordered_json status_to_json(const ThermostatStatus& s) {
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

// ---------------------------------------------------------------- controller

ThermostatController::ThermostatController(ThermostatConfig cfg) : cfg_(std::move(cfg)) {}

void ThermostatController::update_config(ThermostatConfig cfg) {
    cfg_ = std::move(cfg);
}

const ThermostatState& ThermostatController::apply_intent(const ordered_json& intent) {
    auto& s = cfg_.state;
    if (const ordered_json* p = member(intent, "power"))
        s.power = truth_value(*p);
    else if (const ordered_json* e = member(intent, "enabled"))
        s.power = truth_value(*e);
    if (const ordered_json* sp = member(intent, "setpoint"))
        if (auto n = number_of(*sp))
            s.setpoint = std::clamp(*n, cfg_.tuning.setpoint_min, cfg_.tuning.setpoint_max);
    if (const ordered_json* m = member(intent, "mode"))
        if (auto mode = normalize_mode(text_of(*m), cfg_.unit_type, std::nullopt)) s.mode = *mode;
    if (const ordered_json* fa = member(intent, "fan_auto")) s.fan_auto = truth_value(*fa);
    if (const ordered_json* fs = member(intent, "fan_speed")) {
        const std::string v = lower_trim(text_of(*fs));
        if (!v.empty()) s.fan_speed = v;
    }
    if (const ordered_json* mo = member(intent, "manual_override"); mo && mo->is_object())
        s.manual_override = mo->dump();
    return s;
}

void ThermostatController::reset(double now) {
    if (rt_.compressor_on) {
        rt_.compressor_on = false;
        rt_.compressor_off_at = now;
    }
    rt_.pump_on = false;
    rt_.prewet_done = false;
    rt_.fan_stage = 0;
    rt_.demand = false;
    rt_.fan_run_until = 0;
}

void ThermostatController::set_stage(int stage, double now) {
    if (stage == rt_.fan_stage) return;
    rt_.fan_stage = stage;
    rt_.stage_changed_at = now;
}

int ThermostatController::manual_stage() const {
    return std::max(fan_stage_from_name(cfg_.state.fan_speed), 1);
}

int ThermostatController::target_stage(double error, double now) const {
    const auto& t = cfg_.tuning;
    int want = 0;
    if (t.fan_speed_count <= 1) {
        want = error >= t.stage1_threshold ? 1 : 0;
    } else if (t.fan_speed_count == 2) {
        want = error >= t.stage3_threshold ? 3 : error >= t.stage1_threshold ? 1 : 0;
    } else {
        want = error >= t.stage3_threshold   ? 3
               : error >= t.stage2_threshold ? 2
               : error >= t.stage1_threshold ? 1
                                             : 0;
    }
    const int cur = rt_.fan_stage;
    const std::array<double, 4> threshold = {0, t.stage1_threshold, t.stage2_threshold, t.stage3_threshold};
    if (want < cur && cur <= 3 && error >= threshold[static_cast<std::size_t>(cur)] - t.stage_downshift)
        want = cur;
    if (want != cur && want != 0 && now - rt_.stage_changed_at < t.stage_dwell_sec) want = cur;
    return want;
}

void ThermostatController::run_fan(double now, bool calling, double error) {
    if (!cfg_.state.fan_auto) {
        set_stage(manual_stage(), now);
    } else if (calling) {
        set_stage(std::max(target_stage(error, now), 1), now);
    } else if (now < rt_.fan_run_until) {
        rt_.fan_stage = std::max(rt_.fan_stage, 1);
    } else {
        rt_.fan_stage = 0;
    }
}

std::set<RelayRole> ThermostatController::fan_roles(int stage) const {
    const auto wired = [&](RelayRole r) { return cfg_.relays.contains(r); };
    std::set<RelayRole> on;
    if (stage <= 0) return on;
    const int speeds = cfg_.tuning.fan_speed_count;
    if (speeds <= 1) {
        if (wired(RelayRole::FanLow)) on.insert(RelayRole::FanLow);
    } else if (speeds == 2) {
        if (stage >= 2 && wired(RelayRole::FanHigh))
            on.insert(RelayRole::FanHigh);
        else if (wired(RelayRole::FanLow))
            on.insert(RelayRole::FanLow);
    } else {
        const RelayRole role = stage == 1   ? RelayRole::FanLow
                               : stage == 2 ? RelayRole::FanMed
                                            : RelayRole::FanHigh;
        if (wired(role)) on.insert(role);
    }
    return on;
}

ThermostatMode ThermostatController::effective_mode(double temp) const {
    const auto mode = cfg_.state.mode;
    if (mode == ThermostatMode::Fan) return mode;
    if (cfg_.unit_type == UnitType::Evaporative) return ThermostatMode::Cool;
    if (mode == ThermostatMode::Auto && cfg_.auto_changeover)
        return temp >= cfg_.state.setpoint ? ThermostatMode::Cool : ThermostatMode::Heat;
    if (mode == ThermostatMode::Heat) return cfg_.has_heat ? ThermostatMode::Heat : ThermostatMode::Cool;
    return ThermostatMode::Cool;
}

std::set<RelayRole> ThermostatController::run_unit(ThermostatMode mode, double now, double error,
                                                   std::optional<double> humidity, bool& aux) {
    const auto& t = cfg_.tuning;
    const auto wired = [&](RelayRole r) { return cfg_.relays.contains(r); };
    auto& r = rt_;
    std::set<RelayRole> on;
    switch (cfg_.unit_type) {
        case UnitType::Fcu:
            if (r.demand) r.fan_run_until = now + t.fan_postrun_sec;
            run_fan(now, r.demand, error);
            on = fan_roles(r.fan_stage);
            aux = r.demand && wired(RelayRole::Valve);
            if (aux) on.insert(RelayRole::Valve);
            break;
        case UnitType::DuctedSplit:
            if (r.demand && !r.compressor_on) {
                if (now - r.compressor_off_at >= t.compressor_min_off_sec) {
                    r.compressor_on = true;
                    r.compressor_on_at = now;
                    r.fan_run_until = now;
                }
            } else if (!r.demand && r.compressor_on) {
                if (now - r.compressor_on_at >= t.compressor_min_on_sec) {
                    r.compressor_on = false;
                    r.compressor_off_at = now;
                    r.fan_run_until = now + t.fan_postrun_sec;
                }
            }
            run_fan(now, r.demand || r.compressor_on, error);
            on = fan_roles(r.fan_stage);
            if (r.compressor_on && wired(RelayRole::Compressor)) on.insert(RelayRole::Compressor);
            aux = r.compressor_on;
            if (mode == ThermostatMode::Heat) {
                if (r.demand && wired(RelayRole::AuxHeat)) on.insert(RelayRole::AuxHeat);
                if (wired(RelayRole::ReversingValve)) on.insert(RelayRole::ReversingValve);
            }
            break;
        case UnitType::Evaporative: {
            const bool inhibited = t.humidity_inhibit_enabled && humidity && *humidity >= t.humidity_limit;
            if (r.demand && !inhibited) {
                if (!r.pump_on) {
                    r.pump_on = true;
                    r.pump_started_at = now;
                    r.prewet_done = false;
                }
                if (now - r.pump_started_at >= t.pump_prewet_sec) r.prewet_done = true;
                r.fan_run_until = now + t.fan_dryout_sec;
            } else {
                r.pump_on = false;
                r.prewet_done = false;
            }
            run_fan(now, r.demand, error);
            on = fan_roles(r.fan_stage);
            if (r.pump_on && wired(RelayRole::Pump)) on.insert(RelayRole::Pump);
            aux = r.pump_on && r.prewet_done;
            if (t.purge_enabled && wired(RelayRole::Purge) &&
                now - r.last_purge >= t.purge_interval_hours * 3600.0) {
                on.insert(RelayRole::Purge);
                r.last_purge = now;
            }
            break;
        }
    }
    return on;
}

ThermostatController::Output ThermostatController::update(double now, std::optional<double> temp,
                                                          std::optional<double> humidity,
                                                          std::optional<double> temp_ts) {
    const auto& c = cfg_;
    const auto& t = c.tuning;
    std::optional<double> work, age;
    if (temp && temp_ts) {
        age = std::max(0.0, now - *temp_ts);
        work = *temp + t.temp_calibration;
    }
    const bool stale = !work || *age > t.stale_timeout_sec;

    Output out;
    auto& s = out.status;
    ThermostatMode ran = c.state.mode;
    bool aux = false;
    int stage = 0;
    if (c.authority != Authority::Software) {
        s.fault = c.authority == Authority::LegacyPanel ? "observe_only" : "manual_service";
    } else if (!c.enabled || !c.state.power) {
        reset(now);
    } else if (stale) {
        s.fault = temp ? "sensor_stale" : "sensor_missing";
        if (!c.state.fan_auto) {
            rt_.demand = false;
            set_stage(manual_stage(), now);
            out.on = fan_roles(rt_.fan_stage);
        } else {
            reset(now);
        }
        stage = rt_.fan_stage;
    } else {
        ran = effective_mode(*work);
        if (c.unit_type == UnitType::DuctedSplit && t.mode_lockout_sec > 0) {
            if (!rt_.active_mode) {
                rt_.active_mode = ran;
            } else if (ran != *rt_.active_mode) {
                if (now < rt_.lockout_until) {
                    ran = *rt_.active_mode;
                } else {
                    rt_.active_mode = ran;
                    rt_.lockout_until = now + t.mode_lockout_sec;
                }
            }
        }
        if (ran == ThermostatMode::Fan) {
            rt_.demand = false;
            set_stage(c.state.fan_auto ? 1 : manual_stage(), now);
            if (rt_.compressor_on) {
                rt_.compressor_on = false;
                rt_.compressor_off_at = now;
            }
            rt_.pump_on = false;
            rt_.prewet_done = false;
            rt_.fan_run_until = now;
            out.on = fan_roles(rt_.fan_stage);
        } else {
            const double error =
                ran == ThermostatMode::Heat ? c.state.setpoint - *work : *work - c.state.setpoint;
            rt_.demand = rt_.demand ? error > -t.stop_hysteresis : error >= t.hysteresis;
            out.on = run_unit(ran, now, error, humidity, aux);
        }
        stage = rt_.fan_stage;
    }

    s.id = c.id;
    s.name = c.name;
    s.unit_type = c.unit_type;
    s.authority = c.authority;
    s.air_sensor = c.air_sensor;
    s.enabled = c.enabled;
    s.power = c.state.power;
    s.fan_auto = c.state.fan_auto;
    s.mode = c.state.mode;
    s.active_mode = ran;
    s.setpoint = c.state.setpoint;
    s.fan_stage = stage;
    s.demand = rt_.demand;
    s.aux_on = aux;
    if (work) s.indoor_temp = round_to(*work, 2);
    if (humidity) s.humidity = round_to(*humidity, 1);
    if (age) s.sensor_age = round_to(*age, 1);
    for (const auto& [role, ref] : c.relays) s.relays[role] = {ref, out.on.contains(role)};
    const auto left = [](double seconds) { return static_cast<int>(std::max(0.0, seconds)); };
    if (c.unit_type == UnitType::DuctedSplit) {
        s.compressor_lock = rt_.compressor_on
                                ? left(t.compressor_min_on_sec - (now - rt_.compressor_on_at))
                                : left(t.compressor_min_off_sec - (now - rt_.compressor_off_at));
    } else if (c.unit_type == UnitType::Evaporative) {
        if (rt_.pump_on && !rt_.prewet_done) s.prewet = left(t.pump_prewet_sec - (now - rt_.pump_started_at));
        if (!rt_.pump_on) s.dryout = left(rt_.fan_run_until - now);
    }
    s.updated_at = static_cast<long long>(std::floor(now));
    return out;
}

// ---------------------------------------------------------------- engine

ThermostatEngine::ThermostatEngine(std::function<double()> now_fn) : now_fn_(std::move(now_fn)) {
    if (!now_fn_) {
        now_fn_ = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
}

ThermostatController* ThermostatEngine::find(std::string_view tid) {
    const std::string id = common::trim(tid);
    for (auto& [key, ctl] : controllers_)
        if (key == id) return &ctl;
    return nullptr;
}

void ThermostatEngine::load_registry(const ordered_json& registry) {
    const ordered_json* records = nullptr;
    if (registry.is_object()) {
        auto it = registry.find("thermostats");
        records = it == registry.end() ? &registry : it->is_object() ? &*it : nullptr;
    }
    std::vector<std::pair<std::string, ThermostatController>> next;
    if (records) {
        for (const auto& [key, raw] : records->items()) {
            auto cfg = normalize_config(key, raw);
            if (!cfg) continue;
            const std::string id = cfg->id;
            auto dup = std::find_if(next.begin(), next.end(), [&](const auto& p) { return p.first == id; });
            if (dup != next.end()) {
                dup->second.update_config(std::move(*cfg));
            } else if (auto* known = find(id)) {
                known->update_config(std::move(*cfg));
                next.emplace_back(id, std::move(*known));
            } else {
                next.emplace_back(id, ThermostatController(std::move(*cfg)));
            }
        }
    }
    controllers_ = std::move(next);
}

bool ThermostatEngine::upsert(std::string_view tid, const ordered_json& raw) {
    auto cfg = normalize_config(tid, raw);
    if (!cfg) return false;
    if (auto* known = find(cfg->id)) {
        known->update_config(std::move(*cfg));
    } else {
        const std::string id = cfg->id;
        controllers_.emplace_back(id, ThermostatController(std::move(*cfg)));
    }
    return true;
}

bool ThermostatEngine::remove(std::string_view tid) {
    const std::string id = common::trim(tid);
    return std::erase_if(controllers_, [&](const auto& p) { return p.first == id; }) > 0;
}

std::optional<ThermostatConfig> ThermostatEngine::get_config(std::string_view tid) const {
    const std::string id = common::trim(tid);
    for (const auto& [key, ctl] : controllers_)
        if (key == id) return ctl.cfg();
    return std::nullopt;
}

ordered_json ThermostatEngine::export_registry() const {
    ordered_json thermostats = ordered_json::object();
    for (const auto& [id, ctl] : controllers_) thermostats[id] = config_to_json(ctl.cfg());
    return {{"version", SCHEMA_VERSION}, {"thermostats", std::move(thermostats)}};
}

std::optional<ThermostatState> ThermostatEngine::apply_intent(std::string_view tid,
                                                              const ordered_json& intent) {
    auto* ctl = find(tid);
    if (!ctl) return std::nullopt;
    return ctl->apply_intent(intent);
}

namespace {

// Lower-cased and trimmed, with a leading "air" removed.
std::string sensor_key(std::string_view serial) {
    std::string n = lower_trim(serial);
    if (n.starts_with("air")) n.erase(0, 3);
    return n;
}

}  // namespace

void ThermostatEngine::store_reading(const std::string& key, const Reading& reading) {
    for (auto& [k, r] : readings_) {
        if (k == key) {
            r = reading;
            return;
        }
    }
    readings_.emplace_back(key, reading);
}

void ThermostatEngine::feed_sensor(std::string_view serial, const ordered_json& values,
                                   std::optional<double> ts) {
    const std::string trimmed = common::trim(serial);
    if (trimmed.empty()) return;
    Reading reading;
    if (const ordered_json* t = member(values, "temperature")) reading.temperature = number_of(*t);
    if (const ordered_json* h = member(values, "humidity")) reading.humidity = number_of(*h);
    reading.time = ts.value_or(now_fn_());
    store_reading(trimmed, reading);
    const std::string norm = sensor_key(trimmed);
    if (!norm.empty() && norm != common::to_lower(trimmed)) store_reading(norm, reading);
    if (!common::to_lower(trimmed).starts_with("air")) {
        store_reading("AIR" + norm, reading);
        store_reading("air" + norm, reading);
    }
}

const ThermostatEngine::Reading* ThermostatEngine::find_reading(const std::string& air_sensor) const {
    if (air_sensor.empty()) return nullptr;
    for (const auto& [k, r] : readings_)
        if (k == air_sensor) return &r;
    const std::string norm = sensor_key(air_sensor);
    if (norm.empty()) return nullptr;
    for (const auto& [k, r] : readings_)
        if (sensor_key(k) == norm) return &r;
    return nullptr;
}

ThermostatStepResult ThermostatEngine::step(std::optional<double> now) {
    const double at = now.value_or(now_fn_());
    ThermostatStepResult result;
    for (auto& [id, ctl] : controllers_) {
        const Reading* r = find_reading(ctl.cfg().air_sensor);
        auto out = r ? ctl.update(at, r->temperature, r->humidity, r->time)
                     : ctl.update(at, std::nullopt, std::nullopt, std::nullopt);
        if (ctl.cfg().authority == Authority::Software) {
            for (const auto& [role, ref] : ctl.cfg().relays) {
                if (out.on.contains(role))
                    result.relay_targets[ref] = "ON";
                else
                    result.relay_targets.try_emplace(ref, "OFF");
            }
        }
        result.statuses[id] = std::move(out.status);
    }
    return result;
}

}  // namespace qiv::automation
