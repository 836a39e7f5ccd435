// The wired network and network settings routes through the real QIV_UI (web console in its
// thread): fake nmcli, systemctl, service and ip first on PATH, system files below a moved
// system root, and a real broker for the SIP settings notice.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/web_backend.hpp"
#include "web/shell/wired_network.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value here
// instead of a parse_error.
ordered_json json_of(const test::HttpReply& r) {
    return ordered_json::parse(r.body, nullptr, false);
}

// Gives each test its own fake tools, broker and console process. broker and console are null
// until start() has run, so a test calls it first, with the NetworkManager state it needs.
class NetworkRoutesProcess : public ::testing::Test {
protected:
    // One wired device "eth0" on the connection "wired-eth0", NetworkManager active or not.
    void start(bool network_manager) {
        test::BrokerOptions bo;
        bo.websocket = false;
        // Nothing below hands the console a port, so the broker takes the standard MQTT port.
        // Tests of this fixture that run at the same time on one host would compete for it.
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        // Terse output has the columns in the order of -f, split by colons: device eth0, type
        // ethernet, state connected, connection wired-eth0. The status test expects the first and
        // last as "interface" and "connection".
        tools.on("nmcli", "-t -f DEVICE,TYPE,STATE,CONNECTION dev status",
                 "eth0:ethernet:connected:wired-eth0\n");
        tools.on("nmcli", "device show eth0",
                 "GENERAL.HWADDR:                         02:00:00:00:00:01\n"
                 "IP4.ADDRESS[1]:                         192.168.5.9/24\n"
                 "IP4.DNS[1]:                             9.9.9.9\n");
        tools.on("nmcli", "connection show wired-eth0", "ipv4.method:                            auto\n");
        tools.on("nmcli", "connection show --active", "wired-eth0  1b2c  ethernet  eth0\n");
        // An inactive unit makes systemctl print its state and exit with 3, so the fake gives both
        // the text and the code.
        tools.on("systemctl", "is-active NetworkManager",
                 network_manager ? test::FakeTools::Answer{"active\n"}
                                 : test::FakeTools::Answer{"inactive\n", "", 3});
        console = std::make_unique<test::WebBackend>("qiv-network");
        system_root = console->dir() / "system";
        fs::create_directories(system_root / "etc" / "network");
        // Both variables are set before start(), since a process gets its environment when it is
        // launched. The moved root keeps the interfaces and resolv.conf files of the host out of
        // the test.
        console->set_env("PATH", tools.path());
        console->set_env("QIV_SYSTEM_ROOT", system_root.string());
        ASSERT_TRUE(console->start()) << console->out().text();
    }

    test::HttpReply configure(const ordered_json& body) {
        return console->request("POST", "/api/network/configure", body.dump());
    }
    // What the routes asked of NetworkManager's connections (the backend reads devices too).
    Calls connection_calls() const {
        Calls out;
        // The size check comes before c[1] is read. "connection modify ..." is kept, while
        // "connection show ..." and "device show eth0" are dropped. Call order is preserved, so
        // tests can compare the whole sequence.
        for (auto& c : tools.calls("nmcli"))
            if (!c.empty() && c[0] == "connection" && c.size() > 1 && c[1] != "show") out.push_back(c);
        return out;
    }

    // Members are destroyed in reverse order, so the console goes before the broker it talks to
    // and before the tools on its PATH.
    test::FakeTools tools{{"nmcli", "systemctl", "service", "ip", "sudo"}};
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<test::WebBackend> console;
    fs::path system_root;
};

// A valid request that the tests send as it is or copy and change in one field, so that a
// different outcome can be traced to that field.
const ordered_json kStatic = {{"mode", "static"},
                              {"ip_address", "192.168.5.20"},
                              {"subnet_mask", "255.255.255.0"},
                              {"gateway", "192.168.5.1"},
                              {"dns", "1.1.1.1"}};

// The nine nmcli calls expected when kStatic is applied; only the address with its prefix varies.
// The lists are compared for equality, so order counts: the address is set before the method,
// because NetworkManager does not accept "manual" without one, and down and up come last to bring
// the new values into use.
Calls static_apply(const std::string& cidr) {
    return {{"connection", "modify", "wired-eth0", "ipv4.addresses", cidr},
            {"connection", "modify", "wired-eth0", "ipv4.gateway", "192.168.5.1"},
            {"connection", "modify", "wired-eth0", "ipv4.dns", "1.1.1.1"},
            {"connection", "modify", "wired-eth0", "ipv4.method", "manual"},
            {"connection", "modify", "wired-eth0", "connection.autoconnect", "yes"},
            {"connection", "modify", "wired-eth0", "connection.autoconnect-priority", "100"},
            {"connection", "reload", "wired-eth0"},
            {"connection", "down", "wired-eth0"},
            {"connection", "up", "wired-eth0"}};
}

}  // namespace

// Calls the parsing functions directly, without console, broker or fake tools.
TEST(WiredChange, MaskPrefixAndRefusedValues) {
    EXPECT_EQ(web::shell::mask_prefix_length("255.255.255.0"), 24);
    EXPECT_EQ(web::shell::mask_prefix_length("255.255.240.0"), 20);
    EXPECT_EQ(web::shell::mask_prefix_length("x"), 24);
    struct Case {
        ordered_json change;
        const char* error;  // empty: accepted
    };
    // Apart from the dhcp entry no mode is given, and the address fields are then checked as for a
    // static setup. Whitespace at the end of a value is trimmed, but a line break inside it is
    // refused, and 256 is out of range for an octet.
    const Case cases[] = {
        {{{"ip_address", "10.0.0.5\nup reboot"}}, "invalid_ip_address"},
        {{{"ip_address", "10.0.0.5"}, {"dns", "1.1.1.1;x"}}, "invalid_dns"},
        {{{"ip_address", "10.0.0.5"}, {"gateway", "10.0.0.256"}}, "invalid_gateway"},
        {{{"ip_address", "10.0.0.5"}, {"subnet_mask", "255.0.0.0\n"}}, ""},  // trimmed
        {{{"ip_address", "10.0.0.5"}, {"subnet_mask", "255.\n0.0.0"}}, "invalid_subnet_mask"},
        {{{"ip_address", "10.0.0.5"}, {"interface", "eth0 up"}}, "invalid_interface"},
        {{{"ip_address", ""}}, "invalid_ip_address"},
        {{{"mode", "dhcp"}, {"ip_address", "whatever"}}, ""},  // DHCP writes no address
        {{{"ip_address", "10.0.0.5"}, {"dns", "1.1.1.1, 8.8.4.4"}}, ""},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so a code left by one case cannot satisfy the next.
        std::string error;
        const auto change = web::shell::parse_wired_change(c.change, &error);
        EXPECT_EQ(error, c.error) << c.change.dump();
        // Value and error code exclude each other: a change is returned exactly when the code
        // stays empty.
        EXPECT_EQ(change.has_value(), std::string(c.error).empty()) << c.change.dump();
    }
    std::string error;
    // The DNS text is split at the comma and the blank after it is dropped, giving two servers.
    // The mask was left out and takes its default.
    const auto two =
        web::shell::parse_wired_change({{"ip_address", "10.0.0.5"}, {"dns", "1.1.1.1, 8.8.4.4"}}, &error);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->dns, (std::vector<std::string>{"1.1.1.1", "8.8.4.4"}));
    EXPECT_EQ(two->subnet_mask, "255.255.255.0");
}

// One console serves all the steps, so the recorded calls are cleared before each step whose calls
// are compared.
TEST_F(NetworkRoutesProcess, StaticApplyThroughNetworkManagerRetriesAndRefusesBadValues) {
    start(true);
    auto r = console->request("GET", "/api/network/status");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate");
    auto info = json_of(r);
    EXPECT_EQ(info["ip_address"], "192.168.5.9");
    EXPECT_EQ(info["dns"], "9.9.9.9");
    EXPECT_EQ(info["interface"], "eth0");
    EXPECT_EQ(info["connection"], "wired-eth0");
    EXPECT_EQ(info["mode"], "dhcp");

    for (const auto& [mask, cidr] :
         {std::pair{"255.255.255.0", "192.168.5.20/24"}, std::pair{"x", "192.168.5.20/24"},
          std::pair{"255.255.0.0", "192.168.5.20/16"}}) {
        tools.clear_calls();
        auto body = kStatic;
        body["subnet_mask"] = mask;
        r = configure(body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json_of(r)["success"], true);
        EXPECT_EQ(connection_calls(), static_apply(cidr)) << mask;
    }

    // A failing `up` takes the direct retry on the active connection, which succeeds.
    tools.clear_calls();
    // The two answers form a small state machine. The first `up` fails with exit code 4 and moves
    // the fake to "up-failed"; the second answer belongs to that state, so the next `up` succeeds
    // and moves it to "up-again".
    tools.on("nmcli", "connection up wired-eth0", {"", "Error: activation failed", 4, "", "up-failed"});
    tools.on("nmcli", "connection up wired-eth0", {"", "", 0, "up-failed", "up-again"});
    r = configure(kStatic);
    ASSERT_EQ(r.status, 200) << r.body;
    auto calls = connection_calls();
    // Nine calls of the normal pass, whose last one is the failing `up`, plus nine of the retry.
    // The size is asserted first because the indexes up to 17 depend on it.
    ASSERT_EQ(calls.size(), 18u);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 9), static_apply("192.168.5.20/24"));
    // The retry is not a plain repeat: it starts with the method, where the normal pass starts
    // with the address.
    EXPECT_EQ(calls[9],
              (std::vector<std::string>{"connection", "modify", "wired-eth0", "ipv4.method", "manual"}));
    EXPECT_EQ(calls[17], (std::vector<std::string>{"connection", "up", "wired-eth0"}));
    // Shows that the succeeding `up` was the one answered last.
    EXPECT_EQ(tools.state(), "up-again");

    // Values that would reach nmcli or the interfaces file are refused before anything runs.
    tools.clear_calls();
    // Each entry replaces one field of an otherwise valid body. "wlan9" is a well-formed name, but
    // the fake nmcli lists eth0 as the one device.
    for (const auto& bad : {ordered_json{{"ip_address", "10.0.0.5\nup reboot"}},
                            ordered_json{{"dns", "1.1.1.1;x"}}, ordered_json{{"interface", "wlan9"}}}) {
        auto body = kStatic;
        body.update(bad);
        r = configure(body);
        EXPECT_EQ(r.status, 400) << bad.dump() << r.body;
        EXPECT_EQ(json_of(r)["success"], false);
        // A missing "error" key reads as the empty string, so it fails this check just as an empty
        // code does.
        EXPECT_FALSE(json_of(r).value("error", "").empty());
    }
    // The calls were cleared before the loop, so this covers all three requests.
    EXPECT_EQ(connection_calls(), Calls{});
}

// With the service inactive, the same request body goes to the system files instead of nmcli.
TEST_F(NetworkRoutesProcess, WithoutNetworkManagerTheInterfacesFileIsRewritten) {
    start(false);
    const auto etc = system_root / "etc";
    // Written before the request, since the backup checked below must hold exactly this earlier
    // text.
    ASSERT_TRUE(common::write_file(etc / "network" / "interfaces", "auto eth0\niface eth0 inet dhcp\n"));
    const auto r = configure(kStatic);
    ASSERT_EQ(r.status, 200) << r.body;
    // The file is replaced as a whole, not edited: the loopback stanza was not in the old text. A
    // file that cannot be read counts as empty and fails the comparison.
    EXPECT_EQ(
        common::read_file(etc / "network" / "interfaces").value_or(""),
        "# Generated by QIV Console\nauto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
        "    address 192.168.5.20\n    netmask 255.255.255.0\n    gateway 192.168.5.1\n"
        "    dns-nameservers 1.1.1.1\n");
    EXPECT_EQ(common::read_file(etc / "network" / "interfaces.bak").value_or(""),
              "auto eth0\niface eth0 inet dhcp\n");
    EXPECT_EQ(common::read_file(etc / "resolv.conf").value_or(""), "nameserver 1.1.1.1\n");
    const auto systemctl = tools.calls("systemctl");
    // Searched for anywhere in the list, because the is-active query is a systemctl call as well.
    EXPECT_NE(
        std::find(systemctl.begin(), systemctl.end(), std::vector<std::string>{"restart", "networking"}),
        systemctl.end());
    EXPECT_EQ(connection_calls(), Calls{});
}

TEST_F(NetworkRoutesProcess, SettingsSaveSipAccountAndPublishAMaskedNotice) {
    start(true);
    test::MessageLog log;
    common::MqttClient watcher(broker->client_options());
    watcher.set_message_callback(log.recorder());
    ASSERT_TRUE(watcher.connect(10s).ok());
    // The subscription is confirmed before the settings are posted; a notice published earlier
    // could be missed.
    ASSERT_TRUE(watcher.subscribe("qiv/sip/settings", 1).wait(5s));

    auto r = console->request("POST", "/api/network/settings",
                              ordered_json{{"sip_server", "10.0.0.9"},
                                           {"sip_user", "201"},
                                           {"sip_password", "s3cret"},
                                           {"console_name", "Lobby"}}
                                  .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["success"], true);
    const auto file = console->support() / "Set_Console.txt";
    const auto stored = ordered_json::parse(common::read_file(file).value_or(""), nullptr, false);
    // The record keeps the account as an array in the order server, user, password, with the real
    // password. The notice below is an object with named fields and "***" in its place.
    EXPECT_EQ(stored["sip_account"], ordered_json({"10.0.0.9", "201", "s3cret"}));
    EXPECT_EQ(stored["console_account"]["Sp_Name"], "Lobby");
    EXPECT_EQ(stored["console_account"]["MQTT IP"], "127.0.0.1");  // the rest is kept
    // The notice travels through the broker independently of the HTTP reply, so the test waits for
    // it.
    ASSERT_TRUE(log.wait_count("qiv/sip/settings", 1, 10s));
    EXPECT_EQ(ordered_json::parse(log.all().back().payload, nullptr, false),
              ordered_json({{"server", "10.0.0.9"}, {"username", "201"}, {"password", "***"}}));

    r = console->request("GET", "/api/network/settings");
    auto settings = json_of(r)["settings"];
    EXPECT_EQ(settings["sip_server"], "10.0.0.9");
    EXPECT_EQ(settings["sip_user"], "201");
    EXPECT_EQ(settings["console_name"], "Lobby");
    // The key is left out altogether, not returned empty or masked.
    EXPECT_FALSE(settings.contains("sip_password"));

    // What the SIP agent's account line would not take is refused by both routes that store
    // the account, one rule for both: 400 and nothing stored.
    const std::string before = common::read_file(file).value_or("");
    struct Case {
        const char* network_key;  // in /api/network/settings
        const char* sip_key;      // in /api/sip/settings (none for the names)
        std::string value;
    };
    // Each request carries a single field, so "detail" can only name that one. The values hold
    // line breaks, separators, quotes, blanks or control characters, each within otherwise
    // ordinary text.
    for (const auto& c : std::vector<Case>{{"sip_server", "server", "10.0.0.9\nsip_listen\t0.0.0.0:1"},
                                           {"sip_server", "server", "pbx.local>;transport=tcp"},
                                           {"sip_user", "username", "201;auth_pass=x"},
                                           {"sip_user", "username", "201 $(reboot)"},
                                           {"sip_user", "username", "20\"1"},
                                           {"sip_password", "password", "pw;regint=0"},
                                           {"sip_password", "password", "p\r\nw"},
                                           {"console_name", nullptr, "Lobby\n[x]"},
                                           {"mqtt_server", nullptr, "10.0.0.1\x07"}}) {
        SCOPED_TRACE(std::string(c.network_key) + " " + c.value);
        r = console->request("POST", "/api/network/settings", ordered_json{{c.network_key, c.value}}.dump());
        EXPECT_EQ(r.status, 400) << r.body;
        // ordered_json compares objects with their key order, so the reply must have these three
        // keys in this order.
        EXPECT_EQ(json_of(r),
                  (ordered_json{{"success", false}, {"error", "invalid_value"}, {"detail", c.network_key}}));
        if (c.sip_key) {
            r = console->request("POST", "/api/sip/settings", ordered_json{{c.sip_key, c.value}}.dump());
            EXPECT_EQ(r.status, 400) << r.body;
            // Each route names the field by its own key: the same user value is reported as
            // "sip_user" above and as "username" here.
            EXPECT_EQ(json_of(r)["detail"], c.sip_key) << r.body;
        }
    }
    EXPECT_EQ(common::read_file(file).value_or(""), before);
    // The one message is the notice of the first save; the refused requests added none.
    EXPECT_EQ(log.count("qiv/sip/settings"), 1u);

    // A record that cannot be read is reported and never overwritten.
    ASSERT_TRUE(common::write_file(file, "{\"console_account\": "));
    r = console->request("POST", "/api/network/settings", R"({"console_name": "X"})");
    EXPECT_EQ(json_of(r)["success"], false) << r.body;
    EXPECT_EQ(common::read_file(file).value_or(""), "{\"console_account\": ");
}
