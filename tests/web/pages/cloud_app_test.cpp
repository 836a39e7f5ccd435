// The cloud app as a phone opens it: served by the real QIV_UI, signed in to a cloud broker of
// its own, it sees the console answer and switches a relay board on the console's LAN.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/cloud_site.hpp"
#include "tests/support/fake_relay_board.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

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
    ASSERT_TRUE(c.out->wait_for("🔒 HTTPS enabled", 30s)) << c.out->text();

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
    const auto trust = WebBrowser::trust_arg(site.cloud.ca_file().parent_path() / "server.crt");
    ASSERT_FALSE(trust.empty());
    WebBrowser b(360, 800, {trust});
    ASSERT_TRUE(b.ok()) << b.error();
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
