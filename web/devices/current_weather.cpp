/*
 * Answers the current weather of one place as JSON from up to two outside providers. `answer`
 * first looks under the mutex for a kept record or a running pause, lets the mutex go while
 * `fetch` asks the providers, then takes it again to store the outcome. `fetch` reads nothing but
 * the provider addresses set at construction, so it needs no lock. When it gives nothing, a record
 * with an empty `temp` stands in, provided the place has a city; otherwise the answer is 503.
 */
#include "web/devices/current_weather.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "automation/panel_weather.hpp"
#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"

namespace qiv::web::devices {

using nlohmann::ordered_json;

namespace {

constexpr double kCacheTtl = 60;  // `_WEATHER_API_CACHE_TTL`
// Seconds, counted from the end of the failed fetch and not from its start.
constexpr double kFailPause = 60;

// Wall clock in Unix seconds: the same reading stamps `updated_at` for the pages and ages the
// cache.
double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `to_chars` gives the shortest text that reads back as the same double, with a point whatever the
// locale: 35.6892 gives "35.6892".
std::string number_text(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// `format` must take exactly one double: "%+.0f" with 21 gives "+21°C".
std::string signed_text(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return std::string(buf) + "°C";
}

// The paths added later begin with a slash, so the base must end without one.
std::string trim_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Infinite and NaN values count as missing, which keeps "inf" and "nan" out of the query.
std::optional<double> place_number(const ordered_json& place, const char* key) {
    const auto* v = common::json_field(place, key);
    if (!v) return std::nullopt;
    const auto d = common::number_value(*v);
    if (d && !std::isfinite(*d)) return std::nullopt;
    return d;
}

const ordered_json* object_member(const ordered_json& j, const char* key) {
    const auto* v = common::json_field(j, key);
    return v && v->is_object() ? v : nullptr;
}

// A key that is there but holds no number is passed over, so `b` still gets its turn. A non-null
// result has a value in `number_value`.
const ordered_json* first_number(const ordered_json& j, const char* a, const char* b) {
    for (const char* key : {a, b}) {
        const auto* v = common::json_field(j, key);
        if (v && common::number_value(*v)) return v;
    }
    return nullptr;
}

// An integer 3 becomes "3", so the pages get text; a missing code becomes JSON null.
ordered_json code_text(const ordered_json* code) {
    if (!code) return nullptr;
    if (code->is_number_integer()) return std::to_string(code->get<long long>());
    return common::json_text(*code);
}

// JSON null instead of a left-out key keeps the shape of the records the same.
ordered_json city_i18n(const ordered_json& place) {
    if (const auto* i18n = object_member(place, "city_i18n")) return *i18n;
    return nullptr;
}

std::string display_city(const ordered_json& place) {
    const std::string city = common::field_text(place, "city");
    return city.empty() ? "—" : city;
}

// `_build_weather_unavailable_from_config`: nullopt when the place has no city.
std::optional<ordered_json> unavailable_record(const ordered_json& place, double now) {
    if (common::trim(common::field_text(place, "city")).empty()) return std::nullopt;
    // Has the keys of a provider record, but the empty `temp` is what `answer` reads as "no
    // weather".
    ordered_json r{{"temp", ""},
                   {"condition", ""},
                   {"code", nullptr},
                   {"city", display_city(place)},
                   {"city_i18n", city_i18n(place)},
                   {"unavailable", true},
                   {"source", "unavailable"},
                   {"updated_at", static_cast<long long>(now)}};
    // The place's own stamp goes under another key, because `updated_at` here is the time of the
    // weather record.
    if (const auto* at = common::json_field(place, "updated_at")) r["location_updated_at"] = *at;
    return r;
}

core::Response weather_unavailable() {
    return core::Response::json(ordered_json{{"success", false}, {"error", "weather unavailable"}}, 503);
}

}  // namespace

// With QIV_OPEN_METEO_URL unset the public service is asked; the second provider stays out until
// its variable is set.
WeatherProviders WeatherProviders::from_env() {
    // Set but empty: no outside weather service at all.
    return {common::trim(common::env_get("QIV_OPEN_METEO_URL").value_or("https://api.open-meteo.com")),
            common::env_str("QIV_BERTINA_WEATHER_URL", "")};
}

// 21.04 is 0.04 from 21 and gives "+21°C", where one decimal would print "+21.0"; 21.26 gives
// "+21.3°C".
std::string format_current_temperature(double celsius) {
    if (std::fabs(celsius - std::round(celsius)) <= 0.05) return signed_text("%+.0f", std::round(celsius));
    return signed_text("%+.1f", celsius);
}

CurrentWeather::CurrentWeather(WeatherProviders providers) : providers_(std::move(providers)) {}
// Defined here because the header only forward-declares the JSON type, and deleting `payload_`
// needs the complete type.
CurrentWeather::~CurrentWeather() = default;

// A place without both coordinates ends before any request. The second provider is asked when
// Open-Meteo gave no temperature and `is_tehran_location` accepts the place.
std::optional<ordered_json> CurrentWeather::fetch(const ordered_json& place) const {
    const auto lat = place_number(place, "latitude");
    const auto lon = place_number(place, "longitude");
    if (!lat || !lon) return std::nullopt;
    // City fields come from the place, not from a provider's answer; each branch adds its own
    // `source`.
    auto record = [&](const std::string& temp, const ordered_json* code) {
        return ordered_json{{"temp", temp},
                            {"code", code_text(code)},
                            {"city", display_city(place)},
                            {"city_i18n", city_i18n(place)}};
    };

    if (!providers_.open_meteo_base.empty()) {
        std::string zone = common::trim(common::field_text(place, "timezone"));
        // "auto" lets Open-Meteo pick the zone from the coordinates.
        if (zone.empty()) zone = "auto";
        const auto url = common::url_with_query(trim_slash(providers_.open_meteo_base) + "/v1/forecast",
                                                {{"latitude", number_text(*lat)},
                                                 {"longitude", number_text(*lon)},
                                                 {"current", "temperature_2m,weather_code"},
                                                 {"timezone", zone}});
        // No answer and an answer without a temperature both fall through to the second provider.
        if (const auto answer = automation::ask_weather_service("open_meteo", url)) {
            const auto* current = object_member(*answer, "current");
            const auto* t = current ? common::json_field(*current, "temperature_2m") : nullptr;
            const auto value = t ? common::number_value(*t) : std::nullopt;
            if (value) {
                auto r =
                    record(format_current_temperature(*value), common::json_field(*current, "weather_code"));
                r["source"] = "open_meteo";
                return r;
            }
            common::log("⚠️ Weather provider open_meteo: no temperature in the answer");
        }
    }

    if (providers_.bertina_base.empty() ||
        !automation::is_tehran_location(place, common::field_text(place, "city"), *lat, *lon))
        return std::nullopt;
    const auto url = common::url_with_query(trim_slash(providers_.bertina_base) + "/api/cache",
                                            {{"lat", number_text(*lat)}, {"lon", number_text(*lon)}});
    const auto answer = automation::ask_weather_service("bertina", url);
    if (!answer || !answer->is_object()) return std::nullopt;
    // An explicit false ends here; a missing or non-boolean `hit` goes on to the data.
    if (const auto* hit = common::json_field(*answer, "hit"); hit && hit->is_boolean() && !hit->get<bool>())
        return std::nullopt;
    const auto* data = object_member(*answer, "data");
    // The data may sit under `data` or at the top level, and the current values under either of
    // two names.
    if (!data) data = &*answer;
    const auto* current = object_member(*data, "current_weather");
    if (!current) current = object_member(*data, "current");
    const auto* t = current ? first_number(*current, "temperature", "temperature_2m") : nullptr;
    if (!t) {
        common::log("⚠️ Weather provider bertina: no temperature in the answer");
        return std::nullopt;
    }
    // Neither spelling present leaves `code` null, which the record carries as JSON null.
    const auto* code = common::json_field(*current, "weathercode");
    if (!code) code = common::json_field(*current, "weather_code");
    // The dereference relies on `first_number` having checked the value. Whole degrees here: 21.6
    // gives "+22°C", where Open-Meteo's 21.6 keeps its decimal.
    auto r = record(signed_text("%+.0f", *common::number_value(*t)), code);
    r["source"] = "bertina";
    return r;
}

core::Response CurrentWeather::answer(const ordered_json& place) {
    {
        // The lock ends with this block, so a slow provider does not hold up other requests.
        // Requests that arrive during a fetch may fetch too; the last to finish is the one kept.
        std::lock_guard lk(mu_);
        const double now = now_seconds();
        if (payload_ && now - at_ < kCacheTtl) {
            return core::Response::json(
                ordered_json{{"success", true}, {"weather", *payload_}, {"cached", true}});
        }
        // Matters when no record is in date: a failure for a place without a city stores none, and
        // the pause alone then spares the providers.
        if (now < fail_until_) {
            const auto r = unavailable_record(place, now);
            if (!r) return weather_unavailable();
            return core::Response::json(ordered_json{{"success", true}, {"weather", *r}, {"cached", true}});
        }
    }
    auto record = fetch(place);
    // Read again because the fetch may have taken seconds; cache age and pause both start here.
    const double now = now_seconds();
    std::lock_guard lk(mu_);
    if (record) {
        (*record)["updated_at"] = static_cast<long long>(now);
        if (const auto* at = common::json_field(place, "updated_at")) (*record)["location_updated_at"] = *at;
    } else {
        fail_until_ = now + kFailPause;
        record = unavailable_record(place, now);
    }
    // Leaves before `payload_` is touched, but with the pause already set.
    if (!record) return weather_unavailable();
    payload_ = std::make_unique<ordered_json>(*record);
    at_ = now;
    if (!common::field_text(*record, "temp").empty()) fail_until_ = 0;
    return core::Response::json(ordered_json{{"success", true}, {"weather", *record}});
}

// The pause goes too, or a newly saved place would be answered as unavailable for up to 60 s
// without being asked for.
void CurrentWeather::clear() {
    std::lock_guard lk(mu_);
    payload_.reset();
    at_ = 0;
    fail_until_ = 0;
}

}  // namespace qiv::web::devices
