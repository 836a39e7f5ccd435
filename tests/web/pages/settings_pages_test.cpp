// The settings, system-logs and public pages in the real programs: an administrator on another
// host saves a red-status speaker by clicks and by keyboard alone; the settings map's redirects and
// the legacy form; cards whose route or file is missing say so and come back; the console user
// gives the administrator's password before the users; every page in every language at a phone's
// and a wall panel's width.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "runtime/build_settings.hpp"
#include "tests/support/fake_cloud_service.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/second_namespace.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

// Compared character for character with the text of #form-saved, and pasted into a single-quoted
// script string there, so it must never contain an apostrophe or a backslash.
const std::string kSaved = "تغییرات با موفقیت ذخیره شد";
// What an unavailable card shows while the page is still in Persian. The same card is read again
// in English after the language switch, against a literal of its own.
const std::string kUnavailableFa = "این بخش در این کنسول هنوز در دسترس نیست";

// Fixture, deliberate damage and read-back go through this one path, so the tests read the same
// file under the console's root that they wrote.
fs::path type_txt(const PagesConsole& c) {
    return c.root() / "Support" / "type.txt";
}

// Reads the record from disk and not through the console, so a test sees what was really saved. A
// missing file counts as an empty object, and the final false makes the parser hand back a
// discarded value for broken JSON instead of throwing.
ordered_json stored_type(const PagesConsole& c) {
    return ordered_json::parse(common::read_file(type_txt(c)).value_or("{}"), nullptr, false);
}

// A record with red-status texts and alarm settings that the speaker list's form must keep.
void write_type_fixture(const PagesConsole& c) {
    // The speaker list starts empty, so after one save the stored list must hold exactly one
    // entry. The volume 70 and the title "Lobby alarm" are the values later checks look for to
    // prove that a save left them alone. ASSERT_TRUE needs a function returning void, and a failed
    // write marks the test as failed but returns only from this helper.
    ASSERT_TRUE(common::write_file(type_txt(c), R"({"model": "Console", "speakers": [], "relays": [],
        "alarm_config": {"alarm_file": "Hoshdar.mp3", "alarm_sp_no": 0, "alarm_volume": 70},
        "red_status_config": {"title": "Lobby alarm"}})"));
}

// Tabs until the element with `id` has the focus; false when it never comes.
bool tab_to(WebBrowser& b, const std::string& id) {
    // The bound ends the search on a page where the focus circles without meeting the element.
    // Focus is tested before each Tab, so an element that already has it costs no key press, and
    // 120 rounds reach one at most 119 Tabs away.
    for (int i = 0; i < 120; ++i) {
        if (b.run("return document.activeElement && document.activeElement.id;") == id) return true;
        if (!b.keys(WebBrowser::kTab)) return false;
    }
    // Also the result for an id that is not on the page, so callers wrap the call in ASSERT_TRUE
    // before they send keys to whatever has the focus.
    return false;
}

}  // namespace

// One browser session saves twice: the mouse adds the first speaker, the keyboard the second.
// After each save the record on disk is compared, and the second save starts from the page that
// answered the first, so the later checks depend on the earlier steps.
TEST(SettingsPages, AdministratorSavesARedStatusSpeakerByClicksAndByKeyboardAlone) {
    PagesConsole console(program("/app/QIV_UI"));
    ASSERT_TRUE(console.out().wait_for("✅ QIV Headless Backend started successfully!", 60s))
        << console.out().text();
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    // Must come before the general section is opened, because the form is filled from this record
    // and the expected lists below count from its empty speaker list.
    write_type_fixture(console);

    std::string error;
    // The lambda holds the whole visit. An ASSERT inside it leaves only the lambda and not the
    // test, which is why the outcome of the run is kept and asserted after the call.
    const bool ran = as_remote_user(
        console, "admin", "907318",
        [&](WebBrowser& b, const std::string& base) {
            // The old address of a section keeps its query.
            ASSERT_TRUE(b.go(base + "/settings?section=language"));
            // The path changes from /settings to /settings_direct while section=language survives,
            // so a stored link still opens its section.
            ASSERT_TRUE(at(b, "/settings_direct?section=language")) << b.url();

            // By clicks: to the list of sections, on to general, a speaker, save.
            ASSERT_TRUE(b.click(".crumbs a"));
            ASSERT_TRUE(at(b, "/settings_direct"));
            ASSERT_TRUE(b.click("a.tile[href$='section=general']"));
            ASSERT_TRUE(at(b, "/settings_direct?section=general"));
            // The button can be in the page and still disabled. A click at that moment would add
            // no row, and the typing below would find no fields.
            ASSERT_TRUE(
                b.wait_for("return document.getElementById('add-speaker') && "
                           "!document.getElementById('add-speaker').disabled;"));
            ASSERT_TRUE(b.click("#add-speaker"));
            // Left open on purpose: each use adds the field name and the closing bracket, so row +
            // "ip]" ends in input[data-field=ip]. The :last-child part aims at the row just added,
            // whatever rows stand before it.
            const std::string row = "#target-speakers .row-edit:last-child input[data-field=";
            ASSERT_TRUE(b.type(row + "ip]", "10.0.0.5"));
            ASSERT_TRUE(b.type(row + "file]", "a.mp3"));
            ASSERT_TRUE(b.type(row + "duration]", "3"));
            ASSERT_TRUE(b.type(row + "volume]", "80"));
            ASSERT_TRUE(b.click("#targets-save"));
            // The save answers with a new page, so the element may be absent while this is polled.
            // The !!s test keeps the script from reading textContent of null during that time.
            ASSERT_TRUE(
                b.wait_for("const s = document.getElementById('form-saved'); return !!s && "
                           "s.textContent === '" +
                           kSaved + "';"));
            // How the four fields become one address: the ip is the host, the file goes in as it
            // is, the duration 3 becomes count=3 beside mode=duration, and the volume 80 closes
            // the query.
            const std::string first =
                "http://10.0.0.5/viqcgi/play?action=start&file=a.mp3&mode=duration&count=3&volume=80";
            auto stored = stored_type(console);
            // The whole array is compared, so a duplicate or an extra blank entry would fail here
            // as well as a wrong address.
            EXPECT_EQ(stored["speakers"], ordered_json::array({first}));
            // What the form does not carry stays.
            EXPECT_EQ(stored["red_status_config"]["title"], "Lobby alarm");
            EXPECT_EQ(stored["alarm_config"]["alarm_volume"], 70);
            ASSERT_TRUE(settled(b));
            // The answered page shows the saved speaker as one row, with no leftover of the row
            // that was typed in.
            EXPECT_EQ(b.run("return document.querySelectorAll('#target-speakers .row-edit').length;"), 1);
            const auto page = b.run(kPageCheck);
            EXPECT_EQ(page["untranslated"], ordered_json::array());
            EXPECT_EQ(page["sideways"], false);
            EXPECT_EQ(page_problems(b), std::vector<std::string>{});
            keep_screenshot(b, "settings-general-saved-fa-360.png");

            // The same by keyboard alone, from the top of the answered page.
            ASSERT_TRUE(tab_to(b, "add-speaker"));
            ASSERT_TRUE(b.keys(WebBrowser::kEnter));
            // Enter on the add button must move the focus into the new row's ip field by itself.
            // The keys below go to whatever has the focus, so typing before that would land
            // elsewhere.
            ASSERT_TRUE(b.wait_for("return document.activeElement.dataset.field === 'ip';"));
            // A std::string, because the literals in the next line could not be joined with + if
            // both sides were plain character pointers.
            const std::string tab = WebBrowser::kTab;
            // One run of keys fills the row, each Tab stepping on from ip to file, duration and
            // volume. It works only while the row keeps its fields in that focus order.
            ASSERT_TRUE(b.keys("10.0.0.6" + tab + "b.mp3" + tab + "2" + tab + "70"));
            ASSERT_TRUE(tab_to(b, "targets-save"));
            // A visible focus ring on the button the keyboard is on.
            EXPECT_NE(b.run("return getComputedStyle(document.activeElement).outlineStyle;"), "none");
            ASSERT_TRUE(b.keys(WebBrowser::kEnter));
            ASSERT_TRUE(
                b.wait_for("return location.pathname === '/settings_direct' && "
                           "document.readyState === 'complete' && !!document.getElementById('form-saved');"));
            // The keyboard's speaker must follow the first one and not replace it: the form sends
            // the complete list back, and the order of the array is part of the comparison.
            stored = stored_type(console);
            EXPECT_EQ(stored["speakers"],
                      ordered_json::array({first,
                                           "http://10.0.0.6/viqcgi/play?action=start&file=b.mp3&mode="
                                           "duration&count=2&volume=70"}));
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

// Works at the level of requests, without a browser. It asks first without a login, then as one
// user after another through the table of cases, and posts the old form last, because that changes
// the record the earlier steps leave untouched.
TEST(SettingsPages, GuardRedirectsPublicPagesAndTheLegacyForm) {
    // Leaves wifi as the one settings section this user may open, and takes the home page away
    // too. That is why the refusal expected in the table leads to /music_direct, where other users
    // are sent to "/".
    const ordered_json all_but_wifi = {
        "card.settings.general",     "card.settings.network",       "card.settings.mqtt",
        "card.settings.maintenance", "card.settings.credentials",   "card.settings.sip",
        "card.settings.air_sensor",  "card.settings.speaker_setup", "card.settings.display",
        "card.settings.bluetooth",   "card.settings.datetime",      "card.settings.language",
        "card.settings.location",    "card.settings.admin_users",   "page.home"};
    // Each entry gives an id, a name and the resources denied to that user; what is not listed
    // stays open. The password is "pw-" and the name, as the logins below use it.
    PagesConsole console(program("/web/shell/qiv_console_web"),
                         {{"21", "nogeneral", {"card.settings.general"}},
                          {"22", "wifionly", all_but_wifi},
                          {"23", "nologs", {"page.system_logs"}},
                          {"24", "nored", {"card.alert.red_status", "page.burglar"}},
                          {"25", "nogroups", {"card.smart_home.groups"}}});
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    write_type_fixture(console);
    // A new install's version record names the version the program was built as.
    EXPECT_NE(console.local("GET", "/system_logs")
                  .body.find("<bdi dir=\"ltr\" id=\"version\">" + runtime::program_version() + "   "),
              std::string::npos);
    // Replaced while the console is running, after the built version has been checked. The
    // administrator's /system_logs case below expects 1.2.3, so the page has to follow the file
    // and not a value kept from the start.
    ASSERT_TRUE(common::write_file(console.root() / "version_info.json",
                                   R"({"version": "1.2.3", "app_version": "1.2.3", "runtime_version": "1.0.0",
                                       "release_gregorian": "2024/01/02", "release_jalali": "1402/10/12"})"));

    std::string error;
    const bool ran = run_from_second_namespace(
        [&] {
            // Has no session yet. Everything asked through it before the first login in the table
            // below is an anonymous visitor's request.
            SessionClient web(kOurAddress, console.port());
            // Public pages and the app's files need no login; the others send to the login.
            for (const auto& [path, lang] :
                 std::vector<std::pair<std::string, std::string>>{{"/catalog", "fa"},
                                                                  {"/catalog_fa", "fa"},
                                                                  {"/catalog_en", "en"},
                                                                  {"/catalog_ar", "ar"}}) {
                const auto page = web.ask("GET", path);
                EXPECT_EQ(page.status, 200) << path;
                // The closing bracket of the tag is left out of the search, so further attributes
                // may follow lang. The plain /catalog has to answer in Persian just as /catalog_fa
                // does.
                EXPECT_NE(page.body.find("<html lang=\"" + lang + "\""), std::string::npos) << path;
            }
            for (const char* path : {"/user_guide", "/manifest.json", "/sw.js", "/service-worker.js"})
                EXPECT_EQ(web.ask("GET", path).status, 200) << path;
            EXPECT_EQ(web.ask("GET", "/scenario").header("location"), "/login");
            // This redirect carries the wanted page along, with its slash encoded as %2F, while
            // /scenario above goes to the bare login address.
            EXPECT_EQ(web.ask("GET", "/system_logs").header("location"), "/login?next=%2Fsystem_logs");

            // An address the console lacks: a browser gets the console's page (a phone's
            // viewport, the header with the way home and the languages); scripts and API calls the
            // bare answer they test for; the browser's own icon request the console's icon.
            const auto visit = [&](const std::string& path, const std::string& accept) {
                // Sends exactly these headers and no session cookie, so the Accept value is the
                // one thing that differs between two visits to the same path.
                return http_request_to(kOurAddress, console.port(), "GET", path,
                                       {{"Host", kOurAddress}, {"Accept", accept}, {"Connection", "close"}},
                                       "");
            };
            const auto missing = visit("/no-such-page", "text/html,application/xhtml+xml,*/*;q=0.8");
            EXPECT_EQ(missing.status, 404);
            EXPECT_TRUE(missing.header("content-type").starts_with("text/html"))
                << missing.header("content-type");
            for (const char* part :
                 {"<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
                  "<header class=\"bar\">", "<a class=\"brand\" href=\"/\">", "id=\"lang-select\"",
                  "<span data-i18n=\"frame.not_found\">صفحه پیدا نشد</span>",
                  "href=\"/\" id=\"not-found-home\""})
                EXPECT_NE(missing.body.find(part), std::string::npos) << part;
            for (const auto& [path, accept] : std::vector<std::pair<std::string, std::string>>{
                     {"/api/no-such-route", "text/html,*/*"}, {"/no-such-page", "*/*"}}) {
                const auto bare = visit(path, accept);
                EXPECT_EQ(bare.status, 404) << path;
                EXPECT_EQ(bare.body, "Not Found") << path;
            }
            const auto icon = visit("/favicon.ico", "image/avif,image/webp,image/*,*/*;q=0.8");
            EXPECT_EQ(icon.status, 200);
            EXPECT_EQ(icon.header("content-type"), "image/png");
            // The eight-bit first byte and the letters PNG open every PNG file. The hex escape
            // ends by itself before the P, which is not a hex digit.
            EXPECT_TRUE(icon.body.starts_with("\x89PNG"));

            struct Case {
                std::string user, path, location;  // "" for the page itself
            };
            // Redirects are not followed, so a row states one hop. The second row shows it:
            // /settings sends nogeneral to the general section unjudged, and the first row is the
            // refusal that comes next. Refused sections lead to another section of the same page,
            // refused pages to "/". Section names match in any case: "Groups" is refused just like
            // "groups", and "SOS" opens.
            const std::vector<Case> cases = {
                {"nogeneral", "/settings_direct?section=general", "/settings_direct?section=network"},
                {"nogeneral", "/settings?section=general", "/settings_direct?section=general"},
                {"nogeneral", "/settings_direct?section=bluetooth", ""},
                {"wifionly", "/settings_direct?section=general", "/music_direct"},
                {"wifionly", "/settings_direct?section=wifi", ""},
                {"nologs", "/system_logs", "/"},
                {"nologs", "/scenario", "/"},
                {"admin", "/system_logs", ""},
                {"nored", "/alert_playback?section=red", "/alert_playback?section=azan"},
                {"nored", "/alert_playback?section=SOS", ""},
                {"nored", "/burglar_alarm", "/"},
                {"nologs", "/camera_view", ""},
                {"nogroups", "/smart_home?section=groups", "/smart_home?section=switches"},
                {"nogroups", "/smart_home_direct?section=Groups", "/smart_home_direct?section=switches"},
                {"nogroups", "/smart_home_direct?section=scenario", ""},
            };
            for (const auto& c : cases) {
                // The same client logs in again for each row, so the rows are independent of their
                // order. The administrator is the one user whose password does not follow the
                // pattern.
                ASSERT_TRUE(web.login(c.user, c.user == "admin" ? "907318" : "pw-" + c.user)) << c.user;
                const auto page = web.ask("GET", c.path);
                if (c.location.empty()) {
                    EXPECT_EQ(page.status, 200) << c.user << " " << c.path;
                } else {
                    EXPECT_EQ(page.status, 302) << c.user << " " << c.path;
                    EXPECT_EQ(page.header("location"), c.location) << c.user << " " << c.path;
                }
                // Only the administrator's row passes this test, since nologs is redirected from
                // the same path. The version is searched without its closing tag because more text
                // may follow the number.
                if (c.path == "/system_logs" && c.location.empty()) {
                    EXPECT_NE(page.body.find("<bdi dir=\"ltr\" id=\"version\">1.2.3"), std::string::npos);
                    // The console's address on this network, not loopback (it has no route out).
                    EXPECT_EQ(ordered_json::parse(web.ask("GET", "/api/system/hardware").body, nullptr,
                                                  false)["ip"],
                              kOurAddress);
                }
            }

            // The legacy form of a user without the general section saves nothing.
            const std::string form =
                "model=X&speaker0_ip=10.0.0.9&speaker0_file=x.mp3&speaker0_duration=1&speaker0_volume=5";
            // The raw text is kept rather than the parsed record, so even a rewrite with equal
            // content but other spacing would be noticed.
            const auto before = common::read_file(type_txt(console));
            ASSERT_TRUE(web.login("nogeneral", "pw-nogeneral"));
            auto answer = web.ask("POST", "/settings_direct", form, "application/x-www-form-urlencoded");
            // The refusal comes as an ordinary page with status 200. The status therefore cannot
            // tell it from a success; the ids form-error and form-saved do.
            EXPECT_EQ(answer.status, 200);
            EXPECT_NE(answer.body.find("id=\"form-error\""), std::string::npos);
            EXPECT_EQ(answer.body.find("id=\"form-saved\""), std::string::npos);
            EXPECT_EQ(common::read_file(type_txt(console)), before);

            // The administrator's goes through and keeps what the form does not carry.
            ASSERT_TRUE(web.login("admin", "907318"));
            // The very same body as before, so the different result can come only from who is
            // logged in.
            answer = web.ask("POST", "/settings_direct", form, "application/x-www-form-urlencoded");
            EXPECT_NE(answer.body.find("id=\"form-saved\""), std::string::npos) << answer.body.substr(0, 300);
            const auto stored = stored_type(console);
            EXPECT_EQ(
                stored["speakers"],
                ordered_json::array(
                    {"http://10.0.0.9/viqcgi/play?action=start&file=x.mp3&mode=duration&count=1&volume=5"}));
            // The form does carry the model, so the fixture's "Console" gives way to "X", while
            // the two values checked next are not in the form and must survive.
            EXPECT_EQ(stored["model"], "X");
            EXPECT_EQ(stored["red_status_config"]["title"], "Lobby alarm");
            EXPECT_EQ(stored["alarm_config"]["alarm_volume"], 70);
        },
        &error);
    ASSERT_TRUE(ran) << error;
    // Each settings page asks the backend for its configuration, retained for a backend that
    // connects later.
    EXPECT_TRUE(wait_until([&] { return console.seen("Console_GetConfig") > 0; }, 10s));
}

// Follows one user through three states of a card: unavailable because its route cannot serve it,
// in error because its file is damaged, and ready again after a retry. The language is switched at
// the end to see that the state's text follows.
TEST(SettingsPages, MissingRoutesAndFilesShowTheirStateAndComeBack) {
    // Denies one page and one settings section, so the menu and the tiles each have something to
    // hide.
    PagesConsole console(program("/web/shell/qiv_console_web"),
                         {{"31", "nomusic", {"page.music", "card.settings.wifi"}}});
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    write_type_fixture(console);
    // The push card rests on the console's push keys: without them its route answers 503, and
    // before the route exists the router's 404. Either is "not available".
    const auto keys = console.local("GET", "/api/push/vapid-public-key");
    // Asserted and not merely expected, because the unavailable push card checked further down
    // rests on this answer.
    ASSERT_TRUE((keys.status == 404 && keys.body == "Not Found") || keys.status == 503) << keys.body;

    std::string error;
    const bool ran = as_remote_user(
        console, "nomusic", "pw-nomusic",
        [&](WebBrowser& b, const std::string& base) {
            // Only this user's pages and sections are offered, and none of the administrator's.
            ASSERT_TRUE(b.go(base + "/settings_direct"));
            ASSERT_TRUE(settled(b));
            // In order: music is hidden by the denial, settings stays, wifi is hidden by the
            // denial, and admin_users and credentials are hidden because the user is not the
            // administrator. Of the 15 sections that leaves 15 - 3 = 12 tiles. The last two values
            // say that a remote browser gets neither the kiosk's light look nor its lock button.
            EXPECT_EQ(
                b.run("return [document.querySelector('#menu [data-resource=\"page.music\"]').hidden,"
                      " document.querySelector('#menu [data-resource=\"page.settings\"]').hidden,"
                      " document.querySelector('[data-resource=\"card.settings.wifi\"]').hidden,"
                      " document.querySelector('[data-resource=\"card.settings.admin_users\"]').hidden,"
                      " document.querySelector('[data-resource=\"card.settings.credentials\"]').hidden,"
                      " [...document.querySelectorAll('.settings-tiles li')].filter((l) => !l.hidden).length,"
                      " document.documentElement.classList.contains('lite'),"
                      " document.getElementById('pin-lock').hidden];"),
                ordered_json({true, false, true, true, true, 12, false, true}));

            ASSERT_TRUE(b.go(base + "/settings_direct?section=general"));
            ASSERT_TRUE(settled(b));
            EXPECT_EQ(b.run(card_state("settings.push.title")),
                      ordered_json({{"state", "unavailable"}, {"text", kUnavailableFa}, {"off", true}}));
            // One unavailable card must not take its neighbours down: the console card on the same
            // page has loaded, and the page reports no problem.
            EXPECT_EQ(b.run(card_state("settings.general.console"))["state"], "ready");
            EXPECT_EQ(page_problems(b), std::vector<std::string>{});

            // The console record is damaged: its card says so, and its retry loads it once mended.
            ASSERT_TRUE(common::write_file(type_txt(console), "{\"model\": "));
            // The page loaded before still shows the good record, so it is opened again to read
            // the damaged one.
            ASSERT_TRUE(b.go(base + "/settings_direct?section=general"));
            ASSERT_TRUE(settled(b));
            const auto failed = b.run(card_state("settings.general.console"));
            EXPECT_EQ(failed["state"], "error");
            EXPECT_EQ(failed["text"], "فایل تنظیمات خراب است");
            // Reading the log here takes the expected entry out of it, so that the check for page
            // problems at the end does not count it.
            b.severe_log();  // the 500 of the damaged file, expected
            write_type_fixture(console);
            // The file is mended first, since the retry reads it again at once. The selector picks
            // the button inside the card that is in error, not one in the unavailable push card.
            ASSERT_TRUE(b.click(".card[data-state=error] .panel-retry"));
            // No page is opened between the click and this wait, so the card has to recover in
            // place. The value "Console" proves that it holds the mended record and did not merely
            // change its state.
            ASSERT_TRUE(
                b.wait_for("const c = document.querySelector('input[name=model]').closest('.card');"
                           "return c.dataset.state === 'ready' && "
                           "document.querySelector('input[name=model]').value === 'Console';"));

            ASSERT_TRUE(pick_language(b, "en"));
            ASSERT_TRUE(settled(b));
            // The state was set while the page was in Persian. Reading the card again shows that
            // its message is translated along with the rest of the page.
            EXPECT_EQ(b.run(card_state("settings.push.title"))["text"],
                      "This part is not available on this console yet");
            EXPECT_EQ(page_problems(b), std::vector<std::string>{});
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

// The browser runs on the console's own address here and never logs in. The test passes the
// password gate, first with a wrong and then with the right password, and afterwards locks and
// unlocks the kiosk with its PIN.
TEST(SettingsPages, ConsoleUserGivesTheAdministratorPasswordBeforeTheUsers) {
    PagesConsole console(program("/web/shell/qiv_console_web"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();

    WebBrowser b(1024, 600);
    ASSERT_TRUE(b.ok()) << b.error();
    // The loopback address is what makes this visitor the console's own user. The other browser
    // tests come from another host and log in by name.
    ASSERT_TRUE(
        b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/settings_direct?section=admin_users"));
    ASSERT_TRUE(settled(b));
    // The kiosk draws the light look, and its keyboard is asked for on a text field.
    EXPECT_EQ(b.run("return [document.documentElement.classList.contains('lite'), "
                    "!!document.getElementById('gate-form'), !!document.getElementById('user-list')];"),
              ordered_json({true, true, false}));
    ASSERT_TRUE(b.click("#gate-form input[type=password]"));
    // The request is looked up in the browser's own list of loaded resources, so it is seen
    // without asking the console. Only the path is compared, which lets the page add a query.
    EXPECT_TRUE(
        b.wait_for("return performance.getEntriesByType('resource')"
                   ".some((e) => new URL(e.name).pathname === '/open_keyboard');"));

    ASSERT_TRUE(b.type("#gate-form input[type=password]", "wrong"));
    ASSERT_TRUE(b.click("#gate-submit"));
    // The error element is in the page from the start and hidden, so the wait is for it to be
    // shown, not for it to appear in the document.
    ASSERT_TRUE(b.wait_for("return !document.getElementById('gate-error').hidden;"));
    EXPECT_EQ(b.run("return [document.getElementById('gate-error').textContent, "
                    "!!document.getElementById('user-list')];"),
              ordered_json({"رمز مدیر اشتباه است", false}));
    // Taken out of the log now, or the check for page problems after the right password would find
    // it.
    b.severe_log();  // the refused password's 401, expected

    ASSERT_TRUE(b.type("#gate-form input[type=password]", "907318"));
    ASSERT_TRUE(b.click("#gate-submit"));
    // Both conditions are needed: the gate has to leave the document, not just be hidden, and the
    // list has to be built. Before the password the list was not in the document at all.
    ASSERT_TRUE(b.wait_for(
        "return !document.getElementById('gate-form') && !!document.getElementById('user-list');"));
    ASSERT_TRUE(settled(b));
    // The list comes from the console's user administration.
    EXPECT_EQ(b.run("return [...document.querySelectorAll('#user-list li')].map((l) => l.dataset.user);"),
              ordered_json({"admin", "console"}));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});

    // The kiosk locks itself from its header; its PIN opens it again.
    ASSERT_TRUE(b.wait_for("return !document.getElementById('pin-lock').hidden;"));
    EXPECT_EQ(b.run("return document.getElementById('pin-overlay').hidden;"), true);
    ASSERT_TRUE(b.click("#pin-lock"));
    ASSERT_TRUE(b.wait_for("return !document.getElementById('pin-overlay').hidden;"));
    // Opening another page must not unlock the kiosk. The overlay is checked again after the load,
    // before the PIN is typed.
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/"));
    ASSERT_TRUE(settled(b));
    EXPECT_EQ(b.run("return document.getElementById('pin-overlay').hidden;"), false);
    ASSERT_TRUE(b.type("#pin-input", "1234"));
    ASSERT_TRUE(b.click("#pin-form button[type=submit]"));
    ASSERT_TRUE(b.wait_for("return document.getElementById('pin-overlay').hidden;"));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}

// Starts from a user with two broad denials, changes three boxes in the rights dialog, and reads
// the stored result back through the API in a session of its own.
TEST(SettingsPages, AdministratorGivesRightsByTickingBoxesOnAPhone) {
    // Denying card.settings covers the sections below it: card.settings.general is expected
    // unticked although it is not named here.
    PagesConsole console(program("/web/shell/qiv_console_web"),
                         {{"21", "guest", {"page.music", "card.settings"}}});
    ASSERT_TRUE(console.wait_ready()) << console.out().text();

    std::string error;
    const bool ran = as_remote_user(
        console, "admin", "907318",
        [&](WebBrowser& b, const std::string& base) {
            ASSERT_TRUE(b.go(base + "/settings_direct?section=admin_users"));
            ASSERT_TRUE(settled(b));
            ASSERT_TRUE(b.click(
                "#user-list li[data-user=\"21\"] button:has([data-i18n=\"settings.users.permissions\"])"));
            // The box of speaker 101 belongs to the installation and not to the fixed list of
            // pages, so waiting for it means the dialog has its full content before the boxes are
            // read.
            ASSERT_TRUE(
                b.wait_for("return !!document.querySelector('dialog.perms[open] "
                           "[data-perm=\"card.music.speakers.101\"]');"));
            // Every page and section by its name in the page's language, ticked where the user may
            // go; the installation's speaker under its section.
            EXPECT_EQ(
                b.run("const box = (id) => document.querySelector('[data-perm=\"' + id + '\"]');"
                      "const named = (id, key) => box(id).closest('label').textContent.trim() === QIV.t(key);"
                      "return [box('page.home').checked, box('page.music').checked,"
                      " box('card.settings.general').checked, box('card.music.speakers').checked,"
                      " named('page.music', 'nav.music'), named('card.settings.wifi', 'settings.sec.wifi'),"
                      " box('card.music.speakers.101').closest('label').textContent.replace(/\\s+/g, ' "
                      "').trim(),"
                      " document.querySelectorAll('dialog.perms input[type=checkbox]').length];"),
                ordered_json({true, false, false, true, true, true, "101 Lobby", 52}));
            const auto checked = b.run(kPageCheck);
            EXPECT_EQ(checked["untranslated"], ordered_json::array());
            EXPECT_EQ(checked["wide"], ordered_json::array());
            EXPECT_EQ(checked["sideways"], false);
            EXPECT_EQ(b.run(kReachCheck)["unlabelled"], ordered_json::array());
            keep_screenshot(b, "settings-rights-fa-360.png");

            // Music opened, one settings section opened, the speakers closed (their speaker with them).
            for (const char* id : {"page.music", "card.settings.general", "card.music.speakers"})
                ASSERT_TRUE(b.click("label:has([data-perm=\"" + std::string(id) + "\"])")) << id;
            // Unticking the section also unticks its speaker and disables the box, so no one can
            // open a speaker inside a closed section.
            EXPECT_EQ(b.run("const s = document.querySelector('[data-perm=\"card.music.speakers.101\"]');"
                            "return [s.checked, s.disabled];"),
                      ordered_json({false, true}));
            ASSERT_TRUE(b.click("#perm-save"));
            ASSERT_TRUE(b.wait_for("return !document.querySelector('dialog.perms');"));
            // The braces make an array with one entry, which the loop extends. With general
            // opened, the single denial of card.settings has to break up into its other 14
            // sections, which gives 15 entries here. Speaker 101 is not listed, since the closed
            // section already covers it, and page.music is gone. Arrays compare in order, so the
            // loop's order matters too.
            ordered_json expected = {"card.music.speakers"};
            for (const char* s :
                 {"network", "wifi", "mqtt", "maintenance", "credentials", "admin_users", "sip", "air_sensor",
                  "speaker_setup", "display", "bluetooth", "datetime", "language", "location"})
                expected.push_back(std::string("card.settings.") + s);
            SessionClient admin(kOurAddress, console.port());
            ASSERT_TRUE(admin.login("admin", "907318"));
            // Asked repeatedly for up to 10 seconds, because the dialog closing does not by itself
            // say that the new rights can already be read.
            EXPECT_TRUE(wait_until(
                [&] {
                    const auto r = ordered_json::parse(admin.ask("GET", "/api/admin/permissions/21").body,
                                                       nullptr, false);
                    // A reply that is not JSON parses to a discarded value, and the object test
                    // comes first so that such a value is never indexed.
                    return r.is_object() && r["permissions"]["deny"] == expected;
                },
                10s))
                << admin.ask("GET", "/api/admin/permissions/21").body;
            EXPECT_EQ(page_problems(b), std::vector<std::string>{});
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

// Builds a list of addresses and hands it to look_walk, with a callback that names the language of
// pages that have a fixed one and a list of the addresses expected to be missing.
TEST(SettingsPages, EveryPageLooksRightInEveryLanguageAndWidth) {
    // The cloud cards ask the account service: a stand-in answers as a service with no users
    // linked would.
    TempDir dir("look-walk");
    // Declared after the directory it uses and before the console that calls it. Objects are
    // destroyed in reverse order, so the service outlives the console, and the directory outlives
    // both.
    FakeCloudService cloud(dir.path(), "", "");
    ASSERT_TRUE(cloud.ok());
    // Set before the console starts, so that even its first question to the service gets the empty
    // list.
    cloud.force_answer(std::pair<int, std::string>{200, R"({"users": []})"});
    PagesConsole console(program("/web/shell/qiv_console_web"), {},
                         {{"MQTT_MANAGER_URL", cloud.base()}, {"SSL_CERT_FILE", cloud.ca_file().string()}});
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    write_type_fixture(console);

    std::vector<std::string> pages = {"/settings_direct"};
    for (const char* s :
         {"general", "network", "wifi", "mqtt", "maintenance", "credentials", "admin_users", "sip",
          "air_sensor", "speaker_setup", "display", "bluetooth", "datetime", "language", "location"})
        pages.push_back(std::string("/settings_direct?section=") + s);
    // The catalogue paths must keep this form, because the callback below cuts off the nine
    // characters of "/catalog_" and takes the rest as the language: "/catalog_fa" gives "fa". The
    // plain "/catalog" would give an empty string, which stands for the chosen language.
    for (const char* p : {"/system_logs", "/alert_playback", "/alert_playback?section=azan",
                          "/alert_playback?section=sos", "/burglar_alarm", "/air_quality", "/camera_view",
                          "/camera_alarms", "/smart_home_direct", "/smart_home_direct?section=management",
                          "/user_guide", "/ca", "/catalog_fa", "/catalog_en", "/catalog_ar", "/no-such-page"})
        pages.push_back(p);

    // A catalogue is in its own language; every other page in the chosen one. An address the
    // console does not have answers its own page.
    look_walk(console, pages,
              [](const std::string& path) { return path.starts_with("/catalog_") ? path.substr(9) : ""; },
              {"/no-such-page"});
}
