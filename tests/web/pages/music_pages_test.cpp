// The music page's sections, the online-music page and the home page in the real programs: a
// person on another host fills the library by clicks and plays it to a speaker; what a user
// without some rights sees; a music site framed without the console's rights; every page in each
// language on a phone and on the wall panel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tests/support/fake_weather_server.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/second_namespace.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

// Runs the music, home and online-music pages in a browser against a live console, and compares
// what the page shows with what the console's API, its files and a speaker's RTP stream hold. The
// helpers here look up translated texts, open tabs, list folders and query the API with the
// browser's own session. The click-through test is one chain, in which the uploaded tone goes into
// a playlist, and the playlist's id then serves both the schedule and the player. The rights test
// adapts its expectations to the routes the console answers.
std::string text_of(const std::string& lang, const std::string& key) {
    const auto all = ordered_json::parse(*common::read_file(kSource / "i18n" / "translations.json"));
    // A key that the language lacks gives an empty string instead of an exception.
    return all[lang].value(key, std::string());
}

// True only once the tab reports itself selected, so a caller that asserts on it can work in the
// panel straight away. A failed click ends it without the wait.
bool tab(WebBrowser& b, const std::string& name) {
    // The tab row is swiped along to it first, as on a phone.
    b.run(
        "const t = document.querySelector(arguments[0]); if (t) t.scrollIntoView({block: 'nearest', inline: "
        "'center'});"
        "return true;",
        {"[data-tab=\"" + name + "\"]"});
    return b.click("[data-tab=\"" + name + "\"]") &&
           b.wait_for("return document.querySelector('[data-tab=\"" + name +
                      "\"]').getAttribute('aria-selected') "
                      "=== 'true';");
}

// Names only, in a sorted set, so two snapshots compare equal whatever order the directory is read
// in. A change inside a file would not show.
std::set<std::string> folder(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// What the console answers this browser's session on `path` (from the other host, as the page does).
ordered_json api_get(WebBrowser& b, const std::string& path) {
    // The third argument of open() makes the request synchronous, so the script can return the
    // response text directly, and the request carries the page's session.
    const auto body = b.run(
        "const x = new XMLHttpRequest(); x.open('GET', arguments[0], false); x.send();"
        "return x.responseText;",
        {path});
    // A script result that is not a string becomes JSON null, and a body that is not JSON becomes
    // a discarded value instead of throwing, so a bad answer shows up in the caller's checks.
    return ordered_json::parse(body.is_string() ? body.get<std::string>() : "null", nullptr, false);
}

// The notice at the bottom says `text`.
std::string notice_is(const std::string& text) {
    // Builds a script for wait_for. Dumping the text as JSON gives a quoted and escaped literal,
    // so quotes in a translation cannot break the script. The match is exact, not a substring.
    return "const n = document.getElementById('notice');"
           "return !!n && !n.hidden && n.textContent === " +
           ordered_json(text).dump() + ";";
}

}  // namespace

// The steps depend on each other in this order: upload, playlist, schedule, play, stop. Most are
// ASSERTs because a later step has nothing to work on when an earlier one fails.
TEST(MusicPages, LibraryPlaylistTimedPlayAndPlayingByClicksFromAnotherHost) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    PagesConsole console(program("/app/QIV_UI"));
    ASSERT_TRUE(console.out().wait_for("✅ QIV Headless Backend started successfully!", 60s))
        << console.out().text();
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    TempDir dir("music-upload");
    // Both numbers come back later: 20 seconds is listed as 0:20, and 660 Hz is the pitch expected
    // in the decoded stream.
    ASSERT_TRUE(make_tone_file(dir.path() / "morning.mp3", {.frequency_hz = 660, .seconds = 20}));
    ASSERT_TRUE(common::write_file(dir.path() / "notes.txt", "not music\n"));
    // A name a careless page would run as markup.
    const std::string hostile = "<img src=x onerror=alert(1)>.mp3";
    fs::copy_file(console.music() / "tone.mp3", console.music() / hostile);
    // Listens as speaker 101, the number picked in the schedule and in the player, and is set up
    // before anything plays so the start of the stream is not missed.
    RtpReceiver rtp(101);
    ASSERT_TRUE(rtp.ok()) << rtp.error();

    std::string error;
    // An ASSERT inside the lambda leaves the lambda only, not the test. The result and the error
    // text tell whether the run itself worked.
    const bool ran = run_from_second_namespace(
        [&] {
            WebBrowser b(360, 800);
            ASSERT_TRUE(b.ok()) << b.error();
            const std::string base = remote_base(console);
            login(b, base, "admin", "907318");

            // The upload address opens the upload section, named in the address from then on.
            ASSERT_TRUE(b.go(base + "/music/upload"));
            ASSERT_TRUE(settled(b));
            ASSERT_TRUE(at(b, "/music?section=upload")) << b.url();
            EXPECT_EQ(
                b.run("return document.querySelector('[data-tab=upload]').getAttribute('aria-selected');"),
                "true");

            // The stranger file is listed as its name, nowhere as markup.
            ASSERT_TRUE(
                b.wait_for("return !!document.querySelector('#music-files li[data-file=\"tone.mp3\"]');"));
            // Had the name been parsed as markup, the label's text would lack it and main would
            // hold an img element. The three values expected are the raw name, no images, and an
            // option with that same text in the file picker. The name goes in as an argument, so
            // it needs no quoting in the script.
            EXPECT_EQ(b.run("const li = [...document.querySelectorAll('#music-files li')]"
                            "  .find((l) => l.dataset.file === arguments[0]);"
                            "return [!!li && li.querySelector('label').textContent,"
                            "  document.querySelectorAll('main img').length,"
                            "  [...document.getElementById('file-select').options].some((o) => o.text === "
                            "arguments[0])];",
                            {hostile}),
                      ordered_json({hostile, 0, true}));

            // A 20 s tone is sent with its progress and listed with its length.
            ASSERT_TRUE(b.type("#upload-files", (dir.path() / "morning.mp3").string()));
            ASSERT_TRUE(b.click("#upload-send"));
            // The row is matched by file name and its length compared as text, so the wait ends
            // only after the list has been refreshed with the new file.
            ASSERT_TRUE(
                b.wait_for("const li = document.querySelector('#music-files li[data-file=\"morning.mp3\"]');"
                           "return !!li && li.querySelector('.length').textContent === '0:20';",
                           20s))
                << b.run("return document.getElementById('music-files').innerText;");
            EXPECT_EQ(b.run("return document.querySelector('#upload-progress progress').value;"), 100);
            EXPECT_TRUE(fs::exists(console.music() / "morning.mp3"));

            // A text file: the console's refusal in the page's language, and nothing changes.
            const auto before = folder(console.music());
            const auto listed = b.run("return document.getElementById('music-files').innerText;");
            ASSERT_TRUE(b.type("#upload-files", (dir.path() / "notes.txt").string()));
            ASSERT_TRUE(b.click("#upload-send"));
            // Waiting for the refusal first matters: comparing the folder and the list any earlier
            // could pass simply because the upload had not been answered yet.
            EXPECT_TRUE(b.wait_for(notice_is(text_of("fa", "music.err.audio_only")))) << b.run(
                "return document.getElementById('notice') && document.getElementById('notice').textContent;");
            EXPECT_EQ(folder(console.music()), before);
            EXPECT_EQ(b.run("return document.getElementById('music-files').innerText;"), listed);

            // A playlist "صبح" of the tone, made by clicks.
            ASSERT_TRUE(tab(b, "playlists"));
            ASSERT_TRUE(b.click("#playlist-new"));
            ASSERT_TRUE(b.type("#playlist-name", "صبح"));
            // The file picker is filled separately from the opening of the editor, so the option
            // has to exist before it can be chosen.
            ASSERT_TRUE(
                b.wait_for("return [...document.getElementById('playlist-add-file').options].some((o) => "
                           "o.value === 'morning.mp3');"));
            ASSERT_TRUE(choose(b, "#playlist-add-file", "morning.mp3"));
            ASSERT_TRUE(b.click("#playlist-add"));
            ASSERT_TRUE(b.click("#playlist-save"));
            ASSERT_TRUE(
                b.wait_for("return [...document.querySelectorAll('#playlists li')]"
                           ".some((li) => li.innerText.includes('صبح'));"));
            // The page never shows the playlist's id, so it is looked up by name in the API's
            // answer, an object keyed by id. The schedule and the player below both select by this
            // id.
            const auto lists = api_get(b, "/api/music/playlists")["playlists"];
            std::string playlist;
            for (const auto& [id, p] : lists.items())
                if (p["name"] == "صبح") {
                    playlist = id;
                    EXPECT_EQ(p["files"], ordered_json({"morning.mp3"}));
                    EXPECT_EQ(p["server_id"], "My_Console");
                }
            // Without an id the selections below would have nothing to choose, so the test stops
            // here and prints the lists it got.
            ASSERT_FALSE(playlist.empty()) << lists.dump();

            // Slot 1 plays it on speaker 101 at 07:30 on Saturdays and Mondays.
            ASSERT_TRUE(tab(b, "scheduled"));
            ASSERT_TRUE(b.wait_for(
                "return !!document.querySelector('#schedules li[data-slot=\"schedule1\"] button');"));
            ASSERT_TRUE(b.click("#schedules li[data-slot=\"schedule1\"] button"));
            // An open editor is not enough: speaker 101 must also be among the options, or the
            // choice further down would find nothing.
            ASSERT_TRUE(b.wait_for(
                "return !document.getElementById('schedule-editor').hidden && "
                "[...document.getElementById('schedule-speaker').options].some((o) => o.value === '101');"));
            ASSERT_TRUE(b.click("#schedule-active"));
            // As the value is set by script, the change event has to be sent by hand for the page
            // to take the time over.
            b.run(
                "const t = document.getElementById('schedule-time'); t.value = '07:30';"
                "t.dispatchEvent(new Event('change')); return true;");
            // The days count from Saturday as 0, so Monday is 2. Setting positions 0 and 2 of the
            // seven gives the "1010000" checked below.
            ASSERT_TRUE(b.click("#schedule-day-0"));
            ASSERT_TRUE(b.click("#schedule-day-2"));
            ASSERT_TRUE(choose(b, "#schedule-playlist", playlist));
            ASSERT_TRUE(choose(b, "#schedule-speaker", "101"));
            ASSERT_TRUE(b.click("#schedule-save"));
            // The editor closing is the sign that the save went through, so the slot is read from
            // the API only after it.
            ASSERT_TRUE(b.wait_for("return document.getElementById('schedule-editor').hidden;"));
            const auto slot = api_get(b, "/api/music/scheduled")["schedules"]["schedule1"];
            EXPECT_EQ(slot["active"], true) << slot.dump();
            EXPECT_EQ(slot["speaker_no"], 101) << slot.dump();
            EXPECT_EQ(slot["playlist_id"], playlist) << slot.dump();
            EXPECT_EQ(slot["time"], "07:30") << slot.dump();
            EXPECT_EQ(slot["days"], "1010000") << slot.dump();
            // The API check proves what was stored; this one proves that the row on the page was
            // redrawn with it.
            EXPECT_TRUE(
                b.wait_for("return document.querySelector('#schedules li[data-slot=\"schedule1\"]')"
                           ".innerText.includes('07:30');"));
            keep_screenshot(b, "music-scheduled-fa-360.png");

            // The playlist plays to speaker 101: MP3 over RTP at the tone's pitch.
            ASSERT_TRUE(tab(b, "player"));
            ASSERT_TRUE(b.wait_for("return !!document.querySelector('#speaker-list input[value=\"101\"]');"));
            ASSERT_TRUE(b.click("#speaker-list input[value=\"101\"]"));
            ASSERT_TRUE(choose(b, "#playlist-select", playlist));
            ASSERT_TRUE(b.click("#play"));
            // Fifty packets are collected before any analysis, so there is enough audio to decode
            // and to estimate a pitch from.
            ASSERT_TRUE(rtp.wait_for(50, 20s)) << console.out().text();
            // The packets are put together into an MP3 stream, decoded to samples and measured.
            // Anything from 640 to 680 Hz passes, which leaves room for the encoding and the
            // estimate.
            const auto report = analyse_mpa_stream(rtp.packets());
            const auto pcm = decode_mp3_to_pcm(report.mp3);
            ASSERT_TRUE(pcm);
            EXPECT_NEAR(estimate_frequency_hz(*pcm), 660, 20);
            // The page keeps its own client id in the tab's session storage. It is null when the
            // key is missing, so it is checked before it is used to find this browser's row among
            // the sessions.
            const auto client = b.run("return sessionStorage.getItem('qiv_music_client_id');");
            ASSERT_TRUE(client.is_string());

            // It is listed among what plays, and that row's stop ends it.
            ASSERT_TRUE(tab(b, "active-clients"));
            const std::string session = "#sessions li[data-client=\"" + client.get<std::string>() + "\"]";
            ASSERT_TRUE(b.wait_for("return !!document.querySelector('" + session + "');", 20s));
            keep_screenshot(b, "music-active-clients-fa-360.png");
            ASSERT_TRUE(b.click(session + " button"));
            // Silence is measured at the receiver and the row's removal on the page, since either
            // could happen without the other. The stream has to stay quiet for 1.5 seconds within
            // the 20 allowed.
            EXPECT_TRUE(rtp.wait_quiet(1500ms, 20s));
            EXPECT_TRUE(b.wait_for("return !document.querySelector('" + session + "');", 20s));

            // Only the refused upload failed.
            std::vector<std::string> problems;
            // An entry is dropped only if it names the upload route and also carries status 400. A
            // 500 from that route, or a 400 from another one, still counts as a problem.
            for (const auto& p : page_problems(b))
                if (p.find("/api/music/upload") == std::string::npos || p.find(" 400 ") == std::string::npos)
                    problems.push_back(p);
            EXPECT_EQ(problems, std::vector<std::string>{});
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

// The same pages as seen by a user with fewer rights, with an online weather source replaced by a
// local one. Routes the console does not answer are probed first, and the expectations for their
// tabs and cards follow from that.
TEST(MusicPages, SectionsHomeAndOnlineMusicFollowTheUsersRights) {
    TempDir dir("music-rights");
    FakeWeatherServer weather{dir.path() / "weather"};
    ASSERT_TRUE(weather.ok());
    // 20.96 is chosen to need rounding: the home page must show it as +21°C.
    weather.set_forecast(200, R"({"current":{"temperature_2m":20.96,"weather_code":0}})");
    // The two keys listed with the guest are rights this user lacks: the upload tab and the camera
    // button are expected to be missing below. The environment sends weather requests to the fake
    // server and makes its certificate authority the accepted one.
    PagesConsole console(
        program("/web/shell/qiv_console_web"), {{"11", "guest", {"card.music.upload", "card.home.camera"}}},
        {{"QIV_OPEN_METEO_URL", weather.base()}, {"SSL_CERT_FILE", weather.ca_file().string()}});
    // The city in this file is the one the weather card must name.
    ASSERT_TRUE(common::write_file(console.root() / "Support" / "location_config.json",
                                   R"({"city": "Shiraz", "latitude": 29.59, "longitude": 52.58,
                                       "timezone": "Asia/Tehran"})"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    // Without the cloud app's folder its routes are not there.
    for (const char* path : {"/cloud_app/", "/cloud_app/manifest.json", "/cloud_app/sw.js"})
        EXPECT_EQ(console.local("GET", path).status, 404) << path;
    // The routes that have not landed on this console yet: their tabs and cards show so.
    const auto absent = [&](const std::string& path) {
        const auto r = console.local("GET", path);
        return r.status == 404 && r.body == "Not Found";
    };
    // Keeps the first of the three whose route is absent. If they all answer, the name stays empty
    // and the tab check below is skipped.
    std::string off_tab;
    for (const auto& [name, route] :
         std::vector<std::pair<std::string, std::string>>{{"speaker-groups", "/api/speaker-groups"},
                                                          {"bluetooth", "/api/bluetooth/status"},
                                                          {"airplay", "/api/airplay/status"}})
        if (off_tab.empty() && absent(route)) off_tab = name;
    const bool no_weather = absent("/api/weather/current"), no_smart_home = absent("/smart_home");
    const std::string unavailable = text_of("fa", "frame.unavailable");

    std::string error;
    const bool ran = as_remote_user(
        console, "guest", "pw-guest",
        [&](WebBrowser& b, const std::string& base) {
            // No upload section for this user: its address opens the first section they have.
            ASSERT_TRUE(b.go(base + "/music/upload"));
            ASSERT_TRUE(settled(b));
            EXPECT_EQ(b.run("return [!!document.querySelector('[data-tab=upload]'),"
                            " !!document.getElementById('upload-card'),"
                            " document.querySelector('[aria-selected=true]').dataset.tab];"),
                      ordered_json({false, false, "player"}));
            // The section named in the query gets the same treatment as the path: the address is
            // rewritten to the player.
            ASSERT_TRUE(b.go(base + "/music?section=upload"));
            ASSERT_TRUE(at(b, "/music?section=player")) << b.url();
            if (!off_tab.empty()) {
                ASSERT_TRUE(settled(b));
                ASSERT_TRUE(tab(b, off_tab));
                EXPECT_TRUE(b.wait_for("return document.querySelector('[data-tab=\"" + off_tab +
                                       "\"]').classList.contains('off');"))
                    << off_tab;
                // The panel is found through the tab's aria-controls, so this also checks that the
                // tab points at a real panel.
                EXPECT_EQ(b.run("const t = document.querySelector('[data-tab=\"" + off_tab +
                                "\"]');"
                                "return document.getElementById(t.getAttribute('aria-controls'))"
                                ".querySelector('.panel-status').textContent;"),
                          unavailable);
            }
            EXPECT_EQ(page_problems(b), std::vector<std::string>{});

            // Home: no camera for this user, no window button away from the kiosk, the weather.
            ASSERT_TRUE(b.go(base + "/"));
            ASSERT_TRUE(settled(b));
            // The result is one flag per button in the order listed, and only the fourth, the
            // camera, may be hidden.
            EXPECT_EQ(
                b.run("return ['qa-online', 'qa-voice', 'qa-talkback', 'qa-camera', 'qa-door', 'qa-display']"
                      ".map((id) => !document.getElementById(id).hidden);"),
                ordered_json({true, true, true, false, true, true}));
            EXPECT_EQ(b.run("return document.getElementById('display-minimize').hidden;"), true);
            // The card is tested either way: without the route it must declare itself unavailable,
            // otherwise it must show the rounded temperature and the configured city.
            if (no_weather) {
                EXPECT_EQ(b.run("return document.getElementById('weather-card').dataset.state;"),
                          "unavailable");
            } else {
                EXPECT_TRUE(
                    b.wait_for("return document.getElementById('weather-temp').textContent === '+21°C';"));
                EXPECT_EQ(b.run("return document.getElementById('weather-city').textContent;"), "Shiraz");
            }
            // The tile must be marked off exactly when the route is absent, so the check holds for
            // a console with or without it.
            EXPECT_EQ(
                b.run("return "
                      "document.querySelector('[data-page=\"/smart_home\"]').classList.contains('off');"),
                no_smart_home);
            EXPECT_EQ(
                b.run("return !!document.querySelector('[data-page=\"/music\"]').getAttribute('href');"),
                true);
            keep_screenshot(b, "home-guest-fa-360.png");
            EXPECT_EQ(page_problems(b), std::vector<std::string>{});

            // A music site on a loopback address: the proxy refuses it inside a frame that has
            // no rights of the console's own pages.
            ASSERT_TRUE(b.go(base + "/music_online"));
            ASSERT_TRUE(settled(b));
            ASSERT_TRUE(b.type("#site-name", "Local"));
            // The address is the console's own, the case where a framed site would gain most from
            // being let through.
            ASSERT_TRUE(b.type("#site-url", "http://127.0.0.1:" + std::to_string(console.port()) + "/"));
            ASSERT_TRUE(b.click("#site-add"));
            ASSERT_TRUE(
                b.wait_for("return document.getElementById('site-frame').src.includes('online-proxy');"));
            // The sandbox list has no allow-same-origin, so the framed document gets an opaque
            // origin and cannot reach the console's pages or storage. The site's address is read
            // back decoded from the proxy's query and must be unchanged.
            EXPECT_EQ(b.run("const f = document.getElementById('site-frame');"
                            "return [f.getAttribute('sandbox'), new URL(f.src).searchParams.get('url')];"),
                      ordered_json({"allow-scripts allow-forms allow-popups",
                                    "http://127.0.0.1:" + std::to_string(console.port()) + "/"}));
            // Scripts run inside the frame from here, which is how the proxy's refusal text can be
            // read despite the sandbox.
            ASSERT_TRUE(b.frame("#site-frame"));
            EXPECT_TRUE(
                b.wait_for("return document.body && document.body.innerText.includes('URL not allowed');"))
                << b.run("return document.documentElement.outerHTML;");
            // Back to the top page: the site list, the delete button and the dialog queried next
            // are there, not in the frame.
            ASSERT_TRUE(b.frame(""));
            const auto sites = api_get(b, "/api/music/online-sites")["sites"];
            ASSERT_EQ(sites.size(), 1u) << sites.dump();
            EXPECT_EQ(sites[0]["name"], "Local");
            // Deleting it asks first.
            ASSERT_TRUE(b.click("#online-sites li[data-site=\"1\"] .danger"));
            ASSERT_TRUE(b.wait_for("return !!document.querySelector('dialog.confirm[open]');"));
            ASSERT_TRUE(b.click("dialog.confirm button[type=submit]"));
            ASSERT_TRUE(
                b.wait_for("return !document.getElementById('online-sites').innerText.includes('Local');"));
            std::vector<std::string> problems;
            // The proxy's refusal was provoked above, so entries that name its route are expected
            // and left out.
            for (const auto& p : page_problems(b))
                if (p.find("/api/music/online-proxy") == std::string::npos) problems.push_back(p);
            EXPECT_EQ(problems, std::vector<std::string>{});
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

// Walks thirteen addresses: three pages, then the music page once for each of its ten sections,
// since a section is shown only when its tab is selected.
TEST(MusicPages, EveryPageLooksRightInEveryLanguageAndWidth) {
    PagesConsole console(program("/web/shell/qiv_console_web"), {}, {}, true);
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    // A hostile file name among the files, and a saved site.
    fs::copy_file(console.music() / "tone.mp3", console.music() / "<b>x<i>.mp3");
    std::vector<std::string> pages = {"/", "/music_online", "/cloud_app/"};
    for (const char* s : {"player", "speakers", "playlists", "speaker-groups", "scheduled", "upload",
                          "online-music", "bluetooth", "airplay", "active-clients"})
        pages.push_back(std::string("/music?section=") + s);
    look_walk(console, pages);
}
