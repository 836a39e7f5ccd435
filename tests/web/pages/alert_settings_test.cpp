// The alert page's settings in headless chromium on the kiosk: the calls to prayer saved on the
// page are what the console stores and answers, with today's times; an alarm sound sent from the page is
// listed, an SOS button made from it plays it through the music service, a key set up on the page becomes
// playable, and an alert picture sent from the page is shown. Names from files and users show
// as text.
#include <gtest/gtest.h>

#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

const std::string kHostile = "<img src=x onerror=alert(1)>";

// Puts a file named `name` (zeros, or the bytes of `base64`) into the file input inside `css`,
// as a user's pick would.
std::string pick_file(const std::string& css, const std::string& name, const std::string& base64 = "") {
    return "const i = document.querySelector(" + nlohmann::json(css + " input[type=file]").dump() +
           "); const b64 = " + nlohmann::json(base64).dump() +
           "; const bytes = b64 ? Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)) : new Uint8Array(64);"
           " const d = new DataTransfer(); d.items.add(new File([bytes], " +
           nlohmann::json(name).dump() + ")); i.files = d.files; return i.files.length;";
}

// A 1x1 PNG.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

nlohmann::json json_of(const HttpReply& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
}

nlohmann::json json_file(const fs::path& path) {
    return nlohmann::json::parse(common::read_file(path).value_or(""), nullptr, false);
}

}  // namespace

TEST(WebPagesProcess, AzanSettingsSavedFromTheAlertPage) {
    PagesConsole console(program("/web/shell/qiv_console_web"));
    common::write_file(console.root() / "azan" / "fajr.mp3", std::string(64, '\0'));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();

    WebBrowser b(360, 780);
    ASSERT_TRUE(b.ok()) << b.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(console.port());
    ASSERT_TRUE(b.go(base + "/alert_playback?section=azan"));
    ASSERT_TRUE(b.wait_for("return document.getElementById('azan-card').dataset.state === 'ready';"));
    EXPECT_EQ(b.run("return document.getElementById('azan-status').dataset.playing;"), "0");

    // Call 2 on speaker 101 with the recording at volume 7, by another method; the city is the
    // console's place.
    ASSERT_EQ(b.run(R"(
        const set = (name, v) => { const i = document.querySelector('#azan-form [name="' + name + '"]');
          if (i.type === 'checkbox') i.checked = v; else i.value = v; return i.value; };
        set('azan2_active', true); set('azan2_No', '101'); set('azan2_vol', '7');
        return [set('azan2_moazen', 'fajr.mp3'), set('calculation_method', 'jafari')];)"),
              nlohmann::json({"fajr.mp3", "jafari"}));
    EXPECT_NE(
        b.run("return document.getElementById('azan-city').textContent;").get<std::string>().find("تهران"),
        std::string::npos);
    ASSERT_TRUE(b.click("#azan-save"));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto f = json_file(console.root() / "Support" / "azan.txt");
            return f.is_object() && f.value("azan2_active", false);
        },
        15s));
    const auto cfg = json_of(console.local("GET", "/api/azan/config"))["config"];
    EXPECT_EQ(cfg["azan2_No"], 101);
    EXPECT_EQ(cfg["azan2_vol"], 7);
    EXPECT_EQ(cfg["azan2_moazen"], "fajr.mp3");
    EXPECT_EQ(cfg["azan1_active"], false);
    EXPECT_EQ(json_file(console.root() / "Support" / "azan.txt")["city"], "تهران");
    EXPECT_EQ(cfg["calculation_method"], "jafari");

    // A fresh load shows what was stored.
    ASSERT_TRUE(b.go(base + "/alert_playback?section=azan"));
    ASSERT_TRUE(b.wait_for("return document.getElementById('azan-card').dataset.state === 'ready';"));
    EXPECT_EQ(b.run("const f = (n) => document.querySelector('#azan-form [name=\"' + n + '\"]'); "
                    "return [f('azan2_active').checked, f('azan2_No').value, f('azan2_moazen').value, "
                    "f('calculation_method').value];"),
              nlohmann::json({true, "101", "fajr.mp3", "jafari"}));

    // A recording sent from the page lands in the folder and becomes a choice.
    ASSERT_EQ(b.run(pick_file("#azan-upload", "isha.mp3")), 1);
    ASSERT_TRUE(b.click("#azan-upload button.upload"));
    ASSERT_TRUE(
        b.wait_for("return !!document.querySelector('#azan-form [name=\"azan5_moazen\"] "
                   "option[value=\"isha.mp3\"]');"));
    EXPECT_TRUE(fs::is_regular_file(console.root() / "azan" / "isha.mp3"));

    // Today's times at the place are shown; a recording goes after the question. The upload
    // reloads the card, which empties the list until the times answer.
    EXPECT_TRUE(b.wait_for("return document.querySelectorAll('#azan-times li').length === 6;"));
    EXPECT_EQ(
        b.run("return [...document.querySelectorAll('#azan-times li')].map((li) => li.dataset.time + ' ' + "
              "/^\\d\\d:\\d\\d$/.test(li.querySelector('bdi').textContent));"),
        nlohmann::json({"Fajr true", "Sunrise true", "Dhuhr true", "Asr true", "Maghrib true", "Isha true"}));
    ASSERT_TRUE(b.click("#azan-files li[data-file='isha.mp3'] button.remove"));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('dialog.confirm[open]');"));
    ASSERT_TRUE(b.click("dialog.confirm button[value=ok]"));
    ASSERT_TRUE(b.wait_for("return !document.querySelector('#azan-files li[data-file=\\'isha.mp3\\']');"));
    EXPECT_FALSE(fs::exists(console.root() / "azan" / "isha.mp3"));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}

TEST(WebPagesProcess, SosButtonsAndAlarmSoundsEditedOnTheAlertPage) {
    PagesConsole console(program("/web/shell/qiv_console_web"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();

    WebBrowser b(360, 780);
    ASSERT_TRUE(b.ok()) << b.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(console.port());
    ASSERT_TRUE(b.go(base + "/alert_playback?section=sos"));
    ASSERT_TRUE(b.wait_for("return document.getElementById('sos-setup-card').dataset.state === 'ready';"));
    EXPECT_EQ(b.run("return !document.getElementById('alarm-files-empty').hidden;"), true);

    // A sound with a hostile name, sent from the page: stored, listed as text.
    const std::string sound = kHostile + ".mp3";
    ASSERT_EQ(b.run(pick_file("#alarm-upload", sound)), 1);
    ASSERT_TRUE(b.click("#alarm-upload button.upload"));
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#alarm-files li').length === 1;"));
    EXPECT_TRUE(fs::is_regular_file(console.root() / "alarm" / sound));
    EXPECT_EQ(b.run("return [document.querySelector('#alarm-files li').dataset.file, "
                    "!!document.querySelector('#alarm-files img')];"),
              nlohmann::json({sound, false}));

    // A button made on the page with that sound is stored and plays it once confirmed.
    ASSERT_TRUE(b.type("#sos-button-form input[name=name]", kHostile));
    ASSERT_EQ(b.run("const f = document.querySelectorAll('#sos-button-form select, #sos-button-form "
                    "input[type=number]'); f[0].value = " +
                    nlohmann::json(sound).dump() + "; f[1].value = '101'; return f[0].value;"),
              sound);
    ASSERT_TRUE(b.click("#sos-button-add"));
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#sos-buttons li').length === 1;"));
    const auto stored = json_file(console.root() / "Support" / "sos.txt");
    ASSERT_EQ(stored["buttons"].size(), 1u);
    EXPECT_EQ(stored["buttons"][0]["name"], kHostile);
    EXPECT_EQ(stored["buttons"][0]["speaker"], 101);
    EXPECT_EQ(b.run("return [document.querySelector('#sos-buttons .name').textContent, "
                    "!!document.querySelector('#sos-buttons img')];"),
              nlohmann::json({kHostile, false}));

    const std::size_t from = console.log.all().size();
    ASSERT_TRUE(b.click("#sos-buttons button.play"));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('dialog.confirm[open]');"));
    ASSERT_TRUE(b.click("dialog.confirm button[value=ok]"));
    ASSERT_TRUE(wait_until([&] { return !console.commands("play", from).empty(); }, 15s));
    const auto play = console.commands("play", from).front();
    EXPECT_EQ(play["file"], sound);
    EXPECT_EQ(play["speakers"], nlohmann::json({101}));
    EXPECT_EQ(play["path"], "alarm");

    // Key 3 set up on the page becomes a playable key of the SOS section.
    ASSERT_EQ(
        b.run("const k = document.querySelector('#sos-slots [data-index=\"3\"]'); "
              "k.querySelector('input[type=checkbox]').checked = true; "
              "const n = k.querySelectorAll('input[type=number]'); n[0].value = '101'; n[1].value = '8'; "
              "const s = k.querySelector('select'); s.value = " +
              nlohmann::json(sound).dump() + "; return s.value;"),
        sound);
    ASSERT_TRUE(b.click("#sos-slots-save"));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto r = json_of(console.local("GET", "/api/alert/sos"));
            return r.is_object() && r["buttons"].size() == 7 && r["buttons"][2]["active"] == true;
        },
        15s));
    EXPECT_EQ(json_of(console.local("GET", "/api/alert/sos"))["buttons"][2]["volume"], 80);
    ASSERT_TRUE(b.go(base + "/alert_playback?section=sos"));
    ASSERT_TRUE(
        b.wait_for("return document.querySelectorAll('#sos-rows li[data-index=\"3\"]').length === 1;"));

    // Removed after the question: the button and the sound.
    ASSERT_TRUE(b.wait_for("return document.getElementById('sos-setup-card').dataset.state === 'ready';"));
    ASSERT_TRUE(b.click("#sos-buttons button.remove"));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('dialog.confirm[open]');"));
    ASSERT_TRUE(b.click("dialog.confirm button[value=ok]"));
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#sos-buttons li').length === 0;"));
    ASSERT_TRUE(b.wait_for("return document.getElementById('sos-setup-card').dataset.state === 'ready';"));
    ASSERT_TRUE(b.click("#alarm-files button.remove"));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('dialog.confirm[open]');"));
    ASSERT_TRUE(b.click("dialog.confirm button[value=ok]"));
    ASSERT_TRUE(b.wait_for("return !document.getElementById('alarm-files-empty').hidden;"));
    EXPECT_FALSE(fs::exists(console.root() / "alarm" / sound));

    // A red-level picture sent as PNG is stored under its fixed name and shown.
    const std::string red = "#alert-pictures [data-picture=red_active]";
    ASSERT_TRUE(b.wait_for("return document.getElementById('pictures-card').dataset.state === 'ready';"));
    EXPECT_EQ(b.run("return !!document.querySelector(" + nlohmann::json(red + " img").dump() + ");"), false);
    ASSERT_EQ(b.run(pick_file(red, "photo.PNG", kPng)), 1);
    ASSERT_TRUE(b.click(red + " button.upload"));
    ASSERT_TRUE(b.wait_for("const i = document.querySelector(" + nlohmann::json(red + " img.thumb").dump() +
                           "); return !!i && i.complete && i.naturalWidth === 1;"));
    EXPECT_TRUE(fs::is_regular_file(console.root() / "icon" / "red_active.jpg"));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}
