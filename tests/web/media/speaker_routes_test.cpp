// The speaker and group routes on a real broker and the JSON store: group refusals change
// nothing, a broker that refuses the names read keeps the names, mute and forget rewrite
// Speakers.txt as the registry expects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/route_call.hpp"
#include "web/media/speaker_routes.hpp"
#include "web/shell/json_store.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The routes on a router, publishing as the console's account on `broker`.
class SpeakerRoutes : public ::testing::Test {
protected:
    // Publishing as the console's account, watching as `watcher_user` when given; on a plain
    // broker unless the test started its own.
    void start(const std::string& console_user = "", const std::string& console_password = "",
               const std::string& watcher_user = "", const std::string& watcher_password = "") {
        // A test that needs a special broker puts it into broker_ before calling start(); it is
        // then used as it is.
        if (!broker_) {
            broker_ = std::make_unique<test::MosquittoBroker>();
            ASSERT_TRUE(broker_->start()) << broker_->error();
        }
        // A copy of the broker's options for each client, so the two can log in as different
        // accounts.
        auto console = broker_->client_options();
        console.username = console_user;
        console.password = console_password;
        publisher_ = std::make_unique<common::MqttClient>(console);
        ASSERT_TRUE(publisher_->connect(5s).ok());
        auto watching = broker_->client_options();
        if (!watcher_user.empty()) {
            watching.username = watcher_user;
            watching.password = watcher_password;
        }
        watcher_ = std::make_unique<common::MqttClient>(watching);
        // Set before connecting and subscribing, so retained messages that arrive right after the
        // subscription are recorded too.
        watcher_->set_message_callback(log_.recorder());
        ASSERT_TRUE(watcher_->connect(5s).ok());
        ASSERT_TRUE(watcher_->subscribe("#", 1).wait(5s));

        // Makes the folder but no files. Tests write theirs after start(), and a test that writes
        // none sees the routes without them.
        fs::create_directories(support_);
        web::media::SpeakerRoutesContext ctx;
        ctx.support_dir = support_;
        // Lets every caller through, so the refusals seen in these tests come from the request or
        // the stored data.
        ctx.may_control = [](web::core::Request&) { return true; };
        // Waits up to 5 s for the QoS 1 publish to complete, so messages normally reach the broker
        // before the route goes on. The outcome is not reported back to the route.
        ctx.publish = [this](const std::string& topic, const std::string& payload, bool retain) {
            publisher_->publish(topic, payload, 1, retain).wait(5s);
        };
        // The account is captured by copy, because the parameters of start() are gone by the time
        // a route asks for the broker.
        ctx.broker = [this, console_user, console_password] {
            return std::optional<common::BrokerAddress>(
                common::BrokerAddress{broker_->host(), broker_->tcp_port(), console_user, console_password});
        };
        ctx.console_name = [] { return std::string("Hall_Console"); };
        // The store's own locking writer, so the files are written here by the real code.
        ctx.write_json = [](const fs::path& path, const ordered_json& data, int indent, std::string* error) {
            return web::shell::write_json_locked(path, data, indent, error);
        };
        ctx.names_wait = 500ms;
        web::media::register_speaker_routes(router_, std::move(ctx));
    }

    // Goes to the router directly, without a port or a login, and returns the status with the
    // parsed answer.
    std::pair<int, ordered_json> call(const std::string& method, const std::string& path,
                                      const ordered_json& body = nullptr) {
        return test::call_route(router_, method, path, body);
    }

    // Copies in the order of the log: the mute test compares the whole list, so order and number
    // both count.
    std::vector<std::string> payloads(const std::string& topic) const {
        std::vector<std::string> out;
        for (const auto& m : log_.all())
            if (m.topic == topic) out.push_back(m.payload);
        return out;
    }

    // A missing file reads as null; a file that is not JSON throws, which gtest reports as a
    // failure.
    ordered_json rows() const { return ordered_json::parse(common::read_file(speakers_).value_or("null")); }

    // Members are built in this order: the folder first, then the paths that are derived from it.
    test::TempDir dir_{"qiv-speaker-routes"};
    fs::path support_ = dir_.path() / "Support";
    fs::path groups_ = support_ / "Group.txt";
    fs::path speakers_ = support_ / "Speakers.txt";
    // Empty until start() or the test itself fills it.
    std::unique_ptr<test::MosquittoBroker> broker_;
    test::MessageLog log_;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> publisher_, watcher_;
    // Declared last and so destroyed first, before the clients and the broker that its callbacks
    // use through this fixture.
    web::core::Router router_;
};

// Each refusal is compared as a whole answer, and the file and the announcements are looked at
// once after the last one.
TEST_F(SpeakerRoutes, GroupRefusalsChangeNothing) {
    start();
    // Written as text in a layout of its own, so comparing the bytes afterwards would reveal even
    // a rewrite with equal content. The second group is deleted and has its members as one text,
    // which the view at the end relies on.
    const std::string file = R"([
  {"G.No": "612", "Busy.Extensions": 0, "Duplex": 0, "Extension.List": [12], "Del": "False"},
  {"G.No": "613", "Busy.Extensions": 0, "Duplex": 0, "Extension.List": "14#15", "Del": "True"}
])";
    ASSERT_TRUE(common::write_file(groups_, file));
    const std::string used = "این شماره گروه قبلاً استفاده شده است";
    // The limits are 600 and 699. 700 and 599 lie just outside, and " 599 " gets this message
    // rather than the one for an invalid number, so the spaces around it do not matter.
    const std::string range = "شماره گروه باید بین 600 تا 699 باشد";
    const std::string invalid = "شماره گروه نامعتبر است";
    const std::string missing = "گروه پیدا نشد";
    // The file holds indexes 0 and 1. Index 9 is past the end and "x" is no index, and both count
    // as not found. Updating index 0 to 613 collides with the other row.
    const std::vector<std::pair<ordered_json, std::string>> cases = {
        {{{"action", "create"}, {"number", 612}, {"name", "Hall"}}, used},
        {{{"number", "613"}}, used},  // a deleted group keeps its number; create is the default
        {{{"action", "create"}, {"number", 700}}, range},
        {{{"action", "create"}, {"number", " 599 "}}, range},
        {{{"action", "create"}, {"number", "abc"}}, invalid},
        {{{"action", "create"}}, invalid},
        {{{"action", "update"}, {"index", 9}, {"name", "X"}}, missing},
        {{{"action", "update"}, {"index", 0}, {"number", 613}}, used},
        {{{"action", "delete"}, {"index", 9}}, missing},
        {{{"action", "delete"}, {"index", "x"}}, missing},
    };
    for (const auto& [body, error] : cases) {
        const auto [status, answer] = call("POST", "/api/speaker-groups", body);
        // A refusal still has status 200; success and error in the body tell it apart.
        EXPECT_EQ(status, 200) << body;
        EXPECT_EQ(answer, (ordered_json{{"success", false}, {"error", error}})) << body;
    }
    EXPECT_EQ(common::read_file(groups_), file);
    EXPECT_TRUE(payloads("smartpanel/speaker_groups").empty());

    // The views: a text member list is split, a deleted group is shown as such.
    const auto [status, listed] = call("GET", "/api/speaker-groups");
    EXPECT_EQ(status, 200);
    // "14#15" becomes two members, which stay text. The name is empty because no names were
    // published on this broker.
    EXPECT_EQ(listed["groups"][1], (ordered_json{{"name", ""},
                                                 {"number", "613"},
                                                 {"busy_extensions", 0},
                                                 {"duplex", 0},
                                                 {"members", {"14", "15"}},
                                                 {"del", "True"}}));
}

// Names live only on the retained topic: a read the broker refuses must not replace them.
TEST_F(SpeakerRoutes, RefusedNamesReadKeepsTheRetainedNames) {
    test::BrokerOptions o;
    o.websocket = false;
    o.dynsec_password = "admin-pw";
    // Set before start(), which would otherwise make a plain broker without accounts.
    broker_ = std::make_unique<test::MosquittoBroker>(o);
    ASSERT_TRUE(broker_->start()) << broker_->error();
    // The console's account may publish anything and read anything but the names.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"createRole", "all"},
          {"addRoleACL", "all", "publishClientSend", "#", "allow"},
          {"addRoleACL", "all", "subscribePattern", "#", "allow"},
          {"createRole", "panel"},
          {"addRoleACL", "panel", "subscribeLiteral", "smartpanel/group_names", "deny", "10"},
          {"createClient", "watcher", "-p", "watcher-pw"},
          {"addClientRole", "watcher", "all"},
          {"createClient", "console", "-p", "console-pw"},
          {"addClientRole", "console", "panel", "5"},
          {"addClientRole", "console", "all", "1"}})
        ASSERT_TRUE(broker_->dynsec(step)) << broker_->error();
    // The console holds "panel" with priority 5 and "all" with 1, so the deny on the names topic
    // is weighed before the general allow. The watcher holds "all" alone and can read and seed the
    // names.
    start("console", "console-pw", "watcher", "watcher-pw");
    // The name that must survive. It is retained before the group is made, so a read that was
    // allowed would have found it.
    ASSERT_TRUE(watcher_->publish("smartpanel/group_names", R"({"601":"Lobby"})", 1, true).wait(5s));

    // No action is given, so this is a create. It has to succeed although the names cannot be
    // read.
    const auto [status, answer] =
        call("POST", "/api/speaker-groups", {{"number", 612}, {"name", "Hall"}, {"members", {12}}});
    ASSERT_EQ(status, 200);
    ASSERT_EQ(answer["success"], true) << answer;
    EXPECT_EQ(answer["groups"][0]["name"], "Hall");
    ASSERT_TRUE(log_.wait_count("qiv/speaker-groups/update", 1));
    EXPECT_EQ(payloads("qiv/speaker-groups/update").back(), R"(["Hall_Console","reload"])");
    // Reads as the watcher, since the console's account is denied this topic.
    auto reader = broker_->client_options();
    reader.username = "watcher";
    reader.password = "watcher-pw";
    // Still without 612: publishing the new name on top of a refused read would have left
    // {"612":"Hall"} and lost 601.
    EXPECT_EQ(test::retained_payload(reader, "smartpanel/group_names"), R"({"601":"Lobby"})");
    // The new name is not lost to the panels, as the announcement carries it.
    EXPECT_NE(payloads("smartpanel/speaker_groups").back().find(R"("G.Name":"Hall")"), std::string::npos);
}

// Runs through one file from missing to empty, so the order of the steps matters: each relies on
// the rows that the one before left.
TEST_F(SpeakerRoutes, MuteAndForgetRewriteSpeakersFile) {
    start();
    // Not there yet, then not a list.
    EXPECT_EQ(call("POST", "/api/speakers/mute", {{"mac_address", "aa"}, {"mute", true}}),
              std::make_pair(404, ordered_json{{"error", "فایل Speakers.txt یافت نشد"}}));
    // Valid JSON but an object where rows are expected: 500, as opposed to 404 for no file.
    ASSERT_TRUE(common::write_file(speakers_, R"({"a": 1})"));
    EXPECT_EQ(call("POST", "/api/speakers/mute", {{"mac_address", "aa"}, {"mute", true}}),
              std::make_pair(500, ordered_json{{"error", "فرمت فایل Speakers.txt نامعتبر است"}}));

    // Lobby and Twin share number 101 for the delete by number. Old has 12 cells and a lower-case
    // MAC. The full rows have "0" as their time, so a fresh time can be told from the old one.
    ASSERT_TRUE(common::write_file(
        speakers_,
        R"([["Lobby","10.0.0.5","101","80","0","","","","3%","","AA:BB:CC:DD:EE:01","","QS","1.0","0","1"],
                      ["Old","10.0.0.6","102","70","0","","","","","","aa:bb:cc:dd:ee:02",""],
                      ["Twin","10.0.0.7","101","60","0","","","","","","AA:BB:CC:DD:EE:03","","QS","1.0","0","1"]])"));
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    struct Case {
        std::string mac;
        bool mute;
        std::size_t row;
        std::string said;
    };
    // Covers another case and spaces around the MAC. The first speaker is muted and then unmuted,
    // so Lobby ends at 0 and Old at 1.
    for (const auto& c : std::vector<Case>{{"aa:bb:cc:dd:ee:01", true, 0, "mute"},
                                           {" AA:BB:CC:DD:EE:02 ", true, 1, "mute"},
                                           {"aa:bb:cc:dd:ee:01", false, 0, "unmute"}}) {
        const auto [status, answer] =
            call("POST", "/api/speakers/mute", {{"mac_address", c.mac}, {"mute", c.mute}});
        EXPECT_EQ(status, 200) << c.mac;
        EXPECT_EQ(answer["message"], "وضعیت mute بهروزرسانی شد: " + c.said);
        const auto row = rows()[c.row];
        EXPECT_EQ(row[4], c.mute ? 1 : 0) << row;
        // An ASSERT, because reading index 14 of a shorter constant array is undefined.
        ASSERT_GE(row.size(), 15u) << row;
        // get<double> throws on text, so this also shows that the time is now a number. The second
        // of slack allows for small differences in the clock.
        EXPECT_GE(row[14].get<double>(), before - 1) << row;
    }
    ASSERT_TRUE(log_.wait_count("music/speaker_mute", 3));
    // The MAC is the request's, trimmed but not changed in case: the second is in upper case
    // although its row has it in lower case.
    EXPECT_EQ(payloads("music/speaker_mute"),
              (std::vector<std::string>{R"({"mac":"aa:bb:cc:dd:ee:01","mute":true})",
                                        R"({"mac":"AA:BB:CC:DD:EE:02","mute":true})",
                                        R"({"mac":"aa:bb:cc:dd:ee:01","mute":false})"}));
    // The short row is padded to the time cell, not written past its end.
    EXPECT_EQ(rows()[1].size(), 15u);
    // The row had cells 0 to 11. Cells 12 and 13 are filler and 14 is the time, which makes 15;
    // the last original cell is still empty.
    EXPECT_EQ(rows()[1][11], "");

    // Taken after the mutes, to show that none of the four refused requests that follow rewrites
    // the file.
    const auto bytes = common::read_file(speakers_);
    EXPECT_EQ(
        call("POST", "/api/speakers/mute", {{"mac_address", "AA:BB:CC:00:00:00"}, {"mute", true}}),
        std::make_pair(404, ordered_json{{"error", "بلندگو با MAC address AA:BB:CC:00:00:00 یافت نشد"}}));
    // A MAC of spaces counts as none: 400 for a missing value, where an unknown MAC gets 404.
    EXPECT_EQ(call("POST", "/api/speakers/mute", {{"mac_address", " "}}),
              std::make_pair(400, ordered_json{{"error", "MAC address الزامی است"}}));
    // Either value would do for a delete; here both are blank.
    EXPECT_EQ(call("POST", "/api/speakers/delete", {{"mac", ""}, {"spNo", " "}}),
              std::make_pair(400, ordered_json{{"error", "MAC address یا شماره بلندگو الزامی است"}}));
    EXPECT_EQ(call("POST", "/api/speakers/delete", {{"spNo", "199"}}),
              std::make_pair(404, ordered_json{{"error", "بلندگو پیدا نشد"}}));
    EXPECT_EQ(common::read_file(speakers_), bytes);

    // Every row of that number goes; nothing is announced.
    const auto mutes = log_.count("music/speaker_mute");
    // The number comes as a JSON number and matches the text "101" in the rows. Lobby and Twin
    // both go, which leaves Old.
    EXPECT_EQ(call("POST", "/api/speakers/delete", {{"spNo", 101}}),
              std::make_pair(200, ordered_json{{"success", true}, {"message", "بلندگو با موفقیت حذف شد"}}));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0][0], "Old");
    EXPECT_EQ(call("POST", "/api/speakers/delete", {{"mac", "aa:BB:cc:DD:ee:02"}}).first, 200);
    // Deleting the last row leaves an empty list, not a missing file or null.
    EXPECT_EQ(rows(), ordered_json::array());
    EXPECT_EQ(log_.count("music/speaker_mute"), mutes);
}

}  // namespace
