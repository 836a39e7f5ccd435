// The home and online-music pages on the kiosk's own screen: the display tile shows the
// backlight's level and a change of the slider reaches the backlight; without a door station or a
// user to call, the door and talk-back tiles say so; the camera tile shows a camera's picture; the
// door opener opens the chosen station's door; the online-music page sends the kiosk's sound to a
// speaker and types into the focused window.
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/camera_devices.hpp"
#include "tests/support/door_station.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/x_display.hpp"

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
    b.run(
        "const r = document.getElementById('display-brightness'); r.value = '80';"
        "r.dispatchEvent(new Event('input')); r.dispatchEvent(new Event('change')); return true;");
    EXPECT_TRUE(
        wait_until([&] { return common::read_file(panel / "brightness").value_or("") == "204"; }, 10s))
        << common::read_file(panel / "brightness").value_or("");
    EXPECT_EQ(b.run("return document.getElementById('display-percent').textContent;"), "80%");

    // The quick-play editor stays away until asked for; with no door station the door tile says
    // so and offers nothing to press.
    EXPECT_EQ(
        b.run("return [document.getElementById('preset-editor').getClientRects().length,"
              " document.getElementById('door-select').hidden, document.getElementById('door-open').hidden,"
              " document.getElementById('door-none').hidden];"),
        ordered_json({0, true, true, false}));
    // Talk-back without a user rings no one: the page asks for one, in sight and clear of the
    // buttons just pressed at the window's bottom edge.
    ASSERT_TRUE(b.wait_for("return document.getElementById('qa-talkback').dataset.state === 'ready';"));
    b.run(
        "document.querySelector('main').style.paddingBlockStart = '2000px';"
        "document.getElementById('talkback-call').scrollIntoView({block: 'end'}); return true;");
    ASSERT_TRUE(b.click("#talkback-call"));
    ASSERT_TRUE(b.wait_for("const n = document.getElementById('notice'); return !!n && !n.hidden;"));
    EXPECT_EQ(
        b.run(
            "const n = document.getElementById('notice').getBoundingClientRect();"
            "const a = document.getElementById('talkback-call').closest('.actions').getBoundingClientRect();"
            "return [document.getElementById('notice').textContent === QIV.t('home.talkback.user_needed'),"
            " n.top >= 0 && n.bottom <= innerHeight, n.bottom <= a.top || n.top >= a.bottom,"
            " a.bottom > innerHeight - 80, document.getElementById('talkback-state').textContent,"
            " performance.getEntriesByType('resource').some((e) => "
            "e.name.includes('/api/talkback/start'))];"),
        ordered_json({true, true, true, true, "", false}));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}

TEST(WebPagesProcess, KioskCameraTileOnlinePlayAndTyping) {
    TempDir dir("home-kiosk");
    const auto made =
        common::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48",
                     "-frames:v", "1", "-y", (dir.path() / "cam.jpg").string()});
    ASSERT_TRUE(made.ok()) << made.err;
    DigestCameraStandIn camera("admin", "p", "/onvif/SnapShot?profile=Profile0s1",
                               common::read_file(dir.path() / "cam.jpg").value_or(""));
    // The kiosk's X session, with a terminal that has the focus and keeps what it is typed.
    XDisplay x;
    FakeTools tools({"loginctl"});
    tools.on("loginctl", "list-sessions --no-legend", "      7    0 root seat0 tty7\n");
    tools.on("loginctl", "show-session 7 *",
             "Name=root\nUser=0\nType=x11\nActive=yes\nRemote=no\nDisplay=" + x.display() + "\n");
    const auto typed = dir.path() / "typed.txt";
    auto term =
        x_client(x.display(), {"xterm", "-e", "sh", "-c", "stty raw -echo; head -c 4 > " + typed.string()});
    ASSERT_TRUE(term);
    const auto window = window_of(x.display(), term->pid());
    ASSERT_FALSE(window.empty());
    xdotool_on(x.display(), {"windowactivate", "--sync", window});

    PagesConsole console(program("/web/shell/qiv_console_web"), {}, {{"PATH", tools.path()}});
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    SessionClient admin("127.0.0.1", console.port());
    ASSERT_TRUE(admin.login("admin", "907318"));
    const auto added = admin.ask("POST", "/api/cameras",
                                 ordered_json{{"name", "Gate"},
                                              {"ip", "127.0.0.1"},
                                              {"port", camera.port()},
                                              {"username", "admin"},
                                              {"password", "p"}}
                                     .dump());
    ASSERT_EQ(added.status, 200) << added.body;
    // Two door stations behind one stand-in: the second is stored with a wrong password.
    DoorStationStandIn::Options so;
    so.answers["/cgi-bin/ConfigManApp.com?egs&output1=OUT1_SOS"] = 200;
    DoorStationStandIn station(so);
    for (const auto& [name, password] : {std::pair{"Gate", "door-pw"}, std::pair{"Yard", "wrong"}}) {
        const auto door = admin.ask("POST", "/api/fanvil/devices",
                                    ordered_json{{"name", name},
                                                 {"ip", "127.0.0.1"},
                                                 {"port", station.port()},
                                                 {"username", "admin"},
                                                 {"password", password}}
                                        .dump());
        ASSERT_EQ(door.status, 200) << door.body;
    }

    WebBrowser b(1024, 600);
    ASSERT_TRUE(b.ok()) << b.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(console.port());

    // The camera tile: the chosen camera's picture.
    ASSERT_TRUE(b.go(base + "/"));
    ASSERT_TRUE(settled(b));
    ASSERT_TRUE(b.wait_for("return document.getElementById('camera-select').options.length === 1;"));
    ASSERT_TRUE(b.click("#camera-snapshot"));
    EXPECT_TRUE(
        b.wait_for("const img = document.querySelector('#camera-view img');"
                   "return !!img && img.complete && img.naturalWidth === 64;"))
        << b.run("return document.getElementById('camera-view').innerHTML;");

    // The door opener: the chosen station is told to open; a station that refuses is told as
    // an error, never as opened.
    ASSERT_TRUE(
        b.wait_for("return document.getElementById('door-select').options.length === 2 && "
                   "document.getElementById('qa-door').dataset.state === 'ready';"))
        << b.run("return document.getElementById('qa-door').innerText;");
    // The notice after opening the door in row `row` of the list: [is an error, text].
    const auto open_door = [&](int row) {
        b.run("const n = document.getElementById('notice'); if (n) n.hidden = true; return true;");
        const auto id =
            b.run("return document.getElementById('door-select').options[arguments[0]].value;", {row});
        EXPECT_TRUE(choose(b, "#door-select", id.get<std::string>()));
        EXPECT_TRUE(b.click("#door-open"));
        EXPECT_TRUE(b.wait_for("const n = document.getElementById('notice'); return !!n && !n.hidden;"));
        return b.run(
            "const n = document.getElementById('notice');"
            "return [n.classList.contains('error'), n.textContent];");
    };
    const auto opened_text = b.run("return window.QIV.t('home.door.opened');");
    EXPECT_EQ(open_door(0), nlohmann::json({false, opened_text}));
    EXPECT_EQ(station.opened(), std::vector<std::string>{"/cgi-bin/ConfigManApp.com?egs&output1=OUT1_SOS"});
    const auto refused = open_door(1);
    EXPECT_EQ(refused[0], true) << refused;
    EXPECT_EQ(station.opened().size(), 1u);
    EXPECT_GT(station.requests().size(), 1u);
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});

    // Online music: a saved site played on speaker 101, asked twice (sent once), then stopped.
    ASSERT_TRUE(b.go(base + "/music_online"));
    ASSERT_TRUE(settled(b));
    ASSERT_TRUE(b.type("#site-name", "Radio"));
    ASSERT_TRUE(b.type("#site-url", "http://127.0.0.1:9/"));
    ASSERT_TRUE(b.click("#site-add"));
    ASSERT_TRUE(b.wait_for("return document.getElementById('site-frame').src.includes('online-proxy');"));
    ASSERT_TRUE(b.wait_for(
        "return [...document.getElementById('online-speaker').options].some((o) => o.value === '101');"));
    ASSERT_TRUE(choose(b, "#online-speaker", "101"));
    const auto requests = [&] {
        std::vector<ordered_json> out;
        for (const auto& m : console.log.all())
            if (m.topic == "music/onlinemusic") out.push_back(ordered_json::parse(m.payload, nullptr, false));
        return out;
    };
    ASSERT_TRUE(b.click("#online-start"));
    ASSERT_TRUE(wait_until([&] { return requests().size() == 1; }, 10s));
    const auto started = requests()[0];
    EXPECT_EQ(started["action"], "start");
    EXPECT_EQ(started["speaker_no"], "101");
    EXPECT_EQ(started["site_name"], "Radio");
    EXPECT_EQ(started["site_url"], "http://127.0.0.1:9/");
    ASSERT_TRUE(b.wait_for("const n = document.getElementById('notice'); return !!n && !n.hidden;"));
    ASSERT_TRUE(b.click("#online-start"));
    ASSERT_TRUE(b.click("#online-stop"));
    ASSERT_TRUE(wait_until([&] { return requests().size() == 2; }, 10s));
    EXPECT_EQ(requests()[1]["action"], "stop");
    EXPECT_EQ(requests().size(), 2u);

    // Typing: the text and then Enter reach the window that had the focus.
    ASSERT_TRUE(
        b.wait_for("return !document.getElementById('online-type-card').hidden && "
                   "document.getElementById('online-type-card').dataset.state !== 'loading';"));
    ASSERT_TRUE(b.type("#online-text", "abc"));
    ASSERT_TRUE(b.click("#online-type"));
    ASSERT_TRUE(b.wait_for("return document.getElementById('online-text').value === '';"));
    ASSERT_TRUE(b.click("#online-enter"));
    EXPECT_TRUE(wait_until([&] { return common::read_file(typed).value_or("") == "abc\r"; }, 10s))
        << common::read_file(typed).value_or("(nothing)");
    std::vector<std::string> problems;
    for (const auto& p : page_problems(b))
        if (p.find("/api/music/online-proxy") == std::string::npos) problems.push_back(p);
    EXPECT_EQ(problems, std::vector<std::string>{});
}
