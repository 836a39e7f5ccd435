// The legacy tools: the outside PBX's REST client against an HTTPS stand-in, the
// first-generation speaker scan with the real arp-scan across a veth, the Group.txt editors on a
// temporary base, and the factory reset with fake nmcli and reboot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/password_hash.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/console_settings.hpp"
#include "telephony/legacy_tools.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/lan_devices.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pbx_rest.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using nlohmann::ordered_json;
namespace legacy = telephony::legacy;

namespace {

// The PBX starts with 201 alone. Extension 301 is missing although group 600 lists it, which lets
// the speaker test see 301 being added.
ordered_json pbx_extensions() {
    return ordered_json::array({{{"extension", "201"}, {"name", "Hall"}, {"secret", "s-201"}}});
}

// The two groups differ in busy word, duplex and list, so both directions of the conversion are
// seen: whisper is 2 and skip is 0, yes is 1 and no is 0, and an empty list becomes empty text.
ordered_json pbx_paging() {
    return ordered_json::array({{{"extension", "600"},
                                 {"name", "Floor 1"},
                                 {"extension_list", {"201", "301"}},
                                 {"busy_extensions", "whisper"},
                                 {"duplex", "yes"}},
                                {{"extension", "601"},
                                 {"name", "Floor 2"},
                                 {"extension_list", ordered_json::array()},
                                 {"busy_extensions", "skip"},
                                 {"duplex", "no"}}});
}

struct Pbx {
    test::TempDir dir{"qiv-pbx"};
    test::PbxRestStandIn stand_in{dir.path(), "api", "p@ss word", pbx_extensions(), pbx_paging()};
    test::ScopedEnv ca{"SSL_CERT_FILE", stand_in.ca_file().string()};
    legacy::PbxServer server() const { return {stand_in.host(), "api", "p@ss word"}; }
};

std::vector<std::string> calls_of(const std::vector<test::PbxRestStandIn::Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.path);
    return out;
}

}  // namespace

TEST(LegacyPbx, CallsAndResults) {
    Pbx pbx;
    ASSERT_TRUE(pbx.stand_in.ok()) << pbx.stand_in.error();
    const auto server = pbx.server();
    // A row holds host, user and password in that order. A password stored as a number is turned
    // into text.
    EXPECT_EQ(legacy::pbx_server(ordered_json::array({" 127.0.0.1:8443 ", "u", 42})).password, "42");

    struct Case {
        std::string name;
        // The call is wrapped so that it runs inside the loop, after the requests so far have been
        // counted.
        std::function<std::string()> call;
        std::string result;
        std::string request;  // the call after the login
        ordered_json body;    // its JSON body (null: none)
    };
    const Case cases[] = {
        {"extensions", [&] { return legacy::Get_SiP_Extensions(server).dump(); },
         R"({"201":["Hall","s-201"]})", "GET /pbxapi/extensions", nullptr},
        {"add extension",
         [&] {
             return std::to_string(legacy::Add_SiP_Extensions(server, {"202", "Lobby", "s2"}));
         },
         "201",
         "POST /pbxapi/extensions",
         {{"extension", "202"}, {"name", "Lobby"}, {"secret", "s2"}}},
        {"add it again",
         [&] {
             // The duplicate is not caught on our side: the request goes out again and the PBX's
             // 409 is returned as it came.
             return std::to_string(legacy::Add_SiP_Extensions(server, {"202", "Lobby", "s2"}));
         },
         "409",
         "POST /pbxapi/extensions",
         {{"extension", "202"}, {"name", "Lobby"}, {"secret", "s2"}}},
        {"edit extension",
         [&] {
             // The number travels in the path, so the body holds just the name and the secret.
             return legacy::Edit_SiP_Extensions(server, {"202", "Lobby 2", "s3"});
         },
         R"({"extension":"202","name":"Lobby 2","secret":"s3"})",
         "PUT /pbxapi/extensions/202",
         {{"name", "Lobby 2"}, {"secret", "s3"}}},
        {"delete extension", [&] { return legacy::Del_Extensions(server, "202"); }, R"({"deleted":"202"})",
         "DELETE /pbxapi/extensions/202", nullptr},
        {"paging groups",
         [&] {
             // One listing gives two forms, joined here by a space. by_number keeps the PBX's
             // words and lists; entries turns them into table values, such as "600" to 600,
             // whisper to 2 and the list to "201,301".
             const auto g = legacy::Get_SiP_Group(server);
             return g.by_number.dump() + " " + g.entries.dump();
         },
         R"({"600":["Floor 1",["201","301"],"whisper","yes"],"601":["Floor 2",[],"skip","no"]} )"
         R"([{"G.Name":"Floor 1","G.No":600,"Busy.Extensions":2,"Duplex":1,"Extension.List":"201,301","Del":false},)"
         R"({"G.Name":"Floor 2","G.No":601,"Busy.Extensions":0,"Duplex":0,"Extension.List":"","Del":false}])",
         "GET /pbxapi/paging", nullptr},
        {"edit group entries",
         [&] {
             // Entries may mix numbers and text: Duplex "0" and Del "False" count like 0 and
             // false, Busy.Extensions 1 becomes force, and the space in "201, 302" is not sent.
             return legacy::Edit_SiP_Group(server, ordered_json::array({{{"G.Name", "Floor 1"},
                                                                         {"G.No", 600},
                                                                         {"Busy.Extensions", 1},
                                                                         {"Duplex", "0"},
                                                                         {"Extension.List", "201, 302"},
                                                                         {"Del", "False"}}}));
         },
         "[200]",
         "PUT /pbxapi/paging/600",
         {{"name", "Floor 1"},
          {"busy_extensions", "force"},
          {"duplex", "no"},
          {"extension_list", {"201", "302"}}}},
        {"edit group rows",
         [&] {
             // The same edit given as plain text fields, by position: name, number, busy, duplex,
             // extension list, delete mark.
             return legacy::Edit_SiP_Group_UI(server, {{"Floor 1", "600", "2", "1", "201,303", "False"}});
         },
         "[200]",
         "PUT /pbxapi/paging/600",
         {{"name", "Floor 1"},
          {"busy_extensions", "whisper"},
          {"duplex", "yes"},
          {"extension_list", {"201", "303"}}}},
        {"group marked deleted",
         [&] {
             // The delete mark turns the edit into a DELETE. The request count in the loop proves
             // that no PUT is sent as well.
             return legacy::Edit_SiP_Group_UI(server, {{"Floor 2", "601", "0", "0", "", "True"}});
         },
         "[204]", "DELETE /pbxapi/paging/601", nullptr},
        {"add group",
         [&] { return legacy::Add_SiP_Group(server, "602"); },
         "201",
         "POST /pbxapi/paging",
         {{"extension", "602"}}},
    };
    for (const auto& c : cases) {
        const auto before = pbx.stand_in.requests().size();
        EXPECT_EQ(c.call(), c.result) << c.name;
        const auto requests = pbx.stand_in.requests();
        // Exactly a login and the call itself, so a token is not reused from one call to the next.
        // Stopping here on a mismatch also keeps the two indexes below in range.
        ASSERT_EQ(requests.size(), before + 2) << c.name;
        const auto& login = requests[before];
        EXPECT_EQ(login.method + " " + login.path, "POST /pbxapi/authenticate") << c.name;
        // The login is form-encoded: the @ of the password becomes %40 and its space %20, not a
        // plus sign.
        EXPECT_EQ(login.body, "user=api&password=p%40ss%20word") << c.name;
        const auto& call = requests[before + 1];
        EXPECT_EQ(call.method + " " + call.path, c.request) << c.name;
        EXPECT_EQ(call.authorization, std::string("Bearer ") + test::PbxRestStandIn::TOKEN) << c.name;
        if (!c.body.is_null()) {
            EXPECT_EQ(ordered_json::parse(call.body), c.body) << c.name;
        }
    }
    // The second edit's list is stored, which shows that the PUT took effect and was not merely
    // answered with 200.
    EXPECT_EQ(pbx.stand_in.paging()[0]["extension_list"], ordered_json({"201", "303"}));
    EXPECT_EQ(pbx.stand_in.paging().size(), 2u);  // 601 gone, 602 added

    // A refused login ends every call there, with its empty result.
    const auto before = pbx.stand_in.requests().size();
    const legacy::PbxServer wrong{pbx.stand_in.host(), "api", "nope"};
    EXPECT_EQ(legacy::Get_SiP_Extensions(wrong), ordered_json::object());
    EXPECT_EQ(legacy::Add_SiP_Extensions(wrong, {"203", "x", "y"}), 0);
    // The inner listing uses the right login and returns groups, so the empty result comes from
    // the refused login and not from an empty input. One refusal ends the edit for all its
    // entries.
    EXPECT_EQ(legacy::Edit_SiP_Group(wrong, legacy::Get_SiP_Group(server).entries), "[]");
    EXPECT_EQ(pbx.stand_in.requests().size(), before + 3 + 2);  // three refused logins, one listing
    // Numbers that would step out of their folder are not sent at all.
    EXPECT_EQ(legacy::Del_Extensions(server, ".."), "");
    EXPECT_EQ(legacy::Edit_SiP_Group_UI(server, {{"x", "..", "0", "0", "", "True"}}), "[0]");
    // A refused number may still cost a login; what must not follow it is a request with that
    // number in its path.
    EXPECT_EQ(calls_of(pbx.stand_in.requests()).back(), "POST /pbxapi/authenticate");
}

TEST(LegacyPbx, CertificateOfAnotherAuthorityGetsNoRequest) {
    Pbx trusted;
    test::TempDir other_dir{"qiv-pbx-other"};
    // It has the same data and login as the trusted server, so the certificate is the one thing
    // that can make the calls fail. SSL_CERT_FILE still names the first server's authority.
    test::PbxRestStandIn other(other_dir.path(), "api", "p@ss word", pbx_extensions(), pbx_paging());
    ASSERT_TRUE(trusted.stand_in.ok() && other.ok()) << other.error();
    const legacy::PbxServer server{other.host(), "api", "p@ss word"};
    EXPECT_EQ(legacy::Get_SiP_Extensions(server), ordered_json::object());
    EXPECT_EQ(legacy::Get_SiP_Group(server).entries, ordered_json::array());
    EXPECT_EQ(legacy::Add_SiP_Extensions(server, {"203", "x", "y"}), 0);
    // Not even a login arrived: the connection ends before the password is sent.
    EXPECT_TRUE(other.requests().empty());
    // The same calls reach the trusted one.
    EXPECT_EQ(legacy::Get_SiP_Extensions(trusted.server()).size(), 1u);
}

TEST(LegacySpeakerScan, ArpScanLines) {
    // A line counts when it has three tab-separated fields and a MAC starting with 02:7a:c3. That
    // drops the headers, the other vendor at .4, the two-field line at .5 and the four-field line
    // at .6.
    const std::string output =
        "Interface: qo1, type: EN10MB, MAC: 02:11:22:33:44:55, IPv4: 10.77.0.1\n"
        "Starting arp-scan 1.10.0 with 4 hosts (https://github.com/royhills/arp-scan)\n"
        "10.77.0.2\t02:7a:c3:01:02:03\t(Unknown: locally administered)\n"
        "10.77.0.3\t02:7A:C3:0A:0B:0C\t(Unknown: locally administered)\n"
        "10.77.0.2\t02:7a:c3:01:02:03\t(Unknown: locally administered) (DUP: 2)\n"
        "10.77.0.4\t00:1a:2b:3c:4d:5e\tSome Vendor\n"
        "10.77.0.5\t02:7a:c3:01:02:05\n"
        "10.77.0.6\t02:7a:c3:01:02:06\tx\textra\n"
        "\n"
        "4 packets received by filter, 0 packets dropped by kernel\n";
    // The repeated answer of .2 is listed once, and the upper-case MAC of .3 comes out in lower
    // case.
    EXPECT_EQ(legacy::gen1_speakers_in(output),
              (std::vector<std::pair<std::string, std::string>>{{"10.77.0.2", "02:7a:c3:01:02:03"},
                                                                {"10.77.0.3", "02:7a:c3:0a:0b:0c"}}));
}

// Puts a first-generation speaker on the far side of a veth pair, so that arp-scan finds a
// neighbour with its own MAC. A failed ASSERT in SetUp skips the test body.
class LegacySpeakerScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
        test::VethAddresses veth;
        veth.their_mac = "02:7a:c3:01:02:03";
        // The speaker is created inside the second namespace because a socket belongs to the
        // namespace it was made in. It goes on serving there after the lambda returns, and the
        // fixture member keeps it alive for the test.
        ASSERT_TRUE(test::run_from_second_namespace(
            [&] {
                speaker = std::make_unique<test::Gen1SpeakerStandIn>(
                    "10.77.0.2", 80, ordered_json{{"Console IP", "10.77.0.1"}}, runtime::speaker_gen1_user(),
                    runtime::speaker_gen1_password(), true);
                // The three values are SIP host, extension and password; the scan takes SIP.No and
                // SIP.Pass from them.
                speaker->set_group("Element 4", {"10.77.0.1", 301, "sp-pass"});
            },
            &error, veth))
            << error;
        ASSERT_NE(speaker->port(), 0);
    }
    std::unique_ptr<test::Gen1SpeakerStandIn> speaker;
};

TEST_F(LegacySpeakerScanTest, FindsTheSpeakerAndRegistersItsExtension) {
    const auto scan = legacy::find_speakers("10.77.0.0/30");
    ASSERT_TRUE(scan.done);
    ASSERT_EQ(scan.rows.size(), 1u) << scan.rows.dump();
    const auto& row = scan.rows[0];
    EXPECT_EQ(row["IP"], "10.77.0.2");
    EXPECT_EQ(row["Mac"], "02:7a:c3:01:02:03");
    EXPECT_EQ(row["SIP.No"], "301");
    EXPECT_EQ(row["SIP.Pass"], "sp-pass");
    EXPECT_EQ(row["Group.No"], 600);
    EXPECT_EQ(row["Reg"], false);
    EXPECT_EQ(row["info"]["Element 4"], ordered_json({"10.77.0.1", 301, "sp-pass"}));
    // Without a PBX the extension list is built from the speakers found, with "test" in place of a
    // name.
    EXPECT_EQ(scan.extensions, ordered_json({{"301", {"test", "sp-pass"}}}));
    // It logged in with the factory login and read the older path.
    EXPECT_EQ(speaker->requests().back().path, "/QIV/info/get");

    Pbx pbx;
    ASSERT_TRUE(pbx.stand_in.ok()) << pbx.stand_in.error();
    const auto listed = legacy::Device_List_Info("10.77.0.0/30", pbx.server());
    ASSERT_TRUE(listed.done);
    ASSERT_EQ(listed.rows.size(), 1u);
    // The PBX did not know 301, so it was added under a name made of QIV and the number.
    EXPECT_EQ(listed.rows[0]["Name"], "QIV301");
    EXPECT_EQ(listed.rows[0]["Reg"], true);
    // The group comes from the PBX's paging list: 600 has 301 among its extensions.
    EXPECT_EQ(listed.rows[0]["Group.Name"], "Floor 1");
    EXPECT_EQ(listed.rows[0]["Group.No"], 600);
    // The returned list is the PBX's state before the addition, so 301 is missing here although
    // the next check finds it on the PBX.
    EXPECT_EQ(listed.extensions, ordered_json({{"201", {"Hall", "s-201"}}}));
    EXPECT_EQ(pbx.stand_in.extensions().back(),
              ordered_json({{"extension", "301"}, {"name", "QIV301"}, {"secret", "sp-pass"}}));

    // Known to the PBX now: its own name and secret, nothing added.
    const auto again = legacy::Device_List_Info("10.77.0.0/30", pbx.server());
    EXPECT_EQ(again.rows[0]["SIP.Pass"], "sp-pass");
    EXPECT_EQ(again.rows[0]["Name"], "QIV301");
    EXPECT_EQ(calls_of(pbx.stand_in.requests()).back(), "GET /pbxapi/paging");
}

TEST(LegacySpeakerScan, OnlyANetworkReachesArpScan) {
    std::string error;
    ASSERT_TRUE(test::enter_fresh_network(&error)) << error;  // the found speaker is unreachable
    test::FakeTools tools({"arp-scan", "sudo"});
    // The fake answers whatever its arguments, so a mask that slipped through would produce a row
    // and a recorded call.
    tools.on("arp-scan", "*", "10.1.2.3\t02:7a:c3:00:00:01\tx\n");
    test::ScopedEnv path("PATH", tools.path());
    // Text starting with a dash would be read by arp-scan as an option. The others miss the form
    // of four octets, a slash and a plain prefix: no prefix, 33 over the limit of 32, extra text,
    // a leading space, three octets, 256, a plus sign, and nothing after the slash.
    for (const char* mask : {"-l", "--interface=lo", "10.77.0.0", "10.77.0.0/33", "10.77.0.0/30 -l",
                             " 10.77.0.0/30", "10.77.0/24", "10.77.0.256/24", "10.77.0.0/+8", "10.77.0.0/"}) {
        const auto scan = legacy::find_speakers(mask);
        EXPECT_FALSE(scan.done) << mask;
        EXPECT_TRUE(scan.rows.empty()) << mask;
    }
    EXPECT_TRUE(tools.calls("arp-scan").empty());
    // A network is passed as one argument.
    const auto scan = legacy::find_speakers("10.1.2.0/24");
    EXPECT_TRUE(scan.done);
    // The speaker gives no answer in this empty network, yet its row stays: an ARP reply is enough
    // to be listed.
    EXPECT_EQ(scan.rows.size(), 1u);
    EXPECT_EQ(tools.calls("arp-scan"), (std::vector<std::vector<std::string>>{{"10.1.2.0/24"}}));
}

TEST(LegacyGroupFile, AddEditDelete) {
    test::TempDir base;
    const auto file = base.path() / "Support" / "Group.txt";
    const std::string b = base.path().string() + "/";
    EXPECT_EQ(legacy::Get_console_Group(b), ordered_json::array());  // no file yet

    struct Step {
        std::string name;
        std::function<std::string()> run;
        std::string file;  // Group.txt afterwards
    };
    // Each step starts from the file the one before left, and the text is compared exactly, with
    // spaces after commas and colons and the Persian name unescaped.
    const Step steps[] = {
        {"add", [&] { return legacy::Add_console_Group(605, b); },
         R"([{"G.Name": "Q_605", "G.No": 605, "Busy.Extensions": 0, "Duplex": 1, "Extension.List": "", "Del": false}])"},
        {"add another", [&] { return legacy::Add_console_Group(606, b); },
         R"([{"G.Name": "Q_605", "G.No": 605, "Busy.Extensions": 0, "Duplex": 1, "Extension.List": "", "Del": false}, )"
         R"({"G.Name": "Q_606", "G.No": 606, "Busy.Extensions": 0, "Duplex": 1, "Extension.List": "", "Del": false}])"},
        {"edit replaces in place",
         [&] {
             // The row is matched by number although the file holds 605 and the row "605".
             // Busy.Extensions and Duplex are stored as numbers, while G.No and Del stay text as
             // given.
             return legacy::Edit_console_Group_UI({{"سالن", "605", "2", "0", "101,102", "False"}}, b);
         },
         R"([{"G.Name": "سالن", "G.No": "605", "Busy.Extensions": 2, "Duplex": 0, "Extension.List": "101,102", "Del": "False"}, )"
         R"({"G.Name": "Q_606", "G.No": 606, "Busy.Extensions": 0, "Duplex": 1, "Extension.List": "", "Del": false}])"},
        {"True deletes",
         [&] {
             return legacy::Edit_console_Group_UI({{"x", "606", "0", "1", "", "True"}}, b);
         },
         R"([{"G.Name": "سالن", "G.No": "605", "Busy.Extensions": 2, "Duplex": 0, "Extension.List": "101,102", "Del": "False"}])"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.run(), "Ok") << s.name;
        EXPECT_EQ(common::read_file(file).value_or(""), s.file) << s.name;
    }
    EXPECT_EQ(legacy::Get_console_Group(b)[0]["G.Name"], "سالن");

    // A file that does not parse is left as it is, not replaced by a list of one; reading it gives
    // the last whole copy.
    ASSERT_TRUE(common::write_file(file, "[{\"G.No\": 600,"));
    EXPECT_EQ(legacy::Get_console_Group(b)[0]["G.Name"], "سالن");
    // Adding to an unreadable file must fail: writing the new group alone would lose the groups
    // that might still be recovered from it.
    EXPECT_NE(legacy::Add_console_Group(607, b), "Ok");
    EXPECT_NE(legacy::Edit_console_Group_UI({{"x", "607", "0", "1", "", "False"}}, b), "Ok");
    EXPECT_EQ(common::read_file(file), "[{\"G.No\": 600,");
}

// Three resets run on one base: with a wired connection, without one, and with settings that
// cannot be saved. The fakes stand first for nmcli and reboot, so the machine running the test is
// not touched.
TEST(LegacySystem, FactoryResetSetsTheWiredAddressAndTheLogin) {
    test::TempDir base;
    const std::string b = base.path().string() + "/";
    ASSERT_TRUE(common::ensure_dir(base.path() / "Support"));
    test::FakeTools tools({"nmcli", "sudo", "reboot", "halt"});
    test::ScopedEnv path("PATH", tools.path());
    test::ScopedEnv dns("QIV_FACTORY_RESET_DNS", "9.9.9.9");
    test::LogCapture log(base.path());
    // Fields are device, type, state and connection name. The wireless line comes first, so taking
    // the first connected device would pick the wrong one.
    tools.on("nmcli", "-t -f *", "wlan0:wifi:connected:Home\neth0:ethernet:connected:Wired connection 1\n");
    // The gateway step fails with exit code 4 so that the test can see the reset go on to DNS, the
    // settings and the reboot.
    tools.on("nmcli", "connection modify * ipv4.gateway *", {"", "Error: failed", 4});

    ordered_json settings = {{"console_account", {{"Sp_Name", "Hall"}}}, {"user", "x"}, {"pass", "clear"}};
    ASSERT_TRUE(legacy::factory_reset(settings, b));

    std::vector<std::vector<std::string>> modified;
    // Recorded calls hold the arguments without the program name, so modify is at index 1; the
    // size check keeps shorter calls from being indexed past their end.
    for (const auto& c : tools.calls("nmcli"))
        if (c.size() > 1 && c[1] == "modify") modified.push_back(c);
    EXPECT_EQ(modified,
              (std::vector<std::vector<std::string>>{
                  {"connection", "modify", "Wired connection 1", "ipv4.addresses", "192.168.226.203/24"},
                  {"connection", "modify", "Wired connection 1", "ipv4.gateway", "192.168.226.1"},
                  {"connection", "modify", "Wired connection 1", "ipv4.dns", "9.9.9.9"}}));
    EXPECT_TRUE(log.has("factory_reset: failed to set gateway on Wired connection 1"));
    EXPECT_FALSE(log.has("failed to set address"));

    const auto stored = runtime::ReadFile(b);
    EXPECT_EQ(stored["user"], "admin");
    EXPECT_EQ(stored["sip_account"], ordered_json({"Sip_Host", "Sip_User", ""}));
    EXPECT_EQ(stored["console_account"]["Sp_Name"], "Hall");
    ASSERT_TRUE(stored["pass"].is_string());
    // The stored password is a hash, so it is checked with _verify_pw and not compared as text.
    EXPECT_TRUE(common::_verify_pw(stored["pass"].get<std::string>(), runtime::factory_web_password()));
    // The caller's settings are updated in place and must equal what was written to disk.
    EXPECT_EQ(settings, stored);
    EXPECT_EQ(tools.calls("reboot").size(), 1u);

    // No wired connection: the line, no address change, the rest as before.
    tools.clear_calls();
    // The same pattern is answered anew, now without an ethernet line. The one nmcli call counted
    // below is this listing.
    tools.on("nmcli", "-t -f *", "wlan0:wifi:connected:Home\n");
    ASSERT_TRUE(legacy::factory_reset(settings, b));
    EXPECT_TRUE(log.has("factory_reset: no active wired device -- skipping network reset"));
    EXPECT_EQ(tools.calls("nmcli").size(), 1u);
    EXPECT_EQ(tools.calls("reboot").size(), 1u);

    // Settings that cannot be written: no reboot.
    tools.clear_calls();
    std::filesystem::remove_all(base.path() / "Support");
    // A plain file where the folder should be makes the write fail even for root, whom file
    // permissions would not stop.
    common::write_file(base.path() / "Support", "not a folder");
    EXPECT_FALSE(legacy::factory_reset(settings, b));
    EXPECT_TRUE(tools.calls("reboot").empty());

    // A failing exit code must reach the caller as something other than Ok, and the command is
    // tried once, not repeated.
    tools.on("halt", "*", {"", "", 1});
    EXPECT_NE(legacy::halt(), "Ok");
    EXPECT_EQ(tools.calls("halt").size(), 1u);
}
