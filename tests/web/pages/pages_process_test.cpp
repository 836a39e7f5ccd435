// The console's pages in the real programs: a person in headless chromium on another host logs
// in, picks a speaker and plays music in Persian, English and Arabic; the page guard's
// redirects, the translations' cache tags and who may change the console's language.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "common/crypto.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

// A person's path through the pages is driven in a real browser, the guard and language rules are
// checked with bare HTTP requests, and the translation keys are checked by reading the sources
// without starting a program. The two process tests start a console first and then make the
// visitor's requests inside a lambda passed to run_from_second_namespace, so they arrive from
// another host. What the lambda does is judged from outside it too: by the console's log of
// commands, the RTP received for speaker 101, or files under the console's root. Steps build on
// each other, since login, page language and log positions carry over to the next.
TEST(WebPagesProcess, PersonOnAnotherHostLogsInAndPlaysMusic) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    PagesConsole console(program("/app/QIV_UI"));
    // The console's start line is awaited first and the readiness check follows; both come before
    // any browser opens, so a slow start does not show up as a page failure.
    ASSERT_TRUE(console.out().wait_for("✅ QIV Headless Backend started successfully!", 60s))
        << console.out().text();
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    // The receiver is opened before the browser does anything, so its packet list covers the whole
    // visit and can later prove that nothing was sent at all.
    test::RtpReceiver rtp(101);
    ASSERT_TRUE(rtp.ok()) << rtp.error();

    std::string error;
    const bool ran = test::run_from_second_namespace(
        [&] {
            test::WebBrowser b(360, 800);
            ASSERT_TRUE(b.ok()) << b.error();
            // The address must not be loopback: requests from there count as the console's own
            // screen, which needs no sign-in, and the guard would not send the browser to the
            // login page.
            const std::string base =
                "http://" + std::string(test::kOurAddress) + ":" + std::to_string(console.port());
            // Only the path is compared, because location.pathname leaves out the query: a browser
            // sent to /login?next=%2Fmusic satisfies on("/login").
            auto on = [&](const std::string& path) {
                return b.wait_for("return location.pathname === '" + path +
                                  "' && document.readyState === 'complete';");
            };

            // The visit starts at the music page on purpose. The wanted page has to survive a
            // failed login and two language changes, because the good login further down must land
            // on /music and not on the home page.
            ASSERT_TRUE(b.go(base + "/music"));
            ASSERT_TRUE(on("/login")) << b.url();
            ASSERT_TRUE(b.type("#username", "admin"));
            ASSERT_TRUE(b.type("#password", "wrong"));
            ASSERT_TRUE(b.click("button[type=submit]"));
            // The error element is awaited instead of the path: the browser is on /login both
            // before and after the failed try, so on("/login") could be true before the answer
            // comes.
            ASSERT_TRUE(b.wait_for("return !!document.getElementById('login-error');"));
            EXPECT_EQ(b.run("return document.getElementById('login-error').textContent;"),
                      "نام کاربری یا رمز عبور اشتباه است");
            // The name stays for the next try; a change of language asks the page anew and sends
            // the failed form nowhere.
            EXPECT_EQ(b.run("return [document.getElementById('username').value, "
                            "document.getElementById('password').value];"),
                      ordered_json({"admin", ""}));
            // Setting a select's value from script fires no event, so change is dispatched by
            // hand. The wait tells the new page from the old one only by its lang, so the language
            // asked for must differ from the current one; otherwise it succeeds at once on the old
            // page.
            const auto pick_language = [&](const std::string& lang) {
                b.run(
                    "const s = document.getElementById('lang-select'); s.value = arguments[0];"
                    "s.dispatchEvent(new Event('change')); return true;",
                    {lang});
                return b.wait_for("return document.documentElement.lang === '" + lang +
                                  "' && document.readyState === 'complete';");
            };
            ASSERT_TRUE(pick_language("en"));
            EXPECT_EQ(b.run("return [location.pathname, !!document.getElementById('login-error'), "
                            "document.querySelector('h1').textContent];"),
                      ordered_json({"/login", false, "Log in"}));
            // Back to Persian, because the notice and the text direction checked later are the
            // Persian ones. The reload also brings a fresh form, so both fields are filled in
            // again.
            ASSERT_TRUE(pick_language("fa"));
            ASSERT_TRUE(b.type("#username", "admin"));
            ASSERT_TRUE(b.type("#password", "907318"));
            ASSERT_TRUE(b.click("button[type=submit]"));
            ASSERT_TRUE(on("/music")) << b.url();
            // A complete document does not yet prove that the speakers and files are listed. The
            // option must exist before it is chosen: giving a select a value that none of its
            // options has leaves nothing selected.
            ASSERT_TRUE(b.wait_for(
                "return !!document.querySelector('#speaker-list input[value=\"101\"]') && "
                "[...document.getElementById('file-select').options].some(o => o.value === 'tone.mp3');"));
            ASSERT_TRUE(
                b.run(
                    "const s = document.getElementById('file-select'); s.value = 'tone.mp3'; return true;") ==
                true);

            // Play without a speaker: the page says so and nothing goes out.
            const auto before = console.log.all().size();
            ASSERT_TRUE(b.click("#play"));
            // The text alone is not enough. The notice's lower edge must also lie within
            // innerHeight, so a message below the visible part of the phone's screen fails.
            EXPECT_TRUE(
                b.wait_for("const n = document.getElementById('notice');"
                           "return !!n && !n.hidden && n.textContent === 'بلندگو انتخاب نشده است' && "
                           "n.getBoundingClientRect().bottom <= innerHeight;"));
            // Room for a play from the page, which must not come. It would be a request of the
            // browser's own that nothing in the page follows, so this wait must stay.
            std::this_thread::sleep_for(500ms);
            // Only commands logged after position "before" count, so the result belongs to this
            // click alone.
            EXPECT_TRUE(console.commands("play", before).empty());
            EXPECT_EQ(rtp.packets().size(), 0u);

            // Speaker 101 and the tone: MP3 RTP at its frequency, and the session is listed.
            ASSERT_TRUE(b.click("#speaker-list input[value=\"101\"]"));
            ASSERT_TRUE(b.click("#play"));
            ASSERT_TRUE(rtp.wait_for(50, 20s));
            // Packets alone would also come from silence or the wrong file. The MP3 data is taken
            // out of the RTP, decoded to PCM and its pitch estimated, which must lie between 420
            // and 460 Hz.
            const auto report = test::analyse_mpa_stream(rtp.packets());
            const auto pcm = test::decode_mp3_to_pcm(report.mp3);
            ASSERT_TRUE(pcm);
            EXPECT_NEAR(test::estimate_frequency_hz(*pcm), 440, 20);
            // This id ties the page to what the console does for it: the same value must appear on
            // the listed session and in the pause and volume commands.
            const auto client = b.run("return sessionStorage.getItem('qiv_music_client_id');");
            ASSERT_TRUE(client.is_string() && !client.get<std::string>().empty());
            EXPECT_TRUE(b.wait_for("return !!document.querySelector('#sessions li[data-client=\"" +
                                       client.get<std::string>() + "\"]');",
                                   20s));

            // Pause and resume go over the page's own broker connection.
            auto from = console.log.all().size();
            ASSERT_TRUE(b.wait_for("return !document.getElementById('pause').hidden;", 20s));
            EXPECT_EQ(b.run("return document.getElementById('resume').hidden;"), true);
            ASSERT_TRUE(b.click("#pause"));
            // The two buttons change places, and that is awaited before the next click so that
            // resume is there to be clicked.
            ASSERT_TRUE(
                b.wait_for("return !document.getElementById('resume').hidden && "
                           "document.getElementById('pause').hidden;"));
            ASSERT_TRUE(b.click("#resume"));
            ASSERT_TRUE(b.wait_for("return !document.getElementById('pause').hidden;"));
            // The commands reach the log apart from the page's own update, so they are polled for.
            // The order of the conditions matters: [0] is read only once the pause list is known
            // not to be empty.
            EXPECT_TRUE(test::wait_until(
                [&] {
                    return !console.commands("pause", from).empty() &&
                           !console.commands("resume", from).empty() &&
                           console.commands("pause", from)[0]["client_id"] == client;
                },
                10s));

            // The log position moves forward so that only volume commands sent from here on are
            // searched.
            from = console.log.all().size();
            b.run(
                "const v = document.getElementById('volume'); v.value = '30';"
                "v.dispatchEvent(new Event('change')); return true;");
            EXPECT_TRUE(test::wait_until(
                [&] {
                    // One matching command is enough, whatever others were logged. The comparison
                    // is with the number 30, so a command carrying the input's text "30" would not
                    // match.
                    for (const auto& c : console.commands("volume", from))
                        if (c["client_id"] == client && c["volume"] == 30) return true;
                    return false;
                },
                10s));

            // The page is checked before Stop is clicked, so the layout is judged as it stands
            // after real use and not only when freshly loaded.
            const auto page = b.run(kPageCheck);
            EXPECT_EQ(page["dir"], "rtl");
            EXPECT_EQ(page["untranslated"], ordered_json::array());
            EXPECT_EQ(page["sideways"], false);
            keep_screenshot(b, "music-fa-360.png");

            ASSERT_TRUE(b.click("#stop"));
            // The stop is judged by the speaker's stream, not by what the page shows.
            EXPECT_TRUE(rtp.wait_quiet(1500ms, 20s));

            // The other languages: the page reloads in the chosen one.
            for (const auto& [lang, dir] :
                 std::vector<std::pair<std::string, std::string>>{{"en", "ltr"}, {"ar", "rtl"}}) {
                b.run(
                    "const s = document.getElementById('lang-select'); s.value = arguments[0];"
                    "s.dispatchEvent(new Event('change')); return true;",
                    {lang});
                // The lang test rules out the page being left, and the play button's non-empty
                // text shows that the new page has its translations.
                ASSERT_TRUE(b.wait_for(
                    "return document.documentElement.lang === '" + lang +
                    "' && document.querySelector('[data-i18n=\"music.play\"]').textContent !== '';"))
                    << lang;
                const auto checked = b.run(kPageCheck);
                EXPECT_EQ(checked["dir"], dir) << lang;
                EXPECT_EQ(checked["untranslated"], ordered_json::array()) << lang;
                EXPECT_EQ(checked["sideways"], false) << lang;
                keep_screenshot(b, "music-" + lang + "-360.png");
            }
            EXPECT_EQ(page_problems(b), std::vector<std::string>{});
            ASSERT_TRUE(b.go(base + "/"));
            ASSERT_TRUE(on("/"));
            EXPECT_TRUE(b.wait_for(
                "return document.querySelector('[data-i18n=\"home.music\"]').textContent !== '';"));
            EXPECT_EQ(b.run(kPageCheck)["untranslated"], ordered_json::array());
            EXPECT_EQ(page_problems(b), std::vector<std::string>{});

            // Logging out says so.
            ASSERT_TRUE(b.click("#logout"));
            ASSERT_TRUE(on("/login"));
            // The expected text is Arabic because the language loop ended with "ar"; changing that
            // order changes this line. With no such element the script returns false, which fails
            // as a plain mismatch.
            EXPECT_EQ(b.run("const n = document.getElementById('logged-out'); return !!n && n.textContent;"),
                      "تم تسجيل خروجك");
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

TEST(WebPagesProcess, GuardRedirectsTranslationTagsAndLanguageChanges) {
    const ordered_json music_sections = {
        "card.music.playlists",     "card.music.scheduled",   "card.music.upload", "card.music.speakers",
        "card.music.speakerGroups", "card.music.onlineMusic", "card.music.player", "card.music.clients"};
    // Each extra user has an id, a name and the list of what is withheld. The password is "pw-"
    // and the name, as the login below uses it.
    PagesConsole console(program("/web/shell/qiv_console_web"),
                         {{"11", "noplayer", {"card.music.player"}},
                          {"12", "nomusiccards", {"card.music", "page.home"}},
                          {"13", "nohome", {"page.home"}},
                          {"14", "nosections", music_sections}});
    ASSERT_TRUE(console.wait_ready()) << console.out().text();

    // Translations: an unknown language answers the Persian body under a tag of its bytes.
    auto fa = console.local("GET", "/api/i18n/translations?lang=xx");
    ASSERT_EQ(fa.status, 200);
    const auto body = ordered_json::parse(fa.body);
    EXPECT_EQ(body["language"], "fa");
    EXPECT_EQ(body["translations"]["music.no_speaker"], "بلندگو انتخاب نشده است");
    const std::string tag = fa.header("etag");
    // The expected tag is computed from the very bytes received, so a body that changes without
    // its tag changing fails here.
    EXPECT_EQ(tag, "W/\"" + common::md5_hex(fa.body) + "\"");
    // The tag came from lang=xx and is sent back with lang=fa, so the fallback and the real
    // Persian answer must share one body and tag. It stands second in the list, after "x", so the
    // header has to be read as a list in which one match is enough.
    auto again =
        console.local("GET", "/api/i18n/translations?lang=fa", "", {{"If-None-Match", "\"x\", " + tag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    const auto file = console.root() / "i18n" / "translations.json";
    auto edited = ordered_json::parse(*common::read_file(file));
    // The file is changed while the console runs. The old tag must then bring a full answer with
    // the new text, without a restart.
    edited["fa"]["music.play"] = "پخش کن";
    ASSERT_TRUE(common::write_file(file, edited.dump()));
    again = console.local("GET", "/api/i18n/translations?lang=fa", "", {{"If-None-Match", tag}});
    EXPECT_EQ(again.status, 200);
    EXPECT_NE(again.header("etag"), tag);
    EXPECT_EQ(ordered_json::parse(again.body)["translations"]["music.play"], "پخش کن");

    // The console itself changes the console's language and tells the others.
    const auto set_console = console.root() / "Support" / "Set_Console.txt";
    auto r = console.local("POST", "/api/i18n/set-language", R"({"language":"en"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // One request has three effects: the cookie for this browser, the number 1 for English in the
    // settings file, and a single refresh message. The file and the message count are compared
    // again at the end.
    EXPECT_NE(set_cookies(r).find("language=en;"), std::string::npos);
    EXPECT_EQ(ordered_json::parse(*common::read_file(set_console))["language"], 1);
    EXPECT_TRUE(test::wait_until([&] { return console.seen("qiv/language/refresh") == 1; }, 10s));

    std::string error;
    const bool ran = test::run_from_second_namespace(
        [&] {
            const std::string host = test::kOurAddress;
            std::string cookie;
            // Keeps the session between requests and nothing else: from "session=abc; Path=/" it
            // stores "session=abc". The language cookie is not sent back, so the Arabic login page
            // below does not depend on it. A reply may set several cookies, hence the walk over
            // equal_range.
            auto ask = [&](const std::string& method, const std::string& path, const std::string& body = "") {
                std::vector<std::pair<std::string, std::string>> headers = {
                    {"Host", host}, {"Content-Type", "application/json"}, {"Connection", "close"}};
                if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
                auto reply = test::http_request_to(host, console.port(), method, path, headers, body);
                for (auto [it, end] = reply.headers.equal_range("set-cookie"); it != end; ++it)
                    if (it->second.starts_with("session="))
                        cookie = it->second.substr(0, it->second.find(';'));
                return reply;
            };

            // An anonymous visitor gets the language for its own pages only.
            auto anon = ask("POST", "/api/i18n/set-language", R"({"language":"ar"})");
            EXPECT_EQ(anon.status, 200);
            EXPECT_NE(set_cookies(anon).find("language=ar;"), std::string::npos);
            const auto login = ask("GET", "/login");
            EXPECT_NE(login.body.find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos)
                << login.body.substr(0, 200);
            EXPECT_EQ(ask("GET", "/music").header("location"), "/login?next=%2Fmusic");

            // An empty location means the page opens with 200; any other value means a 302 to
            // exactly that address.
            struct Case {
                std::string user, path, location;
            };
            // The second "noplayer" row shows that the target of the first one opens, so the
            // redirect ends there. With every section withheld, /music itself still opens while
            // the address of a single section leads home.
            const std::vector<Case> cases = {
                {"noplayer", "/music?section=player", "/music?section=speakers"},
                {"noplayer", "/music?section=speakers", ""},
                {"nomusiccards", "/music?section=player", "/music_direct"},
                {"nohome", "/", "/music_direct"},
                {"nosections", "/music/player?section=playlists", "/"},
                {"nosections", "/music", ""},
            };
            for (const auto& c : cases) {
                // Each case logs in as a new visitor; without this the previous user's session
                // would go along with the login.
                cookie.clear();
                ASSERT_EQ(ask("POST", "/api/auth/login",
                              ordered_json{{"username", c.user}, {"password", "pw-" + c.user}}.dump())
                              .status,
                          200)
                    << c.user;
                const auto page = ask("GET", c.path);
                if (c.location.empty()) {
                    EXPECT_EQ(page.status, 200) << c.user << " " << c.path;
                } else {
                    EXPECT_EQ(page.status, 302) << c.user << " " << c.path;
                    EXPECT_EQ(page.header("location"), c.location) << c.user << " " << c.path;
                }
            }
        },
        &error);
    ASSERT_TRUE(ran) << error;
    // Still English: the anonymous visitor's Arabic did not reach the console's own setting.
    EXPECT_EQ(ordered_json::parse(*common::read_file(set_console))["language"], 1);
    // The console's own change again, after anything the visitors' requests sent, through the
    // web's one publisher: then only that one more.
    ASSERT_EQ(console.local("POST", "/api/i18n/set-language", R"({"language":"en"})").status, 200);
    // The console was already in English, so choosing the same language again is announced too.
    EXPECT_TRUE(test::wait_until([&] { return console.seen("qiv/language/refresh") >= 2; }, 10s));
    EXPECT_EQ(console.seen("qiv/language/refresh"), 2u);
}

// Every text the pages ask for exists in every language.
TEST(PageTranslations, EveryKeyUsedExistsInEveryLanguage) {
    const auto all = ordered_json::parse(*common::read_file(kSource / "i18n" / "translations.json"));
    std::set<std::string> used;
    // Scripts also name keys in their tables ({label: 'settings.network.ip'}); a key built at run
    // time ends in "." here and is left out.
    const std::regex attribute(R"(data-i18n(?:-placeholder|-label)?="([^"]+)\")"),
        call(R"(\bt\('([^']+)'\))"), rendered(R"(\{\{t\.([A-Za-z0-9_.-]+)\}\})"),
        named(R"('((?:frame|nav|settings|logs|guide|music|home)\.[a-z0-9_.]*[a-z0-9_])')");
    // Only files directly in these folders are read, not those in subfolders, and a folder that
    // does not exist throws. A new place for templates or scripts has to be added here.
    for (const auto& dir : {kSource / "templates", kSource / "static" / "js", kSource / "static" / "ca"}) {
        for (const auto& e : fs::directory_iterator(dir)) {
            // The text needs a name of its own, because the regex iterators point into it while
            // they run. A file that cannot be read counts as empty.
            const auto text = common::read_file(e.path()).value_or("");
            // Every pattern must keep the key in its first group, so other groups are written
            // (?:...). The last pattern knows only the prefixes listed in it: a table key under
            // another prefix is missed unless one of the other patterns finds it.
            for (const auto& re : {attribute, call, rendered, named})
                for (auto it = std::sregex_iterator(text.begin(), text.end(), re);
                     it != std::sregex_iterator(); ++it)
                    used.insert((*it)[1]);
        }
    }
    // Guards against patterns or folders that no longer match anything: with an empty set the key
    // check below would pass without checking a key.
    ASSERT_GT(used.size(), 20u);
    for (const char* lang : {"fa", "en", "ar"}) {
        for (const auto& key : used) EXPECT_TRUE(all[lang].contains(key)) << lang << " lacks " << key;
        // Templates reach a text as {{t.a.b}}: "a.b" cannot also begin a longer key.
        std::vector<std::string> keys;
        for (auto it = all[lang].begin(); it != all[lang].end(); ++it) keys.push_back(it.key());
        // The added dot makes whole parts count: "home" clashes with "home.music" but not with
        // "homepage". A key cannot clash with itself, being shorter than itself with a dot.
        for (const auto& key : keys)
            for (const auto& other : keys)
                EXPECT_FALSE(other.starts_with(key + ".")) << lang << ": " << key << " and " << other;
    }
}
