// The Wi-Fi manager against fake nmcli, systemctl, rfkill, iw, iptables and sudo first on PATH:
// nmcli cannot drive a radio here, so the fakes answer in nmcli's terse format (with its "\:"
// escapes) and record every argument as it was passed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "maintenance/wifi_manager.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using maintenance::WifiManager;
using nlohmann::ordered_json;
using Args = std::vector<std::string>;
using Answer = test::FakeTools::Answer;

namespace {

// With "yes" on these permissions nmcli can be used directly, without sudo. The capability test
// swaps in weaker sets to reach the other outcomes.
const char* kAllPerms =
    "org.freedesktop.NetworkManager.enable-disable-wifi:yes\n"
    "org.freedesktop.NetworkManager.network-control:yes\n"
    "org.freedesktop.NetworkManager.settings.modify.system:yes\n"
    "org.freedesktop.NetworkManager.wifi.share.protected:yes\n";

// Station and access point sit in separate groups with a total of 2, so both can run at once. The
// HT lines after them have the same "*" bullets but belong to another section and must not be read
// as combinations.
const char* kIwList =
    "Wiphy phy0\n"
    "\tSupported interface modes:\n"
    "\t\t * managed\n"
    "\t\t * AP\n"
    "\tvalid interface combinations:\n"
    "\t\t * #{ managed } <= 1, #{ AP, P2P-client, P2P-GO } <= 1,\n"
    "\t\t   total <= 2, #channels <= 1\n"
    "\tHT Capability overrides:\n"
    "\t\t * MCS: ff ff ff ff ff ff ff ff ff ff\n";

// The fields are name, UUID, type and device. An escaped colon belongs to the name, so the second
// network is "Cafe:Guest", and an empty device means that the profile is not in use.
const char* kProfiles =
    "Home:home-1:802-11-wireless:wlan0\n"
    "Cafe\\:Guest:cafe-2:802-11-wireless:\n"
    "Wired connection 1:eth-1:802-3-ethernet:eth0\n";

const char* kClientStatus = "eth0:ethernet:connected:Wired connection 1\nwlan0:wifi:connected:Home\n";
// Differs from the client status only in the connection name: for the device alone, a running
// access point looks like a joined network.
const char* kApStatus = "eth0:ethernet:connected:Wired connection 1\nwlan0:wifi:connected:QIV-AP\n";

// A console with NetworkManager, one radio that can be an access point, full permissions,
// two saved networks (one in use) and a wired link.
class Wifi : public ::testing::Test {
protected:
    // Answers are matched on the arguments. A test that calls tools.on again for the same command
    // replaces the default given here.
    Wifi() {
        tools.on("systemctl", "is-active NetworkManager", "active\n");
        // p2p-dev-wlan0 also has the type wifi and is listed first, so taking the first wifi row
        // would pick the wrong device. The tests expect wlan0.
        tools.on("nmcli", "-t -f DEVICE,TYPE device",
                 "eth0:ethernet\np2p-dev-wlan0:wifi\nwlan0:wifi\nlo:loopback\n");
        tools.on("nmcli", "-t -f WIFI-PROPERTIES device show wlan0",
                 "WIFI-PROPERTIES.WEP:yes\nWIFI-PROPERTIES.AP:yes\nWIFI-PROPERTIES.2GHZ:yes\n"
                 "WIFI-PROPERTIES.5GHZ:no\n");
        tools.on("nmcli", "-t -f PERMISSION,VALUE general permissions", kAllPerms);
        tools.on("iw", "list", kIwList);
        tools.on("nmcli", "-t -f WIFI radio", "enabled\n");
        tools.on("nmcli", "-t -f NAME,UUID,TYPE,DEVICE connection show", kProfiles);
        tools.on("nmcli", "-t -f 802-11-wireless connection show home-1",
                 "802-11-wireless.ssid:Home\n802-11-wireless.mode:infrastructure\n");
        tools.on("nmcli", "-t -f DEVICE,TYPE,STATE,CONNECTION device status", kClientStatus);
    }

    maintenance::WifiOptions options() {
        maintenance::WifiOptions o;
        o.clock = clock;
        // Files that the manager reads from the system, such as the DHCP leases, are looked up
        // below this directory, so a test can put its own there.
        o.state_root = root.path();
        return o;
    }
    // nmcli calls that change something.
    std::vector<Args> changes() const {
        // Uses the production code's own is_changing_call to leave out queries. Tests can then
        // compare the exact order of modifications without depending on how often the state is
        // read.
        std::vector<Args> out;
        for (auto& c : tools.calls("nmcli")) {
            if (maintenance::is_changing_call(c)) out.push_back(std::move(c));
        }
        return out;
    }

    test::FakeTools tools;
    // Declared after tools, whose path it needs, and so destroyed before it.
    test::ScopedEnv path{"PATH", tools.path()};
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    test::TempDir root;
};

// ap-9 is the UUID under which the fakes list the access-point profile. An access point gets 30
// seconds to come up, a client network 25.
const Args kUpAp = {"-w", "30", "connection", "up", "ap-9"};

// The access-point profile appears after "add" and is up after "up".
void answer_ap_start(test::FakeTools& tools, const std::string& profiles = kProfiles) {
    // The fakes move through states: a successful add sets "added", a successful up sets "ap", and
    // an answer with .when counts only in that state. The profile list is given for both states,
    // since the access point has to stay listed once it runs.
    const std::string with_ap = profiles + "QIV-AP:ap-9:802-11-wireless:\n";
    tools.on("nmcli", "connection add *", Answer{.out = "Connection 'QIV-AP' added.\n", .then = "added"});
    tools.on("nmcli", "-t -f NAME,UUID,TYPE,DEVICE connection show", Answer{.out = with_ap, .when = "added"});
    tools.on("nmcli", "-t -f NAME,UUID,TYPE,DEVICE connection show", Answer{.out = with_ap, .when = "ap"});
    tools.on("nmcli", "-w 30 connection up ap-9", Answer{.then = "ap"});
    tools.on("nmcli", "-t -f DEVICE,TYPE,STATE,CONNECTION device status",
             Answer{.out = kApStatus, .when = "ap"});
}

}  // namespace

TEST_F(Wifi, WithoutNetworkManagerEveryOperationRefuses) {
    // systemctl exits with 3 for an inactive unit and nmcli with 8 when NetworkManager is not
    // running.
    tools.on("systemctl", "is-active NetworkManager", Answer{.out = "inactive\n", .rc = 3});
    tools.on("nmcli", "-t -f RUNNING general",
             Answer{.err = "Error: NetworkManager is not running.\n", .rc = 8});
    WifiManager wifi(options());
    const std::vector<std::function<ordered_json()>> ops = {
        [&] { return wifi.set_radio(true); },
        [&] { return wifi.scan(); },
        [&] { return wifi.connect("Home", std::string("password1")); },
        [&] { return wifi.disconnect(); },
        [&] { return wifi.forget("Home"); },
        [&] { return wifi.start_ap("Console", "password1", "6"); },
        [&] { return wifi.stop_ap(); },
        [&] { return wifi.delete_ap(); },
        [&] { return wifi.set_internet_priority("wifi"); },
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
        // they were inserted.
        EXPECT_EQ(
            ops[i]().dump(),
            R"({"ok":false,"code":"no_networkmanager","message":"WiFi is not available on this device"})")
            << i;
    }
    // status() does not return the error object. It gives the usual fields with empty or default
    // values, so a caller can read them without checking for support first.
    const auto st = wifi.status();
    EXPECT_FALSE(st["supported"]);
    EXPECT_EQ(st["reason"], "no_networkmanager");
    EXPECT_EQ(st["mode"], "off");
    EXPECT_EQ(st["saved"], ordered_json::array());
    EXPECT_EQ(st["ap"].dump(), R"({"active":false,"ssid":"","channel":"","clients":0})");
    EXPECT_EQ(st["internet_priority"], "auto");
    // No value means unknown, which is different from a radio that is known to be off.
    EXPECT_EQ(wifi.radio_state(), std::nullopt);
    EXPECT_EQ(wifi.get_internet_priority(), "auto");
    // Only the one probe ran (kept 30 s); nothing was asked of the profiles.
    EXPECT_EQ(tools.calls("nmcli"), (std::vector<Args>{{"-t", "-f", "RUNNING", "general"}}));
}

TEST_F(Wifi, CapabilityProbeAndItsCaches) {
    // Only 5 GHz is available, which gives the single band "a". The radio reports no access-point
    // mode here, although iw still lists it.
    tools.on("nmcli", "-t -f WIFI-PROPERTIES device show wlan0",
             "WIFI-PROPERTIES.AP:no\nWIFI-PROPERTIES.2GHZ:no\nWIFI-PROPERTIES.5GHZ:yes\n");
    WifiManager wifi(options());
    EXPECT_EQ(
        wifi.capabilities().dump(),
        R"({"supported":true,"reason":"","device":"wlan0","has_ap":false,"bands":["a"],)"
        R"("privilege":"direct","perms":{"org.freedesktop.NetworkManager.enable-disable-wifi":"yes",)"
        R"("org.freedesktop.NetworkManager.network-control":"yes",)"
        R"("org.freedesktop.NetworkManager.settings.modify.system":"yes",)"
        R"("org.freedesktop.NetworkManager.wifi.share.protected":"yes"},"ap_permitted":true,)"
        R"("concurrent_ap_sta":true,"nat_available":true,"ap_subnet":"10.42.0.0/24","ap_address":"10.42.0.1"})");
    // The NAT probe inserts its rule and takes it out at once.
    EXPECT_EQ(tools.calls("iptables"),
              (std::vector<Args>{{"--table", "nat", "--insert", "POSTROUTING", "--source", "198.51.100.0/24",
                                  "--jump", "MASQUERADE"},
                                 {"--table", "nat", "--delete", "POSTROUTING", "--source", "198.51.100.0/24",
                                  "--jump", "MASQUERADE"}}));

    // Kept 30 s, the NAT answer 5 minutes.
    tools.clear_calls();
    // The steps add up: at 29 seconds everything comes from the cache, at 31 the general probe
    // runs again, and at 331 the NAT answer is past its 5 minutes too.
    clock->advance(std::chrono::seconds(29));
    wifi.capabilities();
    EXPECT_TRUE(tools.calls().empty());
    clock->advance(std::chrono::seconds(2));
    // The insert is made to fail before the next query, so an answer that is still true can only
    // be the kept one.
    tools.on("iptables", "--table nat --insert *",
             Answer{.err = "iptables: No chain/target/match by that name.\n", .rc = 1});
    EXPECT_TRUE(wifi.capabilities()["nat_available"]);
    EXPECT_TRUE(tools.calls("iptables").empty());
    EXPECT_FALSE(tools.calls("iw").empty());
    clock->advance(std::chrono::minutes(5));
    EXPECT_FALSE(wifi.capabilities()["nat_available"]);
    EXPECT_EQ(tools.calls("iptables").size(), 1u);  // no delete after a failed insert

    // Inputs first (permission text, whether sudo works, iw output), then the expected
    // capabilities.
    struct Case {
        const char* perms;
        bool sudo;
        const char* iw;
        const char* privilege;
        bool supported;
        bool ap_permitted;
        bool concurrent;
    };
    // Without direct rights sudo decides: if it works, the console is supported and may share, and
    // if not, nothing is. The second case grants network-control alone, which is not enough for
    // direct use. In the third the station and the access point stand in two combinations with a
    // total of 1 each, so they exclude each other. Empty iw output counts as not concurrent.
    const Case cases[] = {
        {"org.freedesktop.NetworkManager.network-control:auth\n", true, "", "sudo", true, true, false},
        {"org.freedesktop.NetworkManager.network-control:yes\n", false, "", "none", false, false, false},
        // Direct rights, but sharing a protected network is left to an administrator.
        {"org.freedesktop.NetworkManager.enable-disable-wifi:yes\n"
         "org.freedesktop.NetworkManager.network-control:yes\n"
         "org.freedesktop.NetworkManager.settings.modify.system:yes\n"
         "org.freedesktop.NetworkManager.wifi.share.protected:auth\n",
         false,
         // The radio is a station or an access point, never both at once.
         "\tvalid interface combinations:\n\t\t * #{ managed } <= 1, total <= 1\n\t\t * #{ AP } <= 1, total "
         "<= 1\n",
         "direct", true, false, false},
    };
    for (const auto& c : cases) {
        tools.on("nmcli", "-t -f PERMISSION,VALUE general permissions", c.perms);
        tools.on("iw", "list", c.iw);
        auto o = options();
        // Replaces the real sudo check, so the result does not depend on the account that runs the
        // test.
        o.sudo_probe = [&] { return c.sudo; };
        // The caches belong to the object, so a new manager is needed for the changed answers to
        // be seen while the clock stands still.
        WifiManager other(o);
        const auto cap = other.capabilities();
        EXPECT_EQ(cap["privilege"], c.privilege) << c.perms;
        EXPECT_EQ(cap["supported"], c.supported) << c.perms;
        EXPECT_EQ(cap["reason"], c.supported ? "" : "no_privilege") << c.perms;
        EXPECT_EQ(cap["ap_permitted"], c.ap_permitted) << c.perms;
        EXPECT_EQ(cap["concurrent_ap_sta"], c.concurrent) << c.perms;
    }
}

TEST_F(Wifi, ValuesAreCheckedBeforeAnyCommand) {
    WifiManager wifi(options());
    // Fills the capability cache and then clears the record. A command seen afterwards must come
    // from the operation itself, which is what the last check rules out.
    wifi.capabilities();
    tools.clear_calls();
    struct Case {
        std::function<ordered_json()> op;
        const char* code;
        const char* message;
    };
    // Lengths are tested one step outside the limits: 33 bytes for an SSID, 7 characters for a
    // password, channel 14. The SSID limit counts bytes. "caf\xe9" ends in a byte that is not
    // valid UTF-8. An empty password is refused for an access point, while connect may be called
    // without one.
    const Case cases[] = {
        {[&] { return wifi.connect(std::string(33, 'a')); }, "invalid_ssid",
         "SSID must be 1 to 32 bytes (got 33)"},
        {[&] { return wifi.connect(""); }, "invalid_ssid", "SSID is required"},
        {[&] { return wifi.forget("caf\xe9"); }, "invalid_ssid", "SSID encoding is not supported"},
        {[&] { return wifi.connect("Home\nipv4.method disabled"); }, "invalid_ssid",
         "SSID must not contain line breaks or control characters"},
        {[&] { return wifi.connect("Home", std::string("1234567")); }, "invalid_psk",
         "Password must be 8 to 63 characters"},
        {[&] { return wifi.connect("Home", std::string("password1\rhidden yes")); }, "invalid_psk",
         "Password must not contain line breaks or control characters"},
        {[&] { return wifi.start_ap("Console", ""); }, "invalid_psk", "Password is required"},
        {[&] { return wifi.start_ap("Console", "password1", "x"); }, "invalid_channel",
         "Channel must be a number"},
        {[&] { return wifi.start_ap("Console", "password1", "14"); }, "invalid_channel",
         "Channel must be between 1 and 13"},
        {[&] { return wifi.set_internet_priority("lan"); }, "invalid_priority",
         "Priority must be auto, ethernet or wifi"},
    };
    for (const auto& c : cases) {
        const auto r = c.op();
        EXPECT_FALSE(r["ok"]) << c.message;
        EXPECT_EQ(r["code"], c.code) << c.message;
        EXPECT_EQ(r["message"], c.message);
    }
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(Wifi, HostileValuesStayOneArgumentEach) {
    // Split at the spaces, this name would read as nmcli's own keywords password and ifname with
    // values. It has to arrive as a single argument.
    const std::string ssid = "x password y ifname lo";
    // Quotes, spaces and "--" would change meaning in a shell or an option parser. With 17
    // characters the password is within the allowed length.
    const std::string psk = "pa ss \"q' -- word";
    tools.on("nmcli", "-t -f DEVICE,TYPE,STATE,CONNECTION device status", "wlan0:wifi:disconnected:\n");
    tools.on("nmcli", "-w 25 device wifi connect *",
             Answer{.out = "Device 'wlan0' successfully activated.\n", .then = "joined"});
    const std::string joined_profiles =
        std::string(kProfiles) + "x password y ifname lo:new-3:802-11-wireless:wlan0\n";
    // The new profile is listed only once the join has happened, so new-3 in the result shows that
    // the manager reads the profiles again after joining.
    tools.on("nmcli", "-t -f NAME,UUID,TYPE,DEVICE connection show",
             Answer{.out = joined_profiles, .when = "joined"});
    tools.on("nmcli", "-t -f DEVICE,TYPE,STATE,CONNECTION device status",
             Answer{.out = "wlan0:wifi:connected:x password y ifname lo\n", .when = "joined"});
    WifiManager wifi(options());
    EXPECT_EQ(wifi.connect(ssid, psk).dump(),
              R"({"ok":true,"code":"ok","ssid":"x password y ifname lo","uuid":"new-3"})");
    const auto joined = changes();
    // Further changes may follow, so the minimum is checked before the first two are indexed.
    ASSERT_GE(joined.size(), 2u);
    EXPECT_EQ(joined[0],
              (Args{"-w", "25", "device", "wifi", "connect", ssid, "ifname", "wlan0", "password", psk}));
    // "permanent" keeps the adapter's real hardware address on this network in place of a random
    // one.
    EXPECT_EQ(joined[1],
              (Args{"connection", "modify", "new-3", "802-11-wireless.cloned-mac-address", "permanent"}));

    tools.clear_calls();
    // The earlier "joined" state lasts until the add, so the profile list passed on has to contain
    // new-3. Otherwise the profile would vanish when the state changes to "added".
    answer_ap_start(tools, joined_profiles);
    const auto r = wifi.start_ap(ssid, psk, "6");
    EXPECT_EQ(r.dump(), R"({"ok":true,"code":"ok","ssid":"x password y ifname lo","uuid":"ap-9",)"
                        R"("subnet":"10.42.0.0/24","address":"10.42.0.1","nat_available":true})");
    // add, one modify with every setting, the clients kept off, the radio freed, up, then
    // the access point set to come back at boot.
    const std::vector<Args> want = {
        {"connection", "add", "type", "wifi", "ifname", "wlan0", "con-name", "QIV-AP", "autoconnect", "no",
         "ssid", ssid},
        {"connection",
         "modify",
         "ap-9",
         "802-11-wireless.mode",
         "ap",
         "802-11-wireless.band",
         "bg",
         "802-11-wireless.cloned-mac-address",
         "permanent",
         "802-11-wireless-security.key-mgmt",
         "wpa-psk",
         "802-11-wireless-security.proto",
         "rsn",
         "802-11-wireless-security.pairwise",
         "ccmp",
         "802-11-wireless-security.group",
         "ccmp",
         "802-11-wireless-security.pmf",
         "1",
         "802-11-wireless-security.psk",
         psk,
         "ipv4.method",
         "shared",
         "ipv4.addresses",
         "10.42.0.1/24",
         "ipv6.method",
         "ignore",
         "connection.autoconnect",
         "no",
         "802-11-wireless.channel",
         "6"},
        {"connection", "modify", "home-1", "connection.autoconnect", "no"},
        {"connection", "modify", "cafe-2", "connection.autoconnect", "no"},
        {"connection", "modify", "new-3", "connection.autoconnect", "no"},
        {"device", "disconnect", "wlan0"},
        kUpAp,
        {"connection", "modify", "ap-9", "connection.autoconnect", "yes"},
    };
    // The whole sequence is compared because its order carries the guarantees. The access point is
    // created with autoconnect off and gets it only after a successful up, so one that failed to
    // start does not return at boot. The saved networks lose autoconnect before the radio is
    // disconnected, so that none of them takes it back. The wired profile eth-1 is left alone.
    EXPECT_EQ(changes(), want);
}

TEST_F(Wifi, JoinFailuresMapToCodesAndDropANewProfile) {
    struct Text {
        const char* text;
        const char* code;
    };
    // Several texts share "Connection activation failed" and still map to different codes, so the
    // match has to rest on the more specific words. Unknown and empty texts fall back to
    // connect_failed.
    const Text texts[] = {
        {"Connection activation failed: (7) Secrets were required, but not provided.", "bad_password"},
        {"802-11-wireless-security.psk: property is invalid password", "bad_password"},
        {"No network with SSID 'Nowhere' found.", "ssid_not_found"},
        {"Timeout expired (25 seconds)", "timeout"},
        {"Connection activation failed: SAE authentication failed", "wpa3_unsupported"},
        {"Connection activation failed: (1) Unknown reason", "connect_failed"},
        {"", "connect_failed"},
    };
    for (const auto& t : texts) EXPECT_EQ(maintenance::connect_failure_code(t.text), t.code) << t.text;

    // A wrong password on a new network, whether nmcli exits 4 or (some versions) 0.
    const Answer runs[] = {
        {.err = "Error: Connection activation failed: (7) Secrets were required, but not provided.\n",
         .rc = 4},
        {.out = "Error: Connection activation failed: (7) Secrets were required, but not provided.\n",
         .rc = 0},
    };
    // The second answer has exit code 0 with the error on stdout, so the exit code alone cannot
    // decide whether a join worked.
    for (const auto& run : runs) {
        // Back to the initial state, or the "gone" left by the previous round would still be set
        // when the final state is checked.
        tools.set_state("");
        tools.clear_calls();
        auto connect = run;
        // A failed join still leaves a profile behind. This state makes it appear in the list as
        // new-4.
        connect.then = "left";
        tools.on("nmcli", "-w 25 device wifi connect *", connect);
        tools.on("nmcli", "-t -f NAME,UUID,TYPE,DEVICE connection show",
                 Answer{.out = std::string(kProfiles) + "Airport:new-4:802-11-wireless:\n", .when = "left"});
        tools.on("nmcli", "connection delete new-4", Answer{.then = "gone"});
        WifiManager wifi(options());
        const auto r = wifi.connect("Airport", std::string("wrongpass1"));
        EXPECT_EQ(r.dump(),
                  R"({"ok":false,"code":"bad_password","message":)"
                  R"("Connection activation failed: (7) Secrets were required, but not provided."})");
        // Only the profile that this attempt created is deleted. Left in place, it would keep the
        // wrong password and show up as a saved network.
        EXPECT_EQ(changes(), (std::vector<Args>{{"-w", "25", "device", "wifi", "connect", "Airport", "ifname",
                                                 "wlan0", "password", "wrongpass1"},
                                                {"connection", "delete", "new-4"}}));
        // The fake enters this state when the delete is really run with that UUID.
        EXPECT_EQ(tools.state(), "gone");
    }

    // A saved network keeps its profile; the new password is stored first, and a tool text
    // that echoes it is masked.
    tools.set_state("");
    tools.clear_calls();
    // A saved network is joined by bringing up its profile, not by "device wifi connect", which
    // would be a different command with the password among its arguments.
    tools.on("nmcli", "-w 25 connection up home-1",
             Answer{.err = "Error: Connection activation failed: Secrets were required (psk newsecret99)\n",
                    .rc = 4});
    WifiManager wifi(options());
    const auto r = wifi.connect("Home", std::string("newsecret99"));
    EXPECT_EQ(r["code"], "bad_password");
    EXPECT_EQ(r["message"], "Connection activation failed: Secrets were required (psk ***)");
    // The password goes into the profile before the up that uses it. No delete follows the
    // failure, unlike for a new network.
    EXPECT_EQ(changes(),
              (std::vector<Args>{{"connection", "modify", "home-1", "802-11-wireless-security.key-mgmt",
                                  "wpa-psk", "802-11-wireless-security.psk", "newsecret99"},
                                 {"connection", "modify", "home-1", "connection.autoconnect", "yes",
                                  "802-11-wireless.cloned-mac-address", "permanent"},
                                 {"-w", "25", "connection", "up", "home-1"}}));
    // Now storing the password fails. That ends the join with its own code, and the password
    // quoted in the tool's text is masked here as well.
    tools.on(
        "nmcli", "connection modify home-1 802-11-wireless-security.key-mgmt *",
        Answer{.err = "Error: failed to modify 802-11-wireless-security.psk: 'newsecret99' is not valid\n",
               .rc = 2});
    EXPECT_EQ(
        wifi.connect("Home", std::string("newsecret99")).dump(),
        R"({"ok":false,"code":"modify_failed","message":"failed to modify 802-11-wireless-security.psk: '***' is not valid"})");
}

TEST_F(Wifi, ScanKeepsTheStrongestRowPerNetwork) {
    // Office appears twice: the row in use has signal 40, the other 70. The result takes the
    // address, channel and signal from the stronger row but keeps in_use from the weaker one. The
    // row without a name is dropped despite its signal of 90, and so is the one with too few
    // fields.
    tools.on("nmcli", "-t -f IN-USE,SSID,BSSID,SIGNAL,SECURITY,FREQ,CHAN device wifi list ifname wlan0*",
             "*:Office:AA\\:BB\\:CC\\:00\\:00\\:01:40:WPA2:2412 MHz:1\n"
             " :Office:AA\\:BB\\:CC\\:00\\:00\\:02:70:WPA2:2437 MHz:6\n"
             " :Cafe\\:Guest:AA\\:BB\\:CC\\:00\\:00\\:03:55:WPA1 WPA2:5180 MHz:36\n"
             " ::AA\\:BB\\:CC\\:00\\:00\\:04:90::2462 MHz:11\n"
             "short:row\n\n");
    WifiManager wifi(options());
    const auto r = wifi.scan();
    EXPECT_EQ(
        r.dump(),
        R"({"ok":true,"code":"ok","networks":[)"
        R"({"ssid":"Office","bssid":"AA:BB:CC:00:00:02","signal":70,"security":"WPA2","freq":"2437 MHz",)"
        R"("chan":"6","in_use":true,"saved":false},)"
        R"({"ssid":"Cafe:Guest","bssid":"AA:BB:CC:00:00:03","signal":55,"security":"WPA1 WPA2",)"
        R"("freq":"5180 MHz","chan":"36","in_use":false,"saved":true}],"cached":false})");
    const auto lists = [&] {
        // Counts the scans run so far. In "-t -f FIELDS device wifi list ..." the word "list" is
        // the sixth argument, index 5; the size check protects shorter calls.
        int n = 0;
        for (const auto& c : tools.calls("nmcli")) n += c.size() > 5 && c[5] == "list";
        return n;
    };
    EXPECT_EQ(tools.calls("nmcli").back().back(), "yes");  // --rescan yes
    // Four seconds later the result is still kept, so the count of scans stays at 1.
    clock->advance(std::chrono::seconds(4));
    EXPECT_TRUE(wifi.scan()["cached"]);
    EXPECT_EQ(lists(), 1);
    // The second argument goes past the kept result, while the first, false, leaves out "--rescan
    // yes". The call then ends with the device name.
    EXPECT_FALSE(wifi.scan(false, true)["cached"]);
    EXPECT_EQ(tools.calls("nmcli").back().back(), "wlan0");  // no rescan asked
    // The saved profile for an SSID with ":" is found whole.
    EXPECT_EQ(wifi.forget("Cafe:Guest").dump(), R"({"ok":true,"code":"ok","ssid":"Cafe:Guest"})");
    // The escaped colon is decoded before the names are compared. Cut at the colon, the name would
    // be "Cafe" and no profile would match.
    EXPECT_EQ(changes().back(), (Args{"connection", "delete", "cafe-2"}));
    EXPECT_EQ(wifi.forget("Nowhere")["code"], "not_found");

    // While the access point runs a scan would drop its clients.
    tools.on("nmcli", "-t -f DEVICE,TYPE,STATE,CONNECTION device status", kApStatus);
    tools.on("nmcli", "-t -f NAME,UUID,TYPE,DEVICE connection show",
             std::string(kProfiles) + "QIV-AP:ap-9:802-11-wireless:wlan0\n");
    // The SSID comes from the profile's own settings, because the profile name QIV-AP says nothing
    // about it. It is escaped in the same way and has to come out as "Lobby:1".
    tools.on("nmcli", "-t -f 802-11-wireless connection show ap-9",
             "802-11-wireless.ssid:Lobby\\:1\n802-11-wireless.mode:ap\n802-11-wireless.channel:6\n");
    // Each lease line counts as one client, which gives the 2 in the status below. The file name
    // contains the radio's device name.
    common::write_file(root.path() / "var/lib/NetworkManager/dnsmasq-wlan0.leases",
                       "1 aa:bb 10.42.0.23 phone *\n2 cc:dd 10.42.0.57 tablet *\n");
    clock->advance(std::chrono::seconds(3));  // past the kept profile list
    // The count is taken first, to show that even a scan asked to skip the cache runs no list
    // command while the access point is up.
    const auto before = lists();
    EXPECT_EQ(
        wifi.scan(true, true).dump(),
        R"({"ok":false,"code":"ap_active","message":"Scanning is disabled while the access point is running",)"
        R"("scan_available":false})");
    EXPECT_EQ(lists(), before);
    const auto st = wifi.status();
    EXPECT_EQ(st["mode"], "ap");
    EXPECT_FALSE(st["scan_available"]);
    EXPECT_EQ(st["ap"].dump(), R"({"active":true,"ssid":"Lobby:1","channel":"6","clients":2})");
    // The list holds Home and Cafe:Guest; the access point's own profile and the wired one do not
    // count as saved networks.
    EXPECT_EQ(st["saved"].size(), 2u);
}

TEST_F(Wifi, StatusOfAClient) {
    // Home is the second row. The signal must come from the row marked with "*", not from the
    // first.
    tools.on("nmcli", "-t -f IN-USE,SSID,SIGNAL,SECURITY device wifi list ifname wlan0",
             " :Office:40:WPA2\n*:Home:81:WPA2\n");
    tools.on("nmcli", "-t -f IP4.ADDRESS device show wlan0", "IP4.ADDRESS[1]:192.168.8.23/24\n");
    // Only this profile is given IPv4 settings. Its route metric of 50, with never-default off, is
    // enough to read the priority as "wifi".
    tools.on("nmcli", "-t -f ipv4 connection show cafe-2", "ipv4.route-metric:50\nipv4.never-default:no\n");
    WifiManager wifi(options());
    const auto st = wifi.status();
    EXPECT_EQ(st["mode"], "client");
    EXPECT_EQ(st["ssid"], "Home");
    EXPECT_EQ(st["signal"], 81);
    EXPECT_EQ(st["ip"], "192.168.8.23/24");
    EXPECT_EQ(st["saved"].dump(), R"([{"ssid":"Home","uuid":"home-1","active":true},)"
                                  R"({"ssid":"Cafe:Guest","uuid":"cafe-2","active":false}])");
    EXPECT_EQ(st["internet_priority"], "wifi");
    EXPECT_TRUE(st["scan_available"]);
    EXPECT_FALSE(st["rfkill_blocked"]);

    // Radio off and soft-blocked.
    tools.on("nmcli", "-t -f WIFI radio", "disabled\n");
    tools.on("rfkill", "list wifi", "0: phy0: Wireless LAN\n\tSoft blocked: yes\n\tHard blocked: no\n");
    tools.on("nmcli", "-t -f DEVICE,TYPE,STATE,CONNECTION device status", "wlan0:wifi:unavailable:\n");
    // Past the time for which the earlier answers are kept, as in the scan test; without it
    // status() could still describe the connected client.
    clock->advance(std::chrono::seconds(3));
    const auto off = wifi.status();
    EXPECT_FALSE(off["radio_on"]);
    EXPECT_TRUE(off["rfkill_blocked"]);
    EXPECT_EQ(off["mode"], "off");
    EXPECT_EQ(off["ip"], "");
    EXPECT_FALSE(off["scan_available"]);
    // A join switches it on first (unblocking it).
    tools.on("nmcli", "radio wifi on", Answer{.err = "Error: radio is hard-blocked\n", .rc = 1});
    // The join ends at the radio error, and nmcli's leading "Error: " is removed from the message.
    EXPECT_EQ(wifi.connect("Home").dump(),
              R"({"ok":false,"code":"radio_failed","message":"radio is hard-blocked"})");
    // Unblocking is the last rfkill call, so the soft block was lifted even though nmcli then
    // refused to switch the radio on.
    EXPECT_EQ(tools.calls("rfkill").back(), (Args{"unblock", "wifi"}));
}

TEST_F(Wifi, FailedAccessPointRollsBackToTheClients) {
    answer_ap_start(tools);
    // Replaces the successful up from answer_ap_start. There is no .then, so the fakes stay in
    // "added": the profile exists but does not run.
    tools.on("nmcli", "-w 30 connection up ap-9",
             Answer{.err = "Error: Connection activation failed: IP configuration could not be reserved\n",
                    .rc = 4});
    WifiManager wifi(options());
    EXPECT_EQ(
        wifi.start_ap("Console", "password1").dump(),
        R"({"ok":false,"code":"ap_start_failed","message":"Connection activation failed: IP configuration could not be reserved"})");
    auto calls = changes();
    // The up command splits the record: what comes before it is the preparation, what comes after
    // it the rollback.
    const auto up = std::find(calls.begin(), calls.end(), kUpAp);
    ASSERT_NE(up, calls.end());
    // No channel asked: none is set.
    for (auto it = calls.begin(); it != up; ++it) {
        EXPECT_EQ(std::find(it->begin(), it->end(), "802-11-wireless.channel"), it->end());
    }
    // The order matters: the access point is taken down and kept from returning at boot before the
    // saved networks may connect again. Only Home was in use before, so it is brought up at the
    // end; Cafe:Guest just gets its autoconnect back. The access-point profile itself is kept.
    EXPECT_EQ(std::vector<Args>(up + 1, calls.end()),
              (std::vector<Args>{
                  {"connection", "down", "ap-9"},
                  {"connection", "modify", "ap-9", "connection.autoconnect", "no"},
                  {"connection", "modify", "home-1", "connection.autoconnect", "yes"},
                  {"connection", "modify", "cafe-2", "connection.autoconnect", "yes"},
                  {"-w", "25", "connection", "up", "home-1"},
              }));

    // Without AP support or the right to share, nothing is tried.
    tools.clear_calls();
    tools.on("nmcli", "-t -f WIFI-PROPERTIES device show wlan0", "WIFI-PROPERTIES.AP:no\n");
    // A new manager, because the first one still holds the capabilities in which the radio
    // supports an access point.
    WifiManager no_ap(options());
    EXPECT_EQ(no_ap.start_ap("Console", "password1")["code"], "ap_unsupported");
    EXPECT_TRUE(changes().empty());
}

TEST_F(Wifi, InternetPriorityLivesOnTheWifiProfilesOnly) {
    // The access point is a Wi-Fi profile too, but it must be left out of the changes; ap-9 does
    // not appear in the list expected below.
    tools.on("nmcli", "-t -f NAME,UUID,TYPE,DEVICE connection show",
             std::string(kProfiles) + "QIV-AP:ap-9:802-11-wireless:\n");
    // The first such change switches the state, after which cafe-2 reports the new settings. The
    // later query therefore reads the stored profile rather than a value remembered by the
    // manager.
    tools.on("nmcli", "connection modify * ipv4.never-default yes *", Answer{.then = "ethernet"});
    tools.on("nmcli", "-t -f ipv4 connection show cafe-2",
             Answer{.out = "ipv4.route-metric:-1\nipv4.never-default:yes\n", .when = "ethernet"});
    WifiManager wifi(options());
    EXPECT_EQ(wifi.get_internet_priority(), "auto");
    EXPECT_EQ(wifi.set_internet_priority("ethernet").dump(),
              R"({"ok":true,"code":"ok","internet_priority":"ethernet"})");
    // "ethernet" keeps Wi-Fi from becoming the default route: never-default is on and the metric
    // goes back to -1, the automatic value. Only home-1 is bound to a device, so only home-1 is
    // activated again; doing that for cafe-2 would change the network in use.
    EXPECT_EQ(changes(), (std::vector<Args>{{"connection", "modify", "home-1", "ipv4.route-metric", "-1",
                                             "ipv4.never-default", "yes", "ipv4.dns-priority", "200"},
                                            {"connection", "modify", "cafe-2", "ipv4.route-metric", "-1",
                                             "ipv4.never-default", "yes", "ipv4.dns-priority", "200"},
                                            // the metric takes effect on re-activation of the bound profile
                                            {"-w", "25", "connection", "up", "home-1"}}));
    EXPECT_EQ(wifi.get_internet_priority(), "ethernet");

    tools.clear_calls();
    // Only the second profile fails. The message begins with that profile's name, so the user can
    // tell which of several was not changed.
    tools.on("nmcli", "connection modify cafe-2 ipv4.*",
             Answer{.err = "Error: Failed to modify connection 'Cafe:Guest'\n", .rc = 1});
    EXPECT_EQ(
        wifi.set_internet_priority("wifi").dump(),
        R"({"ok":false,"code":"priority_failed","message":"Cafe:Guest: Failed to modify connection 'Cafe:Guest'"})");
    tools.on("nmcli", "-t -f NAME,UUID,TYPE,DEVICE connection show",
             "Wired connection 1:eth-1:802-3-ethernet:eth0\n");
    // Lets the kept profile list expire, so the manager sees that only the wired connection is
    // left.
    clock->advance(std::chrono::seconds(3));
    EXPECT_EQ(wifi.set_internet_priority("auto")["code"], "no_wifi_profile");
}

TEST(WifiStatusFlag, PrintsBothRecordsThroughTheBackendProgram) {
    test::FakeTools tools;
    tools.on("systemctl", "is-active NetworkManager", "active\n");
    tools.on("nmcli", "-t -f DEVICE,TYPE device", "wlan0:wifi\n");
    tools.on("nmcli", "-t -f PERMISSION,VALUE general permissions", kAllPerms);
    tools.on("nmcli", "-t -f WIFI radio", "enabled\n");
    tools.on("nmcli", "-t -f DEVICE,TYPE,STATE,CONNECTION device status", "wlan0:wifi:disconnected:\n");
    common::RunOptions opts;
    // The fakes reach the child process through its own environment; the PATH of the test program
    // stays as it is.
    opts.extra_env = {{"PATH", tools.path()}};
    opts.timeout = std::chrono::seconds(60);
    const auto r = common::run({std::string(QIV_BINARY_DIR) + "/app/QIV_UI", "--wifi-status"}, opts);
    ASSERT_TRUE(r.ok()) << r.err;
    // The two indented objects follow each other, and nested braces are indented, so "}\n{" can
    // match only between them. The first ends at split + 1 and the second starts at split + 2,
    // after the line break.
    const auto split = r.out.find("}\n{");
    ASSERT_NE(split, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  \"supported\": true"), std::string::npos) << r.out;  // indented
    const auto cap = ordered_json::parse(r.out.substr(0, split + 1));
    const auto st = ordered_json::parse(r.out.substr(split + 2));
    EXPECT_EQ(cap["device"], "wlan0");
    EXPECT_TRUE(cap.contains("perms"));
    // The radio is on but nothing is connected, and that counts as mode "off". Hence radio_on is
    // checked separately.
    EXPECT_EQ(st["mode"], "off");
    EXPECT_TRUE(st["radio_on"]);
    EXPECT_TRUE(st["scan_available"]);
    // Permissions belong to the first record only; finding them here would mean that the two had
    // been mixed or swapped.
    EXPECT_FALSE(st.contains("perms"));
}
