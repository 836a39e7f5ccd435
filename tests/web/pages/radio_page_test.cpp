// Finding internet radio on the online-music page, in a real browser against the real console,
// with the outside directories standing in on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_radio_directory.hpp"
#include "tests/support/pages_console.hpp"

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

}  // namespace

TEST(RadioPages, SearchDiscoverAndResolveListStationsInPersianAndEnglish) {
    FakeRadioDirectory fake;
    ASSERT_TRUE(fake.ok());
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : fake.console_env()) env[k] = v;
    PagesConsole console(program("/runtime/app/QIV_UI"), {}, env);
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
        ASSERT_TRUE(b.go(base + "/"));
        ASSERT_TRUE(settled(b));
        ASSERT_TRUE(pick_language(b, lang));
        page_problems(b);
        ASSERT_TRUE(b.go(base + "/music_online"));
        ASSERT_TRUE(settled(b));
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
