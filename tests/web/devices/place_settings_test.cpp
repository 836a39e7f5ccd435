// The place, time zone and call-to-prayer settings and the pages' current weather: the name and
// temperature tables, the city list reader, and the routes through the real QIV_UI (web console
// in its thread) with a real broker, fake weather services on loopback HTTPS and fake
// timedatectl and hwclock first on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fake_weather_server.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/web_backend.hpp"
#include "web/devices/current_weather.hpp"
#include "web/devices/place_names.hpp"
#include "web/devices/place_settings.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace dev = qiv::web::devices;

namespace {

// A body that isn't JSON gives a discarded value instead of an exception here, so a broken reply
// shows up in the expectation that reads it, next to the route it belongs to.
ordered_json json_of(const test::HttpReply& r) {
    return ordered_json::parse(r.body, nullptr, false);
}

// A missing file is read as an empty string, which doesn't parse either, so a missing file and a
// malformed one both come back as a discarded value and fail the comparison that uses them.
ordered_json file_json(const fs::path& path) {
    return ordered_json::parse(common::read_file(path).value_or(""), nullptr, false);
}

// Minutes since midnight of "HH:MM:SS".
int minutes_of(const std::string& t) {
    // Reads fixed positions, so both fields need two digits. The seconds are dropped: "12:06:30"
    // gives 12 * 60 + 6 = 726.
    return std::stoi(t.substr(0, 2)) * 60 + std::stoi(t.substr(3, 2));
}

}  // namespace

TEST(PlaceNames, LatinAndArabicForms) {
    struct Case {
        const char* name;
        const char* language;
        const char* expected;
    };
    // Persian writes few vowels, so a name spelled letter by letter keeps few: گرگان becomes
    // "Grgan". The Arabic rows show Persian letters that Arabic lacks being replaced, gaf by jim
    // and che by two letters, while "fa" returns the stored name unchanged.
    const Case cases[] = {
        {"قم", "en", "Qom"},
        {"گرگان", "en", "Grgan"},
        {"نجف‌آباد", "en", "Njf Abad"},  // the zero-width non-joiner splits the words
        {"عربستان سعودی", "en", "Saudi Arabia"},
        {"كويت", "en", "Kuwait"},  // Arabic kaf and yeh read as Persian
        {"گرگان", "ar", "جرجان"},
        {"ایران", "ar", "إيران"},
        {"چابهار", "ar", "تشابهار"},
        {"گرگان", "fa", "گرگان"},
    };
    // The name and language are printed because the loop goes on after a failed row, and several
    // rows share a name.
    for (const auto& c : cases)
        EXPECT_EQ(dev::localize_place_name(c.name, c.language), c.expected) << c.name << " " << c.language;
}

TEST(PlaceNames, CountryTableAndZones) {
    const auto& data = dev::countries_cities_data();
    // An assertion that ends the test, since the lines below index entries 0 and 8 and would read
    // past a shorter table.
    ASSERT_EQ(data.size(), 11u);
    // The names are C strings, so the STREQ form is needed to compare their text instead of their
    // addresses.
    EXPECT_STREQ(data[0].name, "ایران");
    EXPECT_STREQ(data[0].cities[19].name, "کرمانشاه");  // lat_long.txt's 20 cities come first
    EXPECT_EQ(data[0].cities.size(), 104u);
    EXPECT_STREQ(data[8].timezone, "Asia/Muscat");
    EXPECT_EQ(data[8].cities.size(), 56u);
    // The three calls pass the same city, so the different zones come from the country alone. It
    // is understood in Persian and in English, and an unknown country ends at UTC.
    EXPECT_EQ(dev::get_timezone_from_city("x", "عراق"), "Asia/Baghdad");
    EXPECT_EQ(dev::get_timezone_from_city("x", "Iran"), "Asia/Tehran");
    EXPECT_EQ(dev::get_timezone_from_city("x", "X"), "UTC");
}

TEST(CurrentWeather, TemperatureFormat) {
    // The value is rounded to tenths and a zero tenth is dropped: 20.96 becomes 21.0 and then
    // "+21", while 20.5 keeps its digit. Zero carries a plus sign, and -7.04 becomes "-7", not
    // "-7.0".
    const std::pair<double, const char*> cases[] = {
        {20.96, "+21°C"}, {20.5, "+20.5°C"}, {-3.2, "-3.2°C"}, {0.02, "+0°C"}, {-7.04, "-7°C"}};
    for (const auto& [t, expected] : cases) EXPECT_EQ(dev::format_current_temperature(t), expected) << t;
}

TEST(PlaceSettings, ZoneNamesAndWholeNumbers) {
    // A name may have more than two levels. The check reads the zone database at the given path,
    // so the machine running the test needs one there.
    for (const char* zone : {"Asia/Tehran", "UTC", "America/Argentina/Buenos_Aires"})
        EXPECT_TRUE(dev::is_zone_name(zone, "/usr/share/zoneinfo")) << zone;
    // The rows are refused for different reasons: no name at all, climbing out of the database at
    // the start or in the middle, an absolute path, a well-formed name with no file, a directory
    // instead of a zone file, and characters after a valid name.
    for (const char* zone : {"", "../../x", "/etc/passwd", "Asia/../../etc/passwd", "Asia/Nowhere", "Asia",
                             "Asia/Tehran;reboot"})
        EXPECT_FALSE(dev::is_zone_name(zone, "/usr/share/zoneinfo")) << zone;

    // Text must be a whole number once its surrounding spaces are gone, while a JSON number is cut
    // to its whole part. So the number 3.9 gives 3, but the text "1.5" gives no value.
    EXPECT_EQ(dev::whole_number(ordered_json("12")), 12);
    EXPECT_EQ(dev::whole_number(ordered_json(" 7 ")), 7);
    EXPECT_EQ(dev::whole_number(ordered_json(3.9)), 3);
    EXPECT_FALSE(dev::whole_number(ordered_json("x")));
    EXPECT_FALSE(dev::whole_number(ordered_json("1.5")));
    EXPECT_FALSE(dev::whole_number(ordered_json(nullptr)));
}

TEST(PlaceSettings, CityListIsWrittenWhenEmptyAndReadTolerantly) {
    test::TempDir dir("qiv-place");
    dev::PlaceContext ctx;
    ctx.support_dir = dir.path();
    dev::PlaceSettings place(ctx);
    // A file with nothing but white space counts as empty, so the next call must fill it with the
    // default cities.
    ASSERT_TRUE(common::write_file(dir.path() / "lat_long.txt", "  \n"));
    place.ensure_lat_long_file();
    const auto text = common::read_file(dir.path() / "lat_long.txt").value_or("");
    // Searching backwards from position 0 can match only at position 0, which makes this a test of
    // how the text starts.
    EXPECT_EQ(text.rfind("تهران\t35.6892\t51.3890\n", 0), 0u);
    EXPECT_TRUE(text.ends_with("\nکرمانشاه\t34.3308\t47.0699")) << text;  // no final newline
    EXPECT_EQ(place.load_city_data().size(), 20u);

    // Six lines, three of them usable. The last two fields are the coordinates and the rest is the
    // name, so tabs and spaces both separate and the double space inside a name shrinks to one.
    // The blank line, the latitude "x" and the line with a single number are dropped without
    // failing the read.
    ASSERT_TRUE(common::write_file(dir.path() / "lat_long.txt",
                                   "ب\t1\t2\n\nبندر  امام 30.4 49.1\nبد\tx\t3\nالف 4\n  آ\t5.5\t6\n"));
    // The result is sorted by name, not by place in the file: آ comes from the last line and is
    // listed first.
    EXPECT_EQ(place.load_city_data(), ordered_json::parse(R"([
        {"name": "آ", "latitude": 5.5, "longitude": 6.0},
        {"name": "ب", "latitude": 1.0, "longitude": 2.0},
        {"name": "بندر امام", "latitude": 30.4, "longitude": 49.1}])"));
}

TEST(PlaceSettings, PlaceLoadAndSave) {
    test::TempDir dir("qiv-place");
    dev::PlaceContext ctx;
    ctx.support_dir = dir.path();
    dev::PlaceSettings place(ctx);
    const auto location = dir.path() / "location_config.json";

    // No file: the azan settings' place, answered but not written.
    auto loaded = place.load_location_config();
    // The directory is still empty here, so there are no stored azan settings either and the
    // answer is the built-in Tehran.
    EXPECT_EQ(loaded["city"], "تهران");
    EXPECT_EQ(loaded["timezone"], "Asia/Tehran");
    EXPECT_EQ(loaded["country_i18n"]["en"], "Iran");
    EXPECT_FALSE(fs::exists(location));

    // A city outside the country's list keeps its coordinates and gets the country's zone.
    auto saved = place.save_location_config({{"country", "عراق"},
                                             {"city", "حله"},
                                             {"latitude", 34.2},
                                             {"longitude", 43.87},
                                             {"timezone", "UTC"}});
    EXPECT_EQ(saved["latitude"], 34.2);
    EXPECT_EQ(saved["timezone"], "Asia/Baghdad");
    // Saving a place also carries its city into the azan settings, so the two files agree
    // afterwards.
    EXPECT_EQ(file_json(dir.path() / "azan.txt")["city"], "حله");

    // Names missing from a stored place are added and written back; a complete one stays as it is.
    ASSERT_TRUE(
        common::write_file(location, R"({"country": "قطر", "city": "دوحه", "city_i18n": {"fa": "دوحه"}})"));
    // The stored place lacks its zone and country names and has its city name in Persian only. The
    // load must fill in these without touching the name already there; "Dvhh" is دوحه written
    // letter by letter.
    loaded = place.load_location_config();
    EXPECT_EQ(loaded["timezone"], "Asia/Qatar");
    EXPECT_EQ(loaded["city_i18n"], ordered_json({{"fa", "دوحه"}, {"en", "Dvhh"}, {"ar", "دوحه"}}));
    EXPECT_EQ(file_json(location)["country_i18n"]["en"], "Qatar");
    // The file is put back in compact form and compared byte for byte, so a needless rewrite that
    // only changed the layout would show as well.
    const std::string complete = file_json(location).dump();
    ASSERT_TRUE(common::write_file(location, complete));
    place.load_location_config();
    EXPECT_EQ(common::read_file(location).value_or(""), complete);
}

namespace {

// QIV_UI with the fake weather services, timedatectl and hwclock, and a watcher on the broker.
class PlaceProcess : public ::testing::Test {
protected:
    // The order matters. The broker and the weather services must be up before the console gets
    // their addresses, `before` runs while the console is still stopped so that it finds its
    // support files at startup, and the watcher subscribes first so that the console's earliest
    // messages are recorded too.
    void start(const std::function<void(test::WebBackend&)>& before = {}) {
        test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        console = std::make_unique<test::WebBackend>("qiv-place");
        weather = std::make_unique<test::FakeWeatherServer>(console->dir() / "weather");
        ASSERT_TRUE(weather->ok());
        console->set_env("QIV_OPEN_METEO_URL", weather->base());
        console->set_env("QIV_BERTINA_WEATHER_URL", weather->base());
        // The console fetches over HTTPS and checks the certificate; this makes the fake server's
        // own authority the one it accepts.
        console->set_env("SSL_CERT_FILE", weather->ca_file().string());
        console->set_env("PATH", tools.path());
        // A fixed zone keeps the console's local times independent of the machine.
        console->set_env("TZ", "Asia/Tehran");
        if (before) before(*console);
        watcher = std::make_unique<common::MqttClient>(broker->client_options());
        watcher->set_message_callback(log.recorder());
        ASSERT_TRUE(watcher->connect(10s).ok());
        // Waits for the broker's answer to each subscription; a message published before that
        // would not reach the log.
        for (const char* topic : {"music/command", "qiv/weather/refresh", "smartpanel/weather"})
            ASSERT_TRUE(watcher->subscribe(topic, 1).wait(5s));
        ASSERT_TRUE(console->start()) << console->out().text();
    }

    test::HttpReply post(const std::string& path, const ordered_json& body) {
        return console->request("POST", path, body.dump());
    }
    // Open-Meteo requests of the web (the backend's also ask for is_day).
    std::size_t web_forecasts() const {
        // Requests pile up over the whole test, so callers take the count before a step and
        // compare the difference.
        std::size_t n = 0;
        for (const auto& r : weather->requests())
            if (r.path == "/v1/forecast" && r.target.find("is_day") == std::string::npos) ++n;
        return n;
    }
    std::vector<std::vector<std::string>> timedatectl() const { return tools.calls("timedatectl"); }

    // Members are destroyed in reverse order, so this order counts: the watcher goes before the
    // log its callback fills, the weather server before the console whose directory holds its
    // files, and the broker after the console.
    test::FakeTools tools{{"timedatectl", "hwclock", "sudo"}};
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<test::WebBackend> console;
    std::unique_ptr<test::FakeWeatherServer> weather;
    test::MessageLog log;
    std::unique_ptr<common::MqttClient> watcher;
};

}  // namespace

TEST_F(PlaceProcess, PlaceSaveSetsZoneCopiesAndWeather) {
    start([&](test::WebBackend& c) {
        // Both services fail from before the start, so no weather fetched at startup can reach the
        // first request below.
        weather->set_forecast(500, "{}");
        weather->set_cache(500, "{}");
        fs::create_directories(c.support());
        // A place without a city (near Tehran by its coordinates).
        ASSERT_TRUE(
            common::write_file(c.support() / "location_config.json",
                               R"({"country": "ایران", "city": "", "latitude": 35.7, "longitude": 51.4})"));
    });

    // No city and no provider: nothing to show.
    auto r = console->request("GET", "/api/weather/current");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(json_of(r)["error"], "weather unavailable");

    // The save takes the table's coordinates and zone, whatever the body sent.
    weather->set_forecast(200, R"({"current":{"temperature_2m":20.96,"weather_code":3}})");
    // The second service still answers 500, so Baghdad's weather can only come from Open-Meteo.
    // The coordinates 1 and 1 are wrong on purpose: they must not survive the save.
    r = post("/api/location/config",
             {{"country", "عراق"}, {"city", "بغداد"}, {"latitude", 1}, {"longitude", 1}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = json_of(r);
    EXPECT_EQ(answer["weather_refresh"], true);
    const auto stored = file_json(console->support() / "location_config.json");
    EXPECT_EQ(stored["latitude"], 33.3152);
    EXPECT_EQ(stored["longitude"], 44.3661);
    EXPECT_EQ(stored["timezone"], "Asia/Baghdad");
    EXPECT_EQ(stored["city_i18n"], ordered_json({{"fa", "بغداد"}, {"en", "Baghdad"}, {"ar", "بغداد"}}));
    EXPECT_EQ(stored["country_i18n"], ordered_json({{"fa", "عراق"}, {"en", "Iraq"}, {"ar", "العراق"}}));
    // The answer is the stored record itself, including its update time, which the weather check
    // further down relies on.
    EXPECT_EQ(answer["config"], stored);
    const auto azan = file_json(console->support() / "azan.txt");
    EXPECT_EQ(azan["city"], "بغداد");
    EXPECT_EQ(azan["latitude"], 33.3152);
    // Comparing the whole object also refuses extra keys in the backend's copy of the place.
    EXPECT_EQ(file_json(console->support() / "weather_pref.json"),
              ordered_json({{"city", "بغداد"}, {"latitude", 33.3152}, {"longitude", 44.3661}}));
    // Compares the complete call lists, so one save means one zone change followed up by one write
    // of the system time to the hardware clock.
    EXPECT_EQ(timedatectl(), (std::vector<std::vector<std::string>>{{"set-timezone", "Asia/Baghdad"}}));
    EXPECT_EQ(tools.calls("hwclock"), (std::vector<std::vector<std::string>>{{"--systohc"}}));
    ASSERT_TRUE(log.wait_count("qiv/weather/refresh", 1, 10s));
    EXPECT_TRUE(test::has_message(log, "qiv/weather/refresh", "\"location_change\""));

    // The backend fetches Baghdad's weather and publishes it for the panels.
    const auto baghdad_published = [&] {
        // Looks for the city instead of counting messages, since a publication for the earlier
        // place may already be in the log.
        for (const auto& m : log.all())
            if (m.topic == "smartpanel/weather" &&
                ordered_json::parse(m.payload, nullptr, false).value("city", "") == "بغداد")
                return true;
        return false;
    };
    ASSERT_TRUE(test::wait_until(baghdad_published, 30s)) << console->out().text();

    // The pages' weather: asked once, then from the cache.
    const auto asked = web_forecasts();
    r = console->request("GET", "/api/weather/current");
    ASSERT_EQ(r.status, 200) << r.body;
    auto w = json_of(r);
    EXPECT_EQ(w["weather"]["temp"], "+21°C");
    EXPECT_EQ(w["weather"]["code"], "3");
    EXPECT_EQ(w["weather"]["source"], "open_meteo");
    EXPECT_EQ(w["weather"]["city"], "بغداد");
    // Ties the weather to the save it was fetched for: the record carries the update time of the
    // stored place.
    EXPECT_EQ(w["weather"]["location_updated_at"], stored["updated_at"]);
    EXPECT_FALSE(w.contains("cached"));
    EXPECT_EQ(web_forecasts(), asked + 1);
    // The backend's requests are in the same list, so one exact match anywhere is enough. The
    // match also fixes the encoding, with the comma as %2C and the slash of the zone as %2F.
    bool query_seen = false;
    for (const auto& q : weather->requests())
        query_seen |= q.target ==
                      "/v1/forecast?latitude=33.3152&longitude=44.3661&current=temperature_2m%2Cweather_code"
                      "&timezone=Asia%2FBaghdad";
    EXPECT_TRUE(query_seen);
    w = json_of(console->request("GET", "/api/weather/current"));
    EXPECT_EQ(w["cached"], true);
    EXPECT_EQ(w["weather"]["temp"], "+21°C");
    EXPECT_EQ(web_forecasts(), asked + 1);

    // Tehran with Open-Meteo down: the second service, rounded to whole degrees. The save empties
    // the cache.
    const auto published = log.count("smartpanel/weather");
    // Both answers are changed before the save, because the save itself makes the backend fetch
    // again.
    weather->set_forecast(500, "{}");
    weather->set_cache(200,
                       R"({"hit":true,"data":{"current_weather":{"temperature":20.5,"weathercode":1}}})");
    ASSERT_EQ(post("/api/location/config", {{"country", "ایران"}, {"city", "تهران"}}).status, 200);
    ASSERT_TRUE(log.wait_count("smartpanel/weather", published + 1, 30s));  // the backend's run is over
    w = json_of(console->request("GET", "/api/weather/current"));
    // The second service sent 20.5. It shows as "+20°C", where Open-Meteo's 20.5 would keep its
    // tenth and rounding half up would give 21.
    EXPECT_EQ(w["weather"]["temp"], "+20°C");
    EXPECT_EQ(w["weather"]["source"], "bertina");
    EXPECT_EQ(w["weather"]["code"], "1");
    EXPECT_FALSE(w.contains("cached"));

    // Both down: the unavailable record, and no provider is asked for a while.
    weather->set_cache(500, "{}");
    // Open-Meteo has been failing since the previous step, so changing the second service leaves
    // none that works. Saving the same city again empties the cache, without which the "+20°C"
    // record would be served.
    ASSERT_EQ(post("/api/location/config", {{"country", "ایران"}, {"city", "تهران"}}).status, 200);
    const auto before_fail = web_forecasts();
    w = json_of(console->request("GET", "/api/weather/current"));
    EXPECT_EQ(w["weather"]["unavailable"], true);
    EXPECT_EQ(w["weather"]["source"], "unavailable");
    EXPECT_EQ(w["weather"]["temp"], "");
    EXPECT_EQ(w["weather"]["city"], "تهران");
    // One attempt for the first request and none for the second: the failure is cached like a
    // success, and the second answer is marked as cached.
    EXPECT_EQ(web_forecasts(), before_fail + 1);
    w = json_of(console->request("GET", "/api/weather/current"));
    EXPECT_EQ(w["cached"], true);
    EXPECT_EQ(w["weather"]["unavailable"], true);
    EXPECT_EQ(web_forecasts(), before_fail + 1);
    // Three saves with a valid zone, Baghdad, Tehran and Tehran: saving an unchanged place sets
    // the zone again.
    EXPECT_EQ(timedatectl().size(), 3u);

    // A zone that names no file of the zone database is stored but never reaches timedatectl.
    r = post("/api/location/config", {{"country", "X"}, {"timezone", "../../x"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Country "X" is not in the table, so there is no zone to replace the one in the body and it
    // is stored as sent.
    EXPECT_EQ(file_json(console->support() / "location_config.json")["timezone"], "../../x");
    EXPECT_EQ(timedatectl().size(), 3u);

    r = console->request("GET", "/api/location/cities");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "کشور نامعتبر است");
    // The query is عراق in percent-encoded UTF-8. No language is asked for, so the answer falls
    // back to "fa".
    const auto cities =
        json_of(console->request("GET", "/api/location/cities?country=%D8%B9%D8%B1%D8%A7%D9%82"));
    EXPECT_EQ(cities["timezone"], "Asia/Baghdad");
    EXPECT_EQ(cities["lang"], "fa");
    EXPECT_EQ(cities["cities"][0]["id"], "اربیل");  // sorted by name
}

TEST_F(PlaceProcess, AzanSettingsPrayerTimesAndStop) {
    // The two files disagree on the city on purpose, to show which one wins. The volume 9 and the
    // active third call are there for the save further down, which must keep the first and switch
    // off the second.
    start([](test::WebBackend& c) {
        fs::create_directories(c.support());
        ASSERT_TRUE(common::write_file(
            c.support() / "location_config.json",
            R"({"country": "ایران", "city": "مشهد", "latitude": 36.3172, "longitude": 59.608, "timezone": "Asia/Tehran"})"));
        ASSERT_TRUE(common::write_file(c.support() / "azan.txt",
                                       R"({"city": "تهران", "latitude": 35.6892, "longitude": 51.389,
                                           "azan2_vol": 9, "azan3_active": true, "calculation_method": "MWL"})"));
    });

    // The place overrides the stored city in the answer only.
    auto config = json_of(console->request("GET", "/api/azan/config"))["config"];
    EXPECT_EQ(config["city"], "مشهد");
    EXPECT_EQ(config["latitude"], 36.3172);
    EXPECT_EQ(file_json(console->support() / "azan.txt")["city"], "تهران");
    const std::pair<const char*, const char*> methods[] = {
        {"MWL", "mwl"}, {" Jafari ", "jafari"}, {"foo", "tehran"}};
    for (const auto& [stored, read] : methods) {
        // Reads the file again for each row so that only the method changes. The running console
        // must pick up the edit at its next request; the name is trimmed and put in lower case,
        // and an unknown one reads as "tehran".
        auto file = file_json(console->support() / "azan.txt");
        file["calculation_method"] = stored;
        ASSERT_TRUE(common::write_file(console->support() / "azan.txt", file.dump()));
        EXPECT_EQ(json_of(console->request("GET", "/api/azan/config"))["config"]["calculation_method"], read);
    }

    // An absent flag switches its call off; an unreadable volume keeps the stored one.
    auto r = post("/api/azan/config", {{"azan1_active", true},
                                       {"azan1_No", "12"},
                                       {"azan1_vol", "7"},
                                       {"azan1_moazen", " a.mp3 "},
                                       {"azan2_vol", "x"},
                                       {"azan4_No", "x"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Numbers sent as text are stored as numbers and the file name is trimmed. The unreadable
    // volume keeps 9, while the unreadable azan4_No, which had no stored value, becomes 0.
    const auto saved = file_json(console->support() / "azan.txt");
    EXPECT_EQ(json_of(r)["config"], saved);
    EXPECT_EQ(saved["azan1_active"], true);
    EXPECT_EQ(saved["azan1_No"], 12);
    EXPECT_EQ(saved["azan1_vol"], 7);
    EXPECT_EQ(saved["azan1_moazen"], "a.mp3");
    EXPECT_EQ(saved["azan2_vol"], 9);
    EXPECT_EQ(saved["azan3_active"], false);
    EXPECT_EQ(saved["azan4_No"], 0);
    // Unlike the GET above, the save writes the place's city into the file, replacing Tehran.
    EXPECT_EQ(saved["city"], "مشهد");

    r = post("/api/azan/prayer_times",
             {{"latitude", 35.6892}, {"longitude", 51.389}, {"method", "tehran"}, {"date", "2024-06-21"}});
    ASSERT_EQ(r.status, 200) << r.body << console->out().text();
    const auto times = json_of(r)["times"];
    // Solar noon can be worked out by hand. Tehran lies 52.5 - 51.389 = 1.111 degrees west of its
    // zone's meridian, at 4 minutes a degree about 4.4 minutes, and the sun runs nearly 2 minutes
    // late in late June: about 12:06. The margin of one minute absorbs the rounding.
    EXPECT_NEAR(minutes_of(times["Dhuhr"]), 12 * 60 + 6, 1) << times.dump();
    EXPECT_TRUE(times.contains("Fajr") && times.contains("Isha") && times.contains("date")) << times.dump();
    r = post("/api/azan/prayer_times", {{"longitude", 51.389}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "مختصات نامعتبر است");
    // A method named in a request is not replaced by the default as a stored one is: an unknown
    // name fails the calculation.
    EXPECT_EQ(
        post("/api/azan/prayer_times", {{"latitude", 35}, {"longitude", 51}, {"method", "nope"}}).status,
        500);

    // This test wrote no city file, so these are the 20 default cities.
    EXPECT_EQ(json_of(console->request("GET", "/api/azan/cities"))["cities"].size(), 20u);

    // Recordings: uploaded under a free name, listed, deleted.
    for (const char* expected : {"call.mp3", "call_1.mp3"}) {
        // The same name is sent twice, and the second upload must not overwrite the first, so it
        // is stored as call_1.mp3.
        r = console->upload("/api/azan/upload", "file", "call.mp3", std::string(4096, 'x'));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json_of(r)["filename"], expected);
    }
    EXPECT_EQ(json_of(console->request("GET", "/api/azan/files"))["files"].size(), 2u);
    ASSERT_EQ(
        console->request("DELETE", "/api/azan/delete", R"({"filenames": ["call.mp3", "call_1.mp3"]})").status,
        200);
    EXPECT_EQ(json_of(console->request("GET", "/api/azan/files"))["files"], ordered_json::array());

    // Stop: the azan sender by its client id; an RTP sender of anything else keeps running.
    const auto ffmpeg = common::Child::spawn({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-re", "-f",
                                              "lavfi", "-i", "sine=frequency=440:duration=60", "-c:a",
                                              "pcm_mulaw", "-f", "rtp", "rtp://127.0.0.1:47321"});
    // The tone lasts 60 seconds and is sent at playing speed, so the process is still alive at the
    // last check unless something ended it.
    ASSERT_TRUE(ffmpeg);
    ASSERT_TRUE(common::write_file(console->support() / "azan_status.json",
                                   R"({"playing": false, "status": "playing", "client_id": "azan_Hall_2",
                                       "file_name": "a.mp3", "azan_index": 2, "speaker": 5, "updated_at": 1.5})"));
    auto status = json_of(console->request("GET", "/api/azan/status"));
    // The stored record says "playing": false but has the status "playing"; the answer follows the
    // status.
    EXPECT_EQ(status["playing"], true);
    EXPECT_EQ(status["client_id"], "azan_Hall_2");
    EXPECT_EQ(status["azan_index"], 2);
    ASSERT_EQ(console->request("POST", "/api/azan/stop").status, 200);
    ASSERT_TRUE(log.wait_count("music/command", 1, 10s));
    const auto stop = ordered_json::parse(log.all().back().payload, nullptr, false);
    EXPECT_EQ(stop["command"], "stop");
    EXPECT_EQ(stop["client_id"], "azan_Hall_2");
    status = json_of(console->request("GET", "/api/azan/status"));
    EXPECT_EQ(status["playing"], false);
    EXPECT_EQ(status["status"], "idle");
    // The stop also resets the stored record, so the idle answer doesn't depend on the console's
    // memory.
    EXPECT_EQ(file_json(console->support() / "azan_status.json")["status"], "idle");
    // A result from poll would mean that the process has ended; none means it is still sending.
    EXPECT_FALSE(ffmpeg->poll()) << "the other RTP sender was ended";
}
