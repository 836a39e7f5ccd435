// The home page on the kiosk's own screen: its display tile shows the backlight's level and a
// change of the slider reaches the backlight; the window button is there on the console itself.
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

TEST(WebPagesProcess, HomeDisplayTileSetsTheKiosksBacklight) {
    TempDir dir("home-display");
    const auto panel = dir.path() / "system" / "sys" / "class" / "backlight" / "panel0";
    fs::create_directories(panel);
    ASSERT_TRUE(common::write_file(panel / "max_brightness", "255\n"));
    ASSERT_TRUE(common::write_file(panel / "brightness", "128\n"));
    PagesConsole console(program("/web/shell/qiv_console_web"), {},
                         {{"QIV_SYSTEM_ROOT", (dir.path() / "system").string()}});
    ASSERT_TRUE(console.wait_ready()) << console.out().text();

    WebBrowser b(1024, 600);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/"));
    ASSERT_TRUE(settled(b));
    ASSERT_TRUE(b.wait_for("return document.getElementById('display-percent').textContent === '50%';"));
    EXPECT_EQ(b.run("return [document.getElementById('display-brightness').disabled,"
                    " document.getElementById('display-minimize').hidden];"),
              ordered_json({false, false}));
    b.run("const r = document.getElementById('display-brightness'); r.value = '80';"
          "r.dispatchEvent(new Event('input')); r.dispatchEvent(new Event('change')); return true;");
    EXPECT_TRUE(wait_until([&] { return common::read_file(panel / "brightness").value_or("") == "204"; }, 10s))
        << common::read_file(panel / "brightness").value_or("");
    EXPECT_EQ(b.run("return document.getElementById('display-percent').textContent;"), "80%");
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}
