/*
 * Turns readings of the configured sensor into alarm and all-clear messages. evaluate() lets
 * decide() check the configuration, collect breaches, take over the armed flag from the runtime
 * file and update the state, all under eval_mu_; announce() then publishes with no lock held. mu_
 * guards the state and the configuration cache, and is taken for short stretches inside eval_mu_,
 * never the other way round. The time and level of the last alarm are recorded only after a
 * successful publish, and they decide when a lasting breach is announced again.
 */
#include "automation/air_quality_alarm.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "automation/air_reading.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

namespace {

// The cached configuration is read again after this time even if the file's modification time has
// not moved.
constexpr double kConfigMaxAgeSec = 30.0;
constexpr double kDefaultCooldownSec = 300.0;
constexpr const char* kAlarmTopic = "ZEM_Alarm";
constexpr const char* kDefaultTemplate = "{param} {value}{unit} — {level}";

struct ParamText {
    const char* key;
    const char* label;
    const char* unit;
};
constexpr ParamText kParamTexts[] = {
    {"temperature", "Temperature", "°C"},
    {"humidity", "Humidity", "%"},
    {"pm25", "PM2.5", " µg/m³"},
    {"pm10", "PM10", " µg/m³"},
    {"pm1", "PM1.0", " µg/m³"},
    {"co2", "CO2", " ppm"},
    {"tvoc", "TVOC", " µg/m³"},
    {"hcho", "HCHO", " ppb"},
    {"noise", "Noise", " dB"},
    {"hv", "Light", " lux"},
    {"smoke", "Smoke", ""},
};

const ParamText* param_text(const std::string& key) {
    for (const auto& p : kParamTexts)
        if (key == p.key) return &p;
    return nullptr;
}

// Any text other than the two alarm levels ranks as 0, the same as "ok".
int rank(const std::string& level) {
    return level == "critical" ? 2 : level == "warning" ? 1 : 0;
}

// A bound: absent or null is not tested; anything but a number fails the evaluation.
std::optional<double> bound(const ordered_json& bounds, const char* name) {
    const auto it = bounds.find(name);
    if (it == bounds.end() || it->is_null()) return std::nullopt;
    if (auto v = common::number_value(*it)) return v;
    throw std::runtime_error(std::string("bound ") + name + " is not a number: " + it->dump());
}

// Critical bounds are tested before warning ones, so a value outside both is critical. The
// comparisons are strict: with warn_max 1000 and crit_max 2000, 1000 is no breach, 1500 and 2000
// are warnings, and 2001 is critical. All four bounds are read first, so a malformed one throws
// even when another would have settled the result.
std::optional<AirBreach> param_severity(const std::string& key, double value, const ordered_json& bounds) {
    const auto crit_min = bound(bounds, "crit_min");
    const auto crit_max = bound(bounds, "crit_max");
    const auto warn_min = bound(bounds, "warn_min");
    const auto warn_max = bound(bounds, "warn_max");
    AirBreach b{key, air_param_label(key), value, air_param_unit(key), "", ""};
    if (crit_min && value < *crit_min)
        b.severity = "critical", b.reason = "below_crit_min";
    else if (crit_max && value > *crit_max)
        b.severity = "critical", b.reason = "above_crit_max";
    else if (warn_min && value < *warn_min)
        b.severity = "warning", b.reason = "below_warn_min";
    else if (warn_max && value > *warn_max)
        b.severity = "warning", b.reason = "above_warn_max";
    else
        return std::nullopt;
    return b;
}

// An absent, null or zero cool-down means 300 seconds. A negative one becomes 0, so the
// elapsed-time test in decide() passes at every evaluation unless the wall clock steps back.
double cooldown_seconds(const ordered_json& alarm) {
    const auto it = alarm.find("cooldown_sec");
    if (it == alarm.end() || it->is_null()) return kDefaultCooldownSec;
    const auto v = common::number_value(*it);
    if (!v) throw std::runtime_error("cooldown_sec is not a number: " + it->dump());
    if (*v == 0) return kDefaultCooldownSec;
    return *v < 0 ? 0 : *v;
}

// Only a JSON false switches a flag off. An absent key, the text "false" or the number 0 all count
// as on.
bool flag(const ordered_json& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() || !it->is_boolean() || it->get<bool>();
}

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

// For an unknown key the pointer leads into the argument itself, so a caller must copy the text
// while key is still alive, as building an AirBreach does.
const char* air_param_label(const std::string& key) {
    const auto* p = param_text(key);
    return p ? p->label : key.c_str();
}

const char* air_param_unit(const std::string& key) {
    const auto* p = param_text(key);
    return p ? p->unit : "";
}

// Works in one pass and does not scan inserted text again, so braces in a label or unit cannot act
// as placeholders. "{param}: {value}{unit}" with a CO2 value of 1523.4 gives "CO2: 1523.4 ppm".
std::optional<std::string> fill_alarm_template(const std::string& tmpl, const AirBreach& primary,
                                               const std::string& level_word) {
    std::string out;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        const char c = tmpl[i];
        // A doubled brace stands for one literal brace, so "{{x}}" yields "{x}". This has to be
        // tested before the single-brace cases, which would reject or misread it.
        if ((c == '{' || c == '}') && i + 1 < tmpl.size() && tmpl[i + 1] == c) {
            out += c;
            ++i;
            continue;
        }
        if (c == '}') return std::nullopt;
        if (c != '{') {
            out += c;
            continue;
        }
        const auto close = tmpl.find('}', i);
        if (close == std::string::npos) return std::nullopt;
        // Everything up to the closing brace is the name, so a format suffix such as "{value:.2f}"
        // matches no placeholder and rejects the whole template.
        const std::string name = tmpl.substr(i + 1, close - i - 1);
        if (name == "param")
            out += primary.label;
        else if (name == "value")
            out += one_decimal(primary.value);
        else if (name == "unit")
            out += primary.unit;
        else if (name == "level")
            out += level_word;
        else
            return std::nullopt;
        // The loop's own increment then steps past the closing brace.
        i = close;
    }
    return out;
}

// The clock is taken from opts_, not from opts, which has already been moved from. This relies on
// opts_ being declared before clock_ in the class.
AirQualityAlarm::AirQualityAlarm(AirQualityAlarmOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : std::make_shared<common::SystemClock>()) {}

std::filesystem::path AirQualityAlarm::config_path() const {
    return opts_.support_dir / "air_quality_config.json";
}

std::filesystem::path AirQualityAlarm::runtime_path() const {
    return opts_.support_dir / "air_quality_runtime.json";
}

// Wall time is used for the cool-down and the reported fire time, while the age of the
// configuration cache runs on monotonic time.
double AirQualityAlarm::now() const {
    return clock_->wall_seconds();
}

AirQualityAlarmState AirQualityAlarm::snapshot() const {
    std::lock_guard lk(mu_);
    return state_;
}

void AirQualityAlarm::set_armed(bool armed) {
    std::lock_guard lk(mu_);
    // With the last level back at "ok", the next breach differs from it and fires without waiting
    // for the cool-down. Arming an alarm that is already armed changes nothing.
    if (armed && !state_.armed) state_.last_fire_level = "ok";
    if (!armed) {
        state_.active = false;
        state_.level = "ok";
        state_.breaches.clear();
    }
    // sync_runtime_armed() overwrites this flag from the runtime file, so the setting lasts only
    // if that file says the same.
    state_.armed = armed;
}

ordered_json AirQualityAlarm::load_config() {
    const auto path = config_path();
    // The modification time is taken before the content is read. If the file is rewritten in
    // between, the cache holds an older time, and the next call sees the difference and loads
    // again.
    const double mtime = common::mtime_seconds(path);
    const double mono = clock_->monotonic_seconds();
    {
        std::lock_guard lk(mu_);
        if (config_ && mtime == config_mtime_ && mono - config_loaded_at_ < kConfigMaxAgeSec) return *config_;
    }
    // A missing, unreadable or malformed file leaves an empty object, which is cached like any
    // other result. It names no sensor, so decide() stops early.
    auto cfg = ordered_json::object();
    if (const auto text = common::read_file(path)) {
        try {
            auto parsed = common::parse_json_or_throw(*text);
            if (!parsed.is_object()) throw std::runtime_error("not a JSON object");
            cfg = std::move(parsed);
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ⚠️ Could not load air quality config: ") +
                        e.what());
        }
    }
    // The lock is not held while the file is read and parsed, so snapshot() and set_armed() do not
    // wait for the disk.
    std::lock_guard lk(mu_);
    config_ = std::make_shared<const ordered_json>(cfg);
    config_mtime_ = mtime;
    config_loaded_at_ = mono;
    return cfg;
}

// Takes the armed flag from the web console's runtime file; true when armed.
bool AirQualityAlarm::sync_runtime_armed() {
    // A missing or unparsable runtime file counts as armed.
    bool armed = true;
    double updated_at = 0;
    if (const auto doc = common::parse_json(common::read_file(runtime_path()).value_or(""));
        doc && doc->is_object()) {
        armed = flag(*doc, "armed");
        updated_at = common::number_value(doc->value("updated_at", ordered_json())).value_or(0);
    }
    std::lock_guard lk(mu_);
    // Only a newer updated_at triggers the resets that go with arming or disarming. The flag
    // itself is taken from the file each time, below.
    if (updated_at > state_.runtime_updated_at.value_or(0)) {
        state_.runtime_updated_at = updated_at;
        if (armed && !state_.armed) state_.last_fire_level = "ok";
        if (!armed && state_.armed) {
            state_.active = false;
            state_.level = "ok";
            state_.breaches.clear();
        }
    }
    state_.armed = armed;
    return armed;
}

void AirQualityAlarm::evaluate(const std::string& serial, const AirSensorReading& reading,
                               const std::set<std::string>& active_keys) {
    // Decided one evaluation at a time; announced after eval_mu_ is released, since announcing
    // calls into the broker client.
    std::optional<Announcement> out;
    {
        std::lock_guard eval(eval_mu_);
        out = decide(serial, reading, active_keys);
    }
    if (out) announce(*out);
}

// Returns nothing when the configuration rules the reading out, the alarm is disarmed, or there is
// nothing new to tell. The caller must hold eval_mu_, so that the state read and changed here
// belongs to one evaluation.
std::optional<AirQualityAlarm::Announcement> AirQualityAlarm::decide(
    const std::string& serial, const AirSensorReading& reading, const std::set<std::string>& active_keys) {
    const ordered_json cfg = load_config();
    if (!flag(cfg, "enabled")) return std::nullopt;
    const auto sensor = cfg.find("sensor_serial");
    if (sensor == cfg.end() || !sensor->is_string()) return std::nullopt;
    const std::string wanted = common::trim(sensor->get<std::string>());
    // An empty configured serial matches no sensor, not even one that reports an empty serial.
    if (wanted.empty() || wanted != serial) return std::nullopt;
    const auto alarm_it = cfg.find("alarm");
    const ordered_json alarm =
        alarm_it != cfg.end() && alarm_it->is_object() ? *alarm_it : ordered_json::object();
    if (!flag(alarm, "enabled")) return std::nullopt;
    const auto th = cfg.find("thresholds");
    if (th == cfg.end() || !th->is_object() || th->empty()) return std::nullopt;

    // Everything that can fail is read before the state changes.
    const double cooldown = cooldown_seconds(alarm);
    const auto params = cfg.find("alarm_params");
    // An alarm_params array limits the check to the keys it lists, so an empty array lets none
    // through. Without an array, all keys are checked.
    const bool limited = params != cfg.end() && params->is_array();
    std::vector<AirBreach> breaches;
    // Breaches are gathered in the order of kAirKeys, and that order decides which one the message
    // names.
    for (const auto& k : kAirKeys) {
        const std::string key = k.key;
        // A key without a reading must be skipped: its stored value could otherwise pass for a
        // real one and break a lower bound.
        if (!active_keys.count(key)) continue;
        if (limited && std::find(params->begin(), params->end(), ordered_json(key)) == params->end())
            continue;
        const auto b = th->find(key);
        if (b == th->end() || !b->is_object() || b->empty()) continue;
        if (auto breach = param_severity(key, reading.get(key), *b)) breaches.push_back(std::move(*breach));
    }
    std::string level = "ok";
    for (const auto& b : breaches)
        if (rank(b.severity) > rank(level)) level = b.severity;

    // Comes after everything that can throw on a bad bound or cool-down, because this call already
    // changes the state.
    if (!sync_runtime_armed()) return std::nullopt;
    const std::string time = common::format_local(clock_->system_now(), "%Y-%m-%d %H:%M:%S");

    if (level == "ok") {
        bool was_active = false;
        {
            std::lock_guard lk(mu_);
            was_active = state_.active;
            state_.active = false;
            state_.level = "ok";
            state_.breaches.clear();
        }
        // The all-clear goes out once, on the change from active to normal; further normal
        // readings stay silent.
        if (!was_active) return std::nullopt;
        Announcement a;
        a.message = common::dumps(ordered_json{{"text", "Air quality normal"},
                                               {"color", "white"},
                                               {"state", false},
                                               {"time", time},
                                               {"name", "air_quality"}},
                                  common::JsonStyle::Compact);
        return a;
    }

    const double t = now();
    {
        std::lock_guard lk(mu_);
        // The old value has to be read before it is overwritten, because a breach that follows a
        // normal state fires regardless of the cool-down.
        const bool was_active = state_.active;
        state_.active = true;
        state_.level = level;
        state_.breaches = breaches;
        // With a cool-down of 300 and a warning sent at 1000, a warning at 1200 stays quiet and
        // one at 1300 is sent again, while a critical level at 1200 goes out at once. A drop from
        // critical to warning is announced too, since the level differs.
        const bool fire = !was_active || rank(level) > rank(state_.last_fire_level) ||
                          level != state_.last_fire_level || t - state_.last_fire_time >= cooldown;
        // The state has been updated by now, so a snapshot shows the current breaches even when no
        // message is due.
        if (!fire) return std::nullopt;
    }

    // There is at least one breach here, because a level other than "ok" can only come from one.
    const AirBreach& primary = breaches.front();
    const std::string word = level == "critical" ? "Critical" : "Warning";
    const auto tmpl_it = alarm.find("message_template");
    const std::string tmpl =
        tmpl_it != alarm.end() && tmpl_it->is_string() ? tmpl_it->get<std::string>() : kDefaultTemplate;
    // An unusable template falls back to a fixed form, such as "CO2: 1523.4 ppm — Warning", so the
    // alarm is still sent.
    std::string text =
        fill_alarm_template(tmpl, primary, word)
            .value_or(primary.label + ": " + one_decimal(primary.value) + primary.unit + " — " + word);
    // Further breaches are only counted: three in all add " (+2)".
    if (breaches.size() > 1) text += " (+" + std::to_string(breaches.size() - 1) + ")";
    const std::string color = level == "critical" ? "red" : "yellow";
    ordered_json msg{
        {"text", text}, {"color", color}, {"state", true}, {"time", time}, {"name", "air_quality"}};
    if (const auto f = alarm.find("alarm_file");
        f != alarm.end() && f->is_string() && !f->get<std::string>().empty())
        msg["alarm_file"] = *f;
    Announcement a;
    a.fire = true;
    a.message = common::dumps(msg, common::JsonStyle::Compact);
    a.text = std::move(text);
    a.color = color;
    a.level = level;
    // The cool-down counts from the moment of decision, not from the end of the publish.
    a.at = t;
    return a;
}

void AirQualityAlarm::announce(const Announcement& a) {
    if (!a.fire) {
        try {
            opts_.publish(kAlarmTopic, a.message);
            common::log("[ScenarioEngine] ✅ Air quality alarm cleared");
        } catch (const std::exception& e) {
            // The state was already set to normal, so a failed all-clear is logged but not sent
            // again.
            common::log(std::string("[ScenarioEngine] ⚠️ Air quality alarm clear failed: ") + e.what());
        }
        return;
    }
    try {
        opts_.publish(kAlarmTopic, a.message);
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ⚠️ Air quality alarm publish failed: ") + e.what());
        // Leaving the last fire time and level untouched means later evaluations still compare
        // with the last alarm that really went out.
        return;
    }
    {
        std::lock_guard lk(mu_);
        state_.last_fire_time = a.at;
        state_.last_fire_level = a.level;
    }
    common::log("[ScenarioEngine] 🚨 Air quality alarm: " + a.text + " (" + a.color + ")");
    if (opts_.notify)
        opts_.notify("sensor", "QIV", a.text, a.color == "red" ? "error" : "warning", "sensor-air");
}

}  // namespace qiv::automation
