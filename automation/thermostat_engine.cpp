/*
 * Runs a step-based control loop that turns sensor readings and user settings into ON or OFF
 * targets for relays. Readings enter through feed_sensor and wait in a small table. step looks up
 * the reading for a thermostat and passes it to ThermostatController::update, which settles the
 * mode and demand and then lets run_unit, run_fan and fan_roles pick the relay roles. Settings
 * live in cfg_, while timers and on/off memory live in rt_, so replacing a record does not restart
 * compressor or fan timing. Timers advance only when update is called, so step has to be called
 * regularly with a time that does not run backwards.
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

// ---------------------------------------------------------------- controller

ThermostatController::ThermostatController(ThermostatConfig cfg) : cfg_(std::move(cfg)) {}

void ThermostatController::update_config(ThermostatConfig cfg) {
    cfg_ = std::move(cfg);
}

const ThermostatState& ThermostatController::apply_intent(const ordered_json& intent) {
    auto& s = cfg_.state;
    // "enabled" is read only when "power" is absent, and it too sets state.power; cfg_.enabled is
    // not touched here.
    if (const ordered_json* p = member(intent, "power"))
        s.power = truth_value(*p);
    else if (const ordered_json* e = member(intent, "enabled"))
        s.power = truth_value(*e);
    // The setpoint is limited rather than rejected: with the default range of 16 to 40, a request
    // for 50 is stored as 40.
    if (const ordered_json* sp = member(intent, "setpoint"))
        if (auto n = number_of(*sp))
            s.setpoint = std::clamp(*n, cfg_.tuning.setpoint_min, cfg_.tuning.setpoint_max);
    // The nullopt fallback tells an unrecognised mode apart from a real one, so bad text leaves
    // the current mode in place.
    if (const ordered_json* m = member(intent, "mode"))
        if (auto mode = normalize_mode(common::json_text(*m), cfg_.unit_type, std::nullopt)) s.mode = *mode;
    if (const ordered_json* fa = member(intent, "fan_auto")) s.fan_auto = truth_value(*fa);
    if (const ordered_json* fs = member(intent, "fan_speed")) {
        const std::string v = lower_trim(common::json_text(*fs));
        if (!v.empty()) s.fan_speed = v;
    }
    if (const ordered_json* mo = member(intent, "manual_override"); mo && mo->is_object())
        s.manual_override = mo->dump();
    return s;
}

// Called on every step while the unit is off, so compressor_off_at is stamped only on a real
// change from on to off; stamping it each time would keep restarting the minimum off time. The
// mode lockout, last purge and stage change times survive.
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

// The time is stamped only when the stage differs, because target_stage measures the dwell from
// it; a repeated call with the same stage must not extend the dwell.
void ThermostatController::set_stage(int stage, double now) {
    if (stage == rt_.fan_stage) return;
    rt_.fan_stage = stage;
    rt_.stage_changed_at = now;
}

// The floor of 1 means a hand-set fan runs at least at low, whatever the name in fan_speed
// resolves to.
int ThermostatController::manual_stage() const {
    return std::max(fan_stage_from_name(cfg_.state.fan_speed), 1);
}

// Picks a stage from the error, then damps changes in two ways: a downshift margin and a minimum
// dwell. With the default tuning at stage 2, an error of 1.3 asks for stage 1 but stays at 2,
// since 1.3 is not below 1.5 - 0.3 = 1.2; at 1.1 it drops to 1 once 20 seconds have passed since
// the last change.
int ThermostatController::target_stage(double error, double now) const {
    const auto& t = cfg_.tuning;
    int want = 0;
    if (t.fan_speed_count <= 1) {
        want = error >= t.stage1_threshold ? 1 : 0;
    } else if (t.fan_speed_count == 2) {
        // Two-speed units jump from 1 to 3, so stage3_threshold governs high speed and
        // stage2_threshold is not used for the choice; fan_roles maps any stage from 2 up to
        // FanHigh.
        want = error >= t.stage3_threshold ? 3 : error >= t.stage1_threshold ? 1 : 0;
    } else {
        want = error >= t.stage3_threshold   ? 3
               : error >= t.stage2_threshold ? 2
               : error >= t.stage1_threshold ? 1
                                             : 0;
    }
    const int cur = rt_.fan_stage;
    const std::array<double, 4> threshold = {0, t.stage1_threshold, t.stage2_threshold, t.stage3_threshold};
    // want < cur implies cur is at least 1, and the cur <= 3 test keeps the index inside the
    // four-entry table.
    if (want < cur && cur <= 3 && error >= threshold[static_cast<std::size_t>(cur)] - t.stage_downshift)
        want = cur;
    // A wish for 0 skips the dwell. While the unit is calling, run_fan raises that 0 to 1, so a
    // fan at high can fall straight to low when the error drops below all thresholds.
    if (want != cur && want != 0 && now - rt_.stage_changed_at < t.stage_dwell_sec) want = cur;
    return want;
}

// A hand-set speed takes priority over everything else. In automatic, a calling unit gets at least
// stage 1, then the fan runs on until fan_run_until, then it stops.
void ThermostatController::run_fan(double now, bool calling, double error) {
    if (!cfg_.state.fan_auto) {
        set_stage(manual_stage(), now);
    } else if (calling) {
        set_stage(std::max(target_stage(error, now), 1), now);
    } else if (now < rt_.fan_run_until) {
        // The run-on keeps the last stage, or low if the fan was at 0. Here and in the stop below
        // the stage is written directly, so stage_changed_at still holds the time of the last
        // set_stage change.
        rt_.fan_stage = std::max(rt_.fan_stage, 1);
    } else {
        rt_.fan_stage = 0;
    }
}

// Yields at most one fan role, so two speed windings are not energised together. A two-speed unit
// without FanHigh falls back to FanLow; a three-speed unit has no such fallback and gives an empty
// set when the stage's role is not wired.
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

// Resolves the requested mode to one the unit can run. Auto without auto_changeover becomes Cool,
// as does Heat without has_heat; with changeover, a temperature equal to the setpoint counts as
// Cool.
ThermostatMode ThermostatController::effective_mode(double temp) const {
    const auto mode = cfg_.state.mode;
    if (mode == ThermostatMode::Fan) return mode;
    if (cfg_.unit_type == UnitType::Evaporative) return ThermostatMode::Cool;
    if (mode == ThermostatMode::Auto && cfg_.auto_changeover)
        return temp >= cfg_.state.setpoint ? ThermostatMode::Cool : ThermostatMode::Heat;
    if (mode == ThermostatMode::Heat) return cfg_.has_heat ? ThermostatMode::Heat : ThermostatMode::Cool;
    return ThermostatMode::Cool;
}

// Expects rt_.demand to be already settled for this step by update. It advances the timers for the
// unit type and returns the roles to energise; aux reports the valve, the compressor or a
// pre-wetted pump, depending on the type.
std::set<RelayRole> ThermostatController::run_unit(ThermostatMode mode, double now, double error,
                                                   std::optional<double> humidity, bool& aux) {
    const auto& t = cfg_.tuning;
    const auto wired = [&](RelayRole r) { return cfg_.relays.contains(r); };
    auto& r = rt_;
    std::set<RelayRole> on;
    switch (cfg_.unit_type) {
        case UnitType::Fcu:
            // The deadline moves forward on every step with demand, so the run-on counts from the
            // last such step. With fan_postrun_sec at 0 an automatic fan stops on the step where
            // demand ends.
            if (r.demand) r.fan_run_until = now + t.fan_postrun_sec;
            run_fan(now, r.demand, error);
            on = fan_roles(r.fan_stage);
            aux = r.demand && wired(RelayRole::Valve);
            if (aux) on.insert(RelayRole::Valve);
            break;
        case UnitType::DuctedSplit:
            if (r.demand && !r.compressor_on) {
                // compressor_off_at starts far in the past, so the first start is not delayed.
                // Later, demand inside the minimum off time runs the fan alone until the wait is
                // over.
                if (now - r.compressor_off_at >= t.compressor_min_off_sec) {
                    r.compressor_on = true;
                    r.compressor_on_at = now;
                    r.fan_run_until = now;
                }
            } else if (!r.demand && r.compressor_on) {
                // The compressor outlasts demand until its minimum on time is met: started at 1000
                // with the default 180 seconds, it stays on until 1180 even if demand ends at
                // 1100. The fan call below includes compressor_on so that air keeps moving
                // meanwhile.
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
                // Auxiliary heat follows demand, not the compressor, so it can come on while the
                // compressor is still waiting. The reversing valve is held throughout heat mode,
                // with or without demand.
                if (r.demand && wired(RelayRole::AuxHeat)) on.insert(RelayRole::AuxHeat);
                if (wired(RelayRole::ReversingValve)) on.insert(RelayRole::ReversingValve);
            }
            break;
        case UnitType::Evaporative: {
            // A missing humidity reading does not inhibit. When inhibited, the pump stops but
            // demand stays true, so the fan keeps running.
            const bool inhibited = t.humidity_inhibit_enabled && humidity && *humidity >= t.humidity_limit;
            if (r.demand && !inhibited) {
                // The start time is stamped once per pump run; stamping it on each step would keep
                // the pre-wet period from ever completing.
                if (!r.pump_on) {
                    r.pump_on = true;
                    r.pump_started_at = now;
                    r.prewet_done = false;
                }
                if (now - r.pump_started_at >= t.pump_prewet_sec) r.prewet_done = true;
                // Renewed while the pump is wanted, so an automatic fan keeps going for
                // fan_dryout_sec after demand ends.
                r.fan_run_until = now + t.fan_dryout_sec;
            } else {
                r.pump_on = false;
                r.prewet_done = false;
            }
            run_fan(now, r.demand, error);
            on = fan_roles(r.fan_stage);
            if (r.pump_on && wired(RelayRole::Pump)) on.insert(RelayRole::Pump);
            aux = r.pump_on && r.prewet_done;
            // Purge depends on elapsed time, not demand: at 8 hours the role comes on for one step
            // once 28800 seconds have passed since the last. last_purge starts at 0, so with
            // wall-clock time the first step here that has purge enabled and wired triggers it.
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

// The branches are in order of priority: authority, then power, then sensor health, then control.
// Under another authority the runtime is left untouched and no role is requested, but the status
// is still filled in.
ThermostatController::Output ThermostatController::update(double now, std::optional<double> temp,
                                                          std::optional<double> humidity,
                                                          std::optional<double> temp_ts) {
    const auto& c = cfg_;
    const auto& t = c.tuning;
    std::optional<double> work, age;
    if (temp && temp_ts) {
        // A reading stamped later than now counts as age 0 instead of giving a negative age.
        age = std::max(0.0, now - *temp_ts);
        work = *temp + t.temp_calibration;
    }
    // work and age are set together, so testing work first guards the access to age.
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
        // A hand-set fan speed needs no temperature, so the fan keeps running on a lost sensor; an
        // automatic fan has nothing to follow and the unit is reset.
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
        // The first mode seen is adopted without a lockout, and a change starts one. With 900
        // seconds, a switch from Cool to Heat at 1000 holds until 1900, so a return to Cool
        // requested at 1200 still runs Heat. A request for Fan is held in the same way.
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
            // Fan mode stops the compressor without waiting for its minimum on time, but stamps
            // the stop so the minimum off time still applies to the next start.
            if (rt_.compressor_on) {
                rt_.compressor_on = false;
                rt_.compressor_off_at = now;
            }
            rt_.pump_on = false;
            rt_.prewet_done = false;
            rt_.fan_run_until = now;
            out.on = fan_roles(rt_.fan_stage);
        } else {
            // The sign is chosen so that a positive error means more heating or cooling is needed,
            // which lets the demand and stage logic ignore the direction.
            const double error =
                ran == ThermostatMode::Heat ? c.state.setpoint - *work : *work - c.state.setpoint;
            // Starting and stopping use different limits to prevent rapid cycling. Cooling to 24
            // with the defaults starts at 24.5 and continues until the temperature is down to
            // 24.0.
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
    // The clamp has to come before the cast: with the initial compressor times the difference is
    // about -1e12, which does not fit an int.
    const auto left = [](double seconds) { return static_cast<int>(std::max(0.0, seconds)); };
    if (c.unit_type == UnitType::DuctedSplit) {
        // Reports the seconds left of whichever minimum applies now: a compressor 60 seconds into
        // a 180 second minimum on time gives 120.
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

// The pointer refers into controllers_, so it is valid only until that vector grows, shrinks or is
// replaced.
ThermostatController* ThermostatEngine::find(std::string_view tid) {
    const std::string id = common::trim(tid);
    for (auto& [key, ctl] : controllers_)
        if (key == id) return &ctl;
    return nullptr;
}

// Builds the new list aside and swaps it in at the end, so thermostats absent from the registry
// are dropped. A registry or "thermostats" value that is not an object leaves the list empty.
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
            // The new list is searched before the old one because a known controller has already
            // been moved out of controllers_ when its id appears a second time. The later record
            // wins but keeps the earlier position.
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
        // The id is copied first, since cfg is moved from in the same call that needs it.
        const std::string id = cfg->id;
        controllers_.emplace_back(id, ThermostatController(std::move(*cfg)));
    }
    return true;
}

// The runtime goes with the controller, so adding the same id again starts with fresh timers.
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

// Overwriting in place keeps the first-seen order, which decides the match in the second pass of
// find_reading.
void ThermostatEngine::store_reading(const std::string& key, const Reading& reading) {
    for (auto& [k, r] : readings_) {
        if (k == key) {
            r = reading;
            return;
        }
    }
    readings_.emplace_back(key, reading);
}

// A reading replaces the previous one as a whole, so a message without humidity clears the stored
// humidity instead of keeping the old value.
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
    // Readings are stored under alias keys so that find_reading can match directly: "12" is kept
    // as "12", "AIR12" and "air12", while "AIR12" is kept as "AIR12" and "12".
    if (!norm.empty() && norm != common::to_lower(trimmed)) store_reading(norm, reading);
    if (!common::to_lower(trimmed).starts_with("air")) {
        store_reading("AIR" + norm, reading);
        store_reading("air" + norm, reading);
    }
}

// Tries the exact key first, then compares without case and the "air" prefix, so "Air12" finds a
// reading stored as "12". The pointer is valid only until store_reading adds an entry.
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
    // One time is taken for the whole step, so all controllers measure their timers against the
    // same instant.
    const double at = now.value_or(now_fn_());
    ThermostatStepResult result;
    for (auto& [id, ctl] : controllers_) {
        const Reading* r = find_reading(ctl.cfg().air_sensor);
        auto out = r ? ctl.update(at, r->temperature, r->humidity, r->time)
                     : ctl.update(at, std::nullopt, std::nullopt, std::nullopt);
        // Relays of a unit under another authority get no entry at all, rather than OFF, so this
        // step does not ask for a change to them.
        if (ctl.cfg().authority == Authority::Software) {
            for (const auto& [role, ref] : ctl.cfg().relays) {
                // ON overwrites while OFF is added only if the relay has no entry yet, so the
                // result for a shared relay does not depend on the order of the thermostats.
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
