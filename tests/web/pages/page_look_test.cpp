// How the login, home and music pages look to a person on a phone and on a desktop, in Persian,
// English and Arabic: texts in the page's language from the first bytes, nothing untranslated or
// sideways, Persian and Arabic in the console's own font, icons that draw. Screenshots are kept.
#include <gtest/gtest.h>

#include "tests/support/second_namespace.hpp"
#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

// The face of the page's Persian or Arabic heading, whether the console served that font, and
// whether an icon draws a glyph of the icon font rather than the fallback's empty box.
const char* kFontCheck = R"(
  const h1 = document.querySelector('h1 [data-i18n], h1');
  const loaded = (family) => [...document.fonts].some(
      (f) => f.family.replace(/"/g, '') === family && f.status === 'loaded');
  const served = performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname);
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 48;
  const g = canvas.getContext('2d');
  const draw = (font) => {
    g.clearRect(0, 0, 48, 48);
    g.font = '36px ' + font;
    g.fillText('\uf001', 4, 40);
    return Array.from(g.getImageData(0, 0, 48, 48).data).join(',');
  };
  const icon = draw('FontAwesome');
  return {
    family: getComputedStyle(h1).fontFamily.split(',')[0].replace(/"/g, '').trim(),
    text_font: loaded('QIV Sans'),
    text_font_served: served.some((p) => p.startsWith('/static/fonts/NotoSansArabic-')),
    icon_font: loaded('FontAwesome') && served.some((p) => p.startsWith('/static/fonts/fontawesome-webfont')),
    icon_draws: icon !== draw('sans-serif') && /[1-9]/.test(icon),
  };
)";

// Speaker numbers inside right-to-left text read "101, 102", as typed; a server's Persian error
// comes in the page's language, its English detail after it; the console's own Persian words get
// back the zero-width non-joiner they come without.
const char* kBidiCheck = R"(
  const p = document.createElement('p');
  p.append(QIV.numberList(['101', '102']));
  const error = document.createElement('p');
  error.append(QIV.errorText({error: 'خطا در پخش موسیقی: connect failed: Failure (-1)'},
                             {'خطا در پخش موسیقی: ': 'music.play_failed'}));
  document.querySelector('main').append(p, error);
  const run = p.querySelector('bdi').firstChild;
  const at = (text) => {
    const i = run.data.indexOf(text), r = document.createRange();
    r.setStart(run, i);
    r.setEnd(run, i + text.length);
    return r.getBoundingClientRect().left;
  };
  const out = {
    numbers_as_typed: at('101') < at(',') && at(',') < at('102'),
    error_in_page_language: error.textContent === QIV.t('music.play_failed') + ': connect failed: Failure (-1)',
    joined: QIV.errorText({error: 'تنظیمات SIP ذخیره شد و SIP راهاندازی مجدد شد'}).textContent ===
        'تنظیمات SIP ذخیره شد و SIP راه\u200cاندازی مجدد شد',
  };
  p.remove();
  error.remove();
  return out;
)";

}  // namespace

TEST(WebPagesProcess, LoginHomeAndMusicLookRightInEveryLanguageAndWidth) {
    PagesConsole console(program("/web/shell/qiv_console_web"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();

    std::string error;
    const bool ran = run_from_second_namespace(
        [&] {
            const std::string host = kOurAddress;
            const std::string base = "http://" + host + ":" + std::to_string(console.port());

            // The first bytes of a page already hold its texts in its language.
            std::string cookie;
            auto ask = [&](const std::string& method, const std::string& path, const std::string& body = "") {
                std::vector<std::pair<std::string, std::string>> headers = {
                    {"Host", host}, {"Content-Type", "application/json"}, {"Connection", "close"}};
                if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
                auto reply = http_request_to(host, console.port(), method, path, headers, body);
                for (auto [it, end] = reply.headers.equal_range("set-cookie"); it != end; ++it)
                    if (it->second.starts_with("session="))
                        cookie = it->second.substr(0, it->second.find(';'));
                return reply;
            };
            EXPECT_NE(ask("GET", "/login").body.find("<span data-i18n=\"login.title\">ورود</span>"),
                      std::string::npos);
            ASSERT_EQ(ask("POST", "/api/i18n/set-language", R"({"language":"en"})").status, 200);
            const auto english = ask("GET", "/login").body;
            EXPECT_NE(english.find("<html lang=\"en\" dir=\"ltr\">"), std::string::npos);
            EXPECT_NE(english.find("<span data-i18n=\"login.title\">Log in</span>"), std::string::npos);
            EXPECT_NE(english.find("<title>Building console</title>"), std::string::npos);

            for (const int width : {360, 1280}) {
                WebBrowser b(width, width == 360 ? 780 : 800);
                ASSERT_TRUE(b.ok()) << b.error();
                auto pick = [&](const std::string& lang) {
                    b.run(
                        "const s = document.getElementById('lang-select'); if (s.value === arguments[0]) "
                        "return;"
                        "s.value = arguments[0]; s.dispatchEvent(new Event('change'));",
                        {lang});
                    return b.wait_for("return document.documentElement.lang === '" + lang +
                                      "' && document.readyState === 'complete';");
                };
                auto look = [&](const std::string& page, const std::string& lang) {
                    const std::string name = page + "-" + lang + "-" + std::to_string(width);
                    ASSERT_TRUE(b.wait_for("return document.fonts.status === 'loaded';")) << name;
                    const auto checked = b.run(kPageCheck);
                    EXPECT_EQ(checked["dir"], lang == "en" ? "ltr" : "rtl") << name;
                    EXPECT_EQ(checked["untranslated"], ordered_json::array()) << name;
                    EXPECT_EQ(checked["sideways"], false) << name;
                    EXPECT_EQ(checked["objects"], false) << name;
                    EXPECT_EQ(checked["wide"], ordered_json::array()) << name;
                    EXPECT_EQ(checked["closed_dialogs"], ordered_json::array()) << name;
                    const auto fonts = b.run(kFontCheck);
                    if (lang != "en") {
                        EXPECT_EQ(fonts["family"], "QIV Sans") << name;
                        EXPECT_EQ(fonts["text_font"], true) << name;
                        EXPECT_EQ(fonts["text_font_served"], true) << name;
                    }
                    EXPECT_EQ(fonts["icon_font"], true) << name;
                    EXPECT_EQ(fonts["icon_draws"], true) << name;
                    keep_screenshot(b, name + ".png");
                    // Each page's own: a page accepts only the failed loads of routes it found missing.
                    EXPECT_EQ(page_problems(b), std::vector<std::string>{}) << name;
                };

                // Each browser starts as a new visitor, in the console's language.
                ASSERT_TRUE(b.go(base + "/login"));
                ASSERT_TRUE(b.wait_for("return document.readyState === 'complete';"));
                for (const char* lang : {"fa", "en", "ar"}) {
                    ASSERT_TRUE(pick(lang)) << lang;
                    look("login", lang);
                }
                ASSERT_TRUE(b.type("#username", "admin"));
                ASSERT_TRUE(b.type("#password", "907318"));
                ASSERT_TRUE(b.click("button[type=submit]"));
                ASSERT_TRUE(
                    b.wait_for("return location.pathname === '/' && document.readyState === 'complete';"));
                for (const char* lang : {"ar", "en", "fa"}) {
                    ASSERT_TRUE(pick(lang)) << lang;
                    look("home", lang);
                    ASSERT_TRUE(b.go(base + "/music"));
                    ASSERT_TRUE(b.wait_for("return !!document.querySelector('#speaker-list input');"));
                    look("music", lang);
                    EXPECT_EQ(b.run(kBidiCheck), ordered_json({{"numbers_as_typed", true},
                                                               {"error_in_page_language", true},
                                                               {"joined", true}}))
                        << lang << " " << width;
                    ASSERT_TRUE(b.go(base + "/"));
                    ASSERT_TRUE(b.wait_for("return document.readyState === 'complete';"));
                }
                EXPECT_EQ(page_problems(b), std::vector<std::string>{}) << width;
            }
        },
        &error);
    ASSERT_TRUE(ran) << error;
}
