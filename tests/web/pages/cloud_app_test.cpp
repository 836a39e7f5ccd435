// The cloud app as a phone opens it: served by the real QIV_UI, signed in to a cloud broker of
// its own, it sees the console answer and runs the site through the bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/web_ports.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/cloud_site.hpp"
#include "tests/support/fake_relay_board.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/rtp_receiver.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

// The app opened from the console's QR code at `http` signs in to the site's cloud broker.
void sign_in(WebBrowser& b, CloudSite& site, int http) {
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(http) + "/cloud_app/?device=" + site.uuid));
    ASSERT_TRUE(b.wait_for("return document.readyState === 'complete';"));
    EXPECT_EQ(b.run("return document.getElementById('device').value;"), site.uuid);
    b.run("document.getElementById('broker').value = arguments[0]; return true;",
          {"wss://localhost:" + std::to_string(site.cloud.wss_port()) + "/mqtt"});
    ASSERT_TRUE(b.type("#username", site.uuid));
    ASSERT_TRUE(b.type("#password", runtime::derive_cloud_password(site.uuid, kCloudSecret)));
    ASSERT_TRUE(b.click("#signin-button"));
    ASSERT_TRUE(b.wait_for("return !document.getElementById('app').hidden;", 20s))
        << b.run("return document.getElementById('signin-error').textContent;");
}

}  // namespace

TEST(CloudAppProcess, PhoneSignsInSeesTheConsoleAndSwitchesARelay) {
    CloudSite site;
    ASSERT_TRUE(site.start());
    CloudConsole c;
    fs::create_directories(c.dir.path() / "root");
    fs::create_directory_symlink(kSource / "cloud_smart_home", c.dir.path() / "root" / "cloud_smart_home");
    const int https = free_loopback_port();
    ASSERT_NO_FATAL_FAILURE(
        site.launch(c, "Hall", "e7", kCloudSecret,
                    {{"QIV_ENABLE_HTTPS", "1"}, {"QIV_HTTPS_PORT", std::to_string(https)}}));
    const auto http = static_cast<std::uint16_t>(std::stoi(c.env.at("QIV_HTTP_PORT")));
    FakeRelayBoard board(site.local.client_options(), "9", 8);
    ASSERT_TRUE(board.connected());
    ASSERT_TRUE(c.out->wait_for("✅ Cloud MQTT bridge connected", 60s)) << c.out->text();
    // The web console starts in a process of its own beside the backend: it gets the time every
    // test gives the web console's start, whatever the bridge did meanwhile.
    ASSERT_TRUE(c.out->wait_for("🔒 HTTPS enabled", 60s)) << c.out->text();

    // The manifest names the app's own addresses on the scheme, host and port it was asked on;
    // nothing outside icons/ is served from there.
    const std::string host = "127.0.0.1:" + std::to_string(https);
    const auto manifest = http_request(static_cast<std::uint16_t>(https), "GET", "/cloud_app/manifest.json",
                                       {{"Host", host}, {"Connection", "close"}}, "", true);
    ASSERT_EQ(manifest.status, 200) << manifest.body;
    EXPECT_EQ(manifest.header("content-type"), "application/manifest+json");
    const auto m = nlohmann::json::parse(manifest.body);
    EXPECT_EQ(m["start_url"], "https://" + host + "/cloud_app/index.html");
    EXPECT_EQ(m["scope"], "https://" + host + "/cloud_app/");
    EXPECT_EQ(m["icons"][0]["src"], "https://" + host + "/cloud_app/icons/icon-192.png");
    EXPECT_EQ(http_request(http, "GET", "/cloud_app/icons/../index.html").status, 404);
    EXPECT_EQ(http_request(http, "GET", "/cloud_app/icons/%2e%2e/index.html").status, 404);
    EXPECT_EQ(http_request(http, "GET", "/cloud_app/icons/icon-192.png").status, 200);
    const auto page = http_request(http, "GET", "/cloud_app");
    EXPECT_EQ(page.header("cache-control"), "no-cache");
    EXPECT_NE(page.body.find("<main id=\"app\""), std::string::npos);
    EXPECT_EQ(http_request(http, "GET", "/cloud_app/sw.js").header("cache-control"), "no-store");

    // The phone: opened from the console's QR code, it signs in to the cloud broker (whose
    // certificate this browser trusts, as a phone trusts the real one).
    WebBrowser b(360, 800, {WebBrowser::trust_arg(site.cloud.ca_file().parent_path() / "server.crt")});
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_NO_FATAL_FAILURE(sign_in(b, site, http));
    // The password stays with this tab only.
    EXPECT_EQ(b.run("return [localStorage.getItem('qiv_cloud_password'), "
                    "Object.keys(localStorage).some((k) => localStorage.getItem(k).length === 48)];"),
              nlohmann::json({nullptr, false}));

    // The console answers the app's ping, and its relay board comes with the state it pushes.
    ASSERT_TRUE(
        b.wait_for("return document.getElementById('console-state').classList.contains('online');", 30s))
        << c.out->text();
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('[data-serial=\"9\"][data-relay=\"1\"]');", 30s))
        << c.out->text();
    EXPECT_EQ(b.run("return document.querySelectorAll('[data-serial=\"9\"]').length;"), 8);
    EXPECT_FALSE(board.relay(1));
    ASSERT_TRUE(b.click("[data-serial=\"9\"][data-relay=\"1\"]"));
    ASSERT_TRUE(wait_until([&] { return board.relay(1); }, 15s)) << c.out->text();
    EXPECT_EQ(board.commands().back(), "1XXXXXXX");
    EXPECT_TRUE(b.wait_for(
        "return document.querySelector('[data-serial=\"9\"][data-relay=\"1\"]').getAttribute('aria-pressed') "
        "=== "
        "'true';",
        15s));
    // What the app sent reached the LAN through the bridge's allow-list only.
    EXPECT_GE(site.injected("qiv/cloud_bridge/injected", "/QIV/relay9/in/string"), 1u);
    const auto checked = b.run(kPageCheck);
    EXPECT_EQ(checked["untranslated"], nlohmann::json::array());
    EXPECT_EQ(checked["sideways"], false);
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
    keep_screenshot(b, "cloud-app-fa-360.png");
    stop(c);
}

// The rest of what the phone does through the bridge, each by its own control in the app: a home
// mode, the stop of what plays, paging a speaker with the phone's microphone, and answering the
// console's talkback. The phone's microphone is the browser's own test source; the console's
// is a private PulseAudio's tone.
TEST(CloudAppProcess, PhoneSwitchesAModeStopsMusicPagesAndAnswersTheConsole) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.error();
    ASSERT_TRUE(pulse.add_tone_microphone(440));
    CloudSite site;
    ASSERT_TRUE(site.start());
    // The night mode turns relay 2 of board 9 on.
    ASSERT_TRUE(site.local_watch
                    ->publish("smartpanel/home_modes/config", R"({"night": {"relays_on": ["9_2"]}})", 1, true)
                    .wait(5s));
    CloudConsole c;
    const auto root = c.dir.path() / "root";
    const auto music = c.dir.path() / "userdata" / "music";
    fs::create_directories(root / "Support");
    fs::create_directories(music);
    fs::create_directory_symlink(kSource / "cloud_smart_home", root / "cloud_smart_home");
    ASSERT_TRUE(
        common::write_file(root / "Support" / "Speakers.txt",
                           R"([["Lobby","127.0.0.1","101","80","0","","","","3%","","aa:bb:cc:dd:ee:01",
                                       "","QS","1.0","0","1"]])"));
    ASSERT_TRUE(make_tone_file(music / "tone.mp3", {.frequency_hz = 440, .seconds = 60}));
    std::map<std::string, std::string> env = {{"QIV_WEB_IN_THREAD", "1"}, {"QIV_MUSIC_PATH", music.string()}};
    for (const auto& [k, v] : pulse.env()) env[k] = v;
    ASSERT_NO_FATAL_FAILURE(site.launch(c, "Hall", "e8", kCloudSecret, env));
    FakeRelayBoard board(site.local.client_options(), "9", 8);
    ASSERT_TRUE(board.connected());
    ASSERT_TRUE(c.out->wait_for("✅ Cloud MQTT bridge connected", 60s)) << c.out->text();
    // The web console in the backend's process says where it listens.
    std::optional<runtime::web_ports::Effective> ports;
    ASSERT_TRUE(
        wait_until([&] { return (ports = runtime::web_ports::read_effective(root)).has_value(); }, 60s));
    const int http = ports->http;
    RtpReceiver rtp(101);
    ASSERT_TRUE(rtp.ok()) << rtp.error();
    // Something plays on the speaker before the phone looks.
    const auto play =
        console_call(http, "POST", "/api/music/play",
                     {{"speakers", {"101"}}, {"file", "tone.mp3"}, {"client_id", "hall_morning"}});
    ASSERT_EQ(play.status, 200) << play.body;
    ASSERT_TRUE(rtp.wait_for(20, 30s)) << c.out->text();

    WebBrowser b(360, 800,
                 {WebBrowser::trust_arg(site.cloud.ca_file().parent_path() / "server.crt"),
                  "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                  "--autoplay-policy=no-user-gesture-required"});
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_NO_FATAL_FAILURE(sign_in(b, site, http));
    ASSERT_TRUE(
        b.wait_for("return document.getElementById('console-state').classList.contains('online');", 30s))
        << c.out->text();
    // Held buttons: pressed until released, as a finger does.
    const auto press = [&](const std::string& css, const char* event) {
        return b.run(
                   "document.querySelector(arguments[0]).dispatchEvent(new PointerEvent(arguments[1],"
                   " {bubbles: true})); return true;",
                   {css, event}) == true;
    };

    // A home mode: the console applies it and the app shows it active.
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('[data-mode=\"night\"]');", 30s))
        << c.out->text();
    ASSERT_TRUE(b.click("[data-mode=\"night\"]"));
    EXPECT_TRUE(wait_until([&] { return board.relay(2); }, 20s)) << c.out->text();
    EXPECT_TRUE(b.wait_for(
        "return document.querySelector('[data-mode=\"night\"]').getAttribute('aria-pressed') === 'true';",
        20s));

    // What plays is listed with its stop, which ends it.
    const std::string row = "#sessions li[data-client=\"hall_morning\"]";
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('" + row + "');", 30s)) << c.out->text();
    EXPECT_TRUE(b.run("return document.querySelector('" + row + "').innerText.includes('101');") == true);
    ASSERT_TRUE(b.click(row + " button"));
    EXPECT_TRUE(rtp.wait_quiet(1500ms, 20s)) << c.out->text();
    EXPECT_TRUE(b.wait_for("return !document.querySelector('" + row + "');", 20s));

    // Paging: the phone's voice on speaker 101 as A-law while the button is held.
    ASSERT_TRUE(b.wait_for(
        "return [...document.getElementById('page-speaker').options].some((o) => o.value === '101');", 30s));
    ASSERT_TRUE(choose(b, "#page-speaker", "101"));
    rtp.clear();
    std::size_t from = site.local_log.all().size();
    ASSERT_TRUE(press("#page-talk", "pointerdown"));
    EXPECT_TRUE(rtp.wait_for(50, 20s)) << c.out->text();
    const auto paged = rtp.packets();
    ASSERT_FALSE(paged.empty());
    const auto first = parse_rtp(paged.front().data);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload_type, 8);
    EXPECT_TRUE(has_message(site.local_log, "call_topic", "#play#", from));
    ASSERT_TRUE(press("#page-talk", "pointerup"));
    EXPECT_TRUE(wait_until(
        [&] { return has_message(site.local_log, "call_topic", "stop#stop#[101]#Hall", from); }, 20s))
        << c.out->text();
    EXPECT_TRUE(rtp.wait_quiet(1s, 20s));

    // Talkback: the console rings the phone, which answers, hears the console, replies and ends.
    SessionClient kiosk("127.0.0.1", static_cast<std::uint16_t>(http));
    b.run(
        "window.__heard = 0; const start = AudioBufferSourceNode.prototype.start;"
        "AudioBufferSourceNode.prototype.start = function (...a) { window.__heard++; return "
        "start.apply(this, a); };"
        "return true;");
    const auto rung = kiosk.ask("POST", "/api/talkback/start", R"({"target_user":"sara"})");
    ASSERT_EQ(rung.status, 200) << rung.body;
    const std::string wcid = nlohmann::json::parse(rung.body).value("wcid", "");
    const auto state = [&] {
        return nlohmann::json::parse(kiosk.ask("GET", "/api/talkback/status?wcid=" + wcid).body)
            .value("state", "");
    };
    ASSERT_TRUE(b.wait_for("return document.getElementById('talkback').open;", 30s)) << c.out->text();
    EXPECT_TRUE(b.run("return document.getElementById('talkback-text').innerText.includes('Hall');") == true);
    ASSERT_TRUE(b.click("#talkback-answer"));
    EXPECT_TRUE(wait_until([&] { return state() == "answered"; }, 20s));
    EXPECT_TRUE(b.wait_for("return window.__heard >= 5;", 20s)) << c.out->text();
    from = site.local_log.all().size();
    ASSERT_TRUE(press("#talkback-reply", "pointerdown"));
    const std::string reply = "paging/talkback/" + wcid + "/reply";
    EXPECT_TRUE(site.local_log.wait_count(reply, site.local_log.count(reply) + 3, 20s));
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& in : pulse.inputs())
                if (in.sink == "hw_out") return true;
            return false;
        },
        20s));
    ASSERT_TRUE(press("#talkback-reply", "pointerup"));
    ASSERT_TRUE(b.click("#talkback-end"));
    EXPECT_TRUE(wait_until([&] { return state() == "ended"; }, 20s));
    EXPECT_TRUE(b.wait_for("return !document.getElementById('talkback').open;"));

    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
    stop(c);
}
