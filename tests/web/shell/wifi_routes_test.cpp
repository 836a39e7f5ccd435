// The Wi-Fi routes on the Wi-Fi manager's fakes (nmcli, systemctl, iw, ip and sudo first on
// PATH): the one-change lock, the access point's roll-back on a shifted clock, and, through the
// real QIV_UI, a change asked over the console's own Wi-Fi link from a second network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/route_call.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/shifted_clock.hpp"
#include "tests/support/web_backend.hpp"
#include "web/core/router.hpp"
#include "web/shell/wifi_routes.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using Answer = test::FakeTools::Answer;

namespace {

// A console with NetworkManager, one radio "wlan0" that can be an access point, sudo, and a
// saved access-point profile.
void answer_wifi_console(test::FakeTools& tools) {
    // Each entry ties one tool and one exact argument string to the text the fake prints. The
    // shape of that text matters: nmcli's terse mode (-t) gives one record per line with its
    // fields split by colons.
    tools.on("systemctl", "is-active NetworkManager", "active\n");
    tools.on("nmcli", "-t -f DEVICE,TYPE device", "eth0:ethernet\nwlan0:wifi\nlo:loopback\n");
    tools.on("nmcli", "-t -f WIFI-PROPERTIES device show wlan0",
             "WIFI-PROPERTIES.AP:yes\nWIFI-PROPERTIES.2GHZ:yes\nWIFI-PROPERTIES.5GHZ:no\n");
    tools.on("nmcli", "-t -f PERMISSION,VALUE general permissions",
             "org.freedesktop.NetworkManager.wifi.share.protected:yes\n");
    tools.on("iw", "list", "Wiphy phy0\n\tSupported interface modes:\n\t\t * managed\n\t\t * AP\n");
    tools.on("nmcli", "-t -f WIFI radio", "enabled\n");
    // Home is up on wlan0, while QIV-AP has an empty device field, so it is saved but not active.
    // Its UUID, ap-9, is the value ap_downs looks for, so the two must change together.
    tools.on("nmcli", "-t -f NAME,UUID,TYPE,DEVICE connection show",
             "Home:home-1:802-11-wireless:wlan0\nQIV-AP:ap-9:802-11-wireless:\n");
    tools.on("nmcli", "-t -f DEVICE,TYPE,STATE,CONNECTION device status",
             "eth0:ethernet:connected:Wired connection 1\nwlan0:wifi:connected:Home\n");
}

// Counts the recorded nmcli calls that hold the argument "down" anywhere and end with the
// profile's UUID ap-9. Finding "down" first also proves that the argument list is not empty, which
// c.back() needs.
std::size_t ap_downs(const test::FakeTools& tools) {
    const auto calls = tools.calls("nmcli");
    return std::count_if(calls.begin(), calls.end(), [](const std::vector<std::string>& c) {
        return std::find(c.begin(), c.end(), "down") != c.end() && c.back() == "ap-9";
    });
}

class WifiRoutesTest : public ::testing::Test {
protected:
    // Called by each test after the fake answers are set. The callback returns nullopt for every
    // request, which lets the calls reach the handlers, and the routes share the fixture's clock,
    // so a test can move their time forward.
    void make(std::chrono::milliseconds answer_first) {
        routes =
            std::make_unique<web::shell::WifiRoutes>([](web::core::Request&) { return std::nullopt; },
                                                     web::shell::WifiRoutes::Options{clock, answer_first});
        routes->register_routes(router);
    }
    ordered_json status() { return test::call_route(router, "GET", "/api/network/wifi/status").second; }

    // The order of these members matters: path takes its value from tools, and routes is built on
    // the clock and registered with the router. Being declared last, routes is destroyed first,
    // while everything it was given still exists.
    test::FakeTools tools{{"nmcli", "systemctl", "rfkill", "iw", "iptables", "ip", "sudo"}};
    test::ScopedEnv path{"PATH", tools.path()};
    std::shared_ptr<test::ShiftedClock> clock = std::make_shared<test::ShiftedClock>();
    web::core::Router router;
    std::unique_ptr<web::shell::WifiRoutes> routes;
};

}  // namespace

TEST_F(WifiRoutesTest, OneChangeAtATimeUntilTheWorkerHasRun) {
    answer_wifi_console(tools);
    make(1h);  // the worker waits until the clock is moved
    // The answer "applying" arrives before the change itself has run, as the worker still has its
    // hour to wait.
    auto [code, got] = test::call_route(router, "POST", "/api/network/wifi/connect", {{"ssid", "Cafe"}});
    ASSERT_EQ(code, 200) << got;
    EXPECT_EQ(got, ordered_json({{"ok", true}, {"code", "applying"}}));
    // The bodies are empty objects, yet each route must answer 409 "busy" and not complain about
    // missing fields. The Persian message is compared word for word, so a change of its wording
    // breaks this check.
    for (const char* route : {"/api/network/wifi/disconnect", "/api/network/wifi/radio", "/api/network/ap"}) {
        std::tie(code, got) = test::call_route(router, "POST", route, ordered_json::object());
        EXPECT_EQ(code, 409) << route;
        EXPECT_EQ(got["code"], "busy");
        EXPECT_EQ(got["error"], "یک عملیات شبکه در حال انجام است");
    }
    EXPECT_EQ(status()["busy"], true);
    // Moving the clock by the full hour ends the worker's wait. The loop then polls the status for
    // up to 10 s until the lock is released.
    clock->advance(1h);
    ASSERT_TRUE(test::wait_until([&] { return status()["busy"] == false; }, 10s));
    // Only the operation's name and a positive time are checked, not whether the connect succeeded
    // on the fakes.
    const auto last = status()["last_result"];
    EXPECT_EQ(last["op"], "connect");
    EXPECT_GT(last["ts"].get<long long>(), 0);
    // The same call that got 409 above now gets 200, which shows that the lock was given back.
    std::tie(code, got) =
        test::call_route(router, "POST", "/api/network/wifi/disconnect", ordered_json::object());
    EXPECT_EQ(code, 200);
}

TEST_F(WifiRoutesTest, ForcedAccessPointIsStoppedUnlessConfirmed) {
    answer_wifi_console(tools);
    // Unlike the hour in the test above, this delay must run out by itself: start_forced waits for
    // the worker without moving the clock.
    make(600ms);
    auto start_forced = [&] {
        const auto [code, got] = test::call_route(
            router, "POST", "/api/network/ap",
            {{"enabled", true}, {"ssid", "Console"}, {"password", "password1"}, {"force", true}});
        EXPECT_EQ(code, 200) << got;
        EXPECT_EQ(got["confirm_token"].get<std::string>().size(), 12u) << got;
        // On the second start, last_result may still say "ap_start" from the first, so this wait
        // can end at once. The wait for busy to turn false is what shows that the new run is over.
        EXPECT_TRUE(test::wait_until([&] { return status()["last_result"]["op"] == "ap_start"; }, 10s));
        EXPECT_TRUE(test::wait_until([&] { return status()["busy"] == false; }, 10s));
    };

    // Confirmed within the time: kept.
    start_forced();
    EXPECT_EQ(status()["pending_confirm"], true);
    // The confirmation is sent without the token that the start returned.
    EXPECT_EQ(test::call_route(router, "POST", "/api/network/wifi/confirm").second,
              ordered_json({{"ok", true}, {"code", "confirmed"}}));
    EXPECT_EQ(status()["pending_confirm"], false);
    clock->advance(91s);

    // Never confirmed: stopped again 90 s later.
    start_forced();
    // Counted after the second start has finished, so earlier "down" calls are left out. If the
    // count is 1 here, the roll-back must bring it to exactly 2.
    const auto downs = ap_downs(tools);
    clock->advance(91s);
    ASSERT_TRUE(test::wait_until([&] { return ap_downs(tools) > downs; }, 10s));
    EXPECT_EQ(ap_downs(tools), downs + 1);
    EXPECT_EQ(status()["pending_confirm"], false);

    // Stopping never arms a roll-back.
    const auto [code, got] =
        test::call_route(router, "POST", "/api/network/ap", {{"enabled", false}, {"force", true}});
    // The token stays null although force is set, because the request turns the access point off.
    EXPECT_EQ(code, 200);
    EXPECT_TRUE(got["confirm_token"].is_null());
}

TEST(WifiRoutesProcess, ChangeOverTheConsolesOwnWifiLinkNeedsConfirmation) {
    test::BrokerOptions bo;
    bo.websocket = false;
    // The port is fixed, so nothing else on the machine may hold 1883 while this test runs.
    bo.tcp_port = 1883;
    test::MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.start()) << broker.error();
    test::FakeTools tools{{"nmcli", "systemctl", "rfkill", "iw", "iptables", "ip", "sudo"}};
    answer_wifi_console(tools);
    // The peer of the second namespace is reached over the Wi-Fi device.
    tools.on("ip", "route get 10.77.0.2", "10.77.0.2 dev wlan0 src 10.77.0.1 uid 0\n    cache\n");
    test::WebBackend console("qiv-wifi");
    // The environment and the settings file must be in place before start(), since the backend is
    // a separate process that gets its environment when it is launched.
    console.set_env("PATH", tools.path());
    console.set_env("QIV_DEFAULT_WEB_PASSWORD", "907318");
    // A missing settings file counts as an empty object. Settings that exist are kept, and only
    // the user and the password are replaced.
    auto settings =
        ordered_json::parse(common::read_file(console.support() / "Set_Console.txt").value_or("{}"));
    settings["user"] = "admin";
    settings["pass"] = "907318";
    ASSERT_TRUE(common::write_file(console.support() / "Set_Console.txt", settings.dump()));
    ASSERT_TRUE(console.start()) << console.out().text();
    const auto port = console.port();

    // From the console itself nothing is asked.
    auto local = console.request("POST", "/api/network/wifi/connect", R"({"ssid": "Cafe"})");
    EXPECT_EQ(ordered_json::parse(local.body, nullptr, false)["code"], "applying") << local.body;
    // The local change must finish first, or its lock would turn the requests from the second
    // namespace into "busy" answers.
    ASSERT_TRUE(test::wait_until(
        [&] {
            return ordered_json::parse(console.request("GET", "/api/network/wifi/status").body, nullptr,
                                       false)["busy"] == false;
        },
        10s));

    // The replies are stored outside the lambda, which only makes the requests; the checks on them
    // follow once it has returned.
    test::HttpReply login, unforced, forced, last;
    std::string error;
    ASSERT_TRUE(test::run_from_second_namespace(
        [&] {
            auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                            const std::string& cookie) {
                return test::http_request_to(test::kOurAddress, port, method, target,
                                             {{"Content-Type", "application/json"},
                                              {"Cookie", cookie},
                                              {"X-Forwarded-For", "127.0.0.1"}},
                                             body);
            };
            login = call("POST", "/api/auth/login", R"({"username": "admin", "password": "907318"})", "");
            // Keeps the name=value part of the cookie: "sid=abc; Path=/" becomes "sid=abc".
            // Without a semicolon, find gives npos and the whole header is kept.
            const std::string cookie =
                login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
            // The unforced request goes first: it is answered with needs_confirm and starts no
            // change, so the forced one right after it does not meet a busy lock.
            unforced = call("POST", "/api/network/wifi/connect", R"({"ssid": "Cafe"})", cookie);
            forced = call("POST", "/api/network/wifi/connect", R"({"ssid": "Cafe", "force": true})", cookie);
            test::wait_until(
                [&] {
                    last = call("GET", "/api/network/wifi/status", "", cookie);
                    return ordered_json::parse(last.body, nullptr, false)["busy"] == false;
                },
                10s);
        },
        &error))
        << error;
    ASSERT_EQ(login.status, 200) << login.body;
    // The forwarded-for header names a local caller: only the socket counts.
    EXPECT_EQ(ordered_json::parse(unforced.body, nullptr, false), ordered_json({{"ok", false},
                                                                                {"code", "needs_confirm"},
                                                                                {"reason", "self_disconnect"},
                                                                                {"interface", "wlan0"}}))
        << unforced.body;
    EXPECT_EQ(ordered_json::parse(forced.body, nullptr, false)["code"], "applying") << forced.body;
    const auto status = ordered_json::parse(last.body, nullptr, false);
    // The defaults turn a missing last_result or op into an empty string, so the check fails with
    // the reply's body in its message instead of throwing.
    EXPECT_EQ(status.value("last_result", ordered_json::object()).value("op", ""), "connect") << last.body;
    // The exact argument list shows that the peer's own address was looked up, which is how the
    // console learns that its caller comes in over wlan0.
    const auto ip = tools.calls("ip");
    EXPECT_NE(std::find(ip.begin(), ip.end(), std::vector<std::string>{"route", "get", "10.77.0.2"}),
              ip.end());
}
