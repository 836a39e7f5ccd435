#pragma once
// Software thermostats: the control loop of fan-coil units, ducted splits and evaporative
// coolers, each following one air sensor. Pure logic: no messaging, no files, no threads; the
// time comes from the caller, so the same inputs always give the same outputs. Not safe for
// concurrent use: the owner keeps its calls from overlapping.
#include <array>
#include <compare>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::automation {

enum class UnitType { Fcu, DuctedSplit, Evaporative };
enum class Authority { Software, LegacyPanel, Manual };
enum class ThermostatMode { Cool, Heat, Auto, Fan };
enum class RelayRole { FanLow, FanMed, FanHigh, Compressor, Pump, Valve, AuxHeat, ReversingValve, Purge };

std::string unit_type_name(UnitType type);
std::string authority_name(Authority authority);
std::string mode_name(ThermostatMode mode);
std::string role_name(RelayRole role);
// Trimmed and lower-cased; unknown names give `fcu` and `software`.
UnitType unit_type_from_name(std::string_view name);
Authority authority_from_name(std::string_view name);
std::optional<RelayRole> role_from_name(std::string_view name);

// The truth value of `power`, `enabled`, `fan_auto` and the tuning flags: the texts "0", "false",
// "off", "no" and "" (trimmed, any case) are false, other values by their truth.
bool truth_value(const nlohmann::ordered_json& value);

// A mode's spelling; anything unrecognised gives `fallback`. An evaporative unit runs heat and
// auto as cool.
std::optional<ThermostatMode> normalize_mode(std::string_view raw, UnitType unit_type,
                                             std::optional<ThermostatMode> fallback);

// Fan stages: 0 off, 1 low, 2 medium, 3 high.
std::string fan_stage_name(int stage);
int fan_stage_from_name(std::string_view name);

struct RelayRef {
    std::string serial;
    int number = 0;
    auto operator<=>(const RelayRef&) const = default;
};
using RoleRelays = std::map<RelayRole, RelayRef>;

struct ThermostatTuning {
    double hysteresis = 0.5;
    double stop_hysteresis = 0.0;
    double stage1_threshold = 0.5;
    double stage2_threshold = 1.5;
    double stage3_threshold = 2.5;
    double stage_downshift = 0.3;
    int stage_dwell_sec = 20;
    int stale_timeout_sec = 120;
    double temp_calibration = 0.0;
    double setpoint_min = 16.0;
    double setpoint_max = 40.0;
    int fan_speed_count = 3;
    int fan_postrun_sec = 0;
    int compressor_min_off_sec = 300;
    int compressor_min_on_sec = 180;
    int fan_prerun_sec = 10;
    int mode_lockout_sec = 900;
    int pump_prewet_sec = 120;
    int fan_dryout_sec = 60;
    bool humidity_inhibit_enabled = false;
    double humidity_limit = 70.0;
    bool purge_enabled = false;
    int purge_interval_hours = 8;
    bool operator==(const ThermostatTuning&) const = default;
};

struct ThermostatState {
    bool power = false;
    ThermostatMode mode = ThermostatMode::Cool;
    double setpoint = 24.0;
    bool fan_auto = true;
    std::string fan_speed = "low";
    std::string manual_override = "{}";  // a JSON object, kept as given
    bool operator==(const ThermostatState&) const = default;
};

struct ThermostatConfig {
    std::string id, name;
    UnitType unit_type = UnitType::Fcu;
    Authority authority = Authority::Software;
    std::string air_sensor, group_id;
    bool enabled = true;
    bool has_heat = true;
    bool auto_changeover = false;
    ThermostatTuning tuning;
    RoleRelays relays;
    ThermostatState state;
    bool operator==(const ThermostatConfig&) const = default;
};

ThermostatTuning default_tuning(UnitType unit_type);
// The unit type's defaults with every field of `raw` that is a number clamped to its range
// (integer fields truncated after clamping).
ThermostatTuning normalize_tuning(UnitType unit_type, const nlohmann::ordered_json& raw);
// Role to relay, from "SERIAL_N" texts (split at the last "_") or {serial, number} objects;
// unknown roles, refs that do not parse and numbers below 1 are dropped.
RoleRelays normalize_relays(const nlohmann::ordered_json& raw);
ThermostatState normalize_state(UnitType unit_type, const ThermostatTuning& tuning,
                                const nlohmann::ordered_json& raw);
// The record of any object; nullopt (with the reason in `error`) when `raw` is not an object or
// no id is found. `tid` empty: the object's own `id`.
std::optional<ThermostatConfig> normalize_config(std::string_view tid, const nlohmann::ordered_json& raw,
                                                 std::string* error = nullptr);
nlohmann::ordered_json config_to_json(const ThermostatConfig& cfg);
nlohmann::ordered_json state_to_json(const ThermostatState& state);

// The panels' three-slot relay form {low|medium|high: {serial, number}}.
std::array<RelayRole, 3> legacy_role_order(UnitType unit_type);
// {role: "SERIAL_N"} of the slots that name a relay ("r1".."r3" stand for the slots when none
// of them is given).
nlohmann::ordered_json legacy_fan_relays_to_roles(UnitType unit_type,
                                                  const nlohmann::ordered_json& fan_relays);
// All three slots, empty ({"", 0}) where the role names no usable relay.
nlohmann::ordered_json roles_to_legacy_fan_relays(UnitType unit_type, const nlohmann::ordered_json& relays);
bool legacy_roundtrip_matches(UnitType unit_type, const nlohmann::ordered_json& fan_relays);

struct ThermostatStatus {
    std::string id, name;
    UnitType unit_type = UnitType::Fcu;
    Authority authority = Authority::Software;
    std::string air_sensor;
    bool enabled = true, power = false, fan_auto = true;
    ThermostatMode mode = ThermostatMode::Cool;
    ThermostatMode active_mode = ThermostatMode::Cool;
    double setpoint = 24.0;
    int fan_stage = 0;
    bool demand = false;
    bool aux_on = false;
    std::optional<double> indoor_temp, humidity, sensor_age;
    std::string fault;  // "", "sensor_stale", "sensor_missing", "observe_only", "manual_service"
    struct Relay {
        RelayRef ref;
        bool on = false;
    };
    std::map<RelayRole, Relay> relays;  // every wired role
    int compressor_lock = 0, prewet = 0, dryout = 0;
    long long updated_at = 0;
};
nlohmann::ordered_json status_to_json(const ThermostatStatus& status);

class ThermostatController {
public:
    explicit ThermostatController(ThermostatConfig cfg);

    const ThermostatConfig& cfg() const { return cfg_; }
    // Replaces the record (its state included); compressor, pump, fan and lockout times stay.
    void update_config(ThermostatConfig cfg);
    // Each key only when present; an unrecognised mode or a setpoint that is not a number is
    // ignored.
    const ThermostatState& apply_intent(const nlohmann::ordered_json& intent);

    struct Output {
        std::set<RelayRole> on;
        ThermostatStatus status;
    };
    // One control step with the latest reading (temperature and its time, humidity).
    Output update(double now, std::optional<double> temp, std::optional<double> humidity,
                  std::optional<double> temp_ts);

private:
    struct Runtime {
        int fan_stage = 0;
        double stage_changed_at = 0;
        bool demand = false;
        bool compressor_on = false;
        double compressor_on_at = -1e12, compressor_off_at = -1e12;  // far in the past
        bool pump_on = false, prewet_done = false;
        double pump_started_at = 0;
        double fan_run_until = 0;
        std::optional<ThermostatMode> active_mode;
        double lockout_until = 0;
        double last_purge = 0;
    };

    void reset(double now);
    void set_stage(int stage, double now);
    int manual_stage() const;
    int target_stage(double error, double now) const;
    void run_fan(double now, bool calling, double error);
    std::set<RelayRole> fan_roles(int stage) const;
    ThermostatMode effective_mode(double temp) const;
    std::set<RelayRole> run_unit(ThermostatMode mode, double now, double error,
                                 std::optional<double> humidity, bool& aux);

    ThermostatConfig cfg_;
    Runtime rt_;
};

struct ThermostatStepResult {
    std::map<RelayRef, std::string> relay_targets;  // "ON" or "OFF"; ON wins on a shared relay
    std::map<std::string, ThermostatStatus> statuses;
};

class ThermostatEngine {
public:
    static constexpr int SCHEMA_VERSION = 1;

    // `now_fn` gives wall seconds; empty: the system clock.
    explicit ThermostatEngine(std::function<double()> now_fn = {});

    // Replaces every thermostat from {"thermostats": {id: record}} or a bare {id: record};
    // unusable records are skipped; known ids keep their runtime.
    void load_registry(const nlohmann::ordered_json& registry);
    bool upsert(std::string_view tid, const nlohmann::ordered_json& raw);
    bool remove(std::string_view tid);
    std::optional<ThermostatConfig> get_config(std::string_view tid) const;
    nlohmann::ordered_json export_registry() const;
    // The new state; nullopt for an unknown id.
    std::optional<ThermostatState> apply_intent(std::string_view tid, const nlohmann::ordered_json& intent);
    // An air sensor's `temperature` and `humidity` at `ts` (default: now).
    void feed_sensor(std::string_view serial, const nlohmann::ordered_json& values,
                     std::optional<double> ts = std::nullopt);
    ThermostatStepResult step(std::optional<double> now = std::nullopt);

    const std::vector<std::pair<std::string, ThermostatController>>& controllers() const {
        return controllers_;
    }

private:
    struct Reading {
        std::optional<double> temperature, humidity;
        double time = 0;
    };
    void store_reading(const std::string& key, const Reading& reading);
    const Reading* find_reading(const std::string& air_sensor) const;
    ThermostatController* find(std::string_view tid);

    std::function<double()> now_fn_;
    std::vector<std::pair<std::string, ThermostatController>> controllers_;
    std::vector<std::pair<std::string, Reading>> readings_;  // in the order first seen
};

}  // namespace qiv::automation
