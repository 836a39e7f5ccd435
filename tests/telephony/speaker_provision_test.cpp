// Speaker discovery and provisioning: the discovery reply's fields, the LAN scan against device
// stand-ins across a veth (with the console's own responder answering beside them), and the
// HTTP clients of both speaker generations against their stand-ins.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "runtime/discovery_responder.hpp"
#include "runtime/result_v3.hpp"
#include "telephony/lan_interfaces.hpp"
#include "telephony/speaker_provision.hpp"
#include "telephony/zorvan_scan.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/lan_devices.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace zorvan = telephony::zorvan;

namespace {

// The settings shared by the Gen2 write checks; only the group text varies. An empty group means
// none was given, which is not the same as clearing the one on the speaker.
telephony::Gen2Client::MqttWrite lobby_15(const std::string& group) {
    telephony::Gen2Client::MqttWrite w;
    w.server_ip = "10.77.0.1";
    w.speaker_no = 15;
    w.name = "Lobby";
    w.group_no = group;
    return w;
}

// A reply with different values in neighbouring fields, so that a parser reading at a wrong offset
// returns a visibly wrong number. The address matches the first device of the scan fixture, which
// sends this same reply.
test::ZorvanReplyFields speaker_fields() {
    test::ZorvanReplyFields f;
    f.ip = {10, 77, 0, 2};
    f.mac = {0x02, 0x7A, 0xC3, 0x01, 0x02, 0x03};
    f.description = "Ceiling Speaker";
    f.version = "3.1.0";
    f.device_mode = "XPW-20";
    f.oem = "Z1";
    f.dhcp = true;
    f.vendor_id = 0xABCD;
    f.device_id = 7;
    f.device_type = 9;
    f.cfg_port = 5000;
    f.channel_count = 2;
    f.onvif_port = 8899;
    return f;
}

}  // namespace

TEST(ZorvanReply, FieldsAtTheirOffsets) {
    const auto rec = zorvan::parse_result_v3(test::zorvan_reply(speaker_fields()));
    ASSERT_TRUE(rec);
    // The whole record is compared, so an extra or missing key fails as well. ordered_json keeps
    // its members in sequence, which makes the order of the keys count too.
    EXPECT_EQ(*rec, ordered_json({{"vendor_id", 0xABCD},
                                  {"device_id", 7},
                                  {"device_type", 9},
                                  {"mac", "02:7a:c3:01:02:03"},
                                  {"ip", "10.77.0.2"},
                                  {"netmask", "255.255.255.0"},
                                  {"gateway", "0.0.0.0"},
                                  {"cfg_port", 5000},
                                  {"web_port", 80},
                                  {"dhcp", true},
                                  {"description", "Ceiling Speaker"},
                                  {"version", "3.1.0"},
                                  {"device_mode", "XPW-20"},
                                  {"oem", "Z1"},
                                  {"channel_count", 2},
                                  {"onvif_port", 8899}}));

    // The same fields under a search command are refused: the command text decides before any
    // field is used, so a probe is not taken for a device.
    auto other = speaker_fields();
    other.command = "ZORVAN.SEARCH.V1";
    EXPECT_FALSE(zorvan::parse_result_v3(test::zorvan_reply(other)));
    // A reply cut to 575 bytes gives no record at all, rather than one whose last fields are
    // missing or read past the end.
    EXPECT_FALSE(zorvan::parse_result_v3(test::zorvan_reply(speaker_fields()).substr(0, 575)));

    // The console's own reply, as its responder writes it.
    runtime::ResultV3Fields own;
    // Only these five fields are set. The device_mode and oem expected below come from the
    // responder's side, so this also holds the writer and the parser to the same layout.
    own.ip = {192, 168, 5, 20};
    own.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    own.web_port = 8090;
    own.description = "Lobby";
    own.release_version = "2.4.1";
    const auto mine = zorvan::parse_result_v3(runtime::build_result_v3(own));
    ASSERT_TRUE(mine);
    EXPECT_EQ((*mine)["mac"], "00:1a:2b:3c:4d:5e");
    EXPECT_EQ((*mine)["ip"], "192.168.5.20");
    EXPECT_EQ((*mine)["web_port"], 8090);
    EXPECT_EQ((*mine)["description"], "Lobby");
    EXPECT_EQ((*mine)["device_mode"], "QIV Console");
    EXPECT_EQ((*mine)["oem"], "C0000");
}

TEST(LanInterfaces, BroadcastTargetsPerSubnetThenLimited) {
    using telephony::IfaceAddress;
    EXPECT_EQ(telephony::broadcast_targets(
                  {{"10.77.0.1", 24}, {"10.77.0.9", 24}, {"172.16.4.2", 12}, {"192.168.8.3", 32}}),
              (std::vector<std::string>{"10.77.0.255", "172.31.255.255", "192.168.8.3", "255.255.255.255"}));
    // With no interface the limited broadcast is still there, so the list is not empty.
    EXPECT_EQ(telephony::broadcast_targets({}), std::vector<std::string>{"255.255.255.255"});
}

class ZorvanScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Has to come before the second namespace is set up and before a test opens a socket,
        // since a socket stays in the network namespace where it was created.
        ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
        auto late = speaker_fields();
        late.ip = {10, 77, 0, 3};
        late.mac = {0x02, 0x7a, 0xc8, 0, 0, 9};
        const std::vector<test::ZorvanDevice> devices = {
            // A short answer to V1, the full one to V3.
            {"10.77.0.2", {"ZORVAN.V1.REPLY"}, {test::zorvan_reply(speaker_fields())}},
            // Never a parsable answer.
            {"10.77.0.3", {"short"}, {test::zorvan_reply(late).substr(0, 300)}},
            // Another scanner's broadcast, heard on 5001.
            {"10.77.0.4", {"ZORVAN.SEARCH.V1"}, {}},
        };
        test::VethAddresses veth;
        veth.more_theirs = {"10.77.0.3", "10.77.0.4"};
        ASSERT_TRUE(test::run_from_second_namespace(
            [&] { stand_in = std::make_unique<test::ZorvanStandIn>(devices); }, &error, veth))
            << error;
        ASSERT_TRUE(stand_in->listening());
    }
    std::unique_ptr<test::ZorvanStandIn> stand_in;
};

TEST_F(ZorvanScanTest, ListsDevicesButNotTheConsoleItself) {
    EXPECT_EQ(telephony::iface_addresses(), (std::vector<telephony::IfaceAddress>{{"10.77.0.1", 24}}));

    // The console's own responder answers every probe, from our own address.
    test::ScopedEnv no_cleanup("QIV_PORT_CLEANUP", "0");
    test::TempDir root;
    runtime::DiscoveryResponder responder(root.path(), [] {
        runtime::DiscoveryIdentity id;
        id.console_name = "Hall";
        return id;
    });
    // Opened before the scan starts, so that the first probe already finds the console's own
    // responder listening.
    ASSERT_TRUE(responder.open());
    std::atomic<int> answered{0};
    // Polls beside the scan, which blocks this thread. The jthread is declared after the responder
    // and the counter it uses, so it is stopped and joined before they are destroyed, also when an
    // assertion leaves the test early.
    std::jthread poller([&](std::stop_token st) {
        while (!st.stop_requested()) {
            if (responder.poll()) ++answered;
            std::this_thread::sleep_for(5ms);
        }
    });

    const auto scan = zorvan::zorvan_discover(1.0, 2);
    poller.request_stop();
    ASSERT_TRUE(scan.ok) << scan.error;
    // Without this check the console's absence from the list would prove nothing, as its responder
    // might simply have stayed silent.
    EXPECT_GT(answered.load(), 0);
    EXPECT_GE(stand_in->probes(), 4u);
    std::vector<std::string> senders;
    for (const auto& [ip, rec] : scan.devices.items()) senders.push_back(ip);
    EXPECT_EQ(senders, (std::vector<std::string>{"10.77.0.2", "10.77.0.3"}));
    EXPECT_EQ(scan.devices["10.77.0.2"]["mac"], "02:7a:c3:01:02:03");
    EXPECT_EQ(scan.devices["10.77.0.2"]["device_mode"], "XPW-20");
    // A device without a parsable reply gets a record holding just its sender address, so readers
    // of the list can't count on the other keys.
    EXPECT_EQ(scan.devices["10.77.0.3"], ordered_json({{"ip", "10.77.0.3"}}));
}

TEST_F(ZorvanScanTest, PortHeldOnEveryAddressFailsTheScan) {
    // Taken after SetUp, so the port is held in the test's own namespace, the one where the scan
    // will try to bind.
    test::HeldUdpPort held(zorvan::kScanPort);
    ASSERT_TRUE(held.bound());
    const auto scan = zorvan::zorvan_discover(0.2, 1);
    EXPECT_FALSE(scan.ok);
    EXPECT_EQ(scan.error, "Address already in use");
    // The failed bind ends the scan before anything is sent; no device sees a probe whose answer
    // could not be received.
    EXPECT_EQ(stand_in->probes(), 0u);
}

TEST(Gen2Client, ReadModifyWriteOfTheMqttSection) {
    const ordered_json current = {{"enable", 1},      {"serverIP", "10.0.0.5"}, {"serverPort", 1884},
                                  {"speaker_no", 12}, {"group_no", 700},        {"group_range", "700,799"},
                                  {"name", "Hall"},   {"interrupt", 0}};
    struct Case {
        std::string given_group;
        ordered_json speaker;  // its mqtt section
        ordered_json group;    // group_no written; null: none
        int port;              // serverPort written
        int interrupt;
    };
    ordered_json without_group = current;
    without_group.erase("group_no");
    // With no group given, the speaker's own 700 is kept, and where it has none the key is left
    // out instead of being sent as null. " 701 " is trimmed and sent as a number. An empty section
    // shows the defaults: port 1883 and interrupt 1, where the speaker's own 1884 and 0 would
    // otherwise be kept.
    const std::vector<Case> cases = {
        {"", current, 700, 1884, 0},
        {"", without_group, nullptr, 1884, 0},
        {" 701 ", current, 701, 1884, 0},
        {"", ordered_json::object(), nullptr, 1883, 1},
    };
    for (const auto& c : cases) {
        test::Gen2SpeakerStandIn speaker("127.0.0.1", 0, c.speaker, "4321");
        telephony::Gen2Client client("127.0.0.1", telephony::kGen2User, "4321", speaker.port(), 3.0);
        const auto read = client.read_mqtt();
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.speaker);
        // Passing the section just read is what lets the write keep the port, the group and
        // interrupt. Server address, speaker number and name come from the new settings instead.
        const auto [ok, detail] = client.write_mqtt(lobby_15(c.given_group), &*read);
        EXPECT_TRUE(ok) << detail;
        ordered_json expected = {{"enable", 1},      {"serverIP", "10.77.0.1"}, {"serverPort", c.port},
                                 {"speaker_no", 15}, {"name", "Lobby"},         {"interrupt", c.interrupt}};
        // Added last because ordered_json compares members in sequence. group_range is not
        // expected even though the speaker reported one.
        if (!c.group.is_null()) expected["group_no"] = c.group;
        const auto sent = speaker.requests().back();
        EXPECT_EQ(sent["body"]["command"], "s.network.mqtt");
        EXPECT_EQ(sent["body"]["content"]["mqtt"], expected) << c.given_group;
    }

    test::Gen2SpeakerStandIn speaker("127.0.0.1", 0, current, "4321");
    telephony::Gen2Client wrong("127.0.0.1", telephony::kGen2User, "0000", speaker.port(), 3.0);
    // A refused login and a silent speaker both leave a read without a value; the text returned by
    // a write is what tells them apart, "device error 10001" here and "no_reply: " below.
    EXPECT_FALSE(wrong.read_mqtt());
    EXPECT_EQ(wrong.write_mqtt(lobby_15("")).second, "device error 10001");
    const int closed = test::free_port();
    telephony::Gen2Client gone("127.0.0.1", telephony::kGen2User, "4321", closed, 1.0);
    // rfind with position 0 tests for a prefix only, since the rest of the text depends on how the
    // connection failed.
    EXPECT_EQ(gone.write_mqtt(lobby_15("")).second.rfind("no_reply: ", 0), 0u);
}

TEST(Gen1Client, LoginTokenAndConsoleAccountInThePath) {
    const ordered_json account = {
        {"Console IP", "10.0.0.5"}, {"Sp_Name", "Old"}, {"Sp_No", 21}, {"Sp_Group_No", {701}}};
    // Both firmware variants must give the same results through the same client calls, so callers
    // need not know which one they have.
    for (const bool old_firmware : {false, true}) {
        // The "@" and the space in the password force the client to encode it, as the login
        // travels in the request path.
        test::Gen1SpeakerStandIn speaker("127.0.0.1", 0, account, "Superadmin", "p@ss word", old_firmware);
        telephony::Gen1Client client("127.0.0.1", "Superadmin", "p@ss word", speaker.port(), 3.0);
        const auto read = client.read_console_account();
        ASSERT_TRUE(read) << old_firmware;
        EXPECT_EQ(*read, account);
        const auto [ok, detail] = client.write_console_account("10.77.0.1", "سالن", 22, {701, 702});
        EXPECT_TRUE(ok) << detail;
        EXPECT_EQ(speaker.account(), ordered_json({{"Console IP", "10.77.0.1"},
                                                   {"Sp_Name", "سالن"},
                                                   {"Sp_No", 22},
                                                   {"Sp_Group_No", {701, 702}}}));
        // A copy taken before the reboot, which is why the reboot check below asks the speaker
        // again.
        const auto requests = speaker.requests();
        ASSERT_GE(requests.size(), 3u);
        // One login, then the token on every request; braces, quotes and spaces never raw.
        EXPECT_EQ(requests[0].path.rfind("/QIV/login/", 0), 0u);
        // Starts at 1 because the login itself has no token yet. A second login in the middle
        // would show up here as a request without it.
        for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].head, "t-Superadmin");
        for (const auto& r : requests)
            EXPECT_EQ(r.target.find_first_of("{}\" "), std::string::npos) << r.target;
        EXPECT_TRUE(client.reboot());
        EXPECT_EQ(speaker.requests().back().path, "/QIV/Settings/Hardware=reboot");
    }
    test::Gen1SpeakerStandIn speaker("127.0.0.1", 0, account, "Superadmin", "right");
    telephony::Gen1Client wrong("127.0.0.1", "Superadmin", "wrong", speaker.port(), 3.0);
    EXPECT_FALSE(wrong.read_console_account());
    // The write has to log in first, so the refused login comes back as its result, with the HTTP
    // status as the reason.
    EXPECT_EQ(wrong.write_console_account("10.77.0.1", "x", 1, {}),
              std::make_pair(false, std::string("http 401")));
}

TEST(SpeakerClassify, SecondGenerationFirstThenFirstThenNone) {
    std::string error;
    ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
    // The first generation's login is a setting.
    test::ScopedEnv gen1_password("QIV_SPEAKER_GEN1_PASSWORD", "site-pass");
    test::Gen2SpeakerStandIn gen2("127.0.0.2", 80,
                                  {{"speaker_no", 12},
                                   {"group_no", 700},
                                   {"group_range", "700,799"},
                                   {"serverIP", "10.0.0.5"},
                                   {"name", "Hall"},
                                   {"enable", 1}},
                                  "907318");
    test::Gen1SpeakerStandIn gen1(
        "127.0.0.3", 80,
        {{"Console IP", "10.0.0.5"}, {"Sp_Name", "Bar"}, {"Sp_No", 30}, {"Sp_Group_No", {701}}}, "Superadmin",
        "site-pass");
    ASSERT_EQ(gen2.port(), 80);
    ASSERT_EQ(gen1.port(), 80);

    // The speaker's own names are mapped to common ones: speaker_no becomes sp_no and serverIP
    // becomes server_ip, as they do for the first generation below.
    EXPECT_EQ(telephony::classify("127.0.0.2", "907318", 2.0),
              std::make_pair(std::string("gen2"), ordered_json({{"name", "Hall"},
                                                                {"sp_no", 12},
                                                                {"group_no", 700},
                                                                {"group_range", "700,799"},
                                                                {"server_ip", "10.0.0.5"},
                                                                {"enable", 1}})));
    // The password passed in is the second generation's; this speaker is reached with the one from
    // the environment. It reports a list under "groups" in place of a single group_no.
    EXPECT_EQ(
        telephony::classify("127.0.0.3", "907318", 2.0),
        std::make_pair(
            std::string("gen1"),
            ordered_json({{"name", "Bar"}, {"sp_no", 30}, {"groups", {701}}, {"server_ip", "10.0.0.5"}})));
    // A second-generation speaker with another password answers neither.
    EXPECT_EQ(telephony::classify("127.0.0.2", "000000", 2.0),
              std::make_pair(std::string(), ordered_json::object()));
    EXPECT_EQ(telephony::classify("127.0.0.4", "907318", 2.0),
              std::make_pair(std::string(), ordered_json::object()));
}
