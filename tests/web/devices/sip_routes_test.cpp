// The SIP control routes on a real web console and a real broker: what each command route
// publishes, the hang-up's order and its status record, the refusals, the reads of the files
// the backend writes, and the SIP settings as stored and announced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/machine_skip.hpp"
#include "web/devices/sip_routes.hpp"
#include "web/shell/shell_context.hpp"
#include "web/shell/users_db.hpp"
#include "web/shell/web_app.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Compared in full with the route's reply, so a change to the wording there must be made here too.
// RefusalsPublishNothing expects it for an extension stored in sip_account and for one stored
// under SIP.
const std::string kLoopText = "شماره مقصد نباید با داخلی خودتان یکسان باشد (جلوگیری از لوپ)";

// A console "Hall" with extension 101 (password "s3cret") on a broker at 127.0.0.1:1883, its
// web console in this process; a watcher on qiv/sip/#.
class SipRoutesProcess : public ::testing::Test {
protected:
    // The order matters. The network comes first because the broker port is fixed, the broker and
    // the settings record must exist before the web app starts, and the watcher subscribes last
    // but before a test body sends its first request. A failed ASSERT here makes gtest skip the
    // test body but still run TearDown.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
        test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        fs::create_directories(support());
        fs::create_directories(root() / "alarm");
        // sip_ring_volume is left out so that the settings page shows its default. PCMU stands
        // first in sip_codecs because the status read falls back to the first entry, and
        // custom_member is a member the routes do not know, there to show that saves keep it.
        write_settings({{"console_account", {{"Sp_Name", "Hall"}, {"MQTT IP", "127.0.0.1"}}},
                        {"user", "admin"},
                        {"pass", "907318"},
                        {"sip_account", {"127.0.0.40", "101", "s3cret"}},
                        {"sip_engine", "rezaze"},
                        {"sip_codecs", {"PCMU", "G722"}},
                        {"custom_member", {{"kept", true}}}});

        // The port is known only at run time, so its variable is set here and not with the fixed
        // ones among the members. It has to be in place before the WebApp is built, and the vector
        // keeps it set after SetUp returns.
        http = test::free_loopback_port();
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_HTTP_PORT", std::to_string(http)));
        web::shell::set_web_base_path(root());
        web::shell::UsersDbOptions o;
        o.support_dir = support();
        // A low count keeps password hashing cheap, as the fixture makes its default users afresh
        // for every test.
        o.hash_iterations = 1000;
        web::shell::UsersDb(o)._ensure_default_users_and_perms();
        app =
            std::make_unique<web::shell::WebApp>(web::shell::WebPaths{"", "alarm", "music", "azan", "icon"});
        app->start();

        watcher = std::make_unique<common::MqttClient>(broker->client_options());
        // The callback is set before connecting and the subscription is waited for, so a message
        // published by the first request cannot slip past the log.
        watcher->set_message_callback(log.recorder());
        ASSERT_TRUE(watcher->connect(5s).ok());
        ASSERT_TRUE(watcher->subscribe("qiv/sip/#", 1).wait(5s));
    }
    void TearDown() override {
        // app is still null when SetUp stopped early. Stopping it here ends the web app while the
        // broker and the environment members still exist.
        if (app) app->stop();
    }

    // Sends a request from loopback with no session. A null body gives an empty request without a
    // Content-Type, while json::object() sends "{}" as JSON.
    test::HttpReply request(const std::string& method, const std::string& target,
                            const json& body = nullptr) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                                    {"Connection", "close"}};
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        return test::http_request(static_cast<std::uint16_t>(http), method, target, headers,
                                  body.is_null() ? "" : body.dump(), false, 30s);
    }
    // Parsing with exceptions off turns a reply that is not JSON into a discarded value, so the
    // comparison fails with its message instead of the test ending on a throw.
    static json body_of(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }

    // The messages on `topic` from the `from`th message on, parsed.
    std::vector<json> on(const std::string& topic, std::size_t from = 0) const {
        // `from` counts messages of every topic in the log, not just those on `topic`. A test
        // notes log.all().size() before a request, say 7, and then sees what arrived at index 7 or
        // later.
        std::vector<json> out;
        // One copy serves the whole loop, so the bound and the entries agree even if the client
        // records more meanwhile.
        const auto all = log.all();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].topic == topic) out.push_back(json::parse(all[i].payload, nullptr, false));
        return out;
    }

    void write_settings(const json& record) {
        // ASSERT_ macros need a function that returns void, which is why success is not handed
        // back to the caller.
        ASSERT_TRUE(common::write_file(support() / "Set_Console.txt", record.dump(4)));
    }
    json settings() const {
        // A missing or broken file gives a discarded value here and does not throw.
        return json::parse(common::read_file(support() / "Set_Console.txt").value_or(""), nullptr, false);
    }
    fs::path root() const { return dir.path() / "root"; }
    fs::path support() const { return root() / "Support"; }

    // Declared first because the initialisers of base and userdata below call dir.path(), and
    // members are built in the order they are declared.
    test::TempDir dir{"qiv-sip-routes"};
    // This and the four variables below are set while the fixture is constructed, so they are in
    // place before SetUp makes the WebApp.
    test::ScopedEnv base{"QIV_BASE_PATH", (dir.path() / "root").string()};
    test::ScopedEnv userdata{"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()};
    test::ScopedEnv mic{"QIV_ENABLE_MIC_WS", "0"};
    test::ScopedEnv https{"QIV_ENABLE_HTTPS", "0"};
    test::ScopedEnv legacy{"QIV_LEGACY_PORTS", "0"};
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    std::unique_ptr<test::MosquittoBroker> broker;
    // Declared after the broker, so it is destroyed before it.
    std::unique_ptr<web::shell::WebApp> app;
    test::MessageLog log;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> watcher;
    int http = 0;
};

// Fractions are cut toward zero before the sign is judged: -0.5 becomes 0, a real level, while -5
// becomes -1, meaning unchanged. Values above 100 are capped, and a string is taken if it holds a
// number. A word, a boolean or null gives nullopt, which is distinct from -1.
TEST(SipRoutes, CallVolumesBecomeWholeNumbersWithMinusOneForUnchanged) {
    const std::pair<json, std::optional<int>> cases[] = {{40, 40},
                                                         {150, 100},
                                                         {-5, -1},
                                                         {-0.5, 0},
                                                         {"70", 70},
                                                         {55.9, 55},
                                                         {"loud", std::nullopt},
                                                         {true, std::nullopt},
                                                         {nullptr, std::nullopt}};
    for (const auto& [value, want] : cases)
        EXPECT_EQ(web::devices::sip_volume_level(nlohmann::ordered_json(value)), want) << value.dump();
}

// Each command route publishes its command once, in the form the backend reads.
TEST_F(SipRoutesProcess, CommandRoutesPublishWhatTheBackendReads) {
    // 500 characters over the 2000 that the message route passes on, so the row below can check
    // the cut.
    const std::string long_body(2500, 'x');
    // payload is compared whole, but answer_has is a subset: the reply may carry further members
    // without failing the row.
    struct Row {
        const char* path;
        json body;
        const char* topic;
        json payload;
        json answer_has;  // members the answer must carry
    };
    // nlohmann reads {"Hall", {...}} as an array, since its first element is no pair, and a list
    // made up of name and value pairs as an object. The rows also fix the defaults: the number 305
    // is sent as "305", an answer is a call with an empty number, "volume" sets both directions,
    // tx_volume wins over tx (30, not 90), a direction left out is sent as -1, the port falls back
    // to 5060, and play_music mutes the remote side.
    const Row rows[] = {
        {"/api/sip/call",
         {{"number", "201"}},
         "qiv/sip/call",
         {"Hall", {"call", "201", "1", 100, 100, "0"}},
         {{"success", true}, {"message", "تماس با 201 در حال برقراری..."}}},
        {"/api/sip/call",
         {{"number", 305}, {"type", "paging"}},
         "qiv/sip/call",
         {"Hall", {"paging", "305", "1", 100, 100, "0"}},
         {{"success", true}}},
        {"/api/sip/answer",
         nullptr,
         "qiv/sip/call",
         {"Hall", {"call", "", "1", 100, 100, "0"}},
         {{"success", true}, {"message", "تماس پاسخ داده شد"}}},
        {"/api/sip/volume",
         {{"rx", 40}},
         "qiv/sip/call",
         {"Hall", {"volume", -1, 40}},
         {{"tx_volume", -1}, {"rx_volume", 40}, {"message", "Volume تنظیم شد: TX=-1%, RX=40%"}}},
        {"/api/sip/volume",
         {{"volume", 150}},
         "qiv/sip/call",
         {"Hall", {"volume", 100, 100}},
         {{"tx_volume", 100}, {"rx_volume", 100}}},
        {"/api/sip/volume",
         {{"tx_volume", 30}, {"tx", 90}},
         "qiv/sip/call",
         {"Hall", {"volume", 30, -1}},
         {{"tx_volume", 30}}},
        {"/api/sip/message",
         {{"to", " 102 "}, {"body", long_body}},
         "qiv/sip/message_send",
         {{"to", "102"}, {"body", long_body.substr(0, 2000)}, {"console_name", "Hall"}},
         {{"success", true}}},
        {"/api/sip/p2p_call",
         {{"ip", "10.0.0.9"}, {"extension", "7"}},
         "qiv/sip/p2p_call",
         {{"console_name", "Hall"}, {"target_ip", "10.0.0.9"}, {"target_port", 5060}, {"extension", "7"}},
         {{"target", "10.0.0.9:5060"}}},
        {"/api/sip/play_music",
         {{"music_path", "music/a.mp3"}},
         "qiv/sip/music",
         {{"console_name", "Hall"},
          {"action", "play_music"},
          {"music_path", "music/a.mp3"},
          {"mute_remote", true}},
         {{"message", "پخش موزیک شروع شد"}}},
        {"/api/sip/mute_remote",
         {{"mute_remote", true}},
         "qiv/sip/music",
         {{"console_name", "Hall"}, {"action", "mute_remote"}, {"mute_remote", true}},
         {{"message", "صدای مقابل قطع شد"}, {"mute_remote", true}}},
        {"/api/sip/ring_volume",
         {{"volume", 130}},
         "qiv/sip/ring_volume",
         {{"volume", 100}, {"console_name", "Hall"}},
         {{"success", true}, {"volume", 100}}},
    };
    for (const auto& r : rows) {
        // Taken before the request so that rows sharing a topic, such as the calls and the
        // volumes, do not match each other's messages.
        const auto from = log.all().size();
        const auto reply = request("POST", r.path, r.body.is_null() ? json::object() : r.body);
        EXPECT_EQ(reply.status, 200) << r.path << " " << reply.body;
        const auto got = body_of(reply);
        for (const auto& [key, value] : r.answer_has.items())
            EXPECT_EQ(got[key], value) << r.path << " " << key;
        // The HTTP reply may come back before the broker has delivered to the watcher, so the log
        // is polled. It is an ASSERT because front() below needs an entry.
        ASSERT_TRUE(test::wait_until([&] { return !on(r.topic, from).empty(); }, 5s)) << r.path;
        EXPECT_EQ(on(r.topic, from).front(), r.payload) << r.path;
    }
    // Written through a temporary file, other members kept.
    EXPECT_EQ(settings()["sip_ring_volume"], 100);
    // The ring volume row is the one that saved to the record; the member the route does not know
    // must have survived that.
    EXPECT_EQ(settings()["custom_member"], (json{{"kept", true}}));
    EXPECT_FALSE(fs::exists(support() / "Set_Console.txt.tmp"));
    EXPECT_EQ(body_of(request("GET", "/api/sip/ring_volume"))["volume"], 100);
}

// discal, bye, the music stop, then the retained status; the status file keeps its other members.
TEST_F(SipRoutesProcess, HangUpEndsTheCallInOrderAndClearsTheStatus) {
    // A call in progress to start from. The hang-up must carry over registered, clear in_call and
    // call_info, and leave the rest of the file alone.
    ASSERT_TRUE(
        common::write_file(support() / "sip_status.json",
                           R"({"registered": true, "in_call": true, "call_info": "Incoming: sip:102@x",
                                       "codec": "PCMU", "peer_ip": "10.0.0.5", "fanvil_id": "door1"})"));
    // Shows that the route reads this file, so in_call turning false later is the work of the
    // hang-up.
    const auto before = body_of(request("GET", "/api/sip/status"));
    EXPECT_EQ(before["in_call"], true);
    EXPECT_EQ(before["fanvil_id"], "door1");

    const auto from = log.all().size();
    const auto reply = request("POST", "/api/sip/hangup");
    EXPECT_EQ(body_of(reply), (json{{"success", true}, {"message", "تماس قطع شد"}}));
    // The status is published last, so once it is in the log the three commands before it are
    // there as well.
    ASSERT_TRUE(test::wait_until([&] { return !on("qiv/sip/status", from).empty(); }, 5s));
    const auto all = log.all();
    // Gathers every topic under qiv/sip/ in order of arrival. Comparing the full list also catches
    // an extra message or a swapped pair, which a check per topic would miss.
    std::vector<std::pair<std::string, json>> seen;
    for (std::size_t i = from; i < all.size(); ++i)
        seen.emplace_back(all[i].topic, json::parse(all[i].payload));
    // sip_ext is the second entry of sip_account, and registered comes from the status file
    // written above.
    const std::vector<std::pair<std::string, json>> want = {
        {"qiv/sip/call", {"Hall", {"discal", "", "1", 100, 100, "0"}}},
        {"qiv/sip/call", {"Hall", {"bye", "", "1", 100, 100, "0"}}},
        {"qiv/sip/music", {{"console_name", "Hall"}, {"action", "stop_music"}}},
        {"qiv/sip/status",
         {{"console_name", "Hall"},
          {"sip_ext", "101"},
          {"registered", true},
          {"in_call", false},
          {"call_info", ""},
          {"codec", ""},
          {"is_hd", false},
          {"music_playing", false}}}};
    EXPECT_EQ(seen, want);

    // The file and the message differ on purpose in what they clear: the message sends an empty
    // codec, while the file keeps PCMU and the peer address.
    const auto file = json::parse(common::read_file(support() / "sip_status.json").value_or(""));
    EXPECT_EQ(file["in_call"], false);
    EXPECT_EQ(file["call_info"], "");
    EXPECT_EQ(file["codec"], "PCMU");
    EXPECT_EQ(file["peer_ip"], "10.0.0.5");

    // Retained: a page that connects later sees it at once.
    test::MessageLog late;
    // A new client is needed here: a broker sets the retained flag on what it hands to a new
    // subscription, while the watcher, already subscribed, got the same status as an ordinary
    // message.
    common::MqttClient reader(broker->client_options());
    reader.set_message_callback(late.recorder());
    ASSERT_TRUE(reader.connect(5s).ok());
    ASSERT_TRUE(reader.subscribe("qiv/sip/status", 0).wait(5s));
    ASSERT_TRUE(late.wait_count("qiv/sip/status", 1));
    EXPECT_EQ(json::parse(late.all().front().payload)["in_call"], false);
    EXPECT_TRUE(late.all().front().retained);
    // An empty retained payload makes the broker drop the status it holds for this topic.
    watcher->publish("qiv/sip/status", "", 1, true).wait(5s);
}

// Refused requests answer with their text and publish nothing; the caller on the LAN without a
// session may neither dial nor answer.
TEST_F(SipRoutesProcess, RefusalsPublishNothing) {
    // Here the whole answer is compared, unlike the command rows above, so an added member fails
    // the row.
    struct Row {
        const char* path;
        json body;
        int status;
        json answer;
    };
    // The status alone does not tell a refusal. A blank number and a missing music path answer 200
    // with success false, the others 400, so a page has to read success. Text made up of spaces
    // counts as missing.
    const Row rows[] = {
        {"/api/sip/call", {{"number", "101"}}, 400, {{"success", false}, {"error", kLoopText}}},
        {"/api/sip/call", {{"number", "  "}}, 200, {{"success", false}, {"error", "شماره وارد نشده"}}},
        {"/api/sip/message", {{"body", "hi"}}, 400, {{"success", false}, {"error", "to_and_body_required"}}},
        {"/api/sip/message",
         {{"to", "102"}, {"body", "   "}},
         400,
         {{"success", false}, {"error", "to_and_body_required"}}},
        {"/api/sip/p2p_call",
         {{"extension", "7"}},
         400,
         {{"success", false}, {"error", "target_ip_required"}}},
        {"/api/sip/play_music", json::object(), 200, {{"success", false}, {"error", "مسیر موزیک مشخص نشده"}}},
    };
    // Taken once for the whole test: the checks at the end cover the rows, the dial to 109 and the
    // requests from the second namespace.
    const auto from = log.all().size();
    for (const auto& r : rows) {
        const auto reply = request("POST", r.path, r.body);
        EXPECT_EQ(reply.status, r.status) << r.path << " " << reply.body;
        EXPECT_EQ(body_of(reply), r.answer) << r.path;
    }
    // The extension stored under SIP.sip_account counts too.
    auto set = settings();
    // With the top-level member gone, the one under SIP is the only source of the own extension.
    // 109 is used in place of 101 so that a value left from before could not pass.
    set.erase("sip_account");
    set["SIP"] = {{"sip_account", {"127.0.0.40", "109", ""}}};
    write_settings(set);
    EXPECT_EQ(body_of(request("POST", "/api/sip/call", {{"number", "109"}}))["error"], kLoopText);

    // Filled by reference inside the callback and checked once it has returned.
    test::HttpReply dial, answer, status;
    std::string error;
    // The requests so far came from loopback and were let through without a session. These come
    // from another network namespace, and there the same call route must answer 401.
    const bool ran = test::run_from_second_namespace(
        [&] {
            const auto to = [&](const std::string& method, const std::string& path, const std::string& body) {
                return test::http_request_to(test::kOurAddress, static_cast<std::uint16_t>(http), method,
                                             path, {{"Content-Type", "application/json"}}, body);
            };
            dial = to("POST", "/api/sip/call", R"({"number": "201"})");
            answer = to("POST", "/api/sip/answer", "{}");
            status = to("GET", "/api/sip/status", "");
        },
        &error);
    // If the second namespace could not be set up, the three replies are still empty and the
    // checks below would say nothing about the routes.
    if (!ran) QIV_SKIP_FOR_MISSING(error);
    EXPECT_EQ(dial.status, 401);
    EXPECT_EQ(body_of(dial), (json{{"success", false}, {"error", "not_logged_in"}}));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(status.status, 200);  // reads stay open
    // A marker sent after the requests comes after anything they published.
    watcher->publish("qiv/sip/test_marker", "{}", 1, false).wait(5s);
    // That nothing was published cannot be waited for, so the test waits for the marker and then
    // looks at what came before it.
    ASSERT_TRUE(test::wait_until([&] { return !on("qiv/sip/test_marker", from).empty(); }, 5s));
    EXPECT_TRUE(on("qiv/sip/call", from).empty());
    EXPECT_TRUE(on("qiv/sip/message_send", from).empty());
    EXPECT_TRUE(on("qiv/sip/p2p_call", from).empty());
    EXPECT_TRUE(on("qiv/sip/music", from).empty());
}

// The files the backend writes, read leniently: stale broker status, missing call status,
// the last 50 texts, the tones and groups on offer.
TEST_F(SipRoutesProcess, ReadsTheBackendFiles) {
    const auto now = static_cast<double>(std::time(nullptr));
    // An empty text stands for a missing file: the file is removed, and fs::remove does not mind
    // if it is already gone.
    const auto mqtt = [&](const std::string& text) {
        if (text.empty())
            fs::remove(support() / "mqtt_status.json");
        else
            EXPECT_TRUE(common::write_file(support() / "mqtt_status.json", text));
        return body_of(request("GET", "/api/mqtt/status"));
    };
    // At 91 seconds the record is too old, and its connected true is reported as false. At 5
    // seconds it still counts, with room for a slow request to add to the age.
    EXPECT_EQ(mqtt(R"({"connected": true, "timestamp": )" + std::to_string(now - 91) + "}"),
              (json{{"success", true}, {"connected", false}, {"stale", true}}));
    EXPECT_EQ(mqtt(R"({"connected": true, "timestamp": )" + std::to_string(now - 5) + "}"),
              (json{{"success", true}, {"connected", true}, {"stale", false}}));
    // stale is kept for a record that can be read but is old; a broken or missing file is simply
    // not connected.
    EXPECT_EQ(mqtt("{broken"), (json{{"success", true}, {"connected", false}, {"stale", false}}));
    EXPECT_EQ(mqtt(""), (json{{"success", true}, {"connected", false}, {"stale", false}}));

    // No call status: defaults, and the first configured codec.
    EXPECT_EQ(body_of(request("GET", "/api/sip/status")), (json{{"success", true},
                                                                {"registered", false},
                                                                {"in_call", false},
                                                                {"call_info", ""},
                                                                {"peer_ip", ""},
                                                                {"codec", "PCMU"},
                                                                {"is_hd", false},
                                                                {"music_playing", false},
                                                                {"fanvil_id", ""}}));
    // With no codec list the fallback is G722, and is_hd follows the codec: false for PCMU above,
    // true here.
    auto set = settings();
    set.erase("sip_codecs");
    write_settings(set);
    const auto st = body_of(request("GET", "/api/sip/status"));
    EXPECT_EQ(st["codec"], "G722");
    EXPECT_EQ(st["is_hd"], true);
    // The page's own report holds until the backend's file says otherwise.
    EXPECT_EQ(body_of(request("POST", "/api/sip/status", {{"registered", true}}))["success"], true);
    EXPECT_EQ(body_of(request("GET", "/api/sip/status"))["registered"], true);

    json texts = json::array();
    // Texts 0 to 59 are written and the last 50 kept, so the first one shown is 60 - 50 = 10 and
    // the last is 59. The order of the file is unchanged.
    for (int i = 0; i < 60; ++i)
        texts.push_back({{"from", "102"},
                         {"to", "101"},
                         {"body", "پیام " + std::to_string(i)},
                         {"epoch", std::to_string(1700000000 + i)},
                         {"direction", "in"}});
    ASSERT_TRUE(common::write_file(support() / "sip_messages.json", texts.dump()));
    const auto shown = body_of(request("GET", "/api/sip/messages"));
    ASSERT_EQ(shown["messages"].size(), 50u);
    EXPECT_EQ(shown["messages"].front()["body"], "پیام 10");
    EXPECT_EQ(shown["messages"].back(), texts.back());
    // One is valid JSON of the wrong type and the other is cut short; both read as an empty list
    // with success true.
    for (const char* bad : {"{\"not\": \"a list\"}", "[1, 2"}) {
        ASSERT_TRUE(common::write_file(support() / "sip_messages.json", bad));
        EXPECT_EQ(body_of(request("GET", "/api/sip/messages")),
                  (json{{"success", true}, {"messages", json::array()}}));
    }

    // The extension is matched without regard to case and by the last suffix, so b.WAV is offered
    // and d.ogg.bak is not. The names are written out of order to show that the answer is sorted.
    for (const char* name : {"b.WAV", "a.mp3", "notes.txt", "c.m4a", "d.ogg.bak"})
        ASSERT_TRUE(common::write_file(root() / "alarm" / name, ""));
    // A directory whose name ends like a tone must not be offered.
    fs::create_directories(root() / "alarm" / "dir.mp3");
    EXPECT_EQ(body_of(request("GET", "/api/sip/ringtones")),
              (json{{"success", true}, {"ringtones", {"a.mp3", "b.WAV", "c.m4a"}}}));

    EXPECT_EQ(body_of(request("GET", "/api/sip/groups")),
              (json{{"success", true},
                    {"groups",
                     {{{"name", "گروه پیجینگ اصلی"}, {"number", "600"}, {"extensions", json::array()}}}}}));
    // The empty second entry shows that a group without members is still listed, with a default
    // name, an empty number and no extensions. Once G_ext is present, the built-in group 600 is no
    // longer shown.
    set["G_ext"] = {{{"G.Name", "طبقه ۱"}, {"G.No", "601"}, {"Extension.List", {"101", "102"}}},
                    json::object()};
    write_settings(set);
    EXPECT_EQ(body_of(request("GET", "/api/sip/groups"))["groups"],
              (json{{{"name", "طبقه ۱"}, {"number", "601"}, {"extensions", {"101", "102"}}},
                    {{"name", "گروه"}, {"number", ""}, {"extensions", json::array()}}}));

    // The two directions are read separately: the unusable tx falls back to 100 while rx keeps its
    // 40.
    ASSERT_TRUE(common::write_file(support() / "sip_volume.json", R"({"rx": 40, "tx": "loud"})"));
    EXPECT_EQ(body_of(request("GET", "/api/sip/volume")),
              (json{{"success", true}, {"tx_volume", 100}, {"rx_volume", 40}}));
    // No SIP video offered: the in-page streams are off.
    EXPECT_EQ(body_of(request("GET", "/api/sip/video/mse_status")),
              (json{{"available", false}, {"stream", ""}, {"self_stream", ""}}));
}

// A save with the password masked keeps the stored one and every member the page does not
// know; the broker only ever hears "***".
TEST_F(SipRoutesProcess, SettingsKeepTheStoredPasswordAndNeverPublishIt) {
    // ring_volume, p2p_enabled and the audio device are not in the record SetUp wrote, so the
    // values checked here are the route's defaults.
    const auto shown = body_of(request("GET", "/api/sip/settings"));
    EXPECT_EQ(shown["server"], "127.0.0.40");
    EXPECT_EQ(shown["username"], "101");
    EXPECT_EQ(shown["password"], "***");
    EXPECT_EQ(shown["sip_engine"], "rezaze");
    EXPECT_EQ(shown["sip_audio_device"], "alsa,plughw:0");
    EXPECT_EQ(shown["ring_volume"], 80);
    EXPECT_EQ(shown["p2p_enabled"], true);
    EXPECT_EQ(shown["sip_video_selfview"], false);
    // Presence only, as this test does nothing to fix the values of these two.
    EXPECT_TRUE(shown.contains("video_available") && shown.contains("video_reason"));

    // Sent back as the browser would, with the password still "***"; the save has to see the mask
    // as no change and not as a new password.
    json page = shown;
    page["username"] = "103";
    // Offered on purpose: the stored engine must still be rezaze after the save.
    page["sip_engine"] = "pjsip";
    // Label and number are trimmed, and an entry with a blank number or one that is no object is
    // dropped. Of the three, just Door with 120 is stored, under sip_dss_keys.
    page["dss_keys"] = {
        {{"label", " Door "}, {"number", " 120 "}}, {{"label", "blank"}, {"number", "  "}}, "junk"};
    page["ring_volume"] = 35;
    page["sip_video_selfview"] = true;
    page["sip_local_ip"] = " 10.0.0.7 ";
    const auto from = log.all().size();
    const auto saved = request("POST", "/api/sip/settings", page);
    EXPECT_EQ(body_of(saved),
              (json{{"success", true}, {"message", "تنظیمات SIP ذخیره شد و SIP راهاندازی مجدد شد"}}))
        << saved.body;

    const auto stored = settings();
    // The entries are server, extension and password: the new extension is taken while the mask
    // gives way to the stored password.
    EXPECT_EQ(stored["sip_account"], (json{"127.0.0.40", "103", "s3cret"}));
    EXPECT_EQ(stored["sip_engine"], "rezaze");
    EXPECT_EQ(stored["custom_member"], (json{{"kept", true}}));
    EXPECT_EQ(stored["console_account"]["Sp_Name"], "Hall");
    EXPECT_EQ(stored["sip_dss_keys"], (json{{{"label", "Door"}, {"number", "120"}}}));
    EXPECT_EQ(stored["sip_ring_volume"], 35);
    EXPECT_EQ(stored["sip_video_device"], "x11grab,:22.0");
    EXPECT_EQ(stored["sip_local_ip"], "10.0.0.7");
    struct stat st {};
    ASSERT_EQ(::stat((support() / "Set_Console.txt").c_str(), &st), 0);
    // 0077 picks out the rights of group and others. A file of mode 0600 gives 0, while 0644 would
    // give 044 and fail.
    EXPECT_EQ(st.st_mode & 0077, 0u);  // it holds the SIP password

    ASSERT_TRUE(test::wait_until([&] { return !on("qiv/sip/settings", from).empty(); }, 5s));
    const auto notice = on("qiv/sip/settings", from).front();
    EXPECT_EQ(notice["password"], "***");
    EXPECT_EQ(notice["username"], "103");
    EXPECT_EQ(notice["console_name"], "Hall");
    // Goes through the whole log from the start of the test, on every topic the watcher hears, and
    // not just the settings notice.
    for (const auto& m : log.all()) EXPECT_EQ(m.payload.find("s3cret"), std::string::npos) << m.topic;
    EXPECT_EQ(body_of(request("GET", "/api/sip/settings"))["sip_video_selfview"], true);

    // Values the SIP agent's files would carry: no line breaks.
    page["password"] = "x\r\nEvil: 1";
    // The refusal must come before anything is written, so the password, third entry of
    // sip_account, is still the old one.
    EXPECT_EQ(request("POST", "/api/sip/settings", page).status, 400);
    EXPECT_EQ(settings()["sip_account"][2], "s3cret");
    // A record that cannot be read is not replaced by the SIP members alone.
    ASSERT_TRUE(common::write_file(support() / "Set_Console.txt", "{\"console_account\": "));
    // The page sends the mask, and with the record cut short there is no stored password to put in
    // its place.
    const auto unreadable = request("POST", "/api/sip/settings", shown);
    EXPECT_EQ(unreadable.status, 500);
    // Compared byte for byte: the damaged text has to stay as it was, so that what is left of it
    // is not lost. A deleted file would fail as well, since read_file would then have no value.
    EXPECT_EQ(common::read_file(support() / "Set_Console.txt"), "{\"console_account\": ");
}

}  // namespace
