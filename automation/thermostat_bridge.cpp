/*
 * Connects a thermostat engine and a set of weekly schedules to MQTT. Sensor values and group
 * commands go into the engine; each evaluation steps it, sends the relay changes that are due and
 * publishes a status per grouped unit. Schedules take a separate path: a JSON message replaces the
 * set, and a later evaluation finds the current slot and sends its settings as an ordinary
 * command. Units, registry bookkeeping and schedules have a mutex each. These are taken one after
 * another, not nested, and are released before publishing, so data is copied out first and state
 * may change between two locked blocks.
 */
#include "automation/thermostat_bridge.hpp"

#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "automation/relay_string.hpp"
#include "automation/scenario_engine.hpp"
#include "automation/thermostat_schedules.hpp"
#include "common/exception_text.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"

namespace qiv::automation {

namespace fs = std::filesystem;
using common::log;
using nlohmann::ordered_json;

namespace {

// Time a relay command is given to show up in the board's reported state before the same command
// is sent again.
constexpr double kRelayRepeatSec = 15.0;
// An unchanged status is still published again after this long; a changed one does not wait.
constexpr double kStatusRepeatSec = 30.0;
// Window after a schedule's own command in which reports from that target are not taken for a
// manual change, since they may only reflect the command.
constexpr double kOwnCommandSec = 25.0;
// Length of a manual hold when the schedule's days yield no next boundary.
constexpr double kHoldWithoutBoundarySec = 3600.0;
constexpr const char* kConfigCacheFileName = "smartpanel_config_cache.json";

// Statuses and commands share this topic, so whatever is published here can come back to
// handle_group_thermostat_command, which has to recognise it.
std::string status_topic(const std::string& group) {
    return "smartpanel/status/" + group;
}

// The prefix keeps schedule marks apart from other entries in the scenario engine's marks, where
// the schedule key alone could collide.
std::string mark_key(const std::string& key) {
    return "thermostat_schedule:" + key;
}

// Gives "" for a non-object, a missing key or a value that is neither string nor number, so
// callers test only for empty. A numeric id such as 12 becomes "12" and a string is trimmed.
std::string text_field(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end()) return "";
    if (it->is_string()) return common::trim(it->get<std::string>());
    if (it->is_number()) return it->dump();
    return "";
}

// For log text: %g drops trailing zeros, so 24.0 reads "24" and 22.5 reads "22.5".
std::string fmt_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// What a status is published for: everything it shows but the clock.
std::string status_signature(const ThermostatStatus& s) {
    ordered_json relays = ordered_json::object();
    for (const auto& [role, r] : s.relays) relays[role_name(role)] = r.on;
    // A missing indoor temperature is entered as null, so losing or regaining the reading changes
    // the signature and gets the status published at once.
    const ordered_json sig = {{"power", s.power},
                              {"mode", mode_name(s.mode)},
                              {"active_mode", mode_name(s.active_mode)},
                              {"setpoint", s.setpoint},
                              {"fan_auto", s.fan_auto},
                              {"fan_speed", fan_stage_name(s.fan_stage)},
                              {"demand", s.demand},
                              {"aux_on", s.aux_on},
                              {"fault", s.fault},
                              {"authority", authority_name(s.authority)},
                              {"indoor_temp", s.indoor_temp ? ordered_json(*s.indoor_temp) : ordered_json()},
                              {"relays", relays}};
    return sig.dump();
}

// The group status body of a software unit; `origin` marks it as a state, never a command.
ordered_json status_body(const ThermostatStatus& s, const std::string& group) {
    ordered_json t = ordered_json::object();
    t["enabled"] = s.power;
    t["mode"] = mode_name(s.mode);
    t["fan_auto"] = s.fan_auto;
    t["fan_speed"] = fan_stage_name(s.fan_stage);
    t["unit_type"] = unit_type_name(s.unit_type);
    t["setpoint"] = s.setpoint;
    // Left out when there is no reading, where the signature has null instead.
    if (s.indoor_temp) t["indoor_temp"] = *s.indoor_temp;
    t["authority"] = authority_name(s.authority);
    t["active_mode"] = mode_name(s.active_mode);
    t["demand"] = s.demand;
    t["aux_on"] = s.aux_on;
    t["fan_stage"] = s.fan_stage;
    ordered_json outputs = ordered_json::object();
    for (const auto& [role, r] : s.relays) outputs[role_name(role)] = r.on;
    t["outputs"] = std::move(outputs);
    t["fault"] = s.fault;
    // The command handler drops a message whose origin equals the group it arrived for, so this
    // value must stay the exact group name used in the topic.
    return {{"thermostat", std::move(t)}, {"origin", group}};
}

// A unit command from a group status message: each key only when given.
ordered_json command_intent(const ordered_json& cmd) {
    ordered_json intent = ordered_json::object();
    // A key with a null value counts as not given, so {"mode": null} leaves the mode alone.
    const auto given = [&](const char* k) -> const ordered_json* {
        auto it = cmd.find(k);
        return it == cmd.end() || it->is_null() ? nullptr : &*it;
    };
    // "enabled" wins when both spellings are present. The value is passed on as it came, without
    // conversion.
    if (const ordered_json* e = given("enabled"))
        intent["power"] = *e;
    else if (const ordered_json* p = given("power"))
        intent["power"] = *p;
    if (const ordered_json* m = given("mode"); m && m->is_string() && !m->get<std::string>().empty())
        intent["mode"] = *m;
    // The first of these keys that is given decides, even if its value turns out unusable:
    // {"setpoint": "abc", "target": 22} yields no setpoint, because the loop stops at "setpoint".
    for (const char* k : {"setpoint", "set", "target", "target_temp"}) {
        const ordered_json* v = given(k);
        if (!v) continue;
        if (v->is_number() && !v->is_boolean()) {
            intent["setpoint"] = *v;
        } else if (v->is_string()) {
            try {
                std::size_t used = 0;
                const std::string s = common::trim(v->get<std::string>());
                const double d = std::stod(s, &used);
                // Trailing text disqualifies the value: for "22.5C" stod uses 4 of 5 characters,
                // so no setpoint is taken. An empty or out-of-range string makes stod throw, and
                // both exceptions derive from logic_error.
                if (used == s.size()) intent["setpoint"] = d;
            } catch (const std::logic_error&) {
                // Not a number: no setpoint.
            }
        }
        break;
    }
    if (const ordered_json* fa = given("fan_auto")) intent["fan_auto"] = *fa;
    if (const ordered_json* fs = given("fan_speed"); fs && fs->is_string() && !fs->get<std::string>().empty())
        intent["fan_speed"] = *fs;
    return intent;
}

// Minutes since local midnight in the process's time zone, 0 to 1439: 07:30 gives 7 * 60 + 30 =
// 450. Slots are looked up with this value.
int local_minute(double now) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_hour * 60 + tm.tm_min;
}

// Bytes other than letters, digits and underscore become "_", so "Room 1-A" gives
// "swt_grp_Room_1_A". Two groups can end up with one id, as "a b" and "a-b" do; the migration
// adopts the first and skips the second. The loop variable is unsigned because isalnum is
// undefined for negative values.
std::string unit_id_for_group(const std::string& group) {
    std::string id = "swt_grp_";
    for (unsigned char c : group) id += std::isalnum(c) || c == '_' ? static_cast<char>(c) : '_';
    return id;
}

}  // namespace

// The initialisers read opts_, since opts has been moved from by then. The engine's time callback
// holds its own shared pointer to the clock rather than the bridge, and it relies on clock_ being
// declared before engine_.
ThermostatBridge::ThermostatBridge(ThermostatBridgeOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : common::system_clock()),
      engine_([clock = clock_] { return clock->wall_seconds(); }) {}

ThermostatBridge::~ThermostatBridge() = default;

// Both topic handlers capture this bridge. The schedules handler catches here because its target
// lets exceptions through, while the reload handler's target catches its own.
void ThermostatBridge::add_to(ScenarioHooks& hooks) {
    hooks.thermostats = this;
    hooks.extra_topics.push_back(
        {kSchedulesTopic, {}, 1, [this](common::MqttClient&, const common::MqttMessage& m) {
             try {
                 _on_thermostat_schedules_message(m.topic, m.payload);
             } catch (const std::exception& e) {
                 log(std::string("[ScenarioEngine] ❌ thermostat_schedules parse error: ") + e.what());
             }
         }});
    hooks.extra_topics.push_back(
        {kThermostatReloadTopic, {}, 1, [this](common::MqttClient&, const common::MqttMessage&) {
             _on_thermostat_reload_message();
         }});
}

// ---------------------------------------------------------------- plumbing

std::shared_ptr<ScenarioEngine> ThermostatBridge::engine() const {
    // Asked for afresh on each call, so the bridge follows whatever engine the option returns at
    // that moment. The result may be null and callers have to check it.
    return opts_.engine ? opts_.engine() : nullptr;
}

// Gates the work that one console should do for the whole system: group commands, migration,
// clearing old topics and the evaluation after a reload. Loading the registry and storing
// schedules happen on the other consoles too.
bool ThermostatBridge::server_console() const {
    return !opts_.is_server_mode || opts_.is_server_mode();
}

// Failure is reported by exception, not by the return value: a missing client throws, and so does
// a result that has already completed with an error. A result still pending counts as success, so
// returning normally does not prove delivery.
bool ThermostatBridge::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    auto eng = engine();
    auto c = eng ? eng->client() : nullptr;
    if (!c) throw std::runtime_error("no MQTT client");
    auto r = c->publish(topic, payload, qos, retain);
    if (r.done() && !r.ok()) throw std::runtime_error(r.error());
    return true;
}

void ThermostatBridge::mirror(const std::string& topic, const std::string& payload, int qos,
                              bool retain) const {
    // Mirroring is best effort. Any exception ends here in a throttled log line, so a cloud
    // failure cannot interrupt the local work around the call.
    if (!opts_.cloud_mirror_publish) return;
    try {
        opts_.cloud_mirror_publish(topic, payload, qos, retain);
    } catch (...) {
        common::log_throttled("thermostat-mirror", "⚠️ Thermostats: cloud mirror of " + topic +
                                                       " failed: " + common::current_exception_text());
    }
}

std::string ThermostatBridge::registry_path() const {
    return (fs::path(opts_.support_dir) / kSoftwareThermostatsFileName).string();
}

std::optional<ThermostatConfig> ThermostatBridge::unit(const std::string& id) const {
    std::lock_guard lk(engine_mu_);
    return engine_.get_config(id);
}

std::size_t ThermostatBridge::unit_count() const {
    std::lock_guard lk(engine_mu_);
    return engine_.controllers().size();
}

// Takes sched_mu_, which is not recursive, so it must not be called with that mutex held; the
// schedules handler calls it after its locked block has ended. The same goes for
// schedule_runtime().
std::size_t ThermostatBridge::schedule_count() const {
    std::lock_guard lk(sched_mu_);
    return schedules_.size();
}

ordered_json ThermostatBridge::schedule_runtime() const {
    std::lock_guard lk(sched_mu_);
    ordered_json out = ordered_json::object();
    for (const auto& [k, v] : runtime_) out[k] = v;
    return out;
}

// ---------------------------------------------------------------- registry

void ThermostatBridge::rebuild_group_index() {
    // Built aside under engine_mu_ and then moved in under units_mu_, which avoids holding both.
    // If two units name the same group, try_emplace keeps the first in the engine's order, and
    // that unit gets the group's commands. Units without a group are not indexed.
    std::map<std::string, std::string> index;
    {
        std::lock_guard lk(engine_mu_);
        for (const auto& [id, ctl] : engine_.controllers())
            if (!ctl.cfg().group_id.empty()) index.try_emplace(ctl.cfg().group_id, id);
    }
    std::lock_guard lk(units_mu_);
    group_index_ = std::move(index);
}

// True means a registry was actually loaded. False covers no support directory, text that has not
// changed and a load error, so callers can use it to decide whether any follow-up is needed.
bool ThermostatBridge::_load_software_thermostats_from_disk() {
    if (opts_.support_dir.empty()) return false;
    const std::string path = registry_path();
    try {
        // A missing file, "{}" and "[]" all come down to empty text, which is loaded as an empty
        // registry rather than treated as an error.
        std::string text = common::trim(common::read_file(path).value_or(""));
        if (text == "{}" || text == "[]") text.clear();
        {
            std::lock_guard lk(units_mu_);
            // Compares with the text last loaded or written, so a reload request for known content
            // leaves the engine's running units undisturbed. On the first call nothing is
            // remembered, and even empty text is loaded.
            if (registry_text_ && *registry_text_ == text) return false;
        }
        ordered_json registry = ordered_json::object();
        // Parsing and the object check come before the engine is touched, so a malformed file
        // leaves the current units in place.
        if (!text.empty()) {
            registry = common::parse_json_or_throw(text);
            if (!registry.is_object()) throw std::runtime_error("not a JSON object");
        }
        {
            std::lock_guard lk(engine_mu_);
            engine_.load_registry(registry);
        }
        {
            std::lock_guard lk(units_mu_);
            // Remembered only once the engine has accepted the registry; after a failure the same
            // text is tried again on the next request. Dropping the status marks makes every
            // grouped unit publish at the next evaluation, even if its status looks the same.
            registry_text_ = text;
            status_marks_.clear();
        }
        rebuild_group_index();
        return true;
    } catch (const std::exception& e) {
        log("[ScenarioEngine] ❌ software_thermostats load error (" + path + "): " + e.what());
        return false;
    }
}

void ThermostatBridge::_on_thermostat_reload_message() {
    try {
        if (!_load_software_thermostats_from_disk()) return;
        log("[ScenarioEngine] 🌡️ Reloaded " + std::to_string(unit_count()) + " software thermostat(s)");
        // Evaluated at once so that relays and statuses follow the new registry without waiting
        // for the tick.
        if (server_console()) _evaluate_software_thermostats(clock_->wall_seconds());
    } catch (const std::exception& e) {
        log(std::string("[ScenarioEngine] ❌ thermostat reload error: ") + e.what());
    }
}

void ThermostatBridge::write_registry(const std::string& text) {
    std::string error;
    if (!common::write_store(registry_path(), text, &error)) throw std::runtime_error(error);
}

// Nothing is sent over MQTT here: the engine's registry is exported, the group index rebuilt and
// the text saved to disk. Call it after any change to the units. A failed write is only logged,
// and the units in memory stay as they are.
void ThermostatBridge::_republish_software_thermostats() {
    try {
        ordered_json registry;
        {
            std::lock_guard lk(engine_mu_);
            registry = engine_.export_registry();
        }
        const std::string text = common::dumps(registry);
        {
            // Noted before the file is written, so a reload request arriving around the write
            // finds its text already known.
            std::lock_guard lk(units_mu_);
            registry_text_ = text;
        }
        // Done ahead of the write, because write_registry throws on failure and would otherwise
        // leave the index out of date.
        rebuild_group_index();
        if (!opts_.support_dir.empty()) write_registry(text);
    } catch (const std::exception& e) {
        log(std::string("[ScenarioEngine] ⚠️ persist software thermostats: ") + e.what());
    }
}

void ThermostatBridge::bootstrap_software_thermostats_from_support() {
    _load_software_thermostats_from_disk();
    // The ids are copied out so that engine_mu_ is free during the publishes below.
    std::vector<std::string> ids;
    {
        std::lock_guard lk(engine_mu_);
        for (const auto& [id, ctl] : engine_.controllers()) ids.push_back(id);
    }
    if (!ids.empty())
        log("[ScenarioEngine] ✅ Bootstrapped software_thermostats from disk (" + std::to_string(ids.size()) +
            " units)");
    if (!server_console()) return;
    // Topics of an earlier design: cleared so no panel reads stale state from them.
    std::vector<std::string> topics = {"smartpanel/software_thermostats"};
    for (const auto& id : ids) topics.push_back("smartpanel/software_thermostat/" + id + "/status");
    for (const auto& t : topics) {
        // An empty retained payload makes the broker drop the message it holds for the topic. Each
        // topic has its own try, so one failure does not keep the rest from being cleared.
        try {
            publish(t, "", 1, true);
        } catch (...) {
            common::log("⚠️ Thermostats: " + t + " not cleared: " + common::current_exception_text());
        }
        mirror(t, "", 1, true);
    }
}

// Turns group thermostats found in the cached panel configuration into registry units. It can run
// on every start: groups that already have a unit are skipped, and the file is written only if
// something was adopted.
void ThermostatBridge::migrate_group_thermostats_to_software_registry() {
    try {
        auto eng = engine();
        if (!server_console() || opts_.support_dir.empty() || !eng || !eng->client()) return;
        const auto text = common::read_file(fs::path(opts_.support_dir) / kConfigCacheFileName);
        if (!text) return;
        const auto cache = common::parse_json(*text);
        if (!cache || !cache->is_object()) return;
        // Groups that already have a unit. Adopted groups are added as the loop goes, so a group
        // listed twice in the cache is taken once.
        std::set<std::string> claimed;
        {
            std::lock_guard lk(engine_mu_);
            for (const auto& [id, ctl] : engine_.controllers())
                if (!ctl.cfg().group_id.empty()) claimed.insert(ctl.cfg().group_id);
        }
        int adopted = 0;
        for (const auto& [topic, group] : cache->items()) {
            if (!group.is_object()) continue;
            auto th = group.find("thermostat");
            if (th == group.end() || !th->is_object() ||
                !truth_value(th->value("enabled", ordered_json(false))))
                continue;
            // The id is preferred and the name is the fallback; a group with neither cannot be
            // addressed and is skipped.
            std::string gid = text_field(group, "id");
            if (gid.empty()) gid = text_field(group, "name");
            if (gid.empty() || claimed.contains(gid)) continue;
            const std::string type_name = text_field(*th, "unit_type");
            // A record without a unit type is treated as "fcu".
            const UnitType type = unit_type_from_name(type_name.empty() ? "fcu" : type_name);
            const ordered_json fan_relays = th->value("fan_relays", ordered_json());
            // Checked before converting: relays that would not survive the trip to roles and back
            // are left to the existing configuration instead of being adopted in altered form.
            if (!legacy_roundtrip_matches(type, fan_relays)) {
                log("[ScenarioEngine] ⚠️ thermostat migration skipped for group '" + gid +
                    "': relay projection is not lossless, leaving it untouched");
                continue;
            }
            const ordered_json roles = legacy_fan_relays_to_roles(type, fan_relays);
            if (roles.empty()) continue;
            const std::string uid = unit_id_for_group(gid);
            const std::string name = text_field(group, "name");
            // The authority written here matters later, since handle_group_thermostat_command acts
            // only on units whose authority is Software. A group without an air sensor gets an
            // empty serial, because text_field returns "" for the null default.
            ordered_json record = {
                {"id", uid},
                {"name", name.empty() ? gid : name},
                {"unit_type", unit_type_name(type)},
                {"authority", "legacy_panel"},
                {"group_id", gid},
                {"air_sensor", text_field(group.value("air_sensor", ordered_json()), "serial")},
                {"enabled", true},
                {"relays", roles}};
            {
                std::lock_guard lk(engine_mu_);
                // The lookup and the insert share one lock, so no other thread can add the id in
                // between. An existing unit is not overwritten.
                if (engine_.get_config(uid) || !engine_.upsert(uid, record)) continue;
            }
            claimed.insert(gid);
            ++adopted;
            log("[ScenarioEngine] 🌡️ Adopted group thermostat '" + gid + "' as " + uid);
        }
        if (adopted == 0) return;
        _republish_software_thermostats();
        log("[ScenarioEngine] ✅ Migrated " + std::to_string(adopted) +
            " group thermostat(s) into software_thermostats.json; smartpanel/config was not modified");
    } catch (const std::exception& e) {
        log(std::string("[ScenarioEngine] ⚠️ migrate group thermostats: ") + e.what());
    }
}

// ---------------------------------------------------------------- units

void ThermostatBridge::feed_sensor(const std::string& serial, const std::map<std::string, double>& values,
                                   double ts) {
    // The JSON is built before locking, which keeps engine_mu_ held only for the engine call.
    ordered_json v = ordered_json::object();
    for (const auto& [k, x] : values) v[k] = x;
    std::lock_guard lk(engine_mu_);
    engine_.feed_sensor(serial, v, ts);
}

// Runs one engine step and sends what follows from it, relays first and then statuses. It is
// reached from the tick, from a reload and from group commands, possibly at the same time, so the
// decisions to send are made under units_mu_.
void ThermostatBridge::_evaluate_software_thermostats(double now) {
    ThermostatStepResult result;
    std::map<std::string, std::string> groups;  // unit -> group
    {
        std::lock_guard lk(engine_mu_);
        if (engine_.controllers().empty()) return;
        result = engine_.step(now);
        // Group names are copied along with the result, as the controllers must not be read once
        // the lock is released.
        for (const auto& [id, ctl] : engine_.controllers()) groups[id] = ctl.cfg().group_id;
    }
    auto eng = engine();
    // Without a scenario engine the step's result is dropped. No relay command has been reserved
    // yet, so a later evaluation is free to send it.
    if (!eng) return;
    const auto latest = eng->latest_relay_states();
    std::map<std::string, std::map<int, std::string>> boards;
    {
        // Reserved before sending, so an air reading and the tick never both send one change.
        std::lock_guard lk(units_mu_);
        for (const auto& [ref, state] : result.relay_targets) {
            const std::string key = relay_ref(ref.serial, ref.number);
            // The board already reports the wanted state, so there is nothing to send.
            if (auto it = latest.find(key); it != latest.end() && it->second == state) continue;
            // Holds back a repeat while the board has yet to report. If ON went out at 100 s and
            // the board still shows OFF, an evaluation at 110 s skips it and one at 115 s sends it
            // again, as 15 is no longer below the limit. A different target state goes out at
            // once.
            if (auto it = relay_cmds_.find(key);
                it != relay_cmds_.end() && it->second.state == state && now - it->second.at < kRelayRepeatSec)
                continue;
            relay_cmds_[key] = {state, now};
            boards[ref.serial][ref.number] = state;
        }
    }
    for (const auto& [serial, changes] : boards) {
        for (const auto& [number, state] : changes)
            eng->set_relay_publish_guard(relay_ref(serial, number), now);
        // Changes are collected per board so that relays switching together on one board go out in
        // a single call.
        if (eng->_publish_relay_string_changes(serial, changes, 1)) {
            std::string text;
            for (const auto& [number, state] : changes)
                text += (text.empty() ? "" : ", ") + std::to_string(number) + "=" + state;
            log("[ScenarioEngine] 🌡️ thermostat relays " + serial + ": " + text);
            continue;
        }
        // Not sent: the next evaluation tries again.
        std::lock_guard lk(units_mu_);
        for (const auto& [number, state] : changes) relay_cmds_.erase(relay_ref(serial, number));
    }
    for (const auto& [id, status] : result.statuses) {
        const std::string sig = status_signature(status);
        {
            std::lock_guard lk(units_mu_);
            auto& mark = status_marks_[id];
            // A unit seen for the first time has a mark with at == 0 and passes straight through.
            // After that, an unchanged status published at 100 s is skipped at 120 s and published
            // again at 130 s.
            if (mark.at > 0 && mark.sig == sig && now - mark.at < kStatusRepeatSec) continue;
            mark = {sig, now};
        }
        const std::string& group = groups[id];
        if (group.empty()) continue;  // no topic to show it on
        const std::string topic = status_topic(group);
        const std::string body = common::dumps(status_body(status, group));
        {
            // Stored before publishing, because the broker may deliver the message back before
            // publish returns. The command handler compares incoming payloads with this text.
            std::lock_guard lk(units_mu_);
            group_echo_[group] = body;
        }
        try {
            publish(topic, body, 1, true);
            mirror(topic, body, 1, true);
        } catch (const std::exception& e) {
            log("[ScenarioEngine] ❌ software thermostat status " + id + " (" + topic + "): " + e.what());
        }
    }
}

// Applies a command from a group's status topic to the unit behind it. The tests run roughly from
// cheap to costly, so foreign groups, empty messages and echoes are dropped before any parsing. An
// accepted command is saved and evaluated straight away.
void ThermostatBridge::handle_group_thermostat_command(const std::string& group, const std::string& payload) {
    try {
        std::string uid;
        {
            std::lock_guard lk(units_mu_);
            auto it = group_index_.find(group);
            // The group has no unit here, so its messages are left alone.
            if (it == group_index_.end()) return;
            uid = it->second;
        }
        if (!server_console()) return;
        {
            std::lock_guard lk(engine_mu_);
            auto cfg = engine_.get_config(uid);
            if (!cfg || cfg->authority != Authority::Software) return;
        }
        // An empty payload is how a retained topic gets cleared; it carries no command.
        if (common::trim(payload).empty()) return;
        {
            std::lock_guard lk(units_mu_);
            // Exact match with the last status published for this group, which would otherwise be
            // applied as a command.
            if (auto it = group_echo_.find(group); it != group_echo_.end() && it->second == payload) return;
        }
        const auto parsed = common::lenient_parse_object(payload);
        if (!parsed) return;
        // Catches the echoes that the text comparison misses: only the latest body is kept there,
        // so an older status arriving late is recognised by its origin.
        if (auto o = parsed->find("origin"); o != parsed->end() && o->is_string() && *o == group) return;
        const ordered_json* cmd = &*parsed;
        // Settings are accepted either wrapped in "thermostat" or directly at the top level.
        if (auto t = parsed->find("thermostat"); t != parsed->end() && t->is_object()) cmd = &*t;
        const ordered_json intent = command_intent(*cmd);
        if (intent.empty()) return;
        {
            std::lock_guard lk(engine_mu_);
            if (!engine_.apply_intent(uid, intent)) return;
        }
        // The registry is saved before the evaluation, which then sends the relays and the new
        // status without waiting for the tick.
        _republish_software_thermostats();
        _evaluate_software_thermostats(clock_->wall_seconds());
    } catch (const std::exception& e) {
        log("[ScenarioEngine] ❌ group thermostat command (" + group + "): " + e.what());
    }
}

// ---------------------------------------------------------------- schedules

void ThermostatBridge::_on_thermostat_schedules_message(const std::string& topic,
                                                        const std::string& payload) {
    // Mirrored before any other check, so an empty message that clears the schedules clears the
    // retained cloud copy as well.
    if (!(opts_.check_skip_mirror && opts_.check_skip_mirror(topic))) mirror(topic, payload, 1, true);
    const fs::path file = fs::path(opts_.support_dir) / kSchedulesFileName;
    if (common::trim(payload).empty()) {
        log("[ScenarioEngine] 📅 Empty retain on thermostat_schedules — clearing schedules");
        {
            // The runtime goes together with the schedules, so the publish below shows an empty
            // one and later evaluations return early. No off command is sent to the targets.
            std::lock_guard lk(sched_mu_);
            schedules_.clear();
            schedules_text_.reset();
            sched_state_.clear();
            runtime_.clear();
        }
        if (!opts_.support_dir.empty()) {
            // The error_code overload keeps a missing file from throwing.
            std::error_code ec;
            fs::remove(file, ec);
        }
        if (server_console()) _publish_thermostat_schedule_runtime();
        return;
    }
    {
        std::lock_guard lk(sched_mu_);
        // A retained message is delivered again on each new subscription. Skipping identical text
        // keeps the holds and last commands, which a reload could disturb.
        if (schedules_text_ && *schedules_text_ == payload) return;
    }
    const auto parsed = common::lenient_parse(payload);
    if (!parsed.value || !parsed.value->is_object()) {
        log("[ScenarioEngine] ❌ thermostat_schedules parse error: " +
            (parsed.value ? std::string("not a JSON object") : parsed.error));
        return;
    }
    auto next = schedules_from_json(*parsed.value);
    // ordered_json compares keys in their written order, so both sides are reparsed into the
    // sorted json type: {"a":1,"b":2} and {"b":2,"a":1} then count as the same schedule.
    const auto sorted = [](const ordered_json& v) { return nlohmann::json::parse(v.dump()); };
    std::vector<std::string> changed;
    {
        std::lock_guard lk(sched_mu_);
        for (const auto& [key, sched] : next) {
            auto old = schedules_.find(key);
            if (old != schedules_.end() && sorted(old->second) == sorted(sched)) continue;
            // Forgetting the last signature and command makes the next evaluation send the edited
            // schedule. hold_until is kept, so a manual hold in progress still delays it.
            auto& st = sched_state_[key];
            st.last_sig.clear();
            st.last_cmd.reset();
            changed.push_back(key);
        }
        // State of removed schedules is dropped, so a key that returns later starts afresh. This
        // has to come before the move below, which empties next.
        for (const auto& [key, sched] : schedules_)
            if (!next.contains(key)) sched_state_.erase(key);
        schedules_ = std::move(next);
        schedules_text_ = payload;
    }
    // A blank mark equals neither "outside" nor any "slot ..." text, so the next evaluation sees a
    // new boundary. Done after unlocking, to stay out of the scenario engine while holding
    // sched_mu_.
    if (auto eng = engine())
        for (const auto& key : changed) eng->_mark(mark_key(key), "", "");  // no boundary seen yet
    if (!opts_.support_dir.empty()) {
        std::string error;
        if (!common::write_store(file, payload, &error))
            log("[ScenarioEngine] ⚠️ thermostat_schedules write: " + error);
    }
    log("[ScenarioEngine] 📅 Loaded " + std::to_string(schedule_count()) + " thermostat schedule(s)");
}

// Turns publish's exception into false, which lets apply_schedule leave its state untouched so
// that the command is tried again.
bool ThermostatBridge::publish_group_command(const std::string& group, const ordered_json& command) {
    const std::string topic = status_topic(group);
    const std::string body = common::dumps(command);
    try {
        publish(topic, body, 1, true);
        log("[ScenarioEngine] 📅 Thermostat schedule → " + topic + " " + body);
        return true;
    } catch (const std::exception& e) {
        log(std::string("[ScenarioEngine] ❌ Thermostat schedule publish: ") + e.what());
        return false;
    }
}

// Sends the settings of the slot, or the off settings when there is none. True means a command
// went out; false covers both nothing to do and failure. The last signature and command are
// recorded only after a successful send.
bool ThermostatBridge::apply_schedule(const std::string& key, const ordered_json& schedule,
                                      const std::optional<ordered_json>& slot) {
    const ScheduleAddress to = schedule_address(key, schedule);
    if (to.id.empty()) return false;
    const bool ac = to.kind == ScheduleTarget::AirConditioner;
    const ScheduleSettings s = slot ? slot_settings(*slot) : off_settings(ac);
    const std::string sig = s.signature();
    {
        std::lock_guard lk(sched_mu_);
        auto& st = sched_state_[key];
        // Same settings as last sent. With adjoining slots 08:00-12:00 and 12:00-18:00 of equal
        // settings, crossing 12:00 sends nothing.
        if (st.last_sig == sig) return false;
        // Set before publishing, because the target may answer before the call returns. A command
        // at 1000 s makes reports count as its own until 1025 s.
        st.own_until = clock_->wall_seconds() + kOwnCommandSec;
    }
    bool sent = false;
    std::string sent_mode = s.mode;
    if (to.kind == ScheduleTarget::AirConditioner) {
        const std::string topic = "ac/" + to.id + "/set";
        const std::string body = common::dumps(air_conditioner_command(s));
        try {
            // Not retained, unlike group commands, so a device that reconnects later is not handed
            // an old command.
            publish(topic, body, 1, false);
            log("[ScenarioEngine] 📅 Midea schedule → " + topic + " " + body);
            sent = true;
        } catch (const std::exception& e) {
            log(std::string("[ScenarioEngine] ❌ Midea schedule publish: ") + e.what());
        }
    } else {
        std::string group = to.id;
        // A software unit is commanded through its group's topic, so the unit id is first resolved
        // to a group. An unknown unit and one without a group both end in the skip below.
        if (to.kind == ScheduleTarget::Software) {
            std::lock_guard lk(engine_mu_);
            auto cfg = engine_.get_config(to.id);
            group = cfg ? cfg->group_id : "";
        }
        if (group.empty()) {
            common::log_throttled("thermostat-schedule-no-group:" + key, "[ScenarioEngine] ⚠️ schedule " +
                                                                             key + ": thermostat " + to.id +
                                                                             " has no group, skipped");
            return false;
        }
        const ordered_json cmd = group_command(s);
        sent_mode = cmd["thermostat"]["mode"].get<std::string>();  // what the panel will echo
        sent = publish_group_command(group, cmd);
    }
    if (!sent) return false;
    // The lock was released for the publish, so the entry is looked up again rather than kept by
    // reference.
    std::lock_guard lk(sched_mu_);
    auto& st = sched_state_[key];
    // For an off command, mode and setpoint are stored empty. This record is what later reports
    // are compared with to detect a manual change.
    st.last_cmd = LastCommand{s.power, s.power ? std::optional(sent_mode) : std::nullopt,
                              s.power ? s.setpoint : std::nullopt};
    st.last_sig = sig;
    return true;
}

// Works on a copy of the schedules so that it can publish without sched_mu_. For each schedule it
// finds the current slot, records a runtime entry and sends a command only if the boundary or the
// settings differ from last time.
void ThermostatBridge::_evaluate_thermostat_schedules(double now, int weekday, const std::string& stamp) {
    std::map<std::string, ordered_json> schedules;
    {
        std::lock_guard lk(sched_mu_);
        schedules = schedules_;
        // Goes on when the schedules are gone but runtime entries remain, so that the entries are
        // emptied and the change is published.
        if (schedules.empty() && runtime_.empty()) return;
    }
    auto eng = engine();
    const int minute = local_minute(now);
    std::map<std::string, ordered_json> runtime;
    for (const auto& [key, sched] : schedules) {
        const bool enabled = schedule_enabled(sched);
        const ScheduleAddress to = schedule_address(key, sched);
        const ordered_json days = sched.value("days", ordered_json());
        const auto slot = enabled ? find_slot(days, weekday, minute) : std::nullopt;
        bool held = false;
        {
            std::lock_guard lk(sched_mu_);
            auto& st = sched_state_[key];
            // The hold ends exactly at hold_until, so the evaluation at that second already acts.
            held = st.hold_until > now;
            // With the last signature forgotten, enabling the schedule again sends its settings
            // even if they equal the last ones sent.
            if (!enabled) {
                st.last_sig.clear();
                st.last_cmd.reset();
            }
        }
        // Null when no slot applies, so the runtime entry keeps the same keys either way.
        const auto edge = [&](const char* k) { return slot ? (*slot)[k] : ordered_json(); };
        runtime[key] = {{"schedule_enabled", enabled},
                        {"active", enabled && slot && !held},
                        {"held", held},
                        {"slot_start", edge("start")},
                        {"slot_end", edge("end")},
                        {"weekday", weekday},
                        {"target_type", to.type},
                        {"target_id", to.id}};
        // Disabled and held schedules still get a runtime entry, but their boundary mark is not
        // touched.
        if (!enabled || held) continue;
        // Names the stretch of time the schedule is in: "slot 08:00-12:00" inside that slot,
        // "outside" between slots. A new text means a boundary was crossed.
        const std::string boundary =
            slot ? "slot " + (*slot)["start"].get<std::string>() + "-" + (*slot)["end"].get<std::string>()
                 : "outside";
        const ScheduleSettings desired =
            slot ? slot_settings(*slot) : off_settings(to.kind == ScheduleTarget::AirConditioner);
        std::string last_sig;
        {
            std::lock_guard lk(sched_mu_);
            last_sig = sched_state_[key].last_sig;
        }
        const auto mark = eng ? eng->last_action(mark_key(key)) : std::nullopt;
        // Both conditions are needed. The mark alone would hide a failed send, while the signature
        // differs until one succeeds, so the command is retried at each evaluation. Without a
        // scenario engine there is no mark, and the signature check in apply_schedule stops
        // repeats.
        if (mark && mark->state == boundary && desired.signature() == last_sig) continue;
        const bool sent = apply_schedule(key, sched, slot);
        // Marked even when nothing was sent, since crossing into a slot with equal settings is
        // also done with.
        if (eng) eng->_mark(mark_key(key), boundary, stamp);
        if (sent)
            log("[ScenarioEngine] 📅 Thermostat schedule " + key + " applied (weekday " +
                std::to_string(weekday) + ", " + boundary + "): " +
                (desired.power ? desired.mode + " " + fmt_number(desired.setpoint.value_or(24)) : "off"));
    }
    bool changed = false;
    {
        std::lock_guard lk(sched_mu_);
        // Entries hold no clock time, so between boundaries they stay equal and nothing is
        // published. A new weekday changes them.
        changed = runtime != runtime_;
        runtime_ = std::move(runtime);
    }
    if (changed) _publish_thermostat_schedule_runtime();
}

// Does nothing without a connected client. It reads the entries through schedule_runtime(), so
// sched_mu_ must not be held by the caller.
void ThermostatBridge::_publish_thermostat_schedule_runtime() {
    try {
        auto eng = engine();
        if (!eng || !eng->client() || !eng->_ensure_mqtt_connected()) return;
        const ordered_json body = {{"version", 1}, {"runtime", schedule_runtime()}};
        publish(kScheduleStatusTopic, common::dumps(body), 0, true);
    } catch (const std::exception& e) {
        log(std::string("[ScenarioEngine] ⚠️ schedule runtime publish: ") + e.what());
    }
}

// Compares a target's report with the schedule's last command and, if someone changed the settings
// by hand, suspends the schedule. It only sets hold_until; _evaluate_thermostat_schedules does the
// waiting.
void ThermostatBridge::_thermo_sched_note_manual_change(const std::string& target_id,
                                                        const std::string& target_type,
                                                        const std::string& payload) {
    // Air conditioner schedules are stored under a prefixed key: target "12" of type "ac" is
    // looked up as "midea:12", other targets by their bare id.
    const bool ac = target_type == "midea" || target_type == "midea_ac" || target_type == "ac";
    const std::string key = ac ? "midea:" + target_id : target_id;
    const double now = clock_->wall_seconds();
    LastCommand last;
    ordered_json days;
    {
        std::lock_guard lk(sched_mu_);
        auto sched = schedules_.find(key);
        if (sched == schedules_.end() || !schedule_enabled(sched->second)) return;
        auto st = sched_state_.find(key);
        // Reports within the schedule's own command window are ignored, and without a last command
        // there is nothing to compare with.
        if (st == sched_state_.end() || now < st->second.own_until || !st->second.last_cmd) return;
        // Requires that an evaluation has already seen this schedule as enabled; a freshly loaded
        // one has no runtime entry yet.
        auto rt = runtime_.find(key);
        if (rt == runtime_.end() || !rt->second.value("schedule_enabled", false)) return;
        // Copied so that the comparison and the boundary search run without the lock.
        last = *st->second.last_cmd;
        days = sched->second.value("days", ordered_json());
    }
    if (!is_manual_change(observe_settings(payload), last.power, last.mode, last.setpoint)) return;
    // With no boundary to wait for, a change at 1000 s holds until 4600 s, so the schedule cannot
    // stay suspended for good.
    const double until = next_boundary(days, now).value_or(now + kHoldWithoutBoundarySec);
    {
        std::lock_guard lk(sched_mu_);
        sched_state_[key].hold_until = until;
    }
    log("[ScenarioEngine] ✋ Thermostat schedule hold until next boundary for " + key);
}

}  // namespace qiv::automation
