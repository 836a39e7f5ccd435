#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/network_info.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"

using namespace qiv::runtime;

namespace {

// A fake nmcli (and sudo, for the privileged calls) first on PATH.
struct FakeNmcli {
    // Members initialise in declaration order, so tools has to stay above path, whose initialiser
    // reads tools.path().
    qiv::test::FakeTools tools{{"nmcli", "sudo"}};
    qiv::test::ScopedEnv path{"PATH", tools.path()};
    // Each inner vector holds the arguments of one nmcli run, without the program name, in the
    // order the runs happened.
    std::vector<std::vector<std::string>> calls() const { return tools.calls("nmcli"); }
};

// Rows follow DEVICE:TYPE:STATE:CONNECTION. Four of them should survive: wlan0, docker0, usb0 and
// eth0. "connected (externally)" counts as connected, yet the loopback row is still dropped, as
// are the disconnected, two-field and blank rows. The spaces after docker0 check trimming. In the
// C++ literal, \\: reaches the parser as a backslash and a colon, which is an escaped colon inside
// a name.
const char* kDevStatus =
    "wlan0:wifi:connected:Home\\:5G\n"
    "lo:loopback:connected (externally):lo\n"
    "eth1:ethernet:disconnected:\n"
    "docker0:bridge:connected (externally):docker0  \n"
    "usb0:gsm:connected:Mobile\n"
    "eth0:ethernet:connected:Office\\\\LAN\\:1\n"
    "p2p-dev-wlan0:wifi-p2p:disconnected:\n"
    "short:line\n"
    "\n";

}  // namespace

TEST(NetworkInfo, TerseSplitAndRanks) {
    struct Case {
        const char* line;
        std::vector<std::string> want;
    };
    // A backslash makes the next character literal, so the bytes a\\b:c split into a\b and c. A
    // trailing colon yields a final empty field, and an empty line yields one empty field rather
    // than none, so callers must check the field count.
    const Case cases[] = {
        {"eth0:ethernet:connected:Wired 1", {"eth0", "ethernet", "connected", "Wired 1"}},
        {"wlan0:wifi:connected:Cafe\\:Guest", {"wlan0", "wifi", "connected", "Cafe:Guest"}},
        {"a\\\\b:c", {"a\\b", "c"}},
        {"eth1:ethernet:disconnected:", {"eth1", "ethernet", "disconnected", ""}},
        {"", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(nmcli_terse_split(c.line), c.want) << c.line;
    // Lower ranks sort first: wired types get 0, Wi-Fi gets 2, and gsm falls between them with 1.
    EXPECT_EQ(dev_type_rank("802-3-ethernet"), 0);
    EXPECT_EQ(dev_type_rank("vlan"), 0);
    EXPECT_EQ(dev_type_rank("gsm"), 1);
    EXPECT_EQ(dev_type_rank("802-11-wireless"), 2);
}

TEST(NetworkInfo, ActiveDevicesWiredFirstWithEscapedNames) {
    FakeNmcli nmcli;
    nmcli.tools.on("nmcli", "-t -f *", kDevStatus);
    const std::vector<ActiveDevice> want = {{"docker0", "docker0", "bridge"},
                                            {"eth0", "Office\\LAN:1", "ethernet"},
                                            {"usb0", "Mobile", "gsm"},
                                            {"wlan0", "Home:5G", "wifi"}};
    // The default call sorts by rank. docker0 and eth0 lead in the order nmcli printed them, then
    // usb0, then wlan0, although wlan0 came first in the input.
    EXPECT_EQ(Get_ac_dev(), want);
    // Any other preference keeps nmcli's order.
    const auto raw = Get_ac_dev("any");
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(raw.front().device, "wlan0");
    // The requested field order must match the column order the row parser expects.
    EXPECT_EQ(nmcli.calls().front(),
              (std::vector<std::string>{"-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "dev", "status"}));
    // A bridge counts as wired, so docker0 is chosen ahead of the real Ethernet port.
    EXPECT_EQ(Get_wired_dev()->device, "docker0");
}

TEST(NetworkInfo, FailuresGiveEmptyResultsAndDefaults) {
    FakeNmcli nmcli;
    ::setenv("PATH", "/nonexistent", 1);  // no nmcli at all
    // The new PATH replaces the fixture's value, so neither the fake nor an installed nmcli can be
    // found.
    EXPECT_TRUE(Get_ac_dev().empty());
    EXPECT_EQ(dhcp_method(), "");
    // Failure still gives a complete record, so a caller recognises it by the zero address rather
    // than by an error. The comparison is on dumped text, so key order matters too; a plain
    // nlohmann::json object would sort its keys.
    const auto rec = Get_IP();
    EXPECT_EQ(rec.to_json().dump(), R"({"IP":[0,0,0,0],"Subnet mask":[255,255,255,0],"Gateway":[1,1,1,1],)"
                                    R"("DNS":[8,8,8,8],"Mask":24,"MAC":"00:00:00:00:00:00"})");
}

TEST(NetworkInfo, AddressesAndMethodFromNmcli) {
    FakeNmcli nmcli;
    nmcli.tools.on("nmcli", "-t -f *", kDevStatus);
    nmcli.tools.on("nmcli", "device show *",
                   "GENERAL.DEVICE:                         docker0\n"
                   "GENERAL.TYPE:                           bridge\n"
                   "GENERAL.HWADDR:                         02:42:AC:11:00:01\n"
                   "IP4.ADDRESS[1]:                         172.17.0.1/16\n"
                   "IP4.ADDRESS[2]:                         10.9.9.9/8\n"
                   "IP4.GATEWAY:                            --\n"
                   "IP4.DNS[1]:                             9.9.9.9\n"
                   "IP4.DNS[2]:                             1.0.0.1\n");
    nmcli.tools.on("nmcli", "connection show *",
                   "connection.id:                          Office\\LAN:1\n"
                   "ipv4.method:                            manual\n"
                   "ipv4.dns:                               --\n");
    const auto rec = Get_IP();
    EXPECT_EQ(rec.ip, (Ipv4{172, 17, 0, 1}));
    EXPECT_EQ(rec.prefix, 16);
    EXPECT_EQ(rec.dns, (Ipv4{9, 9, 9, 9}));
    EXPECT_EQ(rec.mac, "02:42:AC:11:00:01");
    EXPECT_EQ(dhcp_method("Office\\LAN:1"), "manual");
    // With no argument, the connection name comes from the preferred active device, which is why
    // the last recorded call asks for docker0.
    EXPECT_EQ(dhcp_method(), "manual");
    const auto calls = nmcli.calls();
    // calls[0] is the status query that picks the device; the detail query for that device follows
    // it.
    EXPECT_EQ(calls[1], (std::vector<std::string>{"device", "show", "docker0"}));
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"connection", "show", "docker0"}));
    // This answer has to override the earlier one for the same pattern, or the result would still
    // be "manual". A method such as link-local is reported as an empty string, the same as a
    // failed lookup.
    nmcli.tools.on("nmcli", "connection show *", "ipv4.method:                            link-local\n");
    EXPECT_EQ(dhcp_method("x"), "");
}

TEST(NetworkInfo, ChangeIpPassesOneKeyAndRefusesOthers) {
    FakeNmcli nmcli;
    // The short key is mapped to an nmcli property, address to ipv4.addresses and dns to ipv4.dns.
    // Connection name and value each travel as one argument, so their spaces need no quoting. The
    // device name does not appear in the command.
    EXPECT_EQ(Change_IP("eth0", "Office LAN", "address", "192.168.1.50/24"), 0);
    EXPECT_EQ(Change_IP("eth0", "Office LAN", "dns", "8.8.8.8 1.1.1.1"), 0);
    EXPECT_EQ(nmcli.calls(), (std::vector<std::vector<std::string>>{
                                 {"connection", "modify", "Office LAN", "ipv4.addresses", "192.168.1.50/24"},
                                 {"connection", "modify", "Office LAN", "ipv4.dns", "8.8.8.8 1.1.1.1"}}));

    struct Refused {
        const char* key;
        const char* connection;
        const char* value;
    };
    const Refused refused[] = {
        {"addresses", "Office LAN", "1.2.3.4/24"},  // only the four short keys
        {"ignore-auto-dns", "Office LAN", "yes"},
        {"../ipv6.method", "Office LAN", "ignore"},
        {"gateway", "Office LAN", "1.2.3.4\nipv6.method ignore"},  // a second line
        {"method", "Office\rLAN", "auto"},
        {"method", "  ", "auto"},
    };
    for (const auto& r : refused) EXPECT_EQ(Change_IP("eth0", r.connection, r.key, r.value), 1) << r.key;
    // Still two calls, so the refused inputs were stopped before nmcli ran. The return value 1
    // alone would not show that, because a missing nmcli also gives 1.
    EXPECT_EQ(nmcli.calls().size(), 2u);

    // When nmcli does run and fails, its own exit code comes back, here 10.
    nmcli.tools.on("nmcli", "connection modify *",
                   qiv::test::FakeTools::Answer{.err = "Error: unknown connection 'Nope'.", .rc = 10});
    EXPECT_EQ(Change_IP("eth0", "Nope", "method", "auto"), 10);
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(Change_IP("eth0", "Office LAN", "method", "auto"), 1);
}

TEST(NetworkInfo, IpconfigAllParser) {
    // Three adapter sections, of which two should be returned; the disconnected Wi-Fi one has a
    // MAC but no IPv4 address. The first gateway is IPv6, with the IPv4 one on an unlabelled
    // continuation line. In the last section the gateway is blank, and the NetBIOS line after it
    // must not be taken as its continuation.
    const std::string text =
        "\r\nWindows IP Configuration\r\n\r\n"
        "   Host Name . . . . . . . . . . . . : PANEL-PC\r\n"
        "   Node Type . . . . . . . . . . . . : Hybrid\r\n\r\n"
        "Ethernet adapter Ethernet:\r\n\r\n"
        "   Connection-specific DNS Suffix  . : lan\r\n"
        "   Description . . . . . . . . . . . : Intel(R) Ethernet Connection I219-V\r\n"
        "   Physical Address. . . . . . . . . : 00-1A-2B-3C-4D-5E\r\n"
        "   DHCP Enabled. . . . . . . . . . . : Yes\r\n"
        "   Link-local IPv6 Address . . . . . : fe80::1c2d:3e4f:5a6b:7c8d%12(Preferred)\r\n"
        "   IPv4 Address. . . . . . . . . . . : 192.168.1.50(Preferred)\r\n"
        "   Subnet Mask . . . . . . . . . . . : 255.255.254.0\r\n"
        "   Default Gateway . . . . . . . . . : fe80::1%12\r\n"
        "                                       192.168.1.1\r\n"
        "   DNS Servers . . . . . . . . . . . : 192.168.1.1\r\n"
        "                                       9.9.9.9\r\n"
        "   NetBIOS over Tcpip. . . . . . . . : Enabled\r\n\r\n"
        "Wireless LAN adapter Wi-Fi:\r\n\r\n"
        "   Media State . . . . . . . . . . . : Media disconnected\r\n"
        "   Physical Address. . . . . . . . . : 11-22-33-44-55-66\r\n\r\n"
        "Ethernet adapter Static:\r\n\r\n"
        "   Physical Address. . . . . . . . . : AA-BB-CC-DD-EE-FF\r\n"
        "   DHCP Enabled. . . . . . . . . . . : No\r\n"
        "   IPv4 Address. . . . . . . . . . . : 10.0.0.7\r\n"
        "   Subnet Mask . . . . . . . . . . . : 255.0.0.0\r\n"
        "   Default Gateway . . . . . . . . . : \r\n"
        "   NetBIOS over Tcpip. . . . . . . . : Enabled\r\n";
    const auto adapters = parse_ipconfig_all(text);
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(
        adapters[0].to_json().dump(),
        R"({"IP":"192.168.1.50","Subnet Mask":"255.255.254.0","Gateway":"192.168.1.1",)"
        R"("DNS":["192.168.1.1","9.9.9.9"],"Mask":23,"MAC":"00:1A:2B:3C:4D:5E","Type":"Ethernet","DHCP":"auto"})");
    // Missing gateway and DNS take the defaults.
    EXPECT_EQ(adapters[1].to_json().dump(),
              R"({"IP":"10.0.0.7","Subnet Mask":"255.0.0.0","Gateway":"1.1.1.1","DNS":["8.8.8.8"],)"
              R"("Mask":8,"MAC":"AA:BB:CC:DD:EE:FF","Type":"Static","DHCP":"manual"})");
}
