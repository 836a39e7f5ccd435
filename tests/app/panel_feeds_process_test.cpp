// The panel feeds in the real QIV_UI: the clock, the weather, the background picture and the
// mode icons on the local broker.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/fake_weather_server.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/ping_barrier.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A 640x480 opaque PNG: red edges around a green centre.
std::string test_png() {
    std::vector<std::uint8_t> px;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            px.insert(px.end(), {static_cast<std::uint8_t>(x < 80 || x >= 560 ? 255 : 0),
                                 static_cast<std::uint8_t>(x < 80 || x >= 560 ? 0 : 255), 0, 255});
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = 640;
    png.height = 480;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&png, nullptr, &size, 0, px.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&png, out.data(), &size, 0, px.data(), 0, nullptr);
    out.resize(size);
    return out;
}

// Reads on until `needle` has shown `n` times.
bool wait_for_count(test::OutputWatch& out, const std::string& needle, std::size_t n,
                    std::chrono::milliseconds timeout) {
    return test::wait_until(
        [&] {
            std::size_t seen = 0;
            for (auto at = out.text().find(needle); at != std::string::npos;
                 at = out.text().find(needle, at + needle.size()))
                ++seen;
            if (seen >= n) return true;
            out.wait_for("\n\x01", 50ms);  // a text never written: reads what came meanwhile
            return false;
        },
        timeout);
}

// Every retained message a fresh subscriber gets on `filter`.
std::map<std::string, std::string> retained(test::MosquittoBroker& broker, const std::string& filter) {
    return test::retained_under(broker.client_options(), filter)
        .value_or(std::map<std::string, std::string>{});
}

// A server console with the Font Awesome assets on its own broker; `env` adds to its environment.
struct PanelConsole {
    test::TempDir dir{"qiv-panel-feeds"};
    test::MosquittoBroker broker{
        {.websocket = false, .tls = false, .username = "", .password = "", .tcp_port = 1883}};
    fs::path root = dir.path() / "root";
    fs::path support = root / "Support";
    test::MessageLog log;
    std::unique_ptr<common::MqttClient> watcher;
    std::unique_ptr<common::Child> child;
    std::unique_ptr<test::OutputWatch> out;
    // Also what a backend that died or hung left behind.
    test::BackendGuard guard{child, dir.path() / "root"};

    PanelConsole() {
        fs::create_directories(support);
        fs::create_directories(dir.path() / "userdata");
        fs::create_directories(root / "static/css");
        fs::create_directories(root / "static/webfonts");
        fs::copy_file("/usr/share/fonts-font-awesome/css/font-awesome.css", root / "static/css/all.min.css");
        fs::copy_file("/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.ttf",
                      root / "static/webfonts/fa-solid-900.ttf");
        common::write_file(
            support / "Set_Console.txt",
            nlohmann::json{{"console_account", {{"Sp_Name", "Hall"}, {"MQTT IP", "127.0.0.1"}}},
                           {"sip_enabled", false}}
                .dump(4));
    }
    // Starts the broker, a watcher on smartpanel/# and QIV_UI; false (with the reason) on failure.
    ::testing::AssertionResult start(const std::map<std::string, std::string>& env = {}) {
        if (!broker.start()) return ::testing::AssertionFailure() << broker.error();
        watcher = std::make_unique<common::MqttClient>(broker.client_options());
        watcher->set_message_callback(log.recorder());
        if (!watcher->connect(5s).ok() || !watcher->subscribe("smartpanel/#", 1).wait(5s))
            return ::testing::AssertionFailure() << "watcher";
        common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env = test::backend_test_env(root, dir.path() / "userdata");
        for (const auto& [k, v] : env) opts.extra_env[k] = v;
        child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
        if (!child) return ::testing::AssertionFailure() << "spawn";
        out = std::make_unique<test::OutputWatch>(*child);
        return ::testing::AssertionSuccess();
    }
    std::string text() const { return out ? out->text() : std::string(); }
    std::string last(const std::string& topic) const {
        std::string payload = "?";
        for (const auto& m : log.all())
            if (m.topic == topic) payload = m.payload;
        return payload;
    }
    ~PanelConsole() {
        if (child) test::stop_backend(*child, *out);
    }
};

}  // namespace

TEST(PanelFeedsProcess, PublishesTimeBackgroundAndModeIcons) {
    PanelConsole con;
    auto& broker = con.broker;
    auto& log = con.log;
    const auto support = con.support;
    const auto background = support / "smartpanel_background.img";
    common::write_file(background, test_png());
    ASSERT_TRUE(con.start());
    auto& watcher = *con.watcher;
    auto& out = *con.out;

    // Published after the connection on its own; a reload of the same file sends nothing more.
    ASSERT_TRUE(log.wait_count("smartpanel/background", 1, 60s)) << out.text();
    watcher.publish("qiv/smartpanel/background/reload", R"({"ts":1})", 1).wait(5s);
    watcher
        .publish(
            "smartpanel/home_modes/registry",
            R"({"modes": [{"id": "presence", "name": "presence", "icon": "fa-home", "builtin": true, "order": 0},
                                  {"id": "night", "name": "night", "icon": "fa-moon", "builtin": true, "order": 1}]})",
            1, true)
        .wait(5s);
    ASSERT_TRUE(log.wait_count("smartpanel/home_modes/icon/night", 1, 30s)) << out.text();
    ASSERT_TRUE(log.wait_count("smartpanel/time", 1, 30s)) << out.text();
    ASSERT_TRUE(log.wait_count("smartpanel/timestamp", 1, 15s)) << out.text();
    auto kept = retained(broker, "smartpanel/#");
    const std::string bg = kept["smartpanel/background"];
    ASSERT_EQ(bg.size(), 231432u);
    EXPECT_EQ(bg.substr(0, 8), std::string("IX\xE0\x01\xE0\x01\0\0", 8));
    EXPECT_TRUE(std::regex_match(kept["smartpanel/time"], std::regex("[0-2][0-9]:[0-5][0-9]")))
        << kept["smartpanel/time"];
    EXPECT_EQ(kept.count("smartpanel/timestamp"), 0u);
    EXPECT_EQ(kept["smartpanel/home_modes/icon/night"].size(), 5128u);
    EXPECT_EQ(log.count("smartpanel/background"), 1u);

    // A file that does not decode leaves the retained picture alone.
    common::write_file(background, "not a picture");
    watcher.publish("qiv/smartpanel/background/reload", R"({"ts":2})", 1).wait(5s);
    const std::string broken = "⚠️ Error opening smartpanel background image: ";
    ASSERT_TRUE(out.wait_for(broken, 15s)) << out.text();
    // Reloads run one after the other: once the next one has failed too, the first has ended,
    // and a clear it sent is on the broker once the pong is back.
    watcher.publish("qiv/smartpanel/background/reload", R"({"ts":2.5})", 1).wait(5s);
    ASSERT_TRUE(wait_for_count(out, broken, 2, 15s)) << out.text();
    ASSERT_TRUE(test::ping_barrier(watcher, log)) << out.text();
    EXPECT_EQ(retained(broker, "smartpanel/background")["smartpanel/background"], bg);

    // Gone: the retained picture is cleared.
    fs::remove(background);
    watcher.publish("qiv/smartpanel/background/reload", R"({"ts":3})", 1).wait(5s);
    ASSERT_TRUE(log.wait_count("smartpanel/background", 2, 15s)) << out.text();
    EXPECT_EQ(con.last("smartpanel/background"), "");
    EXPECT_TRUE(retained(broker, "smartpanel/background").empty());

    // Chip ids seen by the panels are kept on disk.
    watcher.publish("smartpanel/chipids", "A1B2C3", 1).wait(5s);
    watcher.publish("smartpanel/chipids", std::string(33, 'x'), 1).wait(5s);
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto j = nlohmann::json::parse(
                common::read_file(support / "smartpanel_chipids.json").value_or(""), nullptr, false);
            return j.is_object() && j.size() == 1 && j.contains("A1B2C3");
        },
        10s))
        << out.text();
}

TEST(PanelFeedsProcess, PublishesWeatherAndItsIconOnRefresh) {
    PanelConsole con;
    test::FakeWeatherServer weather{con.dir.path() / "weather"};
    ASSERT_TRUE(weather.ok());
    weather.set_forecast(500, "{}");
    weather.set_cache(500, "{}");
    common::write_file(con.support / "location_config.json", R"({"city": "تهران",
        "city_i18n": {"fa": "تهران", "en": "Tehran"}, "latitude": 35.6892, "longitude": 51.389,
        "timezone": "Asia/Tehran", "updated_at": 1765000000})");
    ASSERT_TRUE(con.start({{"QIV_OPEN_METEO_URL", weather.base()},
                           {"QIV_BERTINA_WEATHER_URL", weather.base()},
                           {"SSL_CERT_FILE", weather.ca_file().string()}}));
    auto& log = con.log;
    auto& out = *con.out;
    const auto refresh = [&] {
        // The run before has ended: a refresh during a run becomes an unforced run after it. The
        // end of a run shows nowhere outside the process, so only a pause covers it.
        std::this_thread::sleep_for(500ms);
        con.watcher->publish("qiv/weather/refresh", R"({"action":"location_change"})", 1).wait(5s);
    };

    // The first run finds neither provider: the panels get nothing and a retry is due.
    ASSERT_TRUE(out.wait_for("⚠️ Weather offline, retry #1 in 60s", 30s)) << out.text();
    EXPECT_EQ(weather.count("/v1/forecast"), 1u);
    EXPECT_EQ(weather.count("/api/cache"), 1u);
    EXPECT_EQ(log.count("smartpanel/weather"), 0u);

    weather.set_forecast(200, R"({"current":{"temperature_2m":22.5,"weather_code":2,"is_day":0}})");
    refresh();
    ASSERT_TRUE(log.wait_count("smartpanel/weather/icon", 1, 30s)) << out.text();
    std::map<std::string, std::string> kept;
    ASSERT_TRUE(test::wait_until(
        [&] {
            kept = retained(con.broker, "smartpanel/weather/#");
            return kept.contains("smartpanel/weather") && kept.contains("smartpanel/weather/icon");
        },
        10s));
    const auto w = nlohmann::json::parse(kept["smartpanel/weather"]);
    EXPECT_EQ(w["temp"], "+22°C");
    EXPECT_EQ(w["temperature"], "+22°C");
    EXPECT_EQ(w["condition"], "partly_cloudy_night");
    EXPECT_EQ(w["code"], "2");
    EXPECT_EQ(w["is_day"], "0");
    EXPECT_EQ(w["source"], "open_meteo");
    EXPECT_EQ(w["city"], "تهران");
    EXPECT_EQ(w["location_updated_at"], 1765000000);
    const std::string icon = kept["smartpanel/weather/icon"];
    ASSERT_EQ(icon.size(), 20632u);
    EXPECT_EQ(icon.substr(0, 8), std::string("IX\x8C\0\x8C\0\0\0", 8));

    // The same glyph is not sent again. A run sends its icon after its weather, on the same
    // client, so a run's icon is in before the next run's weather.
    refresh();
    ASSERT_TRUE(log.wait_count("smartpanel/weather", 2, 30s)) << out.text();

    // Both providers down on a forced refresh: the unavailable form; the icon stays.
    weather.set_forecast(500, "{}");
    refresh();
    ASSERT_TRUE(log.wait_count("smartpanel/weather", 3, 30s)) << out.text();
    EXPECT_EQ(log.count("smartpanel/weather/icon"), 1u);
    kept = retained(con.broker, "smartpanel/weather/#");
    const auto u = nlohmann::json::parse(kept["smartpanel/weather"]);
    EXPECT_EQ(u["unavailable"], true);
    EXPECT_EQ(u["source"], "unavailable");
    EXPECT_EQ(u["temp"], "");
    EXPECT_EQ(u["city"], "تهران");
    // One more run, so the one before has sent all it would: still no clear of the icon.
    weather.set_forecast(200, R"({"current":{"temperature_2m":22.5,"weather_code":2,"is_day":0}})");
    refresh();
    ASSERT_TRUE(log.wait_count("smartpanel/weather", 4, 30s)) << out.text();
    EXPECT_EQ(log.count("smartpanel/weather/icon"), 1u);
    EXPECT_EQ(retained(con.broker, "smartpanel/weather/icon")["smartpanel/weather/icon"], icon);
    EXPECT_EQ(weather.count("/api/cache"), 2u);  // asked only when Open-Meteo failed
}
