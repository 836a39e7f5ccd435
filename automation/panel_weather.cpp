/*
 * Fetches the weather for the configured place and publishes it, with a matching icon, to the
 * panels. tick and trigger_weather_update only decide whether a run is due and mark it under mu_;
 * one worker thread does the file reading, HTTP requests and publishing in run. A run asks
 * Open-Meteo first and a second provider only for places taken as Tehran, and both answers pass
 * through the same payload builder. busy_ keeps runs from overlapping, and the failure count
 * shortens the wait before the next one. Preferences are read afresh for each run, so edited files
 * take effect without a restart.
 */
#include "automation/panel_weather.hpp"

#include <pthread.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "image/smartpanel_ix.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"

namespace qiv::automation {

namespace ix = image::ix;

using nlohmann::ordered_json;

namespace {

constexpr double kWeatherInterval = 900;
// Takes the place of the 900 s interval as long as the last run failed.
constexpr double kWeatherRetry = 60;
// Shortest gap between refreshes asked for by hand; a change of location is exempt.
constexpr double kRefreshGap = 60;
constexpr auto kProviderTimeout = std::chrono::seconds(4);
constexpr int kIconSize = 140;

const char* const kTehranFa = "تهران";
constexpr double kTehranLat = 35.6892;
constexpr double kTehranLon = 51.389;

struct CodeRule {
    std::initializer_list<int> codes;
    const char* condition;
};
// Tried in order; 0, 1 and 2 depend on the hour and are handled apart.
const std::array<CodeRule, 4> kCodeRules{{
    {{95, 96, 99}, "storm"},
    {{51, 53, 55, 56, 57, 61, 63, 65, 66, 67, 80, 81, 82}, "rain"},
    {{71, 73, 75, 77, 85, 86}, "snow"},
    {{45, 48}, "fog"},
}};

struct Glyph {
    const char* condition;
    const char* day;
    const char* night;
};
const std::array<Glyph, 10> kGlyphs{{
    {"sunny", "fa-sun", "fa-moon"},
    {"clear_night", "fa-moon", "fa-moon"},
    {"partly_cloudy", "fa-cloud-sun", "fa-cloud-moon"},
    {"partly_cloudy_night", "fa-cloud-moon", "fa-cloud-moon"},
    {"cloudy", "fa-cloud", "fa-cloud"},
    {"fog", "fa-smog", "fa-smog"},
    {"wind", "fa-wind", "fa-wind"},
    {"rain", "fa-cloud-showers-heavy", "fa-cloud-moon-rain"},
    {"snow", "fa-snowflake", "fa-snowflake"},
    {"storm", "fa-cloud-bolt", "fa-cloud-bolt-moon"},
}};

const char* const kLanguages[] = {"fa", "en", "ar"};

// to_chars gives the shortest text that reads back as the same double and ignores the locale, so a
// URL gets 35.6892 with a point under any language setting, and 900.0 prints as 900.
std::string number_text(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::optional<double> number_of(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    const auto v = common::number_value(*it);
    // NaN and infinity count as missing, so callers can compare and format the result without
    // testing again.
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

// A whole number from a number, a boolean or a numeric text; nullopt otherwise.
std::optional<int> integer_of(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return static_cast<int>(v.get<long long>());
    const auto d = common::number_value(v);
    // 3.0 is accepted as 3 and 1.5 is refused; the bound of 1e9 keeps the cast below within the
    // range of int.
    if (!d || !std::isfinite(*d) || *d != std::floor(*d) || std::fabs(*d) > 1e9) return std::nullopt;
    return static_cast<int>(*d);
}

// Gives a JSON null, not an empty object, when there are no translations, and the payload then
// carries city_i18n as null.
ordered_json city_i18n_of(const ordered_json& record) {
    if (record.is_object())
        if (auto it = record.find("city_i18n"); it != record.end() && it->is_object()) return *it;
    return nullptr;
}

std::string folded(const std::string& s) {
    return common::to_lower(common::trim(s));
}

// The callers append paths that begin with a slash, so one left on the base would produce a double
// slash.
std::string trim_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

// ---------------------------------------------------------------- tables

std::optional<ordered_json> ask_weather_service(const std::string& source, const std::string& url) {
    // Silent, unlike the failures below: an empty address means the provider is switched off, and
    // logging it would repeat on every run.
    if (url.empty()) return std::nullopt;  // no such service configured
    const auto parts = common::parse_http_url(url);
    // Plain HTTP addresses are refused before any request goes out.
    if (!parts || parts->scheme != "https") {
        common::log("⚠️ Weather provider " + source + " failed: no HTTPS address configured");
        return std::nullopt;
    }
    common::HttpOptions o;
    o.timeout = kProviderTimeout;
    o.headers = {{"Accept", "application/json"}};
    const auto r = common::http_get(url, o);
    if (!r.error.empty() || r.status < 200 || r.status >= 300) {
        common::log("⚠️ Weather provider " + source +
                    " failed: " + (r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error));
        return std::nullopt;
    }
    auto answer = r.json();
    if (!answer) common::log("⚠️ Weather provider " + source + " error: the answer is not JSON");
    return answer;
}

std::string format_temperature(double celsius) {
    // For example 21.5 and 22.5 both give "+22°C".
    const double r = std::nearbyint(celsius);  // the default rounding sends halves to even
    const long long whole = static_cast<long long>(std::fabs(r));
    return std::string(std::signbit(r) ? "-" : "+") + std::to_string(whole) + "°C";
}

std::string map_weather_code_to_condition(std::optional<int> code, bool is_day) {
    // A missing code is shown as cloudy, as is one that no rule covers, such as 3.
    if (!code) return "cloudy";
    for (const auto& rule : kCodeRules)
        for (int c : rule.codes)
            if (c == *code) return rule.condition;
    if (*code == 0) return is_day ? "sunny" : "clear_night";
    if (*code == 1 || *code == 2) return is_day ? "partly_cloudy" : "partly_cloudy_night";
    return "cloudy";
}

std::string weather_condition_glyph(const std::string& condition, bool is_day) {
    for (const auto& g : kGlyphs)
        if (condition == g.condition) return is_day ? g.day : g.night;
    // Reached for a condition not in the table; the glyph still follows day or night.
    return is_day ? "fa-cloud-sun" : "fa-cloud-moon";
}

// Decides whether the second provider may be asked. One matching name is enough, whatever the
// coordinates say; otherwise the point must lie within 0.35 degrees of latitude and 0.45 of
// longitude of the centre. 35.8, 51.0 passes, being about 0.11 and 0.39 away.
bool is_tehran_location(const ordered_json& record, const std::string& display_city, double latitude,
                        double longitude) {
    std::vector<std::string> names{display_city};
    for (const char* key : {"city", "city_en", "city_fa", "city_ar"})
        names.push_back(common::field_string(record, key));
    const auto i18n = city_i18n_of(record);
    if (i18n.is_object())
        for (const auto& [k, v] : i18n.items())
            if (v.is_string()) names.push_back(v.get<std::string>());
    for (const auto& n : names) {
        const auto f = folded(n);
        if (f == "tehran" || f == kTehranFa) return true;
    }
    return std::fabs(latitude - kTehranLat) <= 0.35 && std::fabs(longitude - kTehranLon) <= 0.45;
}

// Finds the zone used to tell day from night when the answer has no usable is_day or time of its
// own. A configured zone wins over the country, and the country over the coordinates; an empty
// result means that no zone could be settled.
std::string weather_day_night_zone(const ordered_json& record, double latitude, double longitude) {
    const std::string zone = common::trim(common::field_string(record, "timezone"));
    // Returned as written, without a check that it exists; hour_in_zone gives nullopt for a name
    // ICU does not know.
    if (!zone.empty() && folded(zone) != "auto") return zone;
    for (const char* key : {"country_code", "country", "country_name"}) {
        const auto c = folded(common::field_string(record, key));
        if (c.empty()) continue;
        if (c == "ir" || c == "iran" || c == "iran, islamic republic of" || c == "ایران" ||
            c.find("iran") != std::string::npos || c.find("ایران") != std::string::npos)
            return "Asia/Tehran";
    }
    if (folded(zone) == "asia/tehran") return "Asia/Tehran";
    // A coarse rectangle, used only when neither zone nor country settled the matter; points
    // outside it leave the zone empty.
    if (latitude >= 24.0 && latitude <= 40.5 && longitude >= 43.0 && longitude <= 64.5) return "Asia/Tehran";
    return {};
}

std::optional<int> hour_in_zone(const std::string& zone, double epoch_seconds) {
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    if (!tz) return std::nullopt;
    icu::UnicodeString id;
    tz->getID(id);
    // ICU answers an unknown name with a placeholder zone at GMT instead of null. Without this
    // test a misspelt zone would quietly yield the GMT hour.
    if (id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) return std::nullopt;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    const double ms = epoch_seconds * 1000.0;
    // The false marks ms as UTC rather than local time; raw and dst come back in milliseconds and
    // are added separately below.
    tz->getOffset(ms, false, raw, dst, status);
    if (U_FAILURE(status)) return std::nullopt;
    const auto local_ms = static_cast<long long>(std::floor(ms)) + raw + dst;
    // Integer division rounds toward zero, so negative times are shifted first to round down. A
    // local_ms of -1 gives (-1 - 3599999) / 3600000 = -1, and the next line turns that into hour
    // 23.
    const long long hours = local_ms >= 0 ? local_ms / 3600000 : (local_ms - 3599999) / 3600000;
    return static_cast<int>(((hours % 24) + 24) % 24);
}

// Accepts the answers of both providers and returns nullopt when no temperature can be found. zone
// and local_hour matter only if the answer does not itself say whether it is day.
std::optional<ordered_json> build_weather_payload_from_response(
    const ordered_json& answer, const std::string& source, const ordered_json& record,
    const std::string& display_city, const std::string& zone, double now, int local_hour) {
    if (!answer.is_object()) return std::nullopt;
    // An explicit false in hit means the provider had nothing stored, so the rest of the answer is
    // not used.
    if (auto hit = answer.find("hit"); hit != answer.end() && hit->is_boolean() && !hit->get<bool>())
        return std::nullopt;
    const auto data_it = answer.find("data");
    // The readings may sit under data or at the top level; without a data object the answer itself
    // is searched.
    const ordered_json& data = data_it != answer.end() && data_it->is_object() ? *data_it : answer;
    const auto block_it =
        data.contains("current_weather") ? data.find("current_weather") : data.find("current");
    if (block_it == data.end() || !block_it->is_object()) return std::nullopt;
    const ordered_json& block = *block_it;

    auto temp = number_of(block, "temperature");
    // The second name is tried only if the first is absent. A temperature key that is present but
    // unusable leaves temp empty and the answer is rejected.
    if (!block.contains("temperature")) temp = number_of(block, "temperature_2m");
    if (!temp) return std::nullopt;
    std::optional<int> code;
    if (auto it = block.find("weathercode"); it != block.end())
        code = integer_of(*it);
    else if (auto it2 = block.find("weather_code"); it2 != block.end())
        code = integer_of(*it2);

    // Day or night comes from the first source that yields it: the is_day flag, the hour in the
    // block's time, the present hour in zone, and last the hour of this machine. Each step is
    // skipped once day is set.
    std::optional<bool> day;
    if (auto it = block.find("is_day"); it != block.end())
        if (auto v = integer_of(*it)) day = *v != 0;
    if (!day) {
        const std::string time = common::field_string(block, "time");
        const auto t = time.find('T');
        int hour = 0;
        if (t != std::string::npos && t + 1 < time.size()) {
            // Reads at most two characters after the T: in "T07:30" that is "07", hour 7, so day.
            // No digits there leaves day unset for the next source.
            const auto r =
                std::from_chars(time.data() + t + 1, time.data() + std::min(time.size(), t + 3), hour);
            if (r.ec == std::errc() && r.ptr != time.data() + t + 1) day = hour >= 6 && hour < 18;
        }
    }
    // The window here is 6 to 20, wider than the 6 to 18 used for the other two hours, so 19:00
    // counts as day only when this step decides.
    if (!day && !zone.empty())
        if (auto h = hour_in_zone(zone, now)) day = *h >= 6 && *h < 20;
    if (!day) day = local_hour >= 6 && local_hour < 18;

    const std::string t = format_temperature(*temp);
    ordered_json p;
    // The same text goes out under both keys, so a reader of either one finds it.
    p["temp"] = t;
    p["temperature"] = t;
    p["condition"] = map_weather_code_to_condition(code, *day);
    p["code"] = code ? std::to_string(*code) : std::string();
    // Sent as text; integer_of reads it back when the icon is chosen.
    p["is_day"] = *day ? "1" : "0";
    p["city"] = display_city;
    p["city_i18n"] = city_i18n_of(record);
    p["source"] = source;
    // The time stored in the location record, kept apart from updated_at, which
    // _publish_weather_payload sets to the moment of publishing.
    if (auto u = number_of(record, "updated_at")) p["location_updated_at"] = static_cast<long long>(*u);
    return p;
}

// ---------------------------------------------------------------- service

struct PanelWeather::Location {
    ordered_json record = ordered_json::object();
    bool present = false;
};

PanelWeatherOptions PanelWeather::options_from_env(std::filesystem::path support_dir,
                                                   std::shared_ptr<common::Clock> clock) {
    PanelWeatherOptions o;
    o.support_dir = std::move(support_dir);
    o.clock = std::move(clock);
    // Set but empty: no outside weather service at all.
    o.open_meteo_base =
        common::trim(common::env_get("QIV_OPEN_METEO_URL").value_or("https://api.open-meteo.com"));
    // Empty unless configured, which leaves the second provider switched off.
    o.bertina_base = common::env_str("QIV_BERTINA_WEATHER_URL", "");
    return o;
}

PanelWeather::PanelWeather(PanelWeatherHooks hooks, PanelWeatherOptions opts)
    : hooks_(std::move(hooks)), opts_(std::move(opts)) {
    if (!opts_.clock) opts_.clock = common::system_clock();
    // Runs before the worker exists, so preferences are in place, and a missing weather_pref.json
    // may be written, before any fetch.
    load_weather_preferences();
    worker_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("panel-weather");
        worker_loop(st);
    });
}

PanelWeather::~PanelWeather() {
    stop();
}

// Waits for a run in progress, including its HTTP requests. A second call finds the thread already
// joined and does nothing.
void PanelWeather::stop() {
    if (worker_.joinable()) {
        worker_.request_stop();
        cv_.notify_all();
        worker_.join();
    }
}

// A missing, blank or malformed file gives present = false with an empty object as the record, so
// callers can look up fields without testing first.
PanelWeather::Location PanelWeather::read_location() const {
    Location loc;
    const auto text = common::read_file(opts_.support_dir / "location_config.json");
    if (!text || common::trim(*text).empty()) return loc;
    auto j = common::parse_json(*text).value_or(ordered_json());
    if (!j.is_object()) return loc;
    loc.record = std::move(j);
    loc.present = true;
    return loc;
}

// location_config.json wins over weather_pref.json, with Tehran as the starting value for both.
// From the first file an unusable coordinate keeps the default; from the second, a key that is
// present but unusable leaves that coordinate empty, which fetch_weather_payload reports as not
// set.
WeatherPreferences PanelWeather::load_weather_preferences() {
    WeatherPreferences p{kTehranFa, kTehranLat, kTehranLon};
    const auto loc = read_location();
    if (loc.present) {
        if (auto c = common::field_string(loc.record, "city"); !c.empty()) p.city = c;
        if (auto v = number_of(loc.record, "latitude")) p.latitude = *v;
        if (auto v = number_of(loc.record, "longitude")) p.longitude = *v;
        const std::string shown = common::dumps(
            ordered_json{{"city", p.city}, {"latitude", *p.latitude}, {"longitude", *p.longitude}});
        std::lock_guard lk(pref_mu_);
        // This method runs on every fetch, so the line is logged only when the values differ from
        // those logged last.
        if (shown != prefs_logged_) {
            prefs_logged_ = shown;
            common::log("✅ Loaded weather preferences from location_config.json: " + shown);
        }
        prefs_ = p;
        return p;
    }
    const auto path = opts_.support_dir / "weather_pref.json";
    const auto text = common::read_file(path);
    if (text && !common::trim(*text).empty()) {
        const auto j = common::parse_json(*text).value_or(ordered_json());
        if (auto c = common::field_string(j, "city"); !c.empty()) p.city = c;
        if (j.is_object() && j.contains("latitude")) p.latitude = number_of(j, "latitude");
        if (j.is_object() && j.contains("longitude")) p.longitude = number_of(j, "longitude");
    } else {
        // Only a missing or blank file is filled with the defaults; one with text that does not
        // parse is left as it is.
        const ordered_json out{{"city", p.city}, {"latitude", *p.latitude}, {"longitude", *p.longitude}};
        std::string err;
        if (!common::write_store(path, common::dumps(out, common::JsonStyle::Indent2), &err))
            common::log("⚠️ Error writing weather preferences: " + err);
    }
    std::lock_guard lk(pref_mu_);
    prefs_ = p;
    return p;
}

std::optional<ordered_json> PanelWeather::ask_provider(const std::string& source, const std::string& url,
                                                       const ordered_json& record,
                                                       const std::string& display_city,
                                                       const std::string& zone) {
    const auto answer = ask_weather_service(source, url);
    if (!answer) return std::nullopt;
    const double now = opts_.clock->wall_seconds();
    // The hour is taken in this machine's zone, as the last resort for day or night.
    const std::time_t tt = static_cast<std::time_t>(now);
    std::tm local{};
    localtime_r(&tt, &local);
    auto p =
        build_weather_payload_from_response(*answer, source, record, display_city, zone, now, local.tm_hour);
    if (!p) common::log("⚠️ Weather from " + source + ": empty or unparseable response");
    return p;
}

std::optional<ordered_json> PanelWeather::fetch_weather_payload() {
    const auto prefs = load_weather_preferences();
    const auto loc = read_location();
    const auto& rec = loc.record;
    std::optional<double> lat, lon;
    std::string city_name;
    if (loc.present) {
        lat = number_of(rec, "latitude");
        lon = number_of(rec, "longitude");
        const auto i18n = city_i18n_of(rec);
        if (i18n.is_object()) {
            const int lang = hooks_.language ? hooks_.language() : 0;
            // An index outside 0 to 2 falls back to Persian, and the next line does the same for a
            // language without a translation.
            city_name = common::field_string(i18n, kLanguages[lang >= 0 && lang <= 2 ? lang : 0]);
            if (city_name.empty()) city_name = common::field_string(i18n, "fa");
        }
        if (city_name.empty()) city_name = common::field_string(rec, "city");
    }
    // Both coordinates are replaced together, so a latitude from one file is never paired with a
    // longitude from the other, and the city name changes with them.
    if (!lat || !lon) {
        lat = prefs.latitude;
        lon = prefs.longitude;
        city_name = prefs.city;
    }
    if (!lat || !lon) {
        common::log("⚠️ Weather coordinates not set: lat=" + (lat ? number_text(*lat) : "None") +
                    ", lon=" + (lon ? number_text(*lon) : "None"));
        return std::nullopt;
    }
    std::string tz = common::trim(common::field_string(rec, "timezone"));
    // With auto, Open-Meteo picks the zone from the coordinates.
    if (tz.empty()) tz = "auto";
    // The plain city of the record comes before the translated name; the payload carries the
    // translations separately in city_i18n.
    std::string display = common::field_string(rec, "city");
    if (display.empty()) display = city_name;
    if (display.empty()) display = prefs.city;
    if (display.empty()) display = kTehranFa;
    const std::string zone = weather_day_night_zone(rec, *lat, *lon);

    const std::string meteo = opts_.open_meteo_base.empty()
                                  ? std::string()
                                  : common::url_with_query(trim_slash(opts_.open_meteo_base) + "/v1/forecast",
                                                           {{"latitude", number_text(*lat)},
                                                            {"longitude", number_text(*lon)},
                                                            {"current", "temperature_2m,weather_code,is_day"},
                                                            {"timezone", tz}});
    // An empty URL makes ask_provider return nullopt without a request, so a service that is
    // switched off leads straight on to the next step.
    if (auto p = ask_provider("open_meteo", meteo, rec, display, zone)) return p;
    if (!is_tehran_location(rec, display, *lat, *lon)) return std::nullopt;
    const std::string bertina =
        opts_.bertina_base.empty()
            ? std::string()
            : common::url_with_query(trim_slash(opts_.bertina_base) + "/api/cache",
                                     {{"lat", number_text(*lat)}, {"lon", number_text(*lon)}});
    return ask_provider("bertina", bertina, rec, display, zone);
}

// Built for a forced run whose fetch failed, so that the panels learn the place even without a
// reading. Returns nullopt if no city name can be found.
std::optional<ordered_json> PanelWeather::build_weather_unavailable_payload() {
    const auto prefs = load_weather_preferences();
    const auto loc = read_location();
    std::string city = common::field_string(loc.record, "city");
    if (city.empty()) {
        const auto i18n = city_i18n_of(loc.record);
        const int lang = hooks_.language ? hooks_.language() : 0;
        city = common::field_string(i18n, kLanguages[lang >= 0 && lang <= 2 ? lang : 0]);
    }
    if (city.empty()) city = prefs.city;
    if (city.empty()) return std::nullopt;
    ordered_json p;
    p["temp"] = "";
    // The empty condition also makes _publish_weather_icon_ix return at once, so the last icon
    // stays on the broker.
    p["condition"] = "";
    p["code"] = "";
    p["temperature"] = "";
    p["city"] = city;
    p["city_i18n"] = city_i18n_of(loc.record);
    p["unavailable"] = true;
    p["source"] = "unavailable";
    if (auto u = number_of(loc.record, "updated_at")) p["location_updated_at"] = static_cast<long long>(*u);
    return p;
}

// Takes the payload by value because it adds the time of publishing. The result speaks for the
// weather message alone: an icon that cannot be rendered or sent does not turn it into a failure.
bool PanelWeather::_publish_weather_payload(ordered_json payload) {
    payload["updated_at"] = static_cast<long long>(opts_.clock->wall_seconds());
    if (!hooks_.publish || !hooks_.publish("smartpanel/weather", common::dumps(payload), true)) {
        common::log("⚠️ Unable to publish weather to MQTT");
        return false;
    }
    common::log("✅ Published weather to smartpanel/weather: " + payload.value("temp", std::string()) + " " +
                payload.value("condition", std::string()) + " (" + payload.value("source", std::string()) +
                ")");
    _publish_weather_icon_ix(payload.value("condition", std::string()),
                             payload.value("is_day", ordered_json()));
    return true;
}

void PanelWeather::_publish_weather_icon_ix(const std::string& condition, const ordered_json& is_day) {
    if (condition.empty() || !ix::available()) return;
    const auto v = integer_of(is_day);
    // Night needs an explicit zero; a missing or unreadable is_day shows the day glyph.
    const bool night = v && *v == 0;
    const std::string cls = weather_condition_glyph(condition, !night);
    // Compares glyphs, not conditions: fog by day and by night share fa-smog, so the change sends
    // nothing.
    if (cls == last_icon_class_) return;
    const std::string img = ix::render_fa_ix(cls, kIconSize, ix::IX_WEATHER_ICON_CAP);
    if (img.empty() || !hooks_.publish_original) return;
    if (!hooks_.publish_original("smartpanel/weather/icon", img, 1, true)) return;
    // Remembered only after a successful publish, so a failed icon is tried again with the next
    // weather message.
    last_icon_class_ = cls;
    common::log("✅ Published weather icon (" + cls + ") to smartpanel/weather/icon (" +
                std::to_string(img.size()) + " bytes)");
}

void PanelWeather::tick() {
    const double now = opts_.clock->wall_seconds();
    int failures = 0;
    {
        std::lock_guard lk(mu_);
        // The wait counts from the end of the last run, where last_run_ is set again: 60 s after a
        // failure, 900 s after a success.
        if (busy_ || now - last_run_ < (failures_ > 0 ? kWeatherRetry : kWeatherInterval)) return;
        failures = failures_;
    }
    if (failures == 0)
        common::log("⏰ Weather publish interval reached (" + number_text(kWeatherInterval) +
                    "s), scheduling background fetch...");
    // Called with mu_ released, since it takes the lock itself; it checks busy_ again because
    // another thread may have started a run in between.
    _schedule_weather_publish(false);
}

// Returns true only if this call started a run. During a run, an unforced request is dropped and a
// forced one is noted in forced_pending_; several of them merge into one follow-up.
bool PanelWeather::_schedule_weather_publish(bool force) {
    {
        std::lock_guard lk(mu_);
        if (busy_) {
            if (force) forced_pending_ = true;
            return false;
        }
        // Set here and not by the worker, so a second caller cannot slip in before the worker
        // wakes.
        busy_ = true;
        if (!force) last_run_ = opts_.clock->wall_seconds();
        run_requested_ = true;
        run_forced_ = force;
    }
    cv_.notify_all();
    return true;
}

// False means a manual refresh came within 60 s of the previous one. True does not promise an
// immediate start: if a run is in progress, the request waits for its end.
bool PanelWeather::trigger_weather_update(bool from_location_change) {
    const double now = opts_.clock->wall_seconds();
    {
        std::lock_guard lk(mu_);
        if (!from_location_change && last_refresh_ && now - *last_refresh_ < kRefreshGap) return false;
        // A location change also restarts the gap, so a manual refresh right after it is refused.
        last_refresh_ = now;
    }
    if (from_location_change) {
        load_weather_preferences();
        common::log("🔄 Triggering immediate weather update due to location change...");
    } else {
        common::log("🔄 Triggering immediate weather update...");
    }
    _schedule_weather_publish(true);
    return true;
}

int PanelWeather::failure_count() const {
    std::lock_guard lk(mu_);
    return failures_;
}

bool PanelWeather::busy() const {
    std::lock_guard lk(mu_);
    return busy_;
}

void PanelWeather::worker_loop(std::stop_token st) {
    // Linux allows 15 characters for a thread name and refuses longer ones.
    pthread_setname_np(pthread_self(), "WeatherPublish");
    while (true) {
        bool force = false;
        {
            std::unique_lock lk(mu_);
            // A run requested before the stop is still carried out, since the wait returns false
            // only when nothing is requested.
            if (!cv_.wait(lk, st, [this] { return run_requested_; })) return;
            run_requested_ = false;
            // Copied under the lock, as run works without it and run_forced_ may be overwritten by
            // the next request.
            force = run_forced_;
        }
        run(force);
    }
}

void PanelWeather::run(bool force) {
    bool ok = false;
    try {
        if (auto p = fetch_weather_payload()) {
            ok = _publish_weather_payload(std::move(*p));
        } else if (force) {
            // The result is ignored on purpose of the count: ok stays false, so the run is a
            // failure and the 60 s retry applies.
            if (auto u = build_weather_unavailable_payload()) _publish_weather_payload(std::move(*u));
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Weather publish error: ") + e.what());
    }
    bool again = false;
    int failures = 0;
    {
        std::lock_guard lk(mu_);
        last_run_ = opts_.clock->wall_seconds();
        failures_ = ok ? 0 : failures_ + 1;
        failures = failures_;
        busy_ = false;
        if (forced_pending_) {
            forced_pending_ = false;
            again = true;
        }
    }
    // Logs the first failure and then every fifth, so retries 1, 5, 10 and 15 appear and a long
    // outage does not fill the log.
    if (failures == 1 || (failures > 0 && failures % 5 == 0))
        common::log("⚠️ Weather offline, retry #" + std::to_string(failures) + " in " +
                    number_text(kWeatherRetry) + "s");
    // Comes after the block because _schedule_weather_publish locks mu_ itself and refuses while
    // busy_ is set.
    if (again) _schedule_weather_publish(false);
}

}  // namespace qiv::automation
