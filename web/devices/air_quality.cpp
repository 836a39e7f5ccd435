// The air-quality monitor's files, live cache, routes and outside relay.
#include "web/devices/air_quality.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "automation/air_reading.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/smart_home_files.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;
using core::Request;
using core::Response;

namespace {

constexpr const char* kConfigFile = "air_quality_config.json";
constexpr const char* kRuntimeFile = "air_quality_runtime.json";
constexpr const char* kExternalSerial = "EXTERNAL";
constexpr const char* kDefaultName = "Air Quality Monitor";
constexpr const char* kDefaultTemplate = "{param} {value}{unit} — {level}";

struct Limits {
    const char* key;
    std::optional<double> warn_min, warn_max, crit_min, crit_max;
};

ordered_json limits_json(std::initializer_list<Limits> rows) {
    ordered_json out = ordered_json::object();
    for (const auto& r : rows) {
        ordered_json l = ordered_json::object();
        if (r.warn_min) l["warn_min"] = *r.warn_min;
        if (r.warn_max) l["warn_max"] = *r.warn_max;
        if (r.crit_min) l["crit_min"] = *r.crit_min;
        if (r.crit_max) l["crit_max"] = *r.crit_max;
        out[r.key] = l;
    }
    return out;
}

const ordered_json& who_indoor() {
    static const ordered_json limits = limits_json({{"pm25", {}, 35, {}, 75},
                                                    {"pm10", {}, 50, {}, 100},
                                                    {"co2", {}, 1000, {}, 1500},
                                                    {"tvoc", {}, 500, {}, 1000},
                                                    {"temperature", 18, 26, 15, 30},
                                                    {"humidity", 30, 60, 20, 70}});
    return limits;
}

const ordered_json& office_comfort() {
    static const ordered_json limits = limits_json({{"pm25", {}, 25, {}, 50},
                                                    {"pm10", {}, 40, {}, 80},
                                                    {"co2", {}, 800, {}, 1200},
                                                    {"tvoc", {}, 300, {}, 600},
                                                    {"temperature", 20, 24, 18, 28},
                                                    {"humidity", 40, 55, 30, 65}});
    return limits;
}

bool is_param_key(const std::string& key) {
    return std::any_of(automation::kAirKeys.begin(), automation::kAirKeys.end(),
                       [&](const auto& k) { return key == k.key; });
}

ordered_json member(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? ordered_json() : *it;
}

std::string trimmed(const ordered_json& obj, const char* key) {
    return common::trim(common::field_text(obj, key));
}

bool flag(const ordered_json& obj, const char* key, bool fallback) {
    const auto v = member(obj, key);
    return v.is_null() ? fallback : runtime::setting_truth(v);
}

// A whole number; `fallback` when absent or empty. Throws when the value is none.
long long whole(const ordered_json& v, long long fallback) {
    if (v.is_null()) return fallback;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) {
        if (const auto n = common::json_whole(v)) return *n;
        throw std::invalid_argument("whole number out of range: " + v.dump());
    }
    const std::string text = common::trim(common::json_text(v));
    if (text.empty()) return fallback;
    std::size_t used = 0;
    const long long n = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument("invalid whole number: " + text);
    return n;
}

// `strict`: a value that is no whole number throws; otherwise it reads as the default.
long long whole_or(const ordered_json& v, long long fallback, bool strict) {
    try {
        return whole(v, fallback);
    } catch (const std::exception&) {
        if (strict) throw;
        return fallback;
    }
}

ordered_json param_list(const ordered_json& v, const ordered_json& fallback, bool empty_is_default) {
    if (!v.is_array()) return fallback;
    ordered_json out = ordered_json::array();
    for (const auto& e : v) {
        const std::string key = common::trim(common::json_text(e));
        if (is_param_key(key)) out.push_back(key);
    }
    return out.empty() && empty_is_default ? fallback : out;
}

std::string first_air_data_serial(const fs::path& support) {
    try {
        const auto rows = read_json_or(support / "air_data.json", ordered_json());
        if (rows.is_array() && !rows.empty()) return common::trim(common::field_text(rows[0], "sn"));
    } catch (const std::exception&) {
    }
    return {};
}

ordered_json rebuild_config(const ordered_json& given, const fs::path& support, bool strict) {
    ordered_json c = given.is_object() ? given : ordered_json::object();
    c["enabled"] = flag(given, "enabled", true);
    c["sensor_serial"] =
        given.contains("sensor_serial") ? trimmed(given, "sensor_serial") : first_air_data_serial(support);
    const std::string name = trimmed(given, "display_name");
    c["display_name"] = name.empty() ? kDefaultName : name;
    const std::string preset = trimmed(given, "preset");
    c["preset"] = preset.empty() ? "who_indoor" : preset;

    const ordered_json alarm = member(given, "alarm");
    long long cooldown = whole_or(member(alarm, "cooldown_sec"), 300, strict);
    cooldown = cooldown == 0 ? 300 : std::max(0LL, cooldown);
    const std::string tmpl = common::field_text(alarm, "message_template");
    c["alarm"] = {{"enabled", flag(alarm, "enabled", true)},
                  {"cooldown_sec", cooldown},
                  {"message_template", tmpl.empty() ? kDefaultTemplate : tmpl},
                  {"alarm_file", trimmed(alarm, "alarm_file")}};

    if (!member(given, "thresholds").is_object()) c["thresholds"] = air_quality_preset(c["preset"]);
    c["aqi_params"] = param_list(member(given, "aqi_params"), {"pm25", "co2"}, true);
    c["alarm_params"] = param_list(member(given, "alarm_params"),
                                   {"pm25", "pm10", "co2", "tvoc", "temperature", "humidity"}, false);

    const ordered_json ext = member(given, "external_source");
    std::string mode = common::to_lower(trimmed(ext, "mode"));
    if (mode != "websocket" && mode != "tcp") mode = "websocket";
    const auto port_of = [&](const char* key, long long fallback) {
        const long long p = whole_or(member(ext, key), fallback, strict);
        return p == 0 ? fallback : std::max(1LL, p);
    };
    c["external_source"] = {{"enabled", flag(ext, "enabled", false)},
                            {"mode", mode},
                            {"host", trimmed(ext, "host")},
                            {"port", port_of("port", 9001)},
                            {"tcp_port", port_of("tcp_port", 1883)},
                            {"username", common::field_text(ext, "username")},
                            {"password", common::field_text(ext, "password")},
                            {"topic", trimmed(ext, "topic")}};
    return c;
}

ordered_json text_list(const ordered_json& v) {
    ordered_json out = ordered_json::array();
    if (!v.is_array()) return out;
    for (const auto& e : v) {
        const std::string s = common::trim(common::json_text(e));
        if (!s.empty()) out.push_back(s);
    }
    return out;
}

bool listed(const ordered_json& list, const std::string& s) {
    return list.is_array() && std::find(list.begin(), list.end(), ordered_json(s)) != list.end();
}

ordered_json normalize_runtime(const ordered_json& given) {
    ordered_json r = {{"armed", true},
                      {"view_serial", ""},
                      {"view_serials", ordered_json::array()},
                      {"rotation_sec", 15},
                      {"deleted_serials", ordered_json::array()}};
    if (given.is_object()) r.update(given);
    r["armed"] = flag(r, "armed", true);
    ordered_json views = text_list(member(r, "view_serials"));
    const std::string view = trimmed(r, "view_serial");
    if (!view.empty() && !listed(views, view)) views.insert(views.begin(), view);
    r["view_serials"] = views;
    r["view_serial"] = views.empty() ? "" : views[0].get<std::string>();
    long long rotation = whole_or(member(r, "rotation_sec"), 15, false);
    r["rotation_sec"] = std::max(5LL, rotation == 0 ? 15 : rotation);
    r["deleted_serials"] = text_list(member(r, "deleted_serials"));
    return r;
}

double now_seconds() {
    return smart_home_now();
}

Response not_logged_in() {
    return Response::json(ordered_json{{"success", false}, {"error", "not_logged_in"}}, 401);
}

Response failed(const std::exception& e) {
    return Response::json(ordered_json{{"success", false}, {"error", e.what()}}, 500);
}

// The reading of a JSON payload in the fixed key order.
void map_json_reading(const ordered_json& payload, AirParse& out) {
    const auto r = automation::map_air_reading(payload);
    for (std::size_t i = 0; i < automation::kAirKeyCount; ++i) {
        if (!r.active[i]) continue;
        out.reading[automation::kAirKeys[i].key] = r.values[i];
        out.keys.emplace_back(automation::kAirKeys[i].key);
    }
}

// The reading key of a legacy topic's parameter. PM1.0 is PM1 as in the JSON readings: the
// dot is not dropped first, or it would read as PM10.
std::string legacy_key(std::string param) {
    param = common::to_lower(param);
    std::erase_if(param, [](char ch) { return ch == ' ' || ch == '\t'; });
    if (param == "pm1.0") return "pm1";
    std::erase(param, '.');
    if (param == "temp") return "temperature";
    if (param == "hum") return "humidity";
    if (param == "light") return "hv";
    return param;
}

}  // namespace

ordered_json air_quality_preset(const std::string& name) {
    return name == "office_comfort" ? office_comfort() : who_indoor();
}

ordered_json normalize_air_quality_config(const ordered_json& config) {
    return rebuild_config(config, {}, false);
}

AirQuality::AirQuality(AirQualityContext ctx) : ctx_(std::move(ctx)) {}

AirQuality::~AirQuality() {
    stop_relay();
}

// ---------------------------------------------------------------- readings

AirParse AirQuality::_parse_air_sensor_mqtt_payload(const std::string& topic, const std::string& payload) {
    AirParse out;
    out.reading = ordered_json::object();
    const std::string lower = common::to_lower(topic);
    const std::string json_prefix = "/qiv/air";
    if (!lower.starts_with(json_prefix)) return out;
    const std::string rest = topic.substr(json_prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos) {
        if (rest.empty()) return out;
        out.serial = rest;
        const auto parsed = common::parse_json(payload);
        if (parsed && parsed->is_object()) map_json_reading(*parsed, out);
        return out;
    }
    const std::string serial = rest.substr(0, slash);
    const std::string tail = rest.substr(slash);
    if (serial.empty() || !common::to_lower(tail).starts_with("/out/")) return out;
    const std::string param = tail.substr(5);
    if (param.empty() || param.find('/') != std::string::npos) return out;
    out.serial = serial;
    const auto value = automation::usable_number(ordered_json(common::trim(payload)));
    if (!value) return out;
    const std::string key = legacy_key(param);
    {
        std::lock_guard lk(cache_mu_);
        if (const auto it = cache_.find(serial); it != cache_.end()) {
            out.reading = it->second.mapped;
            out.keys = it->second.active;
        }
    }
    out.reading[key] = *value;
    if (std::find(out.keys.begin(), out.keys.end(), key) == out.keys.end()) out.keys.push_back(key);
    return out;
}

void AirQuality::_cache_air_sensor_reading(const std::string& serial, const ordered_json& reading,
                                           const std::vector<std::string>& keys) {
    if (serial.empty()) return;
    std::lock_guard lk(cache_mu_);
    cache_[serial] = {reading, keys, now_seconds()};
}

void AirQuality::on_sensor_message(const std::string& topic, const std::string& payload) {
    auto parsed = _parse_air_sensor_mqtt_payload(topic, payload);
    if (parsed.serial) _cache_air_sensor_reading(*parsed.serial, parsed.reading, parsed.keys);
}

// ---------------------------------------------------------------- files

ordered_json AirQuality::_load_air_quality_config() {
    const fs::path path = ctx_.support_dir / kConfigFile;
    try {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            auto fresh = rebuild_config(ordered_json::object(), ctx_.support_dir, false);
            std::string error;
            if (!write_json_indented(path, fresh, &error, true))
                common::log("⚠️ air quality config not written: " + error);
            return fresh;
        }
        const auto stored = read_json_or(path, ordered_json());
        if (stored.is_object()) return rebuild_config(stored, ctx_.support_dir, false);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ air quality config not read: ") + e.what());
    }
    return rebuild_config(ordered_json::object(), ctx_.support_dir, false);
}

void AirQuality::_save_air_quality_config(const ordered_json& config) {
    std::string error;
    // It holds the outside broker's password.
    if (!write_json_indented(ctx_.support_dir / kConfigFile, config, &error, true))
        throw std::runtime_error(error);
}

ordered_json AirQuality::load_runtime_locked() {
    const fs::path path = ctx_.support_dir / kRuntimeFile;
    try {
        std::error_code ec;
        if (!fs::exists(path, ec)) return save_runtime_locked(ordered_json::object());
        const auto stored = read_json_or(path, ordered_json());
        if (stored.is_object()) return normalize_runtime(stored);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ air quality runtime not read: ") + e.what());
    }
    return normalize_runtime(ordered_json::object());
}

ordered_json AirQuality::save_runtime_locked(const ordered_json& runtime) {
    auto r = normalize_runtime(runtime);
    r["updated_at"] = static_cast<long long>(now_seconds());
    std::string error;
    if (!write_json_indented(ctx_.support_dir / kRuntimeFile, r, &error)) throw std::runtime_error(error);
    return r;
}

void AirQuality::forget_sensor(const std::string& serial) {
    try {
        std::lock_guard lk(cache_mu_);
        cache_.erase(serial);
        auto r = load_runtime_locked();
        if (!listed(r["deleted_serials"], serial)) r["deleted_serials"].push_back(serial);
        ordered_json views = ordered_json::array();
        for (const auto& v : r["view_serials"])
            if (v != serial) views.push_back(v);
        if (r["view_serial"] == serial) r["view_serial"] = views.empty() ? "" : views[0].get<std::string>();
        r["view_serials"] = views;
        save_runtime_locked(r);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ air sensor ") + serial + " not dropped from the views: " + e.what());
    }
    try {
        auto config = _load_air_quality_config();
        if (trimmed(config, "sensor_serial") == serial) {
            config["sensor_serial"] = "";
            _save_air_quality_config(config);
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ air sensor ") + serial + " not dropped from the settings: " + e.what());
    }
}

ordered_json AirQuality::_load_air_quality_runtime() {
    std::lock_guard lk(cache_mu_);
    return load_runtime_locked();
}

ordered_json AirQuality::_save_air_quality_runtime(const ordered_json& runtime) {
    std::lock_guard lk(cache_mu_);
    return save_runtime_locked(runtime);
}

// ---------------------------------------------------------------- view, arming, live

ordered_json AirQuality::set_view(const ordered_json& serials, const ordered_json& rotation) {
    std::lock_guard lk(cache_mu_);
    auto r = load_runtime_locked();
    ordered_json views = ordered_json::array();
    const ordered_json given = serials.is_array() ? serials : ordered_json::array({serials});
    for (const auto& s : text_list(given))
        if (!listed(views, s) && !listed(r["deleted_serials"], s)) views.push_back(s);
    r["view_serials"] = views;
    r["view_serial"] = views.empty() ? "" : views[0].get<std::string>();
    try {
        if (!rotation.is_null()) r["rotation_sec"] = std::max(5LL, whole(rotation, 15));
    } catch (const std::exception&) {
    }
    return save_runtime_locked(r);
}

void AirQuality::set_armed(bool armed) {
    {
        std::lock_guard lk(cache_mu_);
        auto r = load_runtime_locked();
        r["armed"] = armed;
        save_runtime_locked(r);
    }
    const auto backend = ctx_.backend ? ctx_.backend() : AirQualityBackend{};
    if (backend.set_armed) backend.set_armed(armed);
}

ordered_json AirQuality::alarm_snapshot() {
    ordered_json state = _load_air_quality_runtime();
    const auto backend = ctx_.backend ? ctx_.backend() : AirQualityBackend{};
    if (backend.snapshot) {
        const auto engine = backend.snapshot();
        for (const char* key : {"active", "level", "breaches", "last_fire_time", "last_fire_level", "armed"})
            if (engine.is_object() && engine.contains(key)) state[key] = engine[key];
    }
    state["armed"] = flag(state, "armed", true);
    return state;
}

std::vector<std::string> AirQuality::discovered(const ordered_json& config, const ordered_json& runtime) {
    std::vector<std::string> all;
    const auto add = [&](const std::string& s) {
        if (!s.empty() && !listed(runtime["deleted_serials"], s) &&
            std::find(all.begin(), all.end(), s) == all.end())
            all.push_back(s);
    };
    {
        std::lock_guard lk(cache_mu_);
        for (const auto& [serial, entry] : cache_) add(serial);
    }
    const auto backend = ctx_.backend ? ctx_.backend() : AirQualityBackend{};
    if (backend.latest_air) {
        const auto latest = backend.latest_air();
        for (const auto& [serial, values] : latest.items()) add(serial);
    }
    add(trimmed(config, "sensor_serial"));
    add(trimmed(runtime, "view_serial"));
    for (const auto& s : runtime["view_serials"]) add(s.get<std::string>());
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
        return common::to_lower(a) < common::to_lower(b);
    });
    return all;
}

std::string AirQuality::resolve(const std::string& config_serial, const std::string& requested,
                                const ordered_json& runtime, const std::vector<std::string>& known) {
    const auto usable = [&](const std::string& s) {
        return !s.empty() && !listed(runtime["deleted_serials"], s);
    };
    if (usable(requested)) return requested;
    if (usable(config_serial)) return config_serial;
    // Deleted serials are out of the view altogether: its first other entry counts.
    for (const auto& v : runtime["view_serials"])
        if (usable(v.get<std::string>())) return v;
    if (usable(trimmed(runtime, "view_serial"))) return trimmed(runtime, "view_serial");
    return known.size() == 1 ? known[0] : std::string();
}

ordered_json AirQuality::view_answer() {
    const auto config = _load_air_quality_config();
    auto runtime = _load_air_quality_runtime();
    ordered_json views = ordered_json::array();
    for (const auto& s : runtime["view_serials"])
        if (!listed(runtime["deleted_serials"], s.get<std::string>())) views.push_back(s);
    std::string view = runtime["view_serial"];
    if (listed(runtime["deleted_serials"], view)) view.clear();
    const auto known = discovered(config, runtime);
    const std::string config_serial = trimmed(config, "sensor_serial");
    return {{"success", true},
            {"view_serial", view},
            {"view_serials", views},
            {"rotation_sec", runtime.value("rotation_sec", ordered_json(15))},
            {"config_serial", config_serial},
            {"discovered", known},
            {"active_serial", resolve(config_serial, view, runtime, known)}};
}

ordered_json AirQuality::live(const std::string& requested) {
    const auto config = _load_air_quality_config();
    const auto runtime = _load_air_quality_runtime();
    const std::string config_serial = trimmed(config, "sensor_serial");
    const std::string serial = resolve(config_serial, requested, runtime, discovered(config, runtime));
    ordered_json data = ordered_json::object();
    ordered_json keys = ordered_json::array();
    ordered_json updated = nullptr;
    bool cached = false;
    {
        std::lock_guard lk(cache_mu_);
        if (const auto it = cache_.find(serial); it != cache_.end()) {
            data = it->second.mapped;
            keys = it->second.active;
            updated = it->second.updated_at;
            cached = true;
        }
    }
    const auto backend = ctx_.backend ? ctx_.backend() : AirQualityBackend{};
    if (!cached && !serial.empty() && backend.latest_air) {
        const auto latest = backend.latest_air();
        if (latest.is_object() && latest.contains(serial))
            for (const auto& [key, value] : latest[serial].items()) {
                const auto n = common::number_value(value);
                if (!n || (*n == 0 && key != "temperature" && key != "humidity")) continue;
                data[key] = *n;
                keys.push_back(key);
            }
    }
    return {{"success", true},
            {"serial", serial},
            {"config_serial", config_serial},
            {"data", data},
            {"active_keys", keys},
            {"updated_at", updated},
            {"alarm_state", alarm_snapshot()},
            {"config", config}};
}

// ---------------------------------------------------------------- relay

void AirQuality::stop_relay() {
    std::unique_ptr<common::MqttClient> old;
    {
        std::lock_guard lk(relay_mu_);
        old = std::move(relay_);
        relay_identity_.clear();
    }
    if (old) {
        try {
            old->disconnect();
        } catch (const std::exception&) {
        }
    }
}

void AirQuality::_aq_apply_external_relay() {
    try {
        const auto ext = _load_air_quality_config()["external_source"];
        const std::string host = trimmed(ext, "host");
        const std::string topic = trimmed(ext, "topic");
        const bool wanted = flag(ext, "enabled", false) && common::field_text(ext, "mode") == "tcp" &&
                            !host.empty() && !topic.empty();
        const int port = static_cast<int>(whole_or(member(ext, "tcp_port"), 1883, false));
        const std::string user = common::field_text(ext, "username");
        const std::string password = common::field_text(ext, "password");
        const std::string identity = wanted ? ordered_json({host, port, user, password, topic}).dump() : "";
        {
            std::lock_guard lk(relay_mu_);
            if (relay_ && relay_identity_ == identity) return;
        }
        stop_relay();
        if (!wanted) return;
        common::MqttOptions o;
        o.host = host;
        o.port = port == 0 ? 1883 : port;
        if (!user.empty() || !password.empty()) {
            o.username = user;
            o.password = password;
        }
        o.keep_alive = std::chrono::seconds(60);
        o.auto_reconnect = true;
        o.reconnect_min = std::chrono::seconds(2);
        o.reconnect_max = std::chrono::seconds(60);
        auto client = std::make_unique<common::MqttClient>(o);
        client->set_connect_callback([topic](common::MqttClient& c, int rc) {
            if (rc == 0) c.subscribe(topic, 1);
        });
        client->set_message_callback([this](common::MqttClient&, const common::MqttMessage& m) {
            AirParse parsed;
            parsed.reading = ordered_json::object();
            const auto payload = common::parse_json(m.payload);
            if (payload && payload->is_object()) map_json_reading(*payload, parsed);
            if (!parsed.keys.empty()) _cache_air_sensor_reading(kExternalSerial, parsed.reading, parsed.keys);
        });
        client->connect_async();
        common::log("✅ AQ external relay started (" + host + ":" + std::to_string(o.port) + ")");
        std::lock_guard lk(relay_mu_);
        relay_ = std::move(client);
        relay_identity_ = identity;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ AQ external relay failed: ") + e.what());
    }
}

// ---------------------------------------------------------------- routes

void AirQuality::register_routes(core::Router& router) {
    const auto allowed = [this](Request& req) { return ctx_.logged_in && ctx_.logged_in(req); };

    router.get("/api/air_quality/config", [this, allowed](Request& req) {
        if (!allowed(req)) return not_logged_in();
        return Response::json(
            ordered_json{{"success", true},
                         {"config", _load_air_quality_config()},
                         {"presets", {{"who_indoor", who_indoor()}, {"office_comfort", office_comfort()}}}});
    });
    router.post("/api/air_quality/config", [this, allowed](Request& req) {
        if (!allowed(req)) return not_logged_in();
        if (!ctx_.admin_allowed || !ctx_.admin_allowed(req))
            return Response::json(ordered_json{{"success", false}, {"error", "forbidden"}}, 403);
        try {
            const auto body = req.json_body().value_or(ordered_json());
            ordered_json cfg = body.is_object() && body.contains("config") ? body["config"] : body;
            if (!cfg.is_object())
                return Response::json(ordered_json{{"success", false}, {"error", "invalid_config"}}, 400);
            const std::string preset = cfg.contains("preset") ? trimmed(cfg, "preset") : "custom";
            cfg["preset"] = preset;
            if ((preset == "who_indoor" || preset == "office_comfort") &&
                !flag(body, "keep_custom_thresholds", false))
                cfg["thresholds"] = air_quality_preset(preset);
            if (!member(cfg, "thresholds").is_object()) cfg["thresholds"] = who_indoor();
            if (!cfg.contains("sensor_serial")) cfg["sensor_serial"] = "";
            const auto saved = rebuild_config(cfg, ctx_.support_dir, true);
            _save_air_quality_config(saved);
            _aq_apply_external_relay();
            return Response::json(ordered_json{{"success", true}, {"config", saved}});
        } catch (const std::exception& e) {
            return failed(e);
        }
    });

    router.get("/api/air_quality/view_serial", [this, allowed](Request& req) {
        if (!allowed(req)) return not_logged_in();
        try {
            return Response::json(view_answer());
        } catch (const std::exception& e) {
            return failed(e);
        }
    });
    router.post("/api/air_quality/view_serial", [this, allowed](Request& req) {
        if (!allowed(req)) return not_logged_in();
        try {
            const auto body = req.json_body().value_or(ordered_json::object());
            const ordered_json serials =
                member(body, "serials").is_array() ? body["serials"] : ordered_json(trimmed(body, "serial"));
            const auto r = set_view(serials, member(body, "rotation_sec"));
            const auto config = _load_air_quality_config();
            const std::string first =
                r["view_serials"].empty() ? "" : r["view_serials"][0].get<std::string>();
            return Response::json(ordered_json{{"success", true},
                                               {"view_serial", r["view_serial"]},
                                               {"view_serials", r["view_serials"]},
                                               {"rotation_sec", r["rotation_sec"]},
                                               {"active_serial", resolve(trimmed(config, "sensor_serial"),
                                                                         first, r, discovered(config, r))}});
        } catch (const std::exception& e) {
            return failed(e);
        }
    });

    router.get("/api/air_quality/alarm_armed", [this, allowed](Request& req) {
        if (!allowed(req)) return not_logged_in();
        return Response::json(ordered_json{{"success", true}, {"armed", alarm_snapshot()["armed"]}});
    });
    router.post("/api/air_quality/alarm_armed", [this, allowed](Request& req) {
        if (!allowed(req)) return not_logged_in();
        try {
            const auto body = req.json_body().value_or(ordered_json::object());
            const bool armed = flag(body, "armed", true);
            set_armed(armed);
            if (!armed && ctx_.reset_alert) ctx_.reset_alert();
            return Response::json(ordered_json{{"success", true}, {"armed", armed}});
        } catch (const std::exception& e) {
            return failed(e);
        }
    });

    router.get("/api/air_quality/live", [this, allowed](Request& req) {
        if (!allowed(req)) return not_logged_in();
        try {
            return Response::json(live(common::trim(req.query_param("serial").value_or(""))));
        } catch (const std::exception& e) {
            return failed(e);
        }
    });
}

}  // namespace qiv::web::devices
