// The alert page's red-status section in headless chromium on the kiosk: red raised once
// confirmed in the page reaches the wall panels' topic and shows on the page and on the kiosk's
// alarm page in the console's language; reset brings the console back to normal.
#include <gtest/gtest.h>

#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

// Each step is checked on two sides: the messages logged on ZEM_Alarm and the data attributes the
// page sets. The steps build on one another, since the red level raised first must still stand
// when the alarm page is opened, and the reset comes last.
TEST(WebPagesProcess, RedStatusRaisedAndResetFromTheAlertPage) {
    PagesConsole console(program("/web/shell/qiv_console_web"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    // Later matches overwrite earlier ones, so the newest message wins; with none logged the
    // result is null. It does not wait, so call it after wait_count.
    const auto last_alarm = [&] {
        nlohmann::json out;
        for (const auto& m : console.log.all())
            if (m.topic == "ZEM_Alarm") out = nlohmann::json::parse(m.payload, nullptr, false);
        return out;
    };

    WebBrowser b(360, 780);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/alert_playback?section=red"));
    // The SOS card is awaited too, because the check of its empty note below reads the page once,
    // without waiting.
    ASSERT_TRUE(
        b.wait_for("return document.getElementById('red-card').dataset.state === 'ready' && "
                   "document.getElementById('red-state').dataset.level === 'normal' && "
                   "document.getElementById('sos-card').dataset.state === 'ready';"));
    EXPECT_EQ(b.run("return !document.getElementById('sos-empty').hidden;"), true);

    // Counts below are relative to this one, so alarm messages logged earlier cannot satisfy a
    // wait.
    const std::size_t before = console.seen("ZEM_Alarm");
    ASSERT_TRUE(b.click("#red-actions [data-level=red]"));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('dialog.confirm[open]');"));
    EXPECT_EQ(b.run("return document.getElementById('confirm-text').textContent;"), "وضعیت قرمز اعلام شود؟");
    // The question is open but unanswered, so nothing may have been published yet.
    EXPECT_EQ(console.seen("ZEM_Alarm"), before);
    ASSERT_TRUE(b.click("dialog.confirm button[value=ok]"));
    ASSERT_TRUE(console.log.wait_count("ZEM_Alarm", before + 1));
    EXPECT_EQ(last_alarm()["color"], "red");
    EXPECT_EQ(last_alarm()["state"], true);
    EXPECT_TRUE(b.wait_for("return document.getElementById('red-state').dataset.level === 'red';"));

    // The kiosk's alarm page turns red, in the console's language.
    const std::string base = "http://127.0.0.1:" + std::to_string(console.port());
    // Persian comes last, which leaves the console in that language for the steps after the loop.
    for (const std::string lang : {"en", "fa"}) {
        ASSERT_TRUE(
            console.local("POST", "/api/i18n/set-language", R"({"language":")" + lang + R"("})").status ==
            200);
        ASSERT_TRUE(b.go(base + "/alarm"));
        EXPECT_TRUE(
            b.wait_for("return document.getElementById('state').dataset.color === 'red' && "
                       "document.documentElement.lang === '" +
                       lang + "';"))
            << lang;
        EXPECT_EQ(b.run("return document.querySelector('h1').textContent;"),
                  lang == "en" ? "Building alert status" : "وضعیت هشدار ساختمان");
    }
    // A fresh load has to show red from what the console holds, as nothing was clicked on it.
    ASSERT_TRUE(b.go(base + "/alert_playback"));
    ASSERT_TRUE(b.wait_for("return document.getElementById('red-state').dataset.level === 'red';"));

    ASSERT_TRUE(b.click("#red-actions [data-level=normal]"));
    // One message for the raise and one for the reset: from 0, the count goes to 1, then 2. The
    // reset is sent without a question.
    ASSERT_TRUE(console.log.wait_count("ZEM_Alarm", before + 2));
    EXPECT_EQ(last_alarm()["state"], false);
    EXPECT_TRUE(b.wait_for("return document.getElementById('red-state').dataset.level === 'normal';"));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});

    look_in_every_language(b, "alert",
                           "return document.getElementById('red-card').dataset.state === 'ready';");
}
