// The red status on a real web console and a real broker: the /alarm trigger, the listener's
// local alarm loop (real ffplay), the red-status speakers and relays (stand-ins), the alert
// routes and their guards, and the backend program acting on a ZEM_Alarm from mosquitto_pub.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "tests/support/alarm_devices.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/machine_skip.hpp"
#include "web/devices/alarm_sos.hpp"
#include "web/devices/red_status.hpp"
#include "web/devices/relay_backend.hpp"
#include "web/shell/shell_context.hpp"
#include "web/shell/users_db.hpp"
#include "web/shell/web_app.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

void enter_private_network() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
    common::RunOptions own;
    own.private_netns = true;
    // A new network namespace starts with its loopback interface down; until it is up, nothing can
    // connect to 127.0.0.1.
    ASSERT_TRUE(common::run({"ip", "link", "set", "lo", "up"}, own).ok());
}

// A broker on 1883, where the console looks by default.
std::unique_ptr<test::MosquittoBroker> start_broker() {
    test::BrokerOptions bo;
    bo.websocket = false;
    bo.tcp_port = 1883;
    auto broker = std::make_unique<test::MosquittoBroker>(bo);
    // A function that returns a value can't use the ASSERT macros, so a failure is only noted here
    // and callers check HasFailure afterwards.
    EXPECT_TRUE(broker->start()) << broker->error();
    return broker;
}

// The argument lists of the ffplay children of `parent`.
std::vector<std::vector<std::string>> ffplay_children(pid_t parent) {
    std::vector<std::vector<std::string>> found;
    // Walks the process table directly. Entries that aren't processes, and processes that ended
    // since the listing, have no readable stat file and are skipped.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto stat = common::read_file(entry.path() / "stat");
        if (!stat) continue;
        // The program name stands in parentheses and may contain some itself, so its end is the
        // last closing one. In "42 (ffplay) S 7 ..." the parentheses are at 3 and 10: the name is
        // the 6 characters from 4, and the text from 12 starts with the state and the parent's id.
        const auto close = stat->rfind(')');
        const auto open = stat->find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        if (stat->substr(open + 1, close - open - 1) != "ffplay") continue;
        std::istringstream rest(stat->substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A process that has ended but whose parent hasn't collected it yet is still listed, with
        // state Z. Counting it would report a stopped loop as playing.
        if (ppid != parent || state == "Z") continue;
        const auto cmdline = common::read_file(entry.path() / "cmdline").value_or("");
        std::vector<std::string> argv;
        std::string arg;
        // The kernel ends each argument with a zero byte, so an argument is complete when that
        // byte is met, and empty ones are kept in their position.
        for (char c : cmdline) {
            if (c == '\0') {
                argv.push_back(arg);
                arg.clear();
            } else {
                arg.push_back(c);
            }
        }
        found.push_back(argv);
    }
    return found;
}

// What a stand-in recorded before a marker connection of ours, which brings `bytes` and records
// `marker`: a stand-in serves its connections one by one in the order they came, so once the
// marker is recorded, every earlier connection is too.
std::vector<std::string> recorded_before_marker(test::TcpStandIn& device, const char* ip,
                                                const std::string& bytes, const std::string& marker) {
    // Makes it possible to check that a device was not called without sleeping for a fixed time:
    // the wait ends as soon as the marker is in, and an empty result then means that no connection
    // came before it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(device.port()));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // The list is read again inside the wait, so after it `got` holds the very reading in which
    // the marker was last.
    auto got = device.received();
    EXPECT_TRUE(test::wait_until([&] { return !(got = device.received()).empty() && got.back() == marker; }));
    ::close(fd);
    // The marker is taken off so that the result compares directly with the expected commands. If
    // it never arrived, the list is returned as it stands and the failure is already noted.
    if (!got.empty() && got.back() == marker) got.pop_back();
    return got;
}

// A console "C1" with one red-status speaker (a stand-in) and relay 3 of the relay stand-in on
// 127.0.0.2, a real broker on 1883 and the red-status sound in its alarm folder.
class RedStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // First of all steps, so that every socket opened below belongs to the private network.
        enter_private_network();
        broker = start_broker();
        // An ASSERT inside a helper leaves only the helper, so its failure has to be looked up
        // here to stop the setup.
        ASSERT_FALSE(HasFailure());
        speaker = std::make_unique<test::SpeakerStandIn>();
        relay = std::make_unique<test::RelayStandIn>();
        ASSERT_TRUE(relay->listening());
        fs::create_directories(support());
        fs::create_directories(root() / "alarm");
        std::string error;
        ASSERT_TRUE(test::make_tone_file(root() / "alarm" / "Hoshdar.mp3", {.seconds = 1}, &error)) << error;
        // "C1" is the name messages are compared with to decide whether this console is the
        // addressee.
        ASSERT_TRUE(common::write_file(
            support() / "Set_Console.txt",
            json({{"console_account", {{"Sp_Name", "C1"}, {"MQTT IP", "127.0.0.1"}}}}).dump(4)));
        write_targets({{{"ip", "127.0.0.1:" + std::to_string(speaker->port())},
                        {"file", "a.mp3"},
                        {"duration", "10"},
                        {"volume", "80"}}});
        // The pages are rendered from the source tree's templates, while everything the console
        // writes stays in the temporary directory.
        fs::create_symlink(fs::path(QIV_SOURCE_DIR) / "templates", root() / "templates");
    }

    void write_targets(const json& speakers) {
        // The relay pair is spelled out as an array: inside nested braces the JSON library would
        // take a list of pairs that start with a string for an object.
        ASSERT_TRUE(common::write_file(
            support() / "type.txt",
            json({{"speakers", speakers}, {"relays", json::array({json::array({"127.0.0.2", "3"})})}})
                .dump(4)));
    }

    // Kept apart from SetUp so that a test can put its own support files in place first. The port
    // variable, the base path and the user accounts are set before the application is created,
    // which finds them ready when it starts.
    void start() {
        http = test::free_loopback_port();
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_HTTP_PORT", std::to_string(http)));
        web::shell::set_web_base_path(root());
        web::shell::UsersDbOptions o;
        o.support_dir = support();
        // A low count keeps the password hashing of the default users short; the strength of the
        // hash plays no part in these tests.
        o.hash_iterations = 1000;
        web::shell::UsersDb(o)._ensure_default_users_and_perms();
        app =
            std::make_unique<web::shell::WebApp>(web::shell::WebPaths{"", "alarm", "music", "azan", "icon"});
        app->start();
        // The listener subscribes once it is connected; a message before that would be lost.
        watcher = std::make_unique<common::MqttClient>(broker->client_options());
        // The watcher sees what the console publishes, independently of the console's own
        // listener.
        watcher->set_message_callback(log.recorder());
        ASSERT_TRUE(watcher->connect(5s).ok());
        ASSERT_TRUE(watcher->subscribe("ZEM_Alarm", 1).wait(5s));
        ASSERT_TRUE(test::wait_until([&] { return app->red_status().listening(); }, 10s));
    }

    test::HttpReply request(const std::string& method, const std::string& target,
                            const std::string& body = "") {
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                                    {"Connection", "close"}};
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return test::http_request(static_cast<std::uint16_t>(http), method, target, headers, body, false,
                                  30s);
    }

    json last_alarm() {
        // With nothing received yet this is a null value, so the comparison that uses it fails
        // instead of the test reading the end of an empty list.
        const auto all = log.all();
        return all.empty() ? json() : json::parse(all.back().payload);
    }

    fs::path root() const { return dir.path() / "root"; }
    fs::path support() const { return root() / "Support"; }
    fs::path sound() const { return root() / "alarm" / "Hoshdar.mp3"; }

    test::TempDir dir{"qiv-red-status"};
    test::ScopedEnv base{"QIV_BASE_PATH", (dir.path() / "root").string()};
    test::ScopedEnv userdata{"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()};
    test::ScopedEnv mic{"QIV_ENABLE_MIC_WS", "0"};
    test::ScopedEnv https{"QIV_ENABLE_HTTPS", "0"};
    test::ScopedEnv legacy{"QIV_LEGACY_PORTS", "0"};
    // With SDL's dummy driver ffplay runs its normal course on a machine without a sound card, so
    // the tests can watch real processes.
    test::ScopedEnv audio{"SDL_AUDIODRIVER", "dummy"};
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<test::SpeakerStandIn> speaker;
    std::unique_ptr<test::RelayStandIn> relay;
    test::MessageLog log;
    std::unique_ptr<common::MqttClient> watcher;
    int http = 0;
    std::unique_ptr<web::shell::WebApp> app;
};

// Built from the speaker entry that SetUp stores: duration 10 is sent as count=10 and volume 80
// unchanged. The stop command repeats the same parameters and differs only in its action.
const std::string kStart = "GET /viqcgi/play?action=start&file=a.mp3&mode=duration&count=10&volume=80";
const std::string kStop = "GET /viqcgi/play?action=stop&file=a.mp3&mode=duration&count=10&volume=80";

}  // namespace

TEST_F(RedStatusTest, UrlTriggerRaisesAndClearsTheAlarmOnLoopSpeakersAndRelays) {
    start();
    // A loop count of 0 makes ffplay repeat without end, so the one-second tone keeps its process
    // alive until it is stopped. The sound file is argument 5, the index the later tests read.
    const std::vector<std::string> loop = {"ffplay", "-volume",        "50",      "-loop",
                                           "0",      sound().string(), "-nodisp", "-autoexit"};

    const auto raised = request("GET", "/alarm?name=C1&state=Active&color=red");
    ASSERT_EQ(raised.status, 200);
    EXPECT_EQ(raised.body, "Alarm triggered!");
    ASSERT_TRUE(log.wait_count("ZEM_Alarm", 1));
    const std::string raw = log.all().back().payload;
    // Devices read the trigger's message as plain ASCII.
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
    })) << raw;
    // Parsing turns the escape sequences back into characters, so the text can be compared as
    // Persian.
    const json msg = json::parse(raw);
    EXPECT_EQ(msg["text"], "هشدار وضعیت قرمز");
    EXPECT_EQ(msg["color"], "red");
    EXPECT_EQ(msg["state"], true);
    EXPECT_EQ(msg["name"], "C1");
    // Matches a time such as "2024/06/21 -- 12:06:30.25", with exactly two digits after the
    // seconds.
    EXPECT_TRUE(std::regex_match(msg["time"].get<std::string>(),
                                 std::regex(R"(^\d{4}/\d{2}/\d{2} -- \d{2}:\d{2}:\d{2}\.\d{2}$)")))
        << msg["time"];

    // The application runs inside the test process, so its players are children of this process.
    ASSERT_TRUE(test::wait_until([&] { return ffplay_children(::getpid()).size() == 1; }, 10s));
    EXPECT_EQ(ffplay_children(::getpid()).front(), loop);
    ASSERT_TRUE(speaker->wait_count(1));
    EXPECT_EQ(speaker->received(), std::vector<std::string>{kStart});
    ASSERT_TRUE(relay->wait_count(1));
    // The first character is the action and the second the relay: "13" closes relay 3, and "23"
    // opens it again when the alarm is cleared.
    EXPECT_EQ(relay->received(), std::vector<std::string>{"13"});

    // A second "on" replaces the loop: never two.
    ASSERT_EQ(request("GET", "/alarm?name=C1&state=Active&color=red").status, 200);
    ASSERT_TRUE(relay->wait_count(2));
    // The relay's second command shows that the message was handled. The old player may still be
    // ending at that moment, hence the wait before the count is checked.
    EXPECT_TRUE(test::wait_until([&] { return ffplay_children(::getpid()).size() == 1; }, 10s));
    EXPECT_EQ(ffplay_children(::getpid()).size(), 1u);

    // "active" is not "Active": a normal-state message, which clears everything.
    ASSERT_EQ(request("GET", "/alarm?name=C1&state=active&color=red").status, 200);
    ASSERT_TRUE(log.wait_count("ZEM_Alarm", 3));
    EXPECT_EQ(last_alarm()["state"], false);
    EXPECT_EQ(last_alarm()["text"], "وضعیت عادی");
    // Three messages, three relay commands: 13, 13 and 23. Repeating an alarm drives the devices
    // again, it is not filtered out as unchanged.
    ASSERT_TRUE(relay->wait_count(3));
    EXPECT_EQ(relay->received().back(), "23");
    ASSERT_TRUE(speaker->wait_count(3));
    EXPECT_EQ(speaker->received().back(), kStop);
    EXPECT_TRUE(test::wait_until([&] { return ffplay_children(::getpid()).empty(); }, 10s));
}

TEST_F(RedStatusTest, MessagesDriveDevicesOnlyForTheirAddressee) {
    start();
    auto& red = app->red_status();
    // `loop` tells whether the local sound plays after the message; a null speaker or relay means
    // that this device must not be contacted at all.
    struct Case {
        const char* what;
        json message;
        bool loop;
        const char* speaker;  // the command it gets, or null
        const char* relay;
    };
    // The table separates the local sound from the devices. An active alarm keeps the loop playing
    // whoever it names, but speakers and relays follow only for their addressee and by colour: red
    // drives both, orange the speaker, yellow neither. Clearing is wider, as the last row shows:
    // it stops the loop and releases both devices even when it names another console. Names are
    // compared without case or outer spaces, so " c1 " matches C1.
    const std::vector<Case> cases = {
        {"another console's test",
         {{"color", "red"}, {"state", true}, {"name", "web-test"}},
         true,
         nullptr,
         nullptr},
        {"no addressee", {{"color", "red"}, {"state", true}, {"name", ""}}, true, kStart.c_str(), "13"},
        {"server_id wins over name",
         {{"color", "red"}, {"state", true}, {"name", "web-test"}, {"server_id", " c1 "}},
         true,
         kStart.c_str(),
         "13"},
        {"yellow sounds no speaker",
         {{"color", "yellow"}, {"state", true}, {"name", "C1"}},
         true,
         nullptr,
         nullptr},
        {"orange leaves the relays",
         {{"color", "ORANGE"}, {"state", true}, {"name", "C1"}},
         true,
         kStart.c_str(),
         nullptr},
        {"off for another console",
         {{"color", "red"}, {"state", false}, {"name", "Other"}},
         false,
         kStop.c_str(),
         "23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts with the loop playing. The off row then has something to stop, and in
        // the other rows the new player must replace the old one, leaving one and not two.
        red.start_red_status_playback(sound());
        speaker->clear();
        relay->clear();
        // Called directly instead of through the broker, so the row doesn't depend on delivery
        // times.
        red._handle_zem_alarm_message(ordered_json::parse(c.message.dump()));
        // The handler has finished with every device; their stand-ins record on close.
        EXPECT_TRUE(test::wait_until([&] {
            return ffplay_children(::getpid()).size() == (c.loop ? 1u : 0u);
        })) << ffplay_children(::getpid()).size();
        EXPECT_EQ(
            recorded_before_marker(*speaker, "127.0.0.1", "GET /marker HTTP/1.1\r\n\r\n", "GET /marker"),
            c.speaker ? std::vector<std::string>{c.speaker} : std::vector<std::string>{});
        EXPECT_EQ(recorded_before_marker(*relay, "127.0.0.2", "00", "00"),
                  c.relay ? std::vector<std::string>{c.relay} : std::vector<std::string>{});
    }
    red.stop_red_status_playback();

    // A sound named by a message stays inside the alarm folder.
    ASSERT_TRUE(common::write_file(dir.path() / "outside.mp3", common::read_file(sound()).value()));
    // From the alarm folder the name climbs two levels to the file written just above. That file
    // exists and is a valid sound, so falling back to the default can't be explained by a missing
    // file.
    red._handle_zem_alarm_message(
        {{"color", "red"}, {"state", true}, {"name", "air_quality"}, {"alarm_file", "../../outside.mp3"}});
    // Ends the test if there is no player, since the next line reads the first one.
    ASSERT_EQ(ffplay_children(::getpid()).size(), 1u);
    EXPECT_EQ(ffplay_children(::getpid()).front()[5], sound().string());
    red.stop_red_status_playback();
}

TEST_F(RedStatusTest, ToggleRoutesAndDeviceFailures) {
    start();
    // Two colours are marked as active at once, so turning one on is refused, and nothing may have
    // been published by the time the answer is in.
    const auto refused = request("POST", "/api/alert/status/toggle",
                                 R"({"color":"orange","activate":true,"red":true,"orange":true})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body), json({{"error", "فقط یک رنگ میتواند فعال باشد"}}));
    EXPECT_EQ(log.count("ZEM_Alarm"), 0u);

    // The same two flags pass when the request switches a colour off: the rule of one colour
    // applies to activation only.
    const auto cleared = request("POST", "/api/alert/status/toggle",
                                 R"({"color":"orange","activate":false,"red":true,"orange":true})");
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(json::parse(cleared.body)["message"], "وضعیت به حالت عادی برگشت");
    ASSERT_TRUE(log.wait_count("ZEM_Alarm", 1));
    json sent = last_alarm();
    EXPECT_TRUE(sent["time"].is_string());
    // The time differs in each run, so it is checked for its type and removed; the rest is
    // compared as a whole, which also refuses extra keys.
    sent.erase("time");
    EXPECT_EQ(sent, json({{"text", "وضعیت عادی"},
                          {"color", "white"},
                          {"state", false},
                          {"name", "C1"},
                          {"server_id", "C1"}}));

    // The flag is the number 1 instead of true and must count as set.
    const auto raised =
        request("POST", "/api/alert/status/toggle", R"({"color":"orange","activate":true,"orange":1})");
    ASSERT_EQ(raised.status, 200) << raised.body;
    ASSERT_TRUE(log.wait_count("ZEM_Alarm", 2));
    EXPECT_EQ(last_alarm()["text"], "هشدار وضعیت orange!");
    EXPECT_EQ(last_alarm()["server_id"], "C1");
    // The console's own listener acts on both as the addressee: the deactivation stops the
    // speaker, the orange sounds it.
    ASSERT_TRUE(speaker->wait_count(2));
    EXPECT_EQ(speaker->received(), (std::vector<std::string>{kStop, kStart}));

    // Relay answers and arguments.
    test::RelayStandIn short_answer("0101010", "127.0.0.2", 6723);
    struct RelayCase {
        std::string command, relay;
        int port;
        std::string expected_prefix;
    };
    for (const auto& c : std::vector<RelayCase>{
             {"close", "3", 6723, "Error: Invalid response: 0101010"},
             {"close", "3", 6722, "Success: Relay 3 closed (previous state: 0)"},
             {"close", "x", 6722, "Success: Relay X closed (previous state: 01010101)"},
             {"open", "9", 6722, "Error: Relay must be 1-8 or X"},
             {"toggle", "1", 6722, "Error: Command must be 'open' or 'close'"},
             {"open", "1", 6799, "Relay Error: "},
         }) {
        SCOPED_TRACE(c.command + " " + c.relay + " :" + std::to_string(c.port));
        // Only the start is compared, because the end of a connection error is the system's own
        // text.
        EXPECT_EQ(web::devices::control_relay_backend("127.0.0.2", c.command, c.relay, c.port)
                      .substr(0, c.expected_prefix.size()),
                  c.expected_prefix);
    }

    // The stand-in records a connection once it ends: let the table's last one land first.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto r = relay->received();
            return std::find(r.begin(), r.end(), "1X") != r.end();
        },
        10s));

    // A speaker that never answers does not hold up the relay.
    test::SpeakerStandIn silent(true);
    // Replaces the targets while the console runs; the next message must already use the new
    // speaker.
    write_targets({{{"ip", "127.0.0.1:" + std::to_string(silent.port())},
                    {"file", "a.mp3"},
                    {"duration", "10"},
                    {"volume", "80"}}});
    // Drops the commands of the table above, so the count below starts from zero.
    relay->clear();
    app->red_status()._handle_zem_alarm_message({{"color", "red"}, {"state", true}, {"name", "C1"}});
    // The speaker would hold its request for 30 s: the relay is driven long before that.
    ASSERT_TRUE(relay->wait_count(1, 10s));
    EXPECT_EQ(relay->received(), std::vector<std::string>{"13"});
    EXPECT_TRUE(silent.wait_count(1)) << "the speaker was asked";
}

TEST_F(RedStatusTest, AlertRoutesGuardsPageAndSettingsFile) {
    // A corrupt sound setting is replaced with the defaults, keys in their order.
    fs::create_directories(support());
    // A JSON text cut off after its first key. It has to be there before the start, because the
    // console repairs it while starting.
    ASSERT_TRUE(common::write_file(support() / "alarm_sos.txt", "{\"alarm_file\": "));
    start();
    const auto stored = common::read_file(support() / "alarm_sos.txt").value_or("");
    EXPECT_EQ(stored, common::dumps(web::devices::default_alarm_sos_config(), common::JsonStyle::Indent2));
    // With two-space indentation the text starts with a brace, a line break and two spaces, so the
    // first key's quote stands at position 4: this key must come first.
    EXPECT_EQ(stored.find("\"alarm_file\": \"Hoshdar.mp3\""), 4u);
    // The order is checked in the text, since a JSON object that sorts its keys would hide it.
    EXPECT_LT(stored.find("\"sos1_active\""), stored.find("\"sos1_No\""));
    EXPECT_LT(stored.find("\"alarmvol7\""), stored.find("\"sosvol\": 5"));

    // The manual and reset routes publish and record the state with its history.
    const auto manual = request("POST", "/api/alert/manual/Orange", R"({"message":"تخلیه"})");
    ASSERT_EQ(manual.status, 200) << manual.body;
    const json state = json::parse(manual.body)["state"];
    // The route was called with "Orange"; the level is stored in lower case.
    EXPECT_EQ(state["level"], "orange");
    EXPECT_EQ(state["color"], "orange");
    EXPECT_EQ(state["active"], true);
    EXPECT_EQ(state["message"], "تخلیه");
    EXPECT_EQ(state["title"], "QIV Alert System");
    ASSERT_TRUE(log.wait_count("ZEM_Alarm", 1));
    EXPECT_EQ(last_alarm()["name"], "web");
    // One manual alert and eleven resets make twelve changes, two more than the ten entries the
    // history may hold.
    for (int i = 0; i < 11; ++i) ASSERT_EQ(request("POST", "/api/alert/reset").status, 200);
    const json status = json::parse(request("GET", "/api/alert/status").body);
    EXPECT_EQ(status["state"]["color"], "white");
    EXPECT_EQ(status["state"]["active"], false);
    EXPECT_EQ(status["state"]["history"].size(), 10u);
    EXPECT_EQ(status["state"]["history"][0]["level"], "normal");

    // Targets: text URLs come back as objects; a POST stores objects and pairs.
    const auto saved =
        request("POST", "/api/red_status/targets",
                R"({"speakers":[{"ip":" 10.0.0.5 ","file":"b.mp3","duration":3,"volume":"70"},"x"],
                                   "relays":[{"ip":"10.0.0.9","port":"2"},["10.0.0.8"," 4 "],7]})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const json targets = json::parse(request("GET", "/api/red_status/targets").body);
    // The address is trimmed and the number 3 becomes text. The speaker "x" and the relay 7 have
    // no usable form and are left out, without the whole request being refused.
    EXPECT_EQ(targets["speakers"],
              json::array({{{"ip", "10.0.0.5"}, {"file", "b.mp3"}, {"duration", "3"}, {"volume", "70"}}}));
    // Both ways of writing a relay, as an object and as a pair, come back as pairs.
    EXPECT_EQ(targets["relays"], json::array({{"10.0.0.9", "2"}, {"10.0.0.8", "4"}}));

    // From the LAN: no session for the page, and the alert routes want a login.
    test::HttpReply page, status_remote, trigger_remote;
    std::string error;
    const bool ran = test::run_from_second_namespace(
        [&] {
            // The connection goes to this side's address in the shared network, so the console
            // sees a caller that isn't on loopback. Replies are only collected here and checked
            // after the helper has returned.
            const auto send = [&](const std::string& method, const std::string& target) {
                auto s =
                    test::TestSocket::connect(static_cast<std::uint16_t>(http), false, test::kOurAddress);
                // If no connection is made the reply stays empty and the status checks below fail.
                if (!s) return test::HttpReply{};
                s->write(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
                return test::read_reply(*s);
            };
            page = send("GET", "/alarm");
            status_remote = send("GET", "/api/alert/status");
            trigger_remote = send("GET", "/alarm?name=Gate&state=Active&color=red");
        },
        &error);
    // A machine that can't set up a second namespace skips the rest instead of failing it.
    if (!ran) QIV_SKIP_FOR_MISSING(error);
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header("location"), "/login");
    // A page refused to a remote caller must not hand out a session on the way to the login.
    EXPECT_EQ(page.header("set-cookie"), "");
    EXPECT_EQ(status_remote.status, 401);
    EXPECT_EQ(json::parse(status_remote.body), json({{"error", "لطفاً ابتدا وارد شوید"}}));
    // Devices trigger without credentials.
    EXPECT_EQ(trigger_remote.body, "Alarm triggered!");

    // The same page without a login from loopback is shown. The path is shared with the trigger:
    // with a name and a state it raises an alarm, without them it is the page.
    const auto local = request("GET", "/alarm");
    EXPECT_EQ(local.status, 200);
    EXPECT_NE(local.body.find("dir=\"rtl\""), std::string::npos);
}

TEST(RedStatusProcess, BackendActsOnARedAlarmFromTheBroker) {
    enter_private_network();
    test::TempDir dir("qiv-red-process");
    const auto root = dir.path() / "root";
    fs::create_directories(root / "Support");
    fs::create_directories(root / "alarm");
    fs::create_directories(dir.path() / "userdata");
    const auto broker = start_broker();
    ASSERT_FALSE(HasFailure());
    test::RelayStandIn relay;
    ASSERT_TRUE(relay.listening());
    std::string error;
    ASSERT_TRUE(test::make_tone_file(root / "alarm" / "Hoshdar.mp3", {.seconds = 1}, &error)) << error;
    // The backend keeps its media under the user-data tree.
    fs::create_directories(dir.path() / "userdata" / "alarm");
    // The sound now exists in both trees, so the path of the running player tells which one the
    // backend uses.
    ASSERT_TRUE(common::write_file(dir.path() / "userdata" / "alarm" / "Hoshdar.mp3",
                                   common::read_file(root / "alarm" / "Hoshdar.mp3").value()));
    ASSERT_TRUE(common::write_file(
        root / "Support" / "Set_Console.txt",
        json({{"console_account", {{"Sp_Name", "C1"}, {"MQTT IP", "127.0.0.1"}}}}).dump(4)));
    ASSERT_TRUE(common::write_file(
        root / "Support" / "type.txt",
        json({{"speakers", json::array()}, {"relays", json::array({json::array({"127.0.0.2", "3"})})}})
            .dump(4)));

    common::Child::Options opts;
    // The test follows the program through its log lines, so its output has to be piped back.
    opts.pipe_stdout = true;
    opts.extra_env = {
        {"QIV_BASE_PATH", root.string()}, {"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()},
        {"QIV_WEB_IN_THREAD", "1"},       {"QIV_HTTP_PORT", std::to_string(test::free_loopback_port())},
        {"QIV_ENABLE_HTTPS", "0"},        {"SDL_AUDIODRIVER", "dummy"}};
    auto backend = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    test::BackendGuard backend_guard(backend);
    ASSERT_TRUE(backend);
    test::OutputWatch out(*backend);
    ASSERT_TRUE(out.wait_for("✅ ZEM_Alarm listener connected", 60s)) << out.text();

    // The line comes as the subscriptions go out: publish again until the listener has them.
    for (int i = 0; i < 10 && relay.received().empty(); ++i) {
        // At most ten rounds of two seconds, ended by the first relay command. Publishing more
        // than once is harmless to the checks below: a repeated alarm replaces the loop, so one
        // player remains.
        const auto pub = common::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-t", "ZEM_Alarm",
                                      "-m", R"({"text":"fire","color":"red","state":true,"name":"C1"})"});
        ASSERT_TRUE(pub.ok()) << pub.err;
        relay.wait_count(1, 2s);
    }
    ASSERT_FALSE(relay.received().empty()) << out.text();
    // Repeated messages may have added further commands, so only the first is compared.
    EXPECT_EQ(relay.received().front(), "13");
    // The players are now children of the started program, not of the test process.
    ASSERT_TRUE(test::wait_until([&] { return ffplay_children(backend->pid()).size() == 1; }, 10s))
        << out.text();
    EXPECT_EQ(ffplay_children(backend->pid()).front()[5],
              (dir.path() / "userdata" / "alarm" / "Hoshdar.mp3").string());

    ::kill(backend->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 30s)) << out.text();
    // Running into the time limit gives -1, so a program that hangs and one that ends with an
    // error both fail here.
    EXPECT_EQ(backend->wait(30s).value_or(-1), 0);
}

// A speaker address is an address and nothing more: both routes that save one refuse a forged
// one and store nothing; forged ones stored from before are skipped with a log line while the
// good speaker of the same alarm is still called, and the open /alarm trigger never leads the
// console to reset its own certificate.
TEST(RedStatusProcess, ASpeakerAddressIsNeverMoreThanAnAddress) {
    enter_private_network();
    test::TempDir dir("qiv-red-forged");
    const auto root = dir.path() / "root";
    fs::create_directories(root / "Support");
    fs::create_directories(dir.path() / "userdata");
    const auto broker = start_broker();
    ASSERT_FALSE(HasFailure());
    test::SpeakerStandIn speaker;
    const int http = test::free_loopback_port();
    // The address carries a path and an open query. If the speaker's path were simply appended,
    // the request would go to the console's own reset route, with the rest swallowed as the value
    // of x. It would come from loopback, as the console itself makes the call.
    const std::string forged = "127.0.0.1:" + std::to_string(http) + "/api/system/tls_reset?x=";
    const json good = {{"ip", "127.0.0.1:" + std::to_string(speaker.port())},
                       {"file", "a.mp3"},
                       {"duration", "10"},
                       {"volume", "80"}};
    // Only the address differs from the good speaker, so nothing else can be the reason for a
    // refusal.
    json bad = good;
    bad["ip"] = forged;
    ASSERT_TRUE(common::write_file(
        root / "Support" / "Set_Console.txt",
        json({{"console_account", {{"Sp_Name", "C1"}, {"MQTT IP", "127.0.0.1"}}}}).dump(4)));
    // The good speaker is third, between entries that must be skipped, so one bad entry must not
    // end the round of calls. The forged ones cover an object, a web address with the player's
    // path and one without it.
    const std::string stored =
        json({{"speakers",
               json::array({bad, "http://" + forged + "/viqcgi/play?action=start&file=a.mp3", good,
                            "http://127.0.0.1:" + std::to_string(http) + "/api/system/tls_reset"})},
              {"relays", json::array()}})
            .dump(4);
    // Written straight to the file, because the routes that save targets refuse such entries.
    ASSERT_TRUE(common::write_file(root / "Support" / "type.txt", stored));

    common::Child::Options opts;
    opts.pipe_stdout = true;
    // HTTPS stays on in this test, unlike the others, because the certificate it creates is what
    // must remain unchanged.
    opts.extra_env = {{"QIV_BASE_PATH", root.string()},
                      {"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()},
                      {"QIV_WEB_IN_THREAD", "1"},
                      {"QIV_HTTP_PORT", std::to_string(http)},
                      {"QIV_HTTPS_PORT", std::to_string(test::free_loopback_port())},
                      {"QIV_LEGACY_PORTS", "0"},
                      {"SDL_AUDIODRIVER", "dummy"}};
    auto backend = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    test::BackendGuard backend_guard(backend);
    ASSERT_TRUE(backend);
    test::OutputWatch out(*backend);
    ASSERT_TRUE(out.wait_for("✅ ZEM_Alarm listener connected", 60s)) << out.text();
    const auto cert = root / "Support" / "https" / "qiv_cert.pem";
    // The certificate is created while the program starts. Reading it too early would give an
    // empty value to compare with at the end.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(cert); }, 30s)) << out.text();
    const auto cert_before = common::read_file(cert);
    // A null body means a request without one, which also leaves out the content type.
    const auto call = [&](const std::string& method, const std::string& target, const json& body = nullptr) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                                    {"Connection", "close"}};
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        return test::http_request(static_cast<std::uint16_t>(http), method, target, headers,
                                  body.is_null() ? "" : body.dump(), false, 30s);
    };
    // The listener connects before the web console opens its ports.
    ASSERT_TRUE(test::wait_until([&] { return call("GET", "/api/alert/status").status == 200; }, 60s))
        << out.text();

    // One entry goes through the targets route and three through the general settings route, which
    // also takes speakers as web addresses. The last one has no player path and must be refused
    // although it doesn't lead to the console.
    const struct {
        const char* route;
        json body;
    } saves[] = {
        {"/api/red_status/targets", {{"speakers", json::array({bad})}, {"relays", json::array()}}},
        {"/api/config", {{"speakers", json::array({bad})}}},
        {"/api/config", {{"speakers", json::array({"http://" + forged + "/viqcgi/play?action=start"})}}},
        {"/api/config", {{"speakers", json::array({"http://127.0.0.1:9/elsewhere?x=1"})}}},
    };
    for (const auto& s : saves) {
        const auto r = call("POST", s.route, s.body);
        EXPECT_EQ(r.status, 400) << s.route << " " << s.body.dump() << " " << r.body;
    }
    // Compared byte for byte: a refused save may not even rewrite the file with the same content.
    EXPECT_EQ(common::read_file(root / "Support" / "type.txt"), stored);

    // The subscriptions may still be on their way: trigger again until the speaker hears it.
    for (int i = 0; i < 10 && speaker.received().empty(); ++i) {
        // An empty name has no addressee, so this console drives its speakers too.
        ASSERT_EQ(call("GET", "/alarm?name=&state=Active&color=red").status, 200);
        speaker.wait_count(1, 2s);
    }
    ASSERT_FALSE(speaker.received().empty()) << out.text();
    // A repeated trigger may have sent the command more than once; the first one is enough.
    EXPECT_EQ(speaker.received().front(), kStart);
    const std::string skipped = "⚠️ Speaker skipped, not a speaker address: ";
    // Each line is matched up to the forged part only. In the object the keys come in alphabetical
    // order, so "ip" follows "duration" and "file", and the volume after it isn't needed.
    for (const std::string& line :
         {skipped + "{\"duration\":\"10\",\"file\":\"a.mp3\",\"ip\":\"" + forged,
          skipped + "\"http://" + forged + "/viqcgi/play",
          skipped + "\"http://127.0.0.1:" + std::to_string(http) + "/api/system/tls_reset\""})
        EXPECT_TRUE(out.wait_for(line, 10s)) << line << "\n" << out.text();

    // A reset still under way would finish before the web console stops, and log it.
    ::kill(backend->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 30s)) << out.text();
    EXPECT_EQ(backend->wait(30s).value_or(-1), 0);
    // The program has ended, so its output is complete and the absence of this line means
    // something.
    EXPECT_EQ(out.text().find("this console's CA was removed"), std::string::npos) << out.text();
    // The second proof, independent of the log: the certificate file still has the bytes it had
    // before the alarm.
    EXPECT_EQ(common::read_file(cert), cert_before);
}
