// The air-quality monitor in headless chromium, from a phone on another host signed in as the
// administrator: a sensor's readings show against their limits and follow the sensor on the same
// load, the chart grows, the alarm is turned off from the page, and limits typed in the page are
// what the console stores. A sensor serial goes in as text.
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

ordered_json stored(const PagesConsole& c, const char* name) {
    return ordered_json::parse(common::read_file(c.root() / "Support" / name).value_or("null"), nullptr,
                               false);
}

}  // namespace

TEST(WebPagesProcess, AirQualityReadingsLimitsAndArmingFromThePage) {
    PagesConsole console(program("/web/shell/qiv_console_web"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    common::MqttOptions o;
    o.host = "127.0.0.1";
    common::MqttClient sensor(o);
    ASSERT_TRUE(sensor.connect(10s).ok());
    const auto reading = [&](const std::string& serial, const std::string& payload) {
        ASSERT_TRUE(sensor.publish("/QIV/AIR" + serial, payload, 1).wait(5s));
    };
    // The console's listener subscribes after start: send until the console has the reading.
    ASSERT_TRUE(wait_until(
        [&] {
            reading("2504", R"({"pm25":80,"co2":600,"temp":"22.5","hv":"#"})");
            const auto r = console.local("GET", "/api/air_quality/live?serial=2504");
            const auto body = ordered_json::parse(r.body, nullptr, false);
            return body.is_object() && body["active_keys"].size() == 3;
        },
        30s))
        << console.out().text();

    std::string error;
    const bool ran = as_remote_user(
        console, "admin", "907318",
        [&](WebBrowser& b, const std::string& base) {
            ASSERT_TRUE(b.go(base + "/air_quality"));
            ASSERT_TRUE(settled(b));
            // The default name is said in the page's language (once the settings are in); the
            // sensor's label keeps one line.
            ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#aq-thresholds tr').length > 1;"));
            EXPECT_EQ(
                b.run("const l = document.querySelector('label[for=aq-serial]');"
                      "return [document.getElementById('aq-name').textContent === QIV.t('aq.title'),"
                      " l.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(l).lineHeight)];"),
                ordered_json({true, true}));
            const std::string tiles =
                "return [...document.querySelectorAll('#aq-readings li')].map((li) => "
                "li.dataset.key + ' ' + li.dataset.level + ' ' + "
                "li.querySelector('.aq-number').textContent);";
            ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#aq-readings li').length === 3;"));
            // Keys in the sensor list's order; pm2.5 above the critical limit of the default preset.
            EXPECT_EQ(b.run(tiles),
                      ordered_json({"temperature ok 22.5 °C", "pm25 crit 80 µg/m³", "co2 ok 600 ppm"}));
            EXPECT_EQ(b.run("return document.getElementById('aq-index').dataset.level;"), "crit");
            EXPECT_EQ(b.run("return document.getElementById('aq-serial').value;"), "2504");
            b.run("window.sameLoad = true; return true;");

            // The next reading follows on the same load, and the chart of pm2.5 has both.
            reading("2504", R"({"pm25":20,"co2":1200,"temperature":22.5})");
            EXPECT_TRUE(b.wait_for(
                "return document.querySelector('#aq-readings li[data-key=pm25]')?.dataset.level === 'ok';"));
            EXPECT_EQ(b.run(tiles),
                      ordered_json({"temperature ok 22.5 °C", "pm25 ok 20 µg/m³", "co2 warn 1200 ppm"}));
            EXPECT_EQ(b.run("return document.getElementById('aq-index').dataset.level;"), "warn");
            EXPECT_TRUE(b.wait_for("return document.getElementById('aq-chart').dataset.points === '2';"));
            EXPECT_EQ(b.run("return document.querySelectorAll('#aq-chart polyline').length;"), 1);
            EXPECT_EQ(b.run("return window.sameLoad === true;"), true);

            // Off, then the stored flag says so.
            EXPECT_EQ(b.run("return document.getElementById('aq-arm').dataset.armed;"), "true");
            ASSERT_TRUE(b.click("#aq-arm"));
            EXPECT_TRUE(b.wait_for("return document.getElementById('aq-arm').dataset.armed === 'false';"));
            EXPECT_EQ(stored(console, "air_quality_runtime.json")["armed"], false);

            // Limits: a preset, one limit changed by hand, saved; the stored limits are the page's.
            b.run(
                "const s = document.getElementById('aq-preset'); s.value = 'office_comfort';"
                "s.dispatchEvent(new Event('change')); return true;");
            EXPECT_EQ(b.run("return document.querySelector('#aq-thresholds tr[data-key=pm25] "
                            "input[data-limit=warn_max]').value;"),
                      "25");
            b.run(
                "const i = document.querySelector('#aq-thresholds tr[data-key=co2] "
                "input[data-limit=crit_max]');"
                "i.value = '1100'; i.dispatchEvent(new Event('input')); return true;");
            EXPECT_EQ(b.run("return document.getElementById('aq-preset').value;"), "custom");
            ASSERT_TRUE(b.click("#aq-save"));
            // The disarm's notice may still show: the stored file says when the save is done.
            ordered_json config;
            EXPECT_TRUE(wait_until([&] {
                config = stored(console, "air_quality_config.json");
                return config.is_object() && config["preset"] == "custom";
            })) << config;
            EXPECT_TRUE(b.wait_for("return !document.getElementById('notice').classList.contains('error');"));
            EXPECT_EQ(config["preset"], "custom");
            EXPECT_EQ(config["thresholds"]["pm25"], ordered_json({{"warn_max", 25}, {"crit_max", 50}}));
            EXPECT_EQ(config["thresholds"]["co2"], ordered_json({{"warn_max", 800}, {"crit_max", 1100}}));
            // The page now judges by them: co2 1200 is past the new critical limit.
            EXPECT_TRUE(b.wait_for(
                "return document.querySelector('#aq-readings li[data-key=co2]')?.dataset.level === 'crit';"));

            // A second sensor with a hostile serial is offered as text.
            const std::string hostile = "<img src=x onerror=alert(1)>";
            reading(hostile, R"({"pm25":5})");
            ASSERT_TRUE(b.go(base + "/air_quality"));
            ASSERT_TRUE(settled(b));
            EXPECT_TRUE(
                b.wait_for("return [...document.querySelectorAll('#aq-serial option')].some((o) => "
                           "o.textContent === " +
                           ordered_json(hostile).dump() + ");"));
            EXPECT_EQ(b.run("return document.querySelectorAll('img').length;"), 0);
            EXPECT_EQ(page_problems(b), std::vector<std::string>{});
        },
        &error);
    ASSERT_TRUE(ran) << error;
}
