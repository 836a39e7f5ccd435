// The settings page's clock and factory reset on the kiosk of the real QIV_UI: the time zone
// read from timedatectl, a new time that reaches the backend's date program, and the factory
// reset confirmed with the administrator's password that starts the helper. The programs that
// change the machine are fakes.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/fake_tools.hpp"
#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

// Drives two actions of the settings page end to end: a click in the browser goes through the
// running console and ends as a recorded call of a fake program. The fakes are put on the
// console's PATH when it starts, so the test can read back the arguments each one got. The clock
// part must finish first, since the second part leaves that section for the maintenance one.
// Console output and recorded calls together show that a click took effect.
TEST(SettingsPages, KioskSetsTheClockAndStartsAFactoryReset) {
    FakeTools tools({"systemd-run", "systemctl", "date", "hwclock", "timedatectl", "sudo"});
    // The canned answer feeds two checks below: the zone name must appear in the section, and
    // "inactive" must leave the ntp-on box unchecked.
    tools.on("timedatectl", "", "   Time zone: Asia/Tehran (+0330, +0330)\n NTP service: inactive\n");
    PagesConsole console(program("/app/QIV_UI"), {}, {{"PATH", tools.path()}});
    ASSERT_TRUE(console.out().wait_for("✅ QIV Headless Backend started successfully!", 60s))
        << console.out().text();
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    const std::string base = "http://127.0.0.1:" + std::to_string(console.port());

    WebBrowser b(1024, 600);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go(base + "/settings_direct?section=datetime"));
    ASSERT_TRUE(settled(b));
    ASSERT_TRUE(b.wait_for("return document.getElementById('section').textContent.includes('Asia/Tehran');"));
    EXPECT_EQ(b.run("return document.getElementById('ntp-on').checked;"), false);
    // A value set by script fires no event, so the input event is sent by hand for the page to
    // notice it.
    ASSERT_TRUE(
        b.run("const i = document.querySelector('#section input[type=datetime-local]');"
              "i.value = '2025-01-02T10:00'; i.dispatchEvent(new Event('input')); return true;"));
    ASSERT_TRUE(b.click("#section button:has(span[data-i18n='settings.time.set'])"));
    ASSERT_TRUE(console.out().wait_for("✅ DateTime set to: 2025-01-02 10:00:00", 20s))
        << console.out().text();
    // The picked 2025-01-02T10:00 must arrive as two arguments, "-s" and "2025-01-02 10:00:00",
    // with the seconds filled in.
    const auto dates = tools.calls("date");
    EXPECT_NE(std::find(dates.begin(), dates.end(), std::vector<std::string>{"-s", "2025-01-02 10:00:00"}),
              dates.end());
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});

    ASSERT_TRUE(b.go(base + "/settings_direct?section=maintenance"));
    ASSERT_TRUE(settled(b));
    ASSERT_TRUE(b.click("#section button:has(span[data-i18n='settings.maint.factory'])"));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('dialog.confirm[open]');"));
    ASSERT_TRUE(b.type("#confirm-input", "907318"));
    ASSERT_TRUE(b.click("dialog.confirm button[value=ok]"));
    ASSERT_TRUE(test::wait_until([&] { return !tools.calls("systemd-run").empty(); }, 40s))
        << console.out().text();
    const auto run = tools.calls("systemd-run").front();
    EXPECT_NE(std::find(run.begin(), run.end(), "--factory-reset"), run.end());
    // One second is enough because the helper has already been called: the clearing must be logged
    // by then or just after.
    EXPECT_TRUE(console.out().wait_for("factory reset prepare: cleared", 1s));
}
