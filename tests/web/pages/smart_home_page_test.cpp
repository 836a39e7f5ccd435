// The smart-home page in headless chromium on the kiosk: a relay board seen on the broker shows
// live over the page's own connection and is switched from it; a curtain saved on the page is
// the retained curtain list the panels read; board names go in as text.
#include <gtest/gtest.h>

#include "tests/support/fake_relay_board.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/retained_message.hpp"

using namespace qiv;
using namespace qiv::test;

TEST(WebPagesProcess, SmartHomeRelaysSwitchLiveAndCurtainsAreSaved) {
    PagesConsole console(program("/web/shell/qiv_console_web"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    const std::string hostile = "<img src=x onerror=alert(1)>";
    ASSERT_TRUE(common::write_file(console.root() / "Support" / "smartpanel_relay_serial_names.json",
                                   ordered_json{{"9", hostile}}.dump()));
    common::MqttOptions o;
    o.host = "127.0.0.1";
    FakeRelayBoard board(o, "9", 8);
    ASSERT_TRUE(wait_until([&] { return board.connected(); }, 10s));

    WebBrowser b(360, 780);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(
        b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/smart_home_direct?section=switches"));
    const std::string relay3 = "[data-serial=\"9\"] [data-relay=\"3\"]";
    ASSERT_TRUE(b.wait_for("const r = document.querySelector('" + relay3 +
                           "'); return !!r && !r.disabled && r.dataset.state === 'off';"));
    b.run("window.sameLoad = true; return true;");
    EXPECT_EQ(b.run("const c = document.querySelector('[data-serial=\"9\"]');"
                    "return [c.querySelector('.name').textContent, c.querySelectorAll('img').length];"),
              ordered_json({hostile, 0}));

    ASSERT_TRUE(b.click(relay3));
    ASSERT_TRUE(wait_until([&] { return board.relay(3); }, 10s));
    EXPECT_EQ(board.commands(), std::vector<std::string>{"XX1XXXXX"});
    EXPECT_TRUE(b.wait_for("return document.querySelector('" + relay3 +
                           "').dataset.state === 'on' && window.sameLoad === true;"));
    // A wall switch turns it off again: the page follows.
    board.set_relay(3, false);
    EXPECT_TRUE(b.wait_for("return document.querySelector('" + relay3 + "').dataset.state === 'off';"));

    // A curtain saved on the page is the file and its retained mirror, alike.
    ASSERT_TRUE(b.click("#tab-curtains"));
    ASSERT_TRUE(b.wait_for("return document.getElementById('sh-curtains-card').dataset.state === 'ready';"));
    ASSERT_TRUE(b.type("#sh-curtain-form [name=name]", "پرده سالن"));
    ASSERT_TRUE(b.type("#sh-curtain-form [name=open_relay_serial]", "9"));
    ASSERT_TRUE(b.type("#sh-curtain-form [name=open_relay_number]", "1"));
    ASSERT_TRUE(b.type("#sh-curtain-form [name=close_relay_serial]", "9"));
    ASSERT_TRUE(b.type("#sh-curtain-form [name=close_relay_number]", "2"));
    ASSERT_TRUE(b.type("#sh-curtain-form [name=open_duration_sec]", "12.5"));
    ASSERT_TRUE(b.click("#sh-curtain-save"));
    ASSERT_TRUE(console.log.wait_count("smartpanel/curtains", 1));
    EXPECT_TRUE(b.wait_for("return document.querySelectorAll('#sh-curtains li').length === 1;"));
    EXPECT_EQ(b.run("return location.pathname + location.search;"), "/smart_home_direct?section=curtains");
    const auto file = nlohmann::json::parse(
        common::read_file(console.root() / "Support" / "smartpanel_curtains.json").value_or(""), nullptr,
        false);
    ASSERT_TRUE(file.is_array() && file.size() == 1u) << file;
    const auto& saved = file[0];
    EXPECT_EQ(saved["name"], "پرده سالن");
    EXPECT_EQ(saved["open_relay_serial"], "9");
    EXPECT_EQ(saved["close_relay_number"], 2);
    EXPECT_EQ(saved["open_duration_sec"], 12.5);
    EXPECT_EQ(nlohmann::json::parse(retained_payload(o, "smartpanel/curtains"), nullptr, false), file);
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});

    look_in_every_language(b, "smart-home",
                           "return document.querySelectorAll('#sh-curtains li').length === 1 && "
                           "document.getElementById('sh-link').dataset.live === 'true';");

    // A broker that cannot be reached: the page says so and the rules, which only it carries,
    // cannot be saved.
    ASSERT_TRUE(
        common::write_file(console.root() / "Support" / "Set_Console.txt",
                           R"({"console_account": {"Sp_Name": "My_Console", "MQTT IP": "broker.invalid"},
                                       "user": "admin", "pass": "907318"})"));
    ASSERT_TRUE(
        b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/smart_home_direct?section=scenario"));
    ASSERT_TRUE(b.wait_for("return document.getElementById('sh-link').classList.contains('error');", 20s));
    EXPECT_EQ(b.run("const note = document.getElementById('sh-rule-off');"
                    "return [document.getElementById('sh-rule-save').disabled, note.hidden, note.textContent,"
                    "  document.getElementById('sh-link').dataset.live];"),
              ordered_json({true, false,
                            "کارگزار MQTT این صفحه را نپذیرفت؛ وضعیت زنده و ذخیره‌های MQTT خاموش "
                            "است.",
                            "false"}));
}

// A time rule saved on the page goes out retained on the rules topic and the backend's engine in
// the real QIV_UI switches the relay it names.
TEST(WebPagesProcess, SmartHomeTimeRuleSwitchesARelayThroughTheEngine) {
    PagesConsole console(program("/runtime/app/QIV_UI"));
    ASSERT_TRUE(console.out().wait_for("✅ QIV Headless Backend started successfully!", 60s))
        << console.out().text();
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    common::MqttOptions o;
    o.host = "127.0.0.1";
    FakeRelayBoard board(o, "9", 8);
    ASSERT_TRUE(wait_until([&] { return board.connected(); }, 10s));

    WebBrowser b(1024, 768);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/smart_home?section=scenario"));
    ASSERT_TRUE(b.wait_for("return !document.getElementById('sh-rule-save').disabled;"));
    const auto clock = [](int minutes) {
        const std::time_t t = std::time(nullptr) + minutes * 60;
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[8];
        std::strftime(buf, sizeof buf, "%H:%M", &tm);
        return std::string(buf);
    };
    // The window opens this minute: its edge switches the relay at the engine's next tick.
    ASSERT_TRUE(b.type("#sh-rule-form [name=relay_serial]", "9"));
    ASSERT_TRUE(b.type("#sh-rule-form [name=relay_number]", "1"));
    b.run(
        "const f = document.getElementById('sh-rule-form');"
        "f.querySelector('[name=on]').value = arguments[0]; f.querySelector('[name=off]').value = "
        "arguments[1];"
        "return true;",
        {clock(0), clock(60)});
    ASSERT_TRUE(b.click("#sh-rule-save"));
    ASSERT_TRUE(console.log.wait_count("smartpanel/rouls", 1));
    const auto rules = nlohmann::json::parse(retained_payload(o, "smartpanel/rouls"), nullptr, false);
    ASSERT_TRUE(rules.is_object()) << rules;
    ASSERT_EQ(rules["timeRules"].size(), 1u) << rules;
    EXPECT_EQ(rules["timeRules"][0]["relay_serial"], "9");
    EXPECT_EQ(rules["timeRules"][0]["relay_number"], 1);
    EXPECT_EQ(rules["timeRules"][0]["days"], nlohmann::json({0, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(b.wait_for("return document.querySelectorAll('#sh-rules li').length === 1;"));

    EXPECT_TRUE(wait_until([&] { return board.relay(1); }, 90s)) << console.out().text();
    EXPECT_FALSE(board.relay(2));
    // The page shows the relay the engine switched.
    ASSERT_TRUE(b.click("#tab-switches"));
    EXPECT_TRUE(b.wait_for(
        "return document.querySelector('[data-serial=\"9\"] [data-relay=\"1\"]')?.dataset.state === 'on';"));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}
