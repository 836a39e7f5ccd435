// The burglar page in headless chromium on the kiosk: a panel that appears on the broker shows on
// the open page without a reload, its name going in as text; arm asks for the PIN and a question
// in the page before its command reaches the panel's topic; the page reads right in every
// language at phone width.
#include <gtest/gtest.h>

#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

TEST(WebPagesProcess, BurglarPanelsLiveAndArmedFromThePage) {
    PagesConsole console(program("/web/shell/qiv_console_web"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    common::MqttOptions o;
    o.host = "127.0.0.1";
    common::MqttClient panel(o);
    ASSERT_TRUE(panel.connect(10s).ok());
    const std::string hostile = "<img src=x onerror=alert(1)>";
    const std::string cmd = "burglar-0a1b2c/partition/1/cmd";

    WebBrowser b(360, 780);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/burglar_alarm"));
    // Nothing seen yet; the stream is open. Connected to the broker, the page still waits for a
    // panel rather than claim one.
    ASSERT_TRUE(
        b.wait_for("return !document.getElementById('burglar-empty').hidden && "
                   "document.getElementById('burglar-link').dataset.live === 'true';"));
    EXPECT_TRUE(
        b.wait_for("return !!document.querySelector('#burglar-link [data-i18n=\"burglar.waiting\"]');"))
        << b.run("return document.getElementById('burglar-link').innerHTML;");
    b.run("window.sameLoad = true; return true;");

    ASSERT_TRUE(panel.publish("burglar-0a1b2c/system", ordered_json{{"name", hostile}}.dump(), 1).wait(5s));
    ASSERT_TRUE(panel
                    .publish("burglar-0a1b2c/partition/1/state",
                             R"({"s":" Disarmed ","zone":{"2":{"name":"پنجره","s":"open"},"1":"در"}})", 1)
                    .wait(5s));
    ASSERT_TRUE(b.wait_for(
        "const c = document.querySelector('[data-base=\"burglar-0a1b2c\"]');"
        "return !!c && c.querySelector('li[data-partition=\"1\"]')?.dataset.state === 'disarmed';"));
    const auto card = b.run(
        "const c = document.querySelector('[data-base=\"burglar-0a1b2c\"]');"
        "return { name: c.querySelector('.name').textContent, images: c.querySelectorAll('img').length,"
        "  zones: [...c.querySelectorAll('.zones li')].map((z) => z.textContent),"
        "  status: c.dataset.status, same: window.sameLoad === true,"
        "  linked: document.getElementById('burglar-link').classList.contains('ok') };");
    EXPECT_EQ(card["name"], hostile);
    EXPECT_EQ(card["images"], 0);
    EXPECT_EQ(card["zones"], ordered_json({"در", "2 پنجره · open"}));
    EXPECT_EQ(card["status"], "online");
    EXPECT_EQ(card["same"], true);
    EXPECT_EQ(card["linked"], true);
    EXPECT_EQ(b.run("return document.querySelector('#burglar-link [data-i18n]').dataset.i18n;"),
              "burglar.connected");

    const auto said = [&](const std::string& text) {
        return b.wait_for(
            "const n = document.getElementById('notice');"
            "return !!n && !n.hidden && n.textContent === " +
            ordered_json(text).dump() + ";");
    };
    const std::string arm = "[data-base=\"burglar-0a1b2c\"] li[data-partition=\"1\"] [data-action=arm]";
    // Without a PIN the page asks for it and sends nothing.
    ASSERT_TRUE(b.click(arm));
    EXPECT_TRUE(said("رمز پنل را وارد کنید"));
    ASSERT_TRUE(b.type("[data-base=\"burglar-0a1b2c\"] .pin", "1234"));
    ASSERT_TRUE(b.click(arm));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('dialog.confirm[open]');"));
    EXPECT_EQ(b.run("return document.getElementById('confirm-text').textContent;"), "ناحیه 1 فعال شود؟");
    EXPECT_EQ(console.seen(cmd), 0u);
    ASSERT_TRUE(b.click("dialog.confirm button[value=ok]"));
    EXPECT_TRUE(said("فرمان فرستاده شد"));
    ASSERT_TRUE(console.log.wait_count(cmd, 1));
    for (const auto& m : console.log.all()) {
        if (m.topic == cmd) {
            EXPECT_EQ(nlohmann::json::parse(m.payload),
                      nlohmann::json({{"type", "area"}, {"state", "arm"}, {"pin", "1234"}}));
        }
    }
    EXPECT_EQ(b.run("return document.querySelector('[data-base=\"burglar-0a1b2c\"] .pin').value;"), "");

    // The panel's answer turns the partition armed, still on the same load.
    ASSERT_TRUE(panel
                    .publish("burglar-0a1b2c/partition/1/state",
                             R"({"s":"ARMED","zone":[],"pgm":[{"id":2,"name":"Light","s":0}]})", 1)
                    .wait(5s));
    EXPECT_TRUE(
        b.wait_for("return document.querySelector('[data-base=\"burglar-0a1b2c\"] li[data-partition=\"1\"]')"
                   ".dataset.state === 'armed' && window.sameLoad === true;"));
    // A programmable output switches without PIN or question.
    const std::size_t commands = console.seen(cmd);
    ASSERT_TRUE(b.click("[data-base=\"burglar-0a1b2c\"] li[data-partition=\"1\"] [data-pgm=\"2\"]"));
    ASSERT_TRUE(console.log.wait_count(cmd, commands + 1));
    nlohmann::json last;
    for (const auto& m : console.log.all())
        if (m.topic == cmd) last = nlohmann::json::parse(m.payload);
    EXPECT_EQ(last, nlohmann::json({{"type", "pgm"}, {"id", 2}, {"state", 1}}));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});

    look_in_every_language(
        b, "burglar",
        "return !!document.querySelector('[data-base=\"burglar-0a1b2c\"] li[data-state=armed]');");
}
