// Finding internet radio on the online-music page, in a real browser against the real console,
// with the outside directories standing in on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_radio_directory.hpp"
#include "tests/support/icecast_server.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/radio_console.hpp"
#include "tests/support/rtp_receiver.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

std::string radio_text(const std::string& lang, const std::string& key) {
    const auto all = ordered_json::parse(*common::read_file(kSource / "i18n" / "translations.json"));
    return all[lang].value(key, std::string());
}

// The rows the page lists: [name, stream address, has an icon].
const char* kRadioRows = R"(
  return [...document.querySelectorAll('#radio-results li')].map((li) => [
      li.querySelector('.name').textContent, li.querySelector('.stream').textContent,
      !!li.querySelector('img') && li.querySelector('img').complete && li.querySelector('img').naturalWidth === 1]);
)";

// The online-music page opened in `lang`, with no problem of the pages before it kept.
bool online_page_in(WebBrowser& b, const std::string& base, const std::string& lang) {
    if (!b.go(base + "/") || !settled(b) || !pick_language(b, lang)) return false;
    page_problems(b);
    return b.go(base + "/music_online") && settled(b);
}

}  // namespace

TEST(RadioPages, SearchDiscoverAndResolveListStationsInPersianAndEnglish) {
    FakeRadioDirectory fake;
    ASSERT_TRUE(fake.ok());
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : fake.console_env()) env[k] = v;
    PagesConsole console(program("/app/QIV_UI"), {}, env);
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    const std::string azura = fake.origin("azuracast");
    const std::string mirror = fake.origin("mirror0");

    // The browser runs on the console itself: the stations' icons are on its loopback.
    WebBrowser b(1024, 700);
    ASSERT_TRUE(b.ok()) << b.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(console.port());
    // The console's own screen needs no sign-in.
    for (const std::string lang : {"fa", "en"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(online_page_in(b, base, lang));
        EXPECT_EQ(fake.count_prefix("mirror0 /json"), lang == "fa" ? 0u : 2u) << "nothing is asked by just visiting";

        // Search by name and country: the country list comes when the select is reached for.
        ASSERT_TRUE(b.click("#radio-country"));
        ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#radio-country option').length === 3;"));
        EXPECT_EQ(
            b.run("return [...document.querySelectorAll('#radio-country option')].map((o) => o.value);"),
            ordered_json({"", "DE", "IR"}));
        b.keys("\uE00C");  // Escape closes the open list
        ASSERT_TRUE(b.run("const s = document.getElementById('radio-country'); s.value = 'IR';"
                          "s.dispatchEvent(new Event('change', {bubbles: true})); return true;") == true);
        ASSERT_TRUE(b.type("#radio-q", "Jazz"));
        ASSERT_TRUE(b.click("#radio-search"));
        ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#radio-results li').length === 40;"));
        // The logo loads after its row is drawn.
        EXPECT_TRUE(b.wait_for("const i = document.querySelector('#radio-results li img');"
                               "return !!i && i.complete && i.naturalWidth === 1;"));
        const auto rows = b.run(kRadioRows);
        EXPECT_EQ(rows[0], ordered_json({"Jazz 0", mirror + "/stream/0", true}));
        std::string found = radio_text(lang, "music.radio.found");
        found.replace(found.find("{count}"), 7, "40");
        EXPECT_EQ(b.run("return document.getElementById('radio-summary').textContent;"), found);

        // A radio server's stations, then one station page resolved with what it plays.
        ASSERT_TRUE(b.type("#radio-url", azura + "/public/jazz"));
        ASSERT_TRUE(b.click("#radio-discover"));
        ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#radio-results li').length === 2;"));
        EXPECT_TRUE(
            b.wait_for("return [...document.querySelectorAll('#radio-results img')]"
                       ".every((i) => i.complete && i.naturalWidth === 1);"));
        EXPECT_EQ(b.run(kRadioRows), ordered_json({{"Jazz FM", azura + "/listen/jazz/radio.mp3", true},
                                                   {"Rock FM", azura + "/listen/rock/radio.mp3", true}}));
        ASSERT_TRUE(b.click("#radio-resolve"));
        ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#radio-results li').length === 1;"));
        EXPECT_EQ(b.run("return document.querySelector('#radio-results .playing').textContent;"),
                  "Miles Davis – So What");

        // A failure is told in the page's language.
        ASSERT_TRUE(b.run("document.getElementById('radio-url').value = arguments[0]; return true;",
                          {fake.origin("html") + "/api/nowplaying"}) == true);
        ASSERT_TRUE(b.click("#radio-resolve"));
        EXPECT_TRUE(
            b.wait_for("const n = document.getElementById('notice');"
                       "return !!n && !n.hidden && n.textContent === " +
                       ordered_json(radio_text(lang, "preset_radio_err_json")).dump() + ";"));
        // The failed resolve answers 400 by design; nothing else may fail.
        std::vector<std::string> problems;
        for (const auto& p : page_problems(b))
            if (p.find("/api/music/radio/resolve") == std::string::npos) problems.push_back(p);
        EXPECT_EQ(problems, std::vector<std::string>{});
    }
}

// A found station saved on the online-music page and played there on speaker 101, then a home
// quick-play button made for it: a tap plays the station on 101. The station is a real Icecast
// mount at 440 Hz that the stand-in AzuraCast names.
TEST(RadioPages, SavedStationAndPresetTilePlayOnTheSpeaker) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    RadioRig rig;
    ASSERT_EQ(rig.start(), "");
    PagesConsole& console = *rig.console;
    auto& rtp = rig.rtp;
    const std::string azura = rig.fake.origin("azuracast");
    const auto heard = [&] { return rig.heard(); };

    WebBrowser b(1024, 900);
    ASSERT_TRUE(b.ok()) << b.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(console.port());
    for (const std::string lang : {"fa", "en"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(online_page_in(b, base, lang));

        // The radio server's stations are found and the first is saved.
        ASSERT_TRUE(b.type("#radio-url", azura + "/public/jazz"));
        ASSERT_TRUE(b.click("#radio-discover"));
        ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#radio-results .radio-save').length === 2;"));
        ASSERT_TRUE(b.click("#radio-results li:first-child .radio-save"));
        ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#radio-list li').length === 1;"));
        EXPECT_EQ(b.run("return document.querySelector('#radio-list .name').textContent;"), "Jazz FM");

        // Played on 101 from the list, heard there, and stopped.
        ASSERT_TRUE(b.wait_for("return !!document.querySelector('#radio-speakers input[value=\"101\"]');"));
        ASSERT_TRUE(b.click("#radio-speakers input[value=\"101\"]"));
        ASSERT_TRUE(b.click("#radio-list li:first-child .radio-play"));
        ASSERT_TRUE(b.wait_for("return document.getElementById('radio-now').textContent.includes('Jazz FM');"));
        EXPECT_NEAR(heard(), 440, 20);
        ASSERT_TRUE(b.click("#radio-stop"));
        EXPECT_TRUE(b.wait_for("return document.getElementById('radio-now').textContent === '';"));
        EXPECT_TRUE(rtp.wait_quiet(2s, 20s)) << "the station kept playing after its stop";
        EXPECT_EQ(page_problems(b), std::vector<std::string>{});

        // A quick-play button for the station, on 101.
        ASSERT_TRUE(b.go(base + "/"));
        ASSERT_TRUE(settled(b));
        ASSERT_TRUE(b.click("#preset-new"));
        ASSERT_TRUE(b.wait_for("return document.getElementById('preset-editor').open &&"
                               "  !!document.querySelector('#preset-speakers input[value=\"101\"]') &&"
                               "  document.getElementById('preset-radio').options.length > 1;"));
        ASSERT_TRUE(b.type("#preset-name", "Jazz " + lang));
        ASSERT_TRUE(choose(b, "#preset-kind", "online_radio"));
        ASSERT_TRUE(b.run("const s = document.getElementById('preset-radio'); s.selectedIndex = 1;"
                          "return true;") == true);
        ASSERT_TRUE(b.click("#preset-speakers input[value=\"101\"]"));
        ASSERT_TRUE(b.click("#preset-save"));
        ASSERT_TRUE(b.wait_for("return document.querySelectorAll('#presets .preset').length === 1 &&"
                               "  !document.getElementById('preset-editor').open;"));
        EXPECT_EQ(b.run("return document.querySelector('#presets .preset').textContent;"), "Jazz " + lang);
        const auto presets = call(console, "GET", "/api/music/presets").body["presets"];
        ASSERT_FALSE(presets.empty());
        EXPECT_EQ(presets.back()["stream_url"], rig.station.url());
        EXPECT_EQ(presets.back()["speaker_ids"], ordered_json::array({"101"}));
        EXPECT_EQ(presets.back()["volume"], 70);
        ASSERT_TRUE(b.click("#presets .preset"));
        EXPECT_NEAR(heard(), 440, 20);
        // The console's page carries the editor's save markers.
        const auto caps = call(console, "GET", "/api/music/presets/ui-capabilities").body;
        EXPECT_EQ(caps["home_inline_save"], true) << caps.dump();

        // The radio goes off and the list and buttons are cleared for the next language.
        const auto made = call(console, "GET", "/api/music/presets").body;
        for (const auto& p : made["presets"])
            call(console, "DELETE", "/api/music/presets/" + p["id"].get<std::string>());
        call(console, "POST", "/api/music/online-radios/bulk-delete", {{"all", true}});
        call(console, "POST", "/api/music/radio/stop",
             {{"client_id", console.commands("play").back()["client_id"]}});
        EXPECT_TRUE(rtp.wait_quiet(2s, 20s));
        EXPECT_EQ(page_problems(b), std::vector<std::string>{});
    }
}
