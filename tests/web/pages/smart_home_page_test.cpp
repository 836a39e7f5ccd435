// The smart-home page in headless chromium on the kiosk: a relay board seen on the broker shows
// live over the page's own connection and is switched from it; a curtain saved on the page is
// the retained curtain list the panels read; board names go in as text; each editor's save reaches
// the running console.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "tests/support/fake_relay_board.hpp"
#include "tests/support/faked_wall_clock.hpp"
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
    // So are the other broker-only editors: panel groups, schedules and the sensor and relay rules.
    EXPECT_EQ(b.run("return ['groups', 'schedules', 'sensor-rules', 'relay-rules'].map((n) => {"
                    "  const host = document.querySelector('[data-editor=\"' + n + '\"]');"
                    "  return [host.querySelector('[data-save]').disabled, "
                    "host.querySelector('.she-off').textContent !== ''];"
                    "});"),
              ordered_json({{true, true}, {true, true}, {true, true}, {true, true}}));
    EXPECT_EQ(b.run("const note = document.getElementById('sh-rule-off');"
                    "return [document.getElementById('sh-rule-save').disabled, note.hidden, note.textContent,"
                    "  document.getElementById('sh-link').dataset.live];"),
              ordered_json({true, false,
                            "کارگزار MQTT این صفحه را نپذیرفت؛ وضعیت زنده و "
                            "ذخیره‌های "
                            "MQTT "
                            "خاموش "
                            "است.",
                            "false"}));
}

// A time rule saved on the page goes out retained on the rules topic and the backend's engine in
// the real QIV_UI switches the relay it names.
TEST(WebPagesProcess, SmartHomeTimeRuleSwitchesARelayThroughTheEngine) {
    QIV_REQUIRE_FAKETIME();
    // The console (web and engine in one process) on a morning of its own, so that no minute or
    // day edge falls into the window; the session cookie counts its Max-Age on the browser's
    // clock, so the browser staying on the real one does not matter.
    const FakedWallClock clock("2026-03-04 10:30:05");
    std::map<std::string, std::string> env;
    clock.add_to(env);
    PagesConsole console(program("/app/QIV_UI"), {}, env);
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
    // The window holds the console's time: its edge or the engine's first check inside it switches
    // the relay.
    ASSERT_TRUE(b.type("#sh-rule-form [name=relay_serial]", "9"));
    ASSERT_TRUE(b.type("#sh-rule-form [name=relay_number]", "1"));
    b.run(
        "const f = document.getElementById('sh-rule-form');"
        "f.querySelector('[name=on]').value = arguments[0]; f.querySelector('[name=off]').value = "
        "arguments[1];"
        "return true;",
        {clock.local(0s), clock.local(1h)});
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

namespace {

// The file's JSON; null while it is missing or half written.
nlohmann::json stored_json(const fs::path& path) {
    auto j = nlohmann::json::parse(common::read_file(path).value_or(""), nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

// Fills the editor's form (inputs by name, the day or curtain boxes by value) and saves it; with
// `edit` the first listed record is opened first.
bool save_in_editor(WebBrowser& b, const std::string& host, const nlohmann::json& values,
                    const nlohmann::json& checks, bool edit) {
    const auto r = b.run(
        "const [host, values, checks, edit] = arguments; const root = document.querySelector(host);"
        "if (!root) return 'no ' + host;"
        "if (edit) root.querySelector('li [data-edit]').click();"
        "for (const [name, v] of Object.entries(values)) {"
        "  const i = root.querySelector('[name=\"' + name + '\"]'); if (!i) return 'no field ' + name;"
        "  if (i.type === 'checkbox') i.checked = v; else i.value = v; }"
        "if (checks) root.querySelectorAll('.she-checks input').forEach((c) => { c.checked = "
        "checks.includes(c.value); });"
        "const save = root.querySelector('[data-save]'); if (save.disabled) return 'save is off';"
        "save.click(); return true;",
        {host, values, checks, edit});
    EXPECT_EQ(r, true) << host;
    return r == true;
}

}  // namespace

// Each editor of the page saved once: the change reaches the console's file or retained topic and
// the real QIV_UI takes it up (its own copies, its engine, its panel feed).
TEST(WebPagesProcess, SmartHomeEditorsSaveIntoTheRunningConsole) {
    PagesConsole console(program("/app/QIV_UI"));
    ASSERT_TRUE(console.out().wait_for("✅ QIV Headless Backend started successfully!", 60s))
        << console.out().text();
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    const fs::path support = console.root() / "Support";
    ASSERT_TRUE(
        common::write_file(support / "smartpanel_curtains.json",
                           R"([{"id": "c1", "name": "پرده سالن"}, {"id": "c2", "name": "پرده اتاق"}])"));
    // A switch group of the voice assistant, kept beside the virtual keys.
    const auto voice_group =
        nlohmann::json::parse(R"({"name": "نشیمن", "keys": [{"serial": "9", "number": 1}]})");
    ASSERT_TRUE(common::write_file(support / "smartpanel_virtual_key_groups.json",
                                   nlohmann::json{{"living", voice_group}}.dump()));
    common::MqttOptions o;
    o.host = "127.0.0.1";
    FakeRelayBoard board(o, "9", 8);
    ASSERT_TRUE(wait_until([&] { return board.connected(); }, 10s));

    WebBrowser b(1024, 900);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/smart_home?section=groups"));
    ASSERT_TRUE(b.wait_for("return !document.querySelector('#she-groups [data-save]').disabled;"));

    const auto relay_chain = nlohmann::json{{"sourceSerial", "9"}, {"sourceNumber", 2}, {"sourceState", "ON"},
                                            {"targetSerial", "9"}, {"targetNumber", 5}, {"action", "ON"},
                                            {"duration", 0},       {"enabled", true}};
    struct Edit {
        std::string tab, host;
        nlohmann::json values, checks;
        bool edit;
        std::function<bool()> reached;
    };
    const std::vector<Edit> edits = {
        {"groups",
         "#she-groups",
         {{"name", "سالن"}, {"keys", "9, 1, چراغ\n9, 2, پنکه سقفی"}},
         nullptr,
         false,
         [&] {
             // The console's hub keeps each panel group's configuration in its cache file.
             auto cache = stored_json(support / "smartpanel_config_cache.json");
             for (const auto& [topic, g] : cache.items())
                 if (g.is_object() && g.value("name", "") == "سالن")
                     return topic == "smartpanel/config/" + g.value("id", "") &&
                            g.value("keys", nlohmann::json()) ==
                                nlohmann::json::parse(R"([{"relay_serial": "9", "relay_number": 1,
                                "name": "چراغ"}, {"relay_serial": "9", "relay_number": 2, "name": "پنکه سقفی"}])");
             return false;
         }},
        {"curtains",
         "#she-curtain-groups",
         {{"name", "اتاق‌ها"}},
         {"c2"},
         false,
         [&] {
             auto file = stored_json(support / "smartpanel_curtain_groups.json");
             return file.is_array() && file.size() == 1u && file[0]["name"] == "اتاق‌ها" &&
                    file[0]["curtain_ids"] == nlohmann::json{"c2"} && !file[0].value("id", "").empty() &&
                    nlohmann::json::parse(retained_payload(o, "smartpanel/curtain_groups"), nullptr, false) ==
                        file;
         }},
        {"thermostats",
         "#she-thermostats",
         {{"id", "t1"},
          {"name", "اتاق خواب"},
          {"unit_type", "ducted_split"},
          {"air_sensor", "A1"},
          {"relay_compressor", "9_7"}},
         nullptr,
         false,
         [&] {
             auto t1 = stored_json(support / "software_thermostats.json")["thermostats"]["t1"];
             return t1.is_object() && t1["unit_type"] == "ducted_split" &&
                    t1["relays"]["compressor"] == "9_7" && t1["air_sensor"] == "A1";
         }},
        // Opened again: the name changes, the relays stay.
        {"thermostats",
         "#she-thermostats",
         {{"name", "اتاق کار"}},
         nullptr,
         true,
         [&] {
             auto all = stored_json(support / "software_thermostats.json")["thermostats"];
             return all.size() == 1u && all["t1"]["name"] == "اتاق کار" &&
                    all["t1"]["relays"]["compressor"] == "9_7";
         }},
        {"thermostats",
         "#she-schedules",
         {{"type", "thermostat"},
          {"id", "g1"},
          {"start", "07:00"},
          {"end", "09:30"},
          {"mode", "heat"},
          {"setpoint", "22.5"},
          {"fan", "medium"}},
         {"0", "5"},
         false,
         [&] {
             // Written by the backend's schedule handler from the retained topic.
             auto s = stored_json(support / "thermostat_schedules.json")["schedules"]["g1"];
             const auto slot = nlohmann::json::parse(R"({"start": "07:00", "end": "09:30", "power": true,
                 "mode": "heat", "setpoint": 22.5, "fan_auto": false, "fan_speed": "medium"})");
             return s.is_object() && s["target_type"] == "thermostat" && s["days"].size() == 2u &&
                    s["days"]["0"] == nlohmann::json{slot} && s["days"]["5"] == nlohmann::json{slot};
         }},
        {"scenario",
         "#she-sensor-rules",
         {{"sensorSerial", "AIR1"},
          {"param", "co2"},
          {"operator", ">"},
          {"threshold", "1000"},
          {"relay_serial", "9"},
          {"relay_number", "3"}},
         nullptr,
         false,
         [&] {
             // The engine's own copy of the rules.
             auto rules = stored_json(support / "smartpanel_rules.json");
             return rules.is_object() && rules["sensorRules"].size() == 1u &&
                    rules["sensorRules"][0]["param"] == "co2" &&
                    rules["sensorRules"][0]["threshold"] == 1000 &&
                    rules["sensorRules"][0]["relay_number"] == 3;
         }},
        {"scenario",
         "#she-relay-rules",
         {{"sourceSerial", "9"}, {"sourceNumber", "2"}, {"targetSerial", "9"}, {"targetNumber", "5"}},
         nullptr,
         false,
         [&] {
             auto rules = stored_json(support / "smartpanel_rules.json");
             return rules.is_object() && rules["relayRelayRules"] == nlohmann::json{relay_chain} &&
                    rules["sensorRules"].size() == 1u;
         }},
        {"management",
         "#she-modes",
         {{"id", "cinema"},
          {"name", "سینما"},
          {"icon", "fa-film"},
          {"relays_on", "9_6"},
          {"relays_off", "9_1, x"}},
         nullptr,
         false,
         [&] {
             auto file = stored_json(support / "smartpanel_home_modes.json");
             const auto& modes = file["registry"]["modes"];
             return modes.is_array() && modes.size() == 4u && modes[3]["id"] == "cinema" &&
                    modes[3]["order"] == 3 &&
                    file["config"]["cinema"]["relays_on"] == nlohmann::json{"9_6"} &&
                    file["config"]["cinema"]["relays_off"] == nlohmann::json{"9_1"} &&
                    nlohmann::json::parse(retained_payload(o, "smartpanel/home_modes/registry"), nullptr,
                                          false) == file["registry"];
         }},
        // A mode key: its number as a number, its relays as the backend reads them.
        {"management",
         "#she-virtual-keys",
         {{"key_number", "7"}, {"home_mode", "cinema"}, {"real_keys", "9: 3, 4\nx"}},
         nullptr,
         false,
         [&] {
             auto file = stored_json(support / "smartpanel_virtual_key_groups.json");
             const auto keys = nlohmann::json::parse(R"([{"key_number": 7, "home_mode": "cinema",
                 "real_keys": [{"serial": "9", "numbers": [3, 4]}]}])");
             return file.is_object() && file["Group_key"] == nlohmann::json{{"keys", keys}} &&
                    file["living"] == voice_group &&
                    nlohmann::json::parse(retained_payload(o, "smartpanel/groupkeys"), nullptr, false) ==
                        file;
         }},
        {"management",
         "#she-key-groups",
         {{"group_name", "پذیرایی"}, {"keys", "9, 4, لوستر"}},
         nullptr,
         false,
         [&] {
             auto g = stored_json(support / "key_config.json")["groups"]["پذیرایی"];
             return g.is_object() &&
                    g["keys"] == nlohmann::json::parse(
                                     R"([{"relay_serial": "9", "relay_number": 4, "name": "لوستر"}])");
         }},
        {"management",
         "#she-voice-groups",
         {{"name", "آشپزخانه"}, {"keys", "9, 8, هود"}},
         nullptr,
         false,
         [&] {
             return stored_json(support / "voice_key_groups.json")["groups"] ==
                    nlohmann::json::parse(R"([{"name": "آشپزخانه", "id": null,
                        "keys": [{"name": "هود", "relay_serial": "9", "relay_number": 8}]}])");
         }},
        {"sensors",
         "#she-serials",
         {{"type", "relay"}, {"serial", "R77"}, {"relay_count", "16"}},
         nullptr,
         false,
         [&] {
             auto data = stored_json(console.root() / "discovered_serials.json");
             return data.is_object() && data["relay_serials"] == nlohmann::json{"R77"} &&
                    data["relay_details"]["R77"]["relay_count"] == 16;
         }},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.host);
        ASSERT_TRUE(b.click("#tab-" + e.tab));
        ASSERT_TRUE(b.wait_for(
            "const h = document.querySelector('" + e.host +
            "');"
            "const block = h.closest('[data-state]');"
            "return (!block || block.dataset.state === 'ready') && "
            "!h.querySelector('[data-save]').disabled && "
            // A choice from elsewhere on the page is there to be made.
            "Object.entries(" +
            e.values.dump() +
            ").every(([n, v]) => {"
            "  const i = h.querySelector('[name=\"' + n + '\"]');"
            "  return !!i && (i.tagName !== 'SELECT' || [...i.options].some((o) => o.value === v)); }) && " +
            (e.checks.is_null() ? "true;" : "h.querySelectorAll('.she-checks input').length > 1;")));
        ASSERT_TRUE(save_in_editor(b, e.host, e.values, e.checks, e.edit));
        EXPECT_TRUE(wait_until(e.reached, 20s)) << console.out().text();
    }
    EXPECT_TRUE(
        b.wait_for("return document.querySelectorAll('#she-groups li').length === 1 && "
                   "document.querySelectorAll('#she-modes li').length === 4 && "
                   "document.querySelectorAll('#she-curtain-groups li').length === 1 && "
                   "document.querySelectorAll('#she-virtual-keys li').length === 1;"));
    // A mode's relays are counted in words: signs beside numbers would turn round in Persian.
    EXPECT_EQ(b.run("return [...document.querySelectorAll('#she-modes "
                    "li')].pop().querySelector('.muted').textContent;"),
              "cinema · 1 روشن، 1 خاموش");

    // The relay-to-relay rule runs in the engine: relay 2 switched on the page brings relay 5.
    ASSERT_TRUE(b.click("#tab-switches"));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('[data-serial=\"9\"] [data-relay=\"2\"]');"));
    ASSERT_TRUE(b.click("[data-serial=\"9\"] [data-relay=\"2\"]"));
    EXPECT_TRUE(wait_until([&] { return board.relay(5); }, 30s)) << console.out().text();

    // The virtual key pressed on a panel selects its mode in the console: the mode's relay goes on.
    common::MqttClient panel(o);
    ASSERT_TRUE(panel.connect(5s).ok());
    ASSERT_TRUE(panel.publish("/QIV/relayGroup_key/in/r7", "ON", 1).wait(5s));
    EXPECT_TRUE(wait_until([&] { return board.relay(6); }, 20s)) << console.out().text();
    EXPECT_EQ(retained_payload(o, "smartpanel/home_modes/active"), "cinema");

    // A group removed on the page is cleared from the broker and from the console's cache.
    ASSERT_TRUE(b.click("#tab-groups"));
    ASSERT_TRUE(b.click("#she-groups li [data-remove]"));
    EXPECT_TRUE(wait_until(
        [&] {
            auto cache = stored_json(support / "smartpanel_config_cache.json");
            return cache.is_object() && cache.empty();
        },
        20s));
    EXPECT_TRUE(b.wait_for("return document.querySelectorAll('#she-groups li').length === 0;"));

    // The panels' background: a picture sent from the page is what the backend encodes for the
    // panels; removing it clears theirs.
    const auto png = b.screenshot();
    ASSERT_TRUE(png.has_value());
    const fs::path picture = console.root() / "wall.png";
    ASSERT_TRUE(common::write_file(picture, *png));
    ASSERT_TRUE(b.click("#tab-management"));
    ASSERT_TRUE(b.type("#she-background-file", picture.string()));
    ASSERT_TRUE(b.click("#she-background-upload"));
    EXPECT_TRUE(wait_until([&] { return retained_payload(o, "smartpanel/background").size() > 100; }, 30s))
        << console.out().text();
    EXPECT_EQ(common::read_file(support / "smartpanel_background.img").value_or(""), *png);
    EXPECT_TRUE(b.wait_for("return !document.getElementById('she-background-view').hidden;"));
    ASSERT_TRUE(b.click("#she-background-delete"));
    EXPECT_TRUE(wait_until([&] { return retained_payload(o, "smartpanel/background").empty(); }, 30s));
    EXPECT_FALSE(fs::exists(support / "smartpanel_background.img"));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}
