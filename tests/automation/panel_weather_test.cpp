/*
 * Covers the weather feed from its pure helpers up to the running service. The first three tests
 * feed tables, location records and provider answers straight into the functions that format
 * temperatures, choose conditions, glyphs and zones, and build payloads. The fixture then runs
 * PanelWeather against a fake HTTPS server that plays both providers, with location files in a
 * temporary directory and a clock moved by hand. Refreshes can end in the background, so those
 * tests trigger or tick, wait until the service is idle, and then read what was published.
 */
#include "automation/panel_weather.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "tests/support/fake_weather_server.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::automation {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

TEST(PanelWeatherTables, TemperaturesConditionsAndGlyphs) {
    // Halves go to the even neighbour: 22.5 gives 22 and 23.5 gives 24. The sign comes from the
    // value before rounding, so -0.4 reads "-0" while zero itself gets a plus.
    const std::pair<double, const char*> temps[] = {{23.4, "+23°C"}, {22.5, "+22°C"}, {23.5, "+24°C"},
                                                    {-4.4, "-4°C"},  {-0.4, "-0°C"},  {0.0, "+0°C"}};
    for (const auto& [t, text] : temps) EXPECT_EQ(format_temperature(t), text) << t;

    struct Case {
        std::optional<int> code;
        bool day;
        const char* condition;
        const char* glyph;
    };
    // Day and night can change the condition, as for codes 0 and 2, or just the glyph, as for 80,
    // which is rain both times. A missing code and the unlisted 42 both end as cloudy.
    const Case cases[] = {
        {2, false, "partly_cloudy_night", "fa-cloud-moon"},
        {2, true, "partly_cloudy", "fa-cloud-sun"},
        {80, true, "rain", "fa-cloud-showers-heavy"},
        {80, false, "rain", "fa-cloud-moon-rain"},
        {std::nullopt, true, "cloudy", "fa-cloud"},
        {0, true, "sunny", "fa-sun"},
        {0, false, "clear_night", "fa-moon"},
        {95, false, "storm", "fa-cloud-bolt-moon"},
        {48, true, "fog", "fa-smog"},
        {86, false, "snow", "fa-snowflake"},
        {3, true, "cloudy", "fa-cloud"},
        {42, false, "cloudy", "fa-cloud"},
    };
    for (const auto& c : cases) {
        const auto cond = map_weather_code_to_condition(c.code, c.day);
        EXPECT_EQ(cond, c.condition) << c.code.value_or(-1) << " day=" << c.day;
        // The glyph is looked up with the condition just computed, so the two tables must agree on
        // the condition names.
        EXPECT_EQ(weather_condition_glyph(cond, c.day), c.glyph) << cond;
    }
    // A condition name the glyph table does not know gets the partly cloudy glyph for day or
    // night.
    EXPECT_EQ(weather_condition_glyph("hail", true), "fa-cloud-sun");
    EXPECT_EQ(weather_condition_glyph("hail", false), "fa-cloud-moon");
}

TEST(PanelWeatherTables, TehranAndDayNightZone) {
    const auto rec = [](const char* text) { return ordered_json::parse(text); };
    // The coordinates 10, 10 are far from Tehran, so in these calls just the name can match. It is
    // compared without regard to case or surrounding spaces, in the record's fields or in the city
    // argument.
    EXPECT_TRUE(is_tehran_location(rec(R"({"city_en": " TEHRAN "})"), "", 10, 10));
    EXPECT_TRUE(is_tehran_location(rec(R"({"city_i18n": {"fa": "تهران"}})"), "", 10, 10));
    EXPECT_TRUE(is_tehran_location(rec("{}"), "تهران", 10, 10));
    // With an unhelpful name the position decides. The accepted box reaches between 0.34 and 0.36
    // degrees in latitude and between 0.44 and 0.46 degrees in longitude from the centre.
    EXPECT_TRUE(is_tehran_location(rec("{}"), "Karaj?", 35.6892 + 0.34, 51.389 - 0.44));
    EXPECT_FALSE(is_tehran_location(rec("{}"), "Karaj?", 35.6892 + 0.36, 51.389));
    EXPECT_FALSE(is_tehran_location(rec("{}"), "Karaj?", 35.6892, 51.389 + 0.46));
    // The whole name has to match; a longer name that starts with it does not count.
    EXPECT_FALSE(is_tehran_location(rec(R"({"city": "Tehranpars"})"), "", 10, 10));

    // A named zone wins. With "auto" or no zone, a position inside Iran or a record naming the
    // country gives Tehran's zone, even at 52.5, 13.4. Otherwise the result is empty, meaning no
    // zone is known.
    EXPECT_EQ(weather_day_night_zone(rec(R"({"timezone": "auto"})"), 32.0, 53.0), "Asia/Tehran");
    EXPECT_EQ(weather_day_night_zone(rec("{}"), 32.0, 53.0), "Asia/Tehran");
    EXPECT_EQ(weather_day_night_zone(rec(R"({"timezone": "Europe/Berlin"})"), 32.0, 53.0), "Europe/Berlin");
    EXPECT_EQ(weather_day_night_zone(rec(R"({"country": "Islamic Republic of Iran"})"), 52.5, 13.4),
              "Asia/Tehran");
    EXPECT_EQ(weather_day_night_zone(rec(R"({"country_code": "DE", "timezone": "auto"})"), 52.5, 13.4), "");

    // 2026-06-01 15:45 UTC is 19:15 in Tehran.
    EXPECT_EQ(hour_in_zone("Asia/Tehran", 1780328700), 19);
    EXPECT_EQ(hour_in_zone("Europe/Berlin", 1780328700), 17);
    // An unknown zone name gives no hour rather than an exception, so callers must handle the
    // empty result.
    EXPECT_EQ(hour_in_zone("Mars/Olympus", 1780328700), std::nullopt);
}

TEST(PanelWeatherTables, ProviderAnswersBecomePayloads) {
    const ordered_json rec = ordered_json::parse(
        R"({"city": "تهران", "city_i18n": {"fa": "تهران", "en": "Tehran"}, "updated_at": 1700000000.7})");
    // The defaults give no zone and a local hour of 12, which would count as day. A night result
    // under these defaults therefore comes from the answer itself.
    const auto build = [&](const char* answer, const std::string& zone = "", double now = 1780328700,
                           int local_hour = 12) {
        return build_weather_payload_from_response(ordered_json::parse(answer), "bertina", rec, "تهران", zone,
                                                   now, local_hour);
    };
    // This answer uses the nested form with the older field names and has no day flag. Its own
    // time, 20:00, makes it night although the local hour is 12.
    const auto p = build(R"({"hit": true, "data": {"current_weather":
                              {"temperature": -4.4, "weathercode": 71, "time": "2026-01-01T20:00"}}})");
    ASSERT_TRUE(p);
    // Comparing the dumped text also fixes the order of the keys, since ordered_json keeps
    // insertion order. The code and the day flag are strings, and the record's time 1700000000.7
    // loses its fraction.
    EXPECT_EQ(p->dump(), ordered_json::parse(R"({"temp": "-4°C", "temperature": "-4°C", "condition": "snow",
        "code": "71", "is_day": "0", "city": "تهران", "city_i18n": {"fa": "تهران", "en": "Tehran"},
        "source": "bertina", "location_updated_at": 1700000000})")
                             .dump());

    // No payload results from a reported miss, even with a temperature present, nor from a missing
    // temperature, a "current" that is not an object, or an answer that is an array.
    EXPECT_FALSE(build(R"({"hit": false, "current": {"temperature_2m": 1}})"));
    EXPECT_FALSE(build(R"({"current": {"weather_code": 1}})"));
    EXPECT_FALSE(build(R"({"current": 5})"));
    EXPECT_FALSE(build(R"([1, 2])"));

    // A code that is not a whole number counts as none.
    EXPECT_EQ((*build(R"({"current": {"temperature_2m": 5, "weather_code": "x", "is_day": 1}})"))["code"],
              "");
    // Cutting 2.5 down to 2 would have given partly cloudy, so the result shows that the code is
    // discarded.
    EXPECT_EQ(
        (*build(R"({"current": {"temperature_2m": 5, "weather_code": 2.5, "is_day": 1}})"))["condition"],
        "cloudy");
    // Neither a flag nor a time: the zone's hours (day until 20) before the console's own (until 18).
    const char* bare = R"({"current": {"temperature_2m": 5, "weather_code": 0}})";
    // The time is 19:15 in Tehran, before 20, so it is day, although hour 19 on the console would
    // be night. One hour later it is 20:15 and night, although the console's hour is 12.
    EXPECT_EQ((*build(bare, "Asia/Tehran", 1780328700, 19))["is_day"], "1");
    EXPECT_EQ((*build(bare, "Asia/Tehran", 1780328700 + 3600, 12))["is_day"], "0");
    EXPECT_EQ((*build(bare, "", 1780328700, 19))["is_day"], "0");
    EXPECT_EQ((*build(bare, "", 1780328700, 17))["condition"], "sunny");
}

// The service against the fake providers, on a clock the test moves.
struct WeatherService : ::testing::Test {
    // The order of these members matters: the server keeps its files below this directory, and the
    // environment variable needs the server's certificate file. Destruction runs in reverse, so
    // the directory goes last.
    test::TempDir dir;
    test::FakeWeatherServer server{dir.path() / "srv"};
    test::ScopedEnv ca{"SSL_CERT_FILE", server.ca_file().string()};
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    // Guards the published list, which the publish hook may fill while the test thread reads it.
    std::mutex mu;
    std::vector<ordered_json> published;
    int language = 0;
    // Declared last so that it is destroyed first, while the list, the mutex and the language its
    // hooks use still exist.
    std::unique_ptr<PanelWeather> weather;

    // Both provider addresses point at the same fake server; the request paths tell them apart. A
    // test that needs a location from the beginning writes it before calling this.
    void start() {
        PanelWeatherHooks hooks;
        hooks.publish = [this](const std::string& topic, const std::string& payload, bool retain) {
            EXPECT_EQ(topic, "smartpanel/weather");
            EXPECT_TRUE(retain);
            std::lock_guard lk(mu);
            published.push_back(ordered_json::parse(payload));
            return true;
        };
        hooks.language = [this] { return language; };
        weather = std::make_unique<PanelWeather>(
            std::move(hooks), PanelWeatherOptions{dir.path(), clock, server.base(), server.base()});
    }
    // May also be called on a running service: the next fetch works with the new record.
    void location(const char* text) { common::write_file(dir.path() / "location_config.json", text); }
    std::vector<ordered_json> sent() {
        std::lock_guard lk(mu);
        return published;
    }
    // Waits up to 10 s for a running refresh to end. Call it after a trigger or a tick and before
    // checking counts, or the checks race with the refresh.
    bool idle() {
        return test::wait_until([&] { return !weather->busy(); }, 10s);
    }
};

TEST_F(WeatherService, OpenMeteoFirstThenTheSecondServiceOnlyForTehran) {
    location(R"({"city": "تهران", "latitude": 35.7, "longitude": 51.4, "timezone": "Asia/Tehran"})");
    start();
    server.set_forecast(500, "{}");
    server.set_cache(200, R"({"hit": true, "data": {"current_weather": {"temperature": 12.5, "weathercode": 0,
                              "time": "2026-01-01T09:00"}}})");
    // The forecast request fails with 500, so the fetch goes on to the cache provider within the
    // same call.
    auto p = weather->fetch_weather_payload();
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["source"], "bertina");
    // 12.5 is a tie and goes to the even 12.
    EXPECT_EQ((*p)["temp"], "+12°C");
    EXPECT_EQ((*p)["condition"], "sunny");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target,
              "/v1/forecast?latitude=35.7&longitude=51.4&current=temperature_2m%2Cweather_code%2Cis_day"
              "&timezone=Asia%2FTehran");
    EXPECT_EQ(reqs[1].target, "/api/cache?lat=35.7&lon=51.4");

    // Elsewhere there is no second provider; a provider's answer that yields nothing is a failure.
    location(R"({"city": "Berlin", "latitude": 52.5, "longitude": 13.4})");
    // The forecast still answers 500. The cache count stays at the one request made for Tehran,
    // which shows that the second provider was not asked for Berlin.
    EXPECT_FALSE(weather->fetch_weather_payload());
    EXPECT_EQ(server.count("/api/cache"), 1u);
    EXPECT_NE(server.requests().back().target.find("timezone=auto"), std::string::npos);
    server.set_forecast(200, R"({"current": {}})");
    EXPECT_FALSE(weather->fetch_weather_payload());

    // The city in the console's language when the record has no plain city.
    location(R"({"latitude": 52.5, "longitude": 13.4, "city_i18n": {"fa": "برلین", "en": "Berlin"}})");
    server.set_forecast(200, R"({"current": {"temperature_2m": 22.5, "weather_code": 2, "is_day": 0}})");
    // The language hook is read during the fetch, so this change works without a restart. Language
    // 1 picks the English name.
    language = 1;
    p = weather->fetch_weather_payload();
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["city"], "Berlin");
    EXPECT_EQ((*p)["condition"], "partly_cloudy_night");
    EXPECT_EQ((*p)["source"], "open_meteo");
}

TEST_F(WeatherService, PreferencesFallBackToTehranAndAreWrittenOnce) {
    start();
    const auto pref = dir.path() / "weather_pref.json";
    // Starting without a location record or a preference file writes this default, and the exact
    // text fixes its layout.
    EXPECT_EQ(common::read_file(pref).value_or(""),
              "{\n  \"city\": \"تهران\",\n  \"latitude\": 35.6892,\n  \"longitude\": 51.389\n}");
    common::write_file(pref, R"({"city": "شیراز", "latitude": 29.6, "longitude": 52.5})");
    server.set_forecast(200, R"({"current": {"temperature_2m": 30, "weather_code": 0, "is_day": 1}})");
    const auto p = weather->fetch_weather_payload();
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["city"], "شیراز");
    EXPECT_EQ((*p)["city_i18n"], nullptr);
    // The preference record has no update time, so the payload leaves the key out instead of
    // sending an empty value.
    EXPECT_EQ(p->count("location_updated_at"), 0u);
    EXPECT_NE(server.requests().back().target.find("latitude=29.6&longitude=52.5"), std::string::npos);
    // The fetch used the edited file and must not have replaced it with the default.
    EXPECT_EQ(common::read_file(pref).value_or("").find("شیراز") != std::string::npos, true);
}

TEST_F(WeatherService, RefreshesThrottledFailuresRetriedEveryMinuteThenEveryQuarterHour) {
    location(R"({"city": "تهران", "latitude": 35.7, "longitude": 51.4, "updated_at": 1700000000})");
    start();
    server.set_forecast(500, "{}");
    server.set_cache(503, "{}");

    // A forced run that no provider serves publishes the unavailable form.
    ASSERT_TRUE(weather->trigger_weather_update(false));
    ASSERT_TRUE(idle());
    ASSERT_EQ(sent().size(), 1u);
    const auto u = sent()[0];
    EXPECT_EQ(u["unavailable"], true);
    EXPECT_EQ(u["source"], "unavailable");
    EXPECT_EQ(u["temp"], "");
    EXPECT_EQ(u["city"], "تهران");
    EXPECT_EQ(u["location_updated_at"], 1700000000);
    EXPECT_EQ(u["updated_at"], static_cast<long long>(clock->wall_seconds()));
    EXPECT_EQ(weather->failure_count(), 1);

    clock->advance(30s);
    // Just 30 s have passed since the last run, so an ordinary request is refused and starts
    // nothing.
    EXPECT_FALSE(weather->trigger_weather_update(false));
    EXPECT_TRUE(weather->trigger_weather_update(true));  // a location change is never refused
    ASSERT_TRUE(idle());
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(weather->failure_count(), 2);

    // After a failure the timer retries a minute after the last run, publishing nothing.
    const auto asked = server.count("/v1/forecast");
    const auto tick_after = [&](std::chrono::seconds d) {
        clock->advance(d);
        weather->tick();
        return idle();
    };
    // The last run was the location change. At 59 s the tick starts nothing; one second later the
    // minute is full and the retry happens.
    ASSERT_TRUE(tick_after(59s));
    EXPECT_EQ(server.count("/v1/forecast"), asked);
    ASSERT_TRUE(tick_after(1s));
    EXPECT_EQ(server.count("/v1/forecast"), asked + 1);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(weather->failure_count(), 3);

    // Back: published, and then only every 900 s.
    server.set_forecast(200, R"({"current": {"temperature_2m": 22.5, "weather_code": 2, "is_day": 0}})");
    ASSERT_TRUE(tick_after(60s));
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[2]["source"], "open_meteo");
    // One success clears the failure count, which moves the timer from the one minute retry to the
    // 900 s interval.
    EXPECT_EQ(weather->failure_count(), 0);
    ASSERT_TRUE(tick_after(899s));
    EXPECT_EQ(sent().size(), 3u);
    ASSERT_TRUE(tick_after(1s));
    EXPECT_EQ(sent().size(), 4u);
}

}  // namespace
}  // namespace qiv::automation
