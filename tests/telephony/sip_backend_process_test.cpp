// The real QIV_UI with its own SIP agent, driven over the broker, against real peers: kamailio as
// registrar, baresip as a second phone, SIPp as door stations and registrar. Each test runs in a
// network namespace of its own, so the broker, registrar and SIP ports are fixed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/tcp_probe.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"
#include "telephony/door_devices_file.hpp"
#include "tests/support/ami_server.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/baresip_peer.hpp"
#include "tests/support/door_station.hpp"
#include "tests/support/kamailio.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sipp.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/x_display.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistrar = "127.0.0.40";
constexpr int kConsoleSipPort = 5062;
// From spawn to the console's first start lines: under the full suite's load the loader alone
// takes a sanitized console tens of seconds before main runs.
constexpr auto kConsoleStart = 90s;

// QIV_UI on its own install root with a broker on 1883, the settings given, a fake ffplay for
// the ring tone and a watcher on qiv/sip/#.
class Console {
public:
    explicit Console(const std::function<void(ordered_json&)>& settings) {
        const auto root = dir.path() / "root";
        fs::create_directories(root / "Support");
        fs::create_directories(alarm_dir());
        common::write_file(alarm_dir() / "ring.mp3", "");
        ordered_json set = runtime::console_settings_template();
        set["console_account"]["Sp_Name"] = "Lobby";
        set["console_account"]["MQTT IP"] = "127.0.0.1";
        set["sip_engine"] = "rezaze";
        set["sip_port"] = kConsoleSipPort;
        settings(set);
        write_settings(set);

        const auto bin = dir.path() / "bin";
        fs::create_directories(bin);
        common::write_file(bin / "ffplay", "#!/bin/sh\necho \"$@\" >> " +
                                               (dir.path() / "ffplay.args").string() + "\nexec sleep 60\n");
        fs::permissions(bin / "ffplay", fs::perms::owner_all);

        common::write_file(dir.path() / "mosquitto.conf", "listener 1883 127.0.0.1\nallow_anonymous true\n");
        broker = common::Child::spawn({"mosquitto", "-c", (dir.path() / "mosquitto.conf").string()});
        for (int i = 0; i < 200 && !common::tcp_probe("127.0.0.1", 1883, 100ms); ++i)
            std::this_thread::sleep_for(50ms);
        common::MqttOptions opts;
        opts.host = "127.0.0.1";
        watcher = std::make_unique<common::MqttClient>(opts);
        watcher->set_message_callback(messages.recorder());
        ok = watcher->connect(10s).ok() && watcher->subscribe("qiv/sip/#", 1).wait(5s);
        ok = spawn() && ok;
    }
    // Starts QIV_UI on this install root.
    bool spawn() {
        const auto root = dir.path() / "root";
        const auto bin = dir.path() / "bin";
        common::Child::Options run;
        run.pipe_stdout = true;
        run.extra_env["QIV_BASE_PATH"] = root.string() + "/";
        run.extra_env["QIV_USERDATA_ROOT"] = (dir.path() / "userdata").string();
        run.extra_env["QIV_WEB_IN_THREAD"] = "1";
        // The agent's ALSA definitions go to ~/.asoundrc.
        fs::create_directories(dir.path() / "home");
        run.extra_env["HOME"] = (dir.path() / "home").string();
        const char* path = std::getenv("PATH");
        run.extra_env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
        child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, run);
        if (child) out = std::make_unique<test::OutputWatch>(*child);
        return child != nullptr;
    }
    // Stops the backend (true when it stopped cleanly) and starts it again.
    bool restart() {
        // A started console: under load its web side may still be starting long after the SIP side.
        out->wait_for("✅ Web console serving on", kConsoleStart);
        ::kill(child->pid(), SIGTERM);
        const bool stopped = out->wait_for("✅ QIV Headless Backend stopped", 20s) && child->wait(10s) == 0;
        earlier += out->text();
        out.reset();
        child.reset();
        return spawn() && stopped;
    }
    ~Console() {
        if (child && !child->poll()) {
            ::kill(child->pid(), SIGTERM);
            if (out) out->wait_for("✅ QIV Headless Backend stopped", 15s);
            child->wait(10s);
        }
    }

    fs::path alarm_dir() const { return dir.path() / "userdata" / "alarm"; }
    fs::path support() const { return dir.path() / "root" / "Support"; }
    void write_settings(const ordered_json& set) {
        common::atomic_write(support() / "Set_Console.txt", set.dump(4));
    }
    ordered_json read_settings() const {
        return ordered_json::parse(common::read_file(support() / "Set_Console.txt").value_or("{}"));
    }
    void publish(const std::string& topic, const std::string& payload) {
        watcher->publish(topic, payload, 1, false).wait(5s);
    }
    // The last qiv/sip/status record that satisfies `pred`, waiting up to `limit`.
    bool status_seen(const std::function<bool(const ordered_json&)>& pred, std::chrono::milliseconds limit) {
        return test::wait_until(
            [&] {
                for (const auto& m : messages.all()) {
                    if (m.topic != "qiv/sip/status") continue;
                    const auto rec = ordered_json::parse(m.payload, nullptr, false);
                    if (!rec.is_discarded() && pred(rec)) return true;
                }
                return false;
            },
            limit);
    }
    std::vector<ordered_json> on(const std::string& topic) const {
        std::vector<ordered_json> out_msgs;
        for (const auto& m : messages.all())
            if (m.topic == topic) out_msgs.push_back(ordered_json::parse(m.payload, nullptr, false));
        return out_msgs;
    }
    // Everything the backend printed so far.
    std::string text() {
        out->wait_for("\x01", 300ms);
        return earlier + out->text();
    }
    bool registered(std::chrono::milliseconds limit = 60s) {
        return status_seen([](const ordered_json& s) { return s.value("registered", false); }, limit);
    }
    bool log_has(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return out->text().find(text) != std::string::npos || out->wait_for(text, limit);
    }
    // `phone` calls extension 101 at `own_ip`; the console rings and is answered over the broker.
    ::testing::AssertionResult answers_call_from(test::BaresipPeer& phone, const std::string& own_ip) {
        if (!phone.command("dial", "sip:101@" + own_ip + ":5062"))
            return ::testing::AssertionFailure() << "the phone did not dial";
        if (!status_seen(
                [](const ordered_json& s) { return s.value("call_info", "").rfind("Incoming:", 0) == 0; },
                10s))
            return ::testing::AssertionFailure() << "no ring\n" << text();
        publish("qiv/sip/call", R"(["Lobby", ["call"]])");
        if (!test::wait_until([&] { return phone.log().find("Call established") != std::string::npos; }, 10s))
            return ::testing::AssertionFailure() << "not answered\n" << phone.log() << text();
        return ::testing::AssertionSuccess();
    }

    test::TempDir dir{"qiv-sip-backend"};
    std::unique_ptr<common::Child> broker;
    test::MessageLog messages;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> watcher;
    std::unique_ptr<common::Child> child;
    std::unique_ptr<test::OutputWatch> out;
    // Baresip runs in a process group of its own, which a backend that does not stop leaves behind.
    test::BackendGuard guard{child, dir.path() / "root"};
    std::string earlier;  // what the backends before a restart printed
    bool ok = false;
};

#define ENTER_PRIVATE_NETWORK()                                            \
    do {                                                                   \
        std::string own_ip;                                                \
        const std::string net_error = test::enter_private_network(own_ip); \
        ASSERT_TRUE(net_error.empty()) << net_error;                       \
    } while (0)

std::string reply(const std::string& status, const std::string& extra = "", const std::string& body = "") {
    return "<send><![CDATA[\n\n" + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]st\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:door@[local_ip]:[local_port]>\n" +
           extra + "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

const std::string kAnswer = reply("SIP/2.0 200 OK", "Content-Type: application/sdp\n",
                                  "v=0\no=st 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
                                  "m=audio [media_port] RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
                                  "a=rtpmap:101 telephone-event/8000\n");

// One REGISTER, answered with a binding for an hour.
std::string accept_register() {
    return "<recv request=\"REGISTER\"/>\n" + reply("SIP/2.0 200 OK", "Expires: 3600\n");
}

std::vector<std::string> starting_with(const std::vector<std::string>& msgs, const std::string& start) {
    std::vector<std::string> out;
    for (const auto& m : msgs)
        if (m.rfind(start, 0) == 0) out.push_back(m);
    return out;
}

// A peer-to-peer console (extension 101) on the native agent.
std::function<void(ordered_json&)> on_baresip(const std::string& device,
                                              const std::vector<std::string>& codecs) {
    return [device, codecs](ordered_json& set) {
        set["sip_engine"] = "baresip";
        set["sip_audio_device"] = device;
        set["sip_account"] = {"", "101", ""};
        set["sip_codecs"] = codecs;
    };
}

// A PulseAudio of the test's own whose default microphone is silent and keeps time, for a
// console on "alsa,pulse". ALSA's null device hands out silence as fast as it is read: a console
// on it sends tens of thousands of RTP packets a second, and a peer that falls behind loses its
// DTMF among those the kernel drops.
::testing::AssertionResult start_quiet_room(test::PulseServer& pulse) {
    if (!pulse.start()) return ::testing::AssertionFailure() << pulse.error();
    if (!pulse.load_module({"module-null-source", "source_name=quiet"}) ||
        !common::run({"pactl", "set-default-source", "quiet"}).ok())
        return ::testing::AssertionFailure() << "no silent microphone";
    return ::testing::AssertionSuccess();
}

// What `phone` decoded once `seconds` more of the call than `from` samples have reached it
// (rate set); empty when they did not within 15 s.
std::vector<std::int16_t> hear_more(const test::BaresipPeer& phone, int& rate, std::size_t from,
                                    int seconds) {
    std::vector<std::int16_t> heard;
    if (!test::wait_until(
            [&] {
                heard = phone.decoded(rate);
                return rate > 0 && heard.size() >= from + static_cast<std::size_t>(seconds * rate);
            },
            15s))
        return {};
    return heard;
}

}  // namespace

// Registration at kamailio, a call from a second phone that rings and is answered over the
// broker, the call volume record, music into the call, hang-up, and a call out to the phone.
TEST(SipBackendProcess, RegistersRingsAnswersPlaysMusicAndCallsThroughARegistrar) {
    ENTER_PRIVATE_NETWORK();
    test::Kamailio registrar(kRegistrar, {{"101", "pw"}, {"102", "pw102"}});
    ASSERT_TRUE(registrar.start_error().empty()) << registrar.start_error();
    Console console([](ordered_json& set) { set["sip_account"] = {kRegistrar, "101", "pw"}; });
    ASSERT_TRUE(console.ok);
    ASSERT_TRUE(test::make_tone_file((console.alarm_dir() / "tone.wav").string(), 30));

    EXPECT_TRUE(console.registered()) << console.text();
    EXPECT_TRUE(console.log_has("📞 SIP registrar: 101@127.0.0.40"));

    test::BaresipPeer phone(
        test::BaresipPeer::Options{"<sip:102@127.0.0.40>;auth_pass=pw102;regint=600;answermode=auto"});
    ASSERT_TRUE(phone.start_error().empty()) << phone.start_error();
    ASSERT_TRUE(test::wait_until([&] { return phone.log().find("200 OK") != std::string::npos; }, 10s))
        << phone.log();

    ASSERT_TRUE(phone.command("dial", "sip:101@127.0.0.40"));
    EXPECT_TRUE(test::wait_until([&] { return !console.on("qiv/sip/incoming").empty(); }, 10s));
    EXPECT_TRUE(console.status_seen(
        [](const ordered_json& s) { return s.value("call_info", "").rfind("Incoming:", 0) == 0; }, 10s));
    EXPECT_TRUE(test::wait_until(
        [&] {
            return common::read_file(console.dir.path() / "ffplay.args").value_or("").find("ring.mp3") !=
                   std::string::npos;
        },
        10s))
        << console.text();

    console.publish("qiv/sip/call", R"(["Lobby", ["call"]])");
    ASSERT_TRUE(
        test::wait_until([&] { return phone.log().find("Call established") != std::string::npos; }, 10s))
        << phone.log() << console.text();

    console.publish("qiv/sip/call", R"(["", ["volume", -1, 40]])");
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto v = common::read_file(console.support() / "sip_volume.json");
            return v && ordered_json::parse(*v, nullptr, false) == ordered_json{{"rx", 40}};
        },
        5s));

    console.publish("qiv/sip/music",
                    R"({"console_name": "", "action": "play_music", "music_path": "alarm/tone.wav"})");
    EXPECT_TRUE(console.log_has("🎵 SIP music started: "));
    // The tone reaches the phone: most of its last second.
    int rate = 0;
    std::vector<std::int16_t> last;
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto heard = phone.decoded(rate);
            if (rate <= 0 || heard.size() < static_cast<std::size_t>(rate)) return false;
            last.assign(heard.end() - rate, heard.end());
            return test::tone_share(last, rate, 1000) > 0.5;
        },
        15s))
        << "tone share of the last second: " << test::tone_share(last, rate, 1000);

    console.publish("qiv/sip/call", R"(["Console", ["hangup"]])");
    EXPECT_TRUE(console.status_seen(
        [](const ordered_json& s) { return s.value("registered", false) && !s.value("in_call", true); }, 5s));
    EXPECT_TRUE(
        test::wait_until([&] { return phone.log().find("session closed") != std::string::npos; }, 10s))
        << phone.log();

    const auto calls_before = phone.log().size();
    console.publish("qiv/sip/call", R"(["", ["call", "102", "1", 100, 100, "0"]])");
    EXPECT_TRUE(test::wait_until(
        [&] {
            return phone.log().find("answering call on line 1 from sip:101@127.0.0.40", calls_before) !=
                   std::string::npos;
        },
        2500ms))
        << phone.log().substr(calls_before);
}

// The quick open to a station that answers sends the code inside the call and reports success;
// to one that only rings it hangs up after 8 s and reports failure.
TEST(SipBackendProcess, QuickOpenSendsTheCodeToAnAnsweringStationOnly) {
    ENTER_PRIVATE_NETWORK();
    Console console([](ordered_json& set) {
        set["sip_account"] = ordered_json::array();
        set["sip_enabled"] = false;
    });
    ASSERT_TRUE(console.ok);
    ASSERT_TRUE(console.log_has("📞 P2P mode enabled (no registrar) — direct IP calls only", 30s))
        << console.text();

    test::TempDir logs;
    test::Sipp answering(logs.path(), "127.0.0.31",
                         "<recv request=\"INVITE\"/>\n" + kAnswer + "<recv request=\"ACK\"/>\n" +
                             "<recv request=\"INFO\"/>\n" + reply("SIP/2.0 200 OK") +
                             "<recv request=\"BYE\"/>\n" + reply("SIP/2.0 200 OK"));
    ASSERT_TRUE(answering.ready());
    console.publish("qiv/sip/door_quick_open",
                    R"({"console_name": "Lobby", "target_ip": "127.0.0.31", "extension": "7"})");
    EXPECT_EQ(answering.wait_exit(20s), 0) << answering.errors() << console.text();
    EXPECT_TRUE(test::wait_until([&] { return !console.on("qiv/sip/door_status").empty(); }, 5s));
    EXPECT_EQ(console.on("qiv/sip/door_status").at(0),
              (ordered_json{{"ok", true}, {"ip", "127.0.0.31"}, {"mode", "quick_open"}}));
    const auto infos = starting_with(answering.received(), "INFO ");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].find("Signal=#"), std::string::npos) << infos[0];
    EXPECT_EQ(starting_with(answering.received(), "INVITE ").at(0).rfind("INVITE sip:7@127.0.0.31:5060 ", 0),
              0u);

    test::Sipp ringing(logs.path(), "127.0.0.32",
                       "<recv request=\"INVITE\"/>\n" + reply("SIP/2.0 180 Ringing") +
                           "<recv request=\"CANCEL\" optional=\"true\" next=\"cancel\"/>\n"
                           "<recv request=\"BYE\"/>\n" +
                           reply("SIP/2.0 200 OK") + "<nop next=\"end\"/>\n<label id=\"cancel\"/>\n" +
                           reply("SIP/2.0 200 OK"));
    ASSERT_TRUE(ringing.ready());
    const auto start = std::chrono::steady_clock::now();
    console.publish("qiv/sip/door_quick_open", R"({"target_ip": "127.0.0.32", "target_port": 0})");
    ASSERT_TRUE(test::wait_until([&] { return console.on("qiv/sip/door_status").size() == 2; }, 15s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 8s);
    EXPECT_LT(took, 11s);
    EXPECT_EQ(console.on("qiv/sip/door_status").at(1),
              (ordered_json{{"ok", false}, {"ip", "127.0.0.32"}, {"mode", "quick_open"}}));
    EXPECT_TRUE(console.log_has("⚠️ quick-open: call not answered"));
    EXPECT_TRUE(starting_with(ringing.received(), "INFO ").empty());
}

// Commands that must not become calls send no INVITE and say why; the next good command still
// reaches the registrar.
TEST(SipBackendProcess, RefusesBadCommandsAndTakesTheNextOne) {
    ENTER_PRIVATE_NETWORK();
    test::Kamailio registrar(kRegistrar, {{"101", "pw"}});
    ASSERT_TRUE(registrar.start_error().empty()) << registrar.start_error();
    Console console([](ordered_json& set) { set["sip_account"] = {kRegistrar, "101", "pw"}; });
    ASSERT_TRUE(console.ok);
    ASSERT_TRUE(console.registered()) << console.text();

    struct Row {
        const char* topic;
        std::string payload;
        const char* log_line;
    };
    const Row rows[] = {
        {"qiv/sip/call", R"(["Kitchen", ["call", "105"]])", "qiv/sip/call for console 'Kitchen' ignored"},
        {"qiv/sip/call", R"(["", ["call", "105")", "Error handling qiv/sip/call: "},
        {"qiv/sip/call", "[\"\", [\"call\", \"105\\r\\nX-Evil: 1\"]]",
         "number '105\\x0d\\x0aX-Evil: 1' cannot"},
        {"qiv/sip/call", R"(["", ["paging", "105<sip:666@evil>"]])", "number '105<sip:666@evil>' cannot"},
        {"qiv/sip/p2p_call", R"({"target_ip": "127.0.0.50", "extension": "1;transport=tcp"})",
         "P2P call refused: extension '1;transport=tcp'"},
        {"qiv/sip/p2p_call", R"({"target_ip": "127.0.0.50>", "extension": "1"})", "P2P call refused: target"},
        {"qiv/sip/p2p_call", R"({"target_ip": "127.0.0.50", "target_port": 70000})",
         "P2P call refused: port 70000"},
        {"qiv/sip/door_quick_open", R"({"target_ip": "127.0.0.50", "dtmf": "#\r\nSignal=9"})",
         "door quick open refused: DTMF code"},
        {"qiv/sip/door_quick_open", R"({"console_name": "Console", "target_ip": "127.0.0.50"})", nullptr},
    };
    for (const auto& r : rows) {
        console.publish(r.topic, r.payload);
        if (r.log_line) {
            EXPECT_TRUE(console.log_has(r.log_line, 5s)) << r.payload;
        }
    }
    // Calls are queued for the one-second pass in their order: once this one has been answered,
    // any call queued by the rows above has gone out before it, and its INVITE is in the text.
    console.publish("qiv/sip/call", R"(["Console", ["call", "105"]])");
    // The registrar knows no 105: its answer shows the INVITE reached it.
    EXPECT_TRUE(console.log_has("❌ SIP CALL failed: 404 Not Found")) << console.text();
    const std::string text = console.text();
    const auto sent = text.find("📞 Sent INVITE to ");
    ASSERT_NE(sent, std::string::npos);
    EXPECT_EQ(text.find("📞 Sent INVITE to ", sent + 1), std::string::npos);
    EXPECT_EQ(text.compare(sent, 40, "📞 Sent INVITE to sip:105@127.0.0.40 ("), 0) << text.substr(sent, 60);
}

// Call commands are retained: long numbers (digits, blanks, an address over and over) that make
// a backtracking matcher walk far neither crash the backend nor its next start, and the next
// real call still reaches the registrar.
TEST(SipBackendProcess, LongNumbersNeitherCrashTheAgentNorStopTheNextCall) {
    ENTER_PRIVATE_NETWORK();
    test::Kamailio registrar(kRegistrar, {{"101", "pw"}});
    ASSERT_TRUE(registrar.start_error().empty()) << registrar.start_error();
    Console console([](ordered_json& set) { set["sip_account"] = {kRegistrar, "101", "pw"}; });
    ASSERT_TRUE(console.ok);
    ASSERT_TRUE(console.registered()) << console.text();
    const auto after = [&](const std::string& needle, std::size_t from, std::chrono::milliseconds limit) {
        return test::wait_until([&] { return console.text().find(needle, from) != std::string::npos; },
                                limit);
    };
    std::string near;
    while (near.size() < 200000) near += "127.0.0.";
    // Each one is taken (dialled; blanks trim to nothing, a plain answer) before the next comes.
    for (const auto& number : {std::string(200000, '7'), std::string(200000, ' '), near}) {
        const auto from = console.text().size();
        ASSERT_TRUE(console.watcher
                        ->publish("qiv/sip/call", ordered_json::array({"", {"call", number}}).dump(), 1, true)
                        .wait(5s));
        const bool blank = number.front() == ' ';
        EXPECT_TRUE(after(blank ? "📞 SIP call from web: [\"call\", \"   "
                                : "Outgoing SIP call: sip:" + number.substr(0, 20),
                          from, 20s))
            << console.text().substr(from);
        console.publish("qiv/sip/call", R"(["Console", ["hangup"]])");
    }
    const auto next_call_reaches_the_registrar = [&] {
        const auto from = console.text().size();
        console.publish("qiv/sip/call", R"(["Console", ["hangup"]])");
        console.publish("qiv/sip/call", R"(["Console", ["call", "105"]])");
        return after("❌ SIP CALL failed: 404 Not Found", from, 60s);
    };
    EXPECT_TRUE(next_call_reaches_the_registrar()) << console.text();
    ASSERT_FALSE(console.child->poll()) << console.text();
    // The last one is retained: the next start dials it again.
    const auto restarted = console.text().size();
    ASSERT_TRUE(console.restart()) << console.text();
    ASSERT_TRUE(after("📞 SIP REGISTERED successfully", restarted, 60s)) << console.text();
    EXPECT_TRUE(after("Outgoing SIP call: sip:127.0.0.127.0.0.", restarted, 20s)) << console.text();
    EXPECT_TRUE(next_call_reaches_the_registrar()) << console.text();
    EXPECT_FALSE(console.child->poll()) << console.text();
    console.watcher->publish("qiv/sip/call", "", 1, true).wait(5s);
}

// A settings rebuild ends the old binding before the new account registers; an INFO inside a
// call is answered.
TEST(SipBackendProcess, RebuildUnregistersTheOldBindingAndInfoInACallIsAnswered) {
    ENTER_PRIVATE_NETWORK();
    test::TempDir logs;
    const std::string kSippRegistrar = "127.0.0.51";
    test::Sipp registrar(
        logs.path(), kSippRegistrar,
        accept_register() + "<recv request=\"REGISTER\"/>\n" + reply("SIP/2.0 200 OK", "Expires: 0\n"), {},
        5060);
    ASSERT_TRUE(registrar.ready());
    Console console([&](ordered_json& set) { set["sip_account"] = {kSippRegistrar, "101", "pw"}; });
    ASSERT_TRUE(console.ok);
    ASSERT_TRUE(console.registered()) << console.text();

    // A door station calls; once answered it sends DTMF by INFO and expects 200, then hangs up.
    const std::string ruri = "sip:101@127.0.0.1:" + std::to_string(kConsoleSipPort);
    auto request = [&](const std::string& method, int cseq, const std::string& extra,
                       const std::string& body) {
        return "<send><![CDATA[\n\n" + method + " " + ruri +
               " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
               "From: <sip:door@[local_ip]:[local_port]>;tag=[pid]d\nTo: <" +
               ruri + ">" + (method == "INVITE" ? "" : "[peer_tag_param]") +
               "\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
               "\nContact: <sip:door@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + extra +
               "Content-Length: [len]\n\n" + body + "]]></send>\n";
    };
    test::Sipp door(
        logs.path(), "127.0.0.52",
        request("INVITE", 1, "Content-Type: application/sdp\n",
                "v=0\no=door 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
                "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n") +
            "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
            "<recv response=\"180\" optional=\"true\"/>\n<recv response=\"200\" rrs=\"true\"/>\n" +
            request("ACK", 1, "", "") +
            request("INFO", 2, "Content-Type: application/dtmf-relay\n", "Signal=5\nDuration=160\n") +
            "<recv response=\"200\"/>\n" + request("BYE", 3, "", "") + "<recv response=\"200\"/>\n",
        {"127.0.0.1:" + std::to_string(kConsoleSipPort)});
    ASSERT_TRUE(door.ready());
    ASSERT_TRUE(console.status_seen(
        [](const ordered_json& s) { return s.value("call_info", "").rfind("Incoming:", 0) == 0; }, 10s))
        << console.text();
    console.publish("qiv/sip/call", R"(["", ["call", ""]])");
    EXPECT_EQ(door.wait_exit(20s), 0) << door.errors() << console.text();

    auto set = console.read_settings();
    set["sip_account"] = {kSippRegistrar, "103", "pw"};
    console.write_settings(set);
    console.publish("qiv/sip/settings", "{}");
    EXPECT_EQ(registrar.wait_exit(20s), 0) << registrar.errors() << console.text();
    const auto regs = starting_with(registrar.received(), "REGISTER ");
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_NE(regs[1].find("sip:101@"), std::string::npos) << regs[1];
    EXPECT_NE(regs[1].find("Expires: 0"), std::string::npos) << regs[1];
    // Only then does the new account register.
    EXPECT_TRUE(console.log_has("📞 Registering new SIP account: 103@127.0.0.51"));
    const std::string text = console.text();
    EXPECT_LT(text.find("✅ UNREGISTER confirmed by server for 101@127.0.0.51"),
              text.find("📞 Registering new SIP account: 103@127.0.0.51"));
}

// The native agent behind the facade: a G.722-only phone calls in and rings the console, the
// broker's answer reaches baresip, the codec probe reports G722, and when another program
// takes baresip's control socket the link is repaired and a direct call still goes out.
TEST(SipBackendProcess, BaresipEngineRingsAnswersProbesTheCodecAndRepairsItsControlLink) {
    std::string own_ip;
    ASSERT_EQ(test::enter_private_network(own_ip), "");
    test::PulseServer pulse;
    ASSERT_TRUE(start_quiet_room(pulse));
    Console console(on_baresip("alsa,pulse", {"G722", "PCMU"}));
    ASSERT_TRUE(console.ok);
    ASSERT_TRUE(console.log_has("📞 SIP engine = baresip (native), audio device = alsa,pulse", kConsoleStart))
        << console.text();
    ASSERT_TRUE(console.log_has("[baresip] ctrl_tcp connected 127.0.0.1:4444", 20s)) << console.text();
    ASSERT_TRUE(console.log_has("[baresip-adapter] engine started=True", 20s)) << console.text();

    test::BaresipPeer phone(
        test::BaresipPeer::Options{"<sip:122@127.0.0.1>;regint=0;answermode=auto;audio_codecs=G722/16000/1"});
    ASSERT_TRUE(phone.start_error().empty()) << phone.start_error();
    ASSERT_TRUE(phone.command("dial", "sip:101@" + own_ip + ":5062"));
    ASSERT_TRUE(test::wait_until([&] { return !console.on("qiv/sip/incoming").empty(); }, 10s))
        << console.text();
    const auto notice = console.on("qiv/sip/incoming").front();
    EXPECT_EQ(notice.value("caller", ""), "122") << notice.dump();
    EXPECT_EQ(notice.value("peer_ip", ""), "127.0.0.1") << notice.dump();
    EXPECT_EQ(notice.value("state", ""), "INCOMING");
    EXPECT_TRUE(console.status_seen(
        [](const ordered_json& s) {
            return s.value("in_call", false) &&
                   s.value("call_info", "").rfind("Incoming: sip:122@127.0.0.1", 0) == 0;
        },
        10s));

    console.publish("qiv/sip/call", R"(["Lobby", ["call"]])");
    ASSERT_TRUE(
        test::wait_until([&] { return phone.log().find("Call established") != std::string::npos; }, 10s))
        << phone.log() << console.text();
    EXPECT_TRUE(console.status_seen(
        [](const ordered_json& s) { return s.value("in_call", false) && s.value("codec", "") == "G722"; },
        10s))
        << console.text();
    EXPECT_TRUE(console.log_has("[baresip-adapter] negotiated codec: G722"));

    console.publish("qiv/sip/call", R"(["", ["hangup"]])");
    EXPECT_TRUE(console.status_seen([](const ordered_json& s) { return !s.value("in_call", true); }, 10s));
    EXPECT_TRUE(
        test::wait_until([&] { return phone.log().find("session closed") != std::string::npos; }, 10s))
        << phone.log();

    // Another program takes the single control connection.
    {
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(4444);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        EXPECT_TRUE(console.log_has("[baresip] ctrl_tcp closed by peer — reconnecting", 10s))
            << console.text();
        ::close(other);
    }
    EXPECT_TRUE(console.log_has("[baresip] ctrl_tcp re-established", 10s)) << console.text();

    const auto calls_before = phone.log().size();
    console.publish("qiv/sip/p2p_call",
                    R"({"target_ip": "127.0.0.1", "target_port": 25060, "extension": "122"})");
    EXPECT_TRUE(test::wait_until(
        [&] { return phone.log().find("Call established", calls_before) != std::string::npos; }, 10s))
        << phone.log().substr(calls_before) << console.text();
    EXPECT_TRUE(console.status_seen(
        [](const ordered_json& s) {
            return s.value("in_call", false) &&
                   s.value("call_info", "").find("sip:122@127.0.0.1") != std::string::npos;
        },
        10s));

    // A door station calling the console by address alone on 5060 is redirected to baresip.
    EXPECT_TRUE(console.log_has("[baresip-adapter] P2P redirect shim started: :5060 -> 101@"))
        << console.text();
    // Like a real station it repeats its INVITE over UDP until answered: the redirect, a
    // program of its own, may still be coming up when the call goes out.
    test::TempDir logs;
    test::Sipp door(
        logs.path(), own_ip,
        "<send retrans=\"500\"><![CDATA[\n\nINVITE sip:[remote_ip]:[remote_port] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:door@[local_ip]:[local_port]>;tag=[pid]d\nTo: <sip:[remote_ip]:[remote_port]>\n"
        "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:door@[local_ip]:[local_port]>\n"
        "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n<recv response=\"302\"/>\n",
        {own_ip + ":5060"}, 5070);
    ASSERT_TRUE(door.ready());
    EXPECT_EQ(door.wait_exit(20s), 0) << door.errors();
    const auto replies = starting_with(door.received(), "SIP/2.0 302");
    // One redirect for each INVITE that reached it.
    ASSERT_FALSE(replies.empty()) << door.errors();
    for (const auto& r : replies)
        EXPECT_NE(r.find("Contact: <sip:101@" + own_ip + ":5062>"), std::string::npos) << r;
}

// A backend killed without its stop leaves its SIP agent running on the agent's ports; the next
// start ends that one before it starts its own, and leaves alone what is not such a leftover.
TEST(SipBackendProcess, AgentLeftByAKilledBackendEndsAtTheNextStart) {
    std::string own_ip;
    ASSERT_EQ(test::enter_private_network(own_ip), "");
    Console console(on_baresip("alsa,null", {"PCMU"}));
    ASSERT_TRUE(console.ok);
    ASSERT_TRUE(console.log_has("[baresip-adapter] engine started=True", kConsoleStart)) << console.text();
    const auto agent_pid = [&](std::size_t from) {
        const std::string text = console.out->text();
        const auto at = text.find("[baresip] process started (pid=", from);
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 31);
    };
    const pid_t agent = agent_pid(0);
    ASSERT_GT(agent, 0) << console.text();
    // This console's marker as its children carry it.
    std::string marker;
    for (const auto& var :
         common::split(common::read_file("/proc/" + std::to_string(agent) + "/environ").value_or(""), '\0'))
        if (var.starts_with("QIV_CONSOLE_ROOT=")) marker = var.substr(17);
    ASSERT_FALSE(marker.empty());
    // Not leftovers of this console: one that may outlive its starter, and another console's.
    common::Child::Options keep;
    keep.may_outlive_us = true;
    keep.extra_env["QIV_CONSOLE_ROOT"] = marker;
    auto kept = common::Child::spawn({"sleep", "600"}, keep);
    common::Child::Options other;
    other.extra_env = {{"QIV_CONSOLE_ROOT", marker + "other/"},
                       {common::kStarterEnv, std::to_string(agent) + ":1"}};
    auto others = common::Child::spawn({"sleep", "600"}, other);
    ASSERT_TRUE(kept && others);

    ::kill(console.child->pid(), SIGKILL);
    ASSERT_TRUE(console.child->wait(10s));
    console.earlier += console.out->text();
    console.out.reset();
    console.child.reset();
    ASSERT_TRUE(test::process_running(agent)) << "the agent ended with the backend";

    ASSERT_TRUE(console.spawn());
    EXPECT_TRUE(console.log_has("🧹 Ending baresip (PID " + std::to_string(agent) + ")", kConsoleStart))
        << console.text();
    EXPECT_TRUE(test::wait_until([&] { return !test::process_running(agent); }, 10s));
    ASSERT_TRUE(console.log_has("[baresip-adapter] engine started=True", kConsoleStart)) << console.text();
    EXPECT_NE(agent_pid(0), agent);
    EXPECT_FALSE(kept->poll());
    EXPECT_FALSE(others->poll());
}

// The quick open under the native agent: the code goes out only once the station has answered,
// and a station that only rings is given up after the wait with a failed door status.
TEST(SipBackendProcess, BaresipQuickOpenSendsTheCodeOnlyAfterTheStationAnswers) {
    std::string own_ip;
    ASSERT_EQ(test::enter_private_network(own_ip), "");
    test::PulseServer pulse;
    ASSERT_TRUE(start_quiet_room(pulse));
    Console console(on_baresip("alsa,pulse", {"PCMU"}));
    ASSERT_TRUE(console.ok);
    ASSERT_TRUE(console.log_has("[baresip-adapter] engine started=True", kConsoleStart)) << console.text();

    test::BaresipPeer door(test::BaresipPeer::Options{"<sip:7@127.0.0.1>;regint=0;answermode=manual"});
    ASSERT_TRUE(door.start_error().empty()) << door.start_error();
    auto door_status = [&] { return console.on("qiv/sip/door_status"); };

    console.publish(
        "qiv/sip/door_quick_open",
        R"({"console_name": "Lobby", "target_ip": "127.0.0.1", "target_port": 25060, "extension": "7"})");
    ASSERT_TRUE(test::wait_until([&] { return door.log().find("Incoming call") != std::string::npos; }, 10s))
        << door.log() << console.text();
    // Ringing, not answered: nothing may be sent yet. The console polls the call in its own
    // process on real time, and nothing shows each look: only a stretch of ringing can show it.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(door.log().find("received event:"), std::string::npos) << door.log();
    ASSERT_TRUE(door.command("accept"));
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::wait_until([&] { return !door_status().empty(); }, 10s)) << console.text();
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 1500ms);
    EXPECT_EQ(door_status().at(0), (ordered_json{{"ok", true}, {"ip", "127.0.0.1"}, {"mode", "quick_open"}}));
    EXPECT_TRUE(
        test::wait_until([&] { return door.log().find("received event: '#'") != std::string::npos; }, 5s))
        << door.log();
    EXPECT_LT(door.log().find("Call established"), door.log().find("received event:")) << door.log();
    ASSERT_TRUE(test::wait_until([&] { return door.log().find("terminated") != std::string::npos; }, 10s))
        << door.log();

    const auto before = door.log().size();
    const auto start = std::chrono::steady_clock::now();
    console.publish("qiv/sip/door_quick_open",
                    R"({"target_ip": "127.0.0.1", "target_port": 25060, "extension": "7", "dtmf": "5"})");
    ASSERT_TRUE(test::wait_until([&] { return door_status().size() == 2; }, 15s)) << console.text();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 8s);
    EXPECT_LT(took, 11s);
    EXPECT_EQ(door_status().at(1),
              (ordered_json{{"ok", false}, {"ip", "127.0.0.1"}, {"mode", "quick_open"}}));
    EXPECT_TRUE(console.log_has("⚠️ quick-open: call not answered"));
    const std::string second = door.log().substr(before);
    EXPECT_NE(second.find("Incoming call"), std::string::npos) << second;
    EXPECT_EQ(second.find("received event:"), std::string::npos) << second;
    // The ringing call was ended at the station too.
    EXPECT_TRUE(
        test::wait_until([&] { return door.log().find("session closed", before) != std::string::npos; }, 5s))
        << door.log().substr(before);
}

namespace {

// State column of a PulseAudio sink ("SUSPENDED", "IDLE", "RUNNING"), empty when absent.
std::string sink_state(const std::string& name) {
    const auto r = common::run({"pactl", "list", "sinks", "short"});
    for (const auto& line : common::split(r.out, '\n')) {
        const auto cols = common::split(line, '\t');
        if (cols.size() > 4 && cols[1] == name) return common::trim(cols[4]);
    }
    return {};
}

// Share of 50 ms blocks that are mostly the 1 kHz tone: the relay through PulseAudio and ALSA
// drops the odd packet, which would spoil one measure over the whole stretch.
double tone_blocks(const std::vector<std::int16_t>& x, int rate) {
    const std::size_t n = static_cast<std::size_t>(rate / 20);
    int blocks = 0, hits = 0;
    for (std::size_t i = 0; n > 0 && i + n <= x.size(); i += n, ++blocks)
        if (test::tone_share(std::vector<std::int16_t>(x.begin() + i, x.begin() + i + n), rate, 1000) > 0.5)
            ++hits;
    return blocks ? static_cast<double>(hits) / blocks : 0;
}

}  // namespace

// Music into a call under the native agent: the peer hears the file, the local speaker is muted
// meanwhile, and stopping puts the call's own source and speaker level back. The engine's start
// resumes a sound card an earlier run left suspended. amixer is a stand-in: there is no card 0.
TEST(SipBackendProcess, BaresipCallMusicReachesThePeerAndStoppingRestoresSourceAndLevel) {
    std::string own_ip;
    ASSERT_EQ(test::enter_private_network(own_ip), "");
    test::PulseServer pulse;
    ASSERT_TRUE(start_quiet_room(pulse));
    ASSERT_TRUE(common::run({"pactl", "suspend-sink", "hw_out", "1"}).ok());
    ASSERT_EQ(sink_state("hw_out"), "SUSPENDED");

    test::TempDir tools;
    const auto amixer_log = tools.path() / "amixer.log";
    common::write_file(tools.path() / "amixer",
                       "#!/bin/sh\necho \"$*\" >> " + amixer_log.string() + "\nexit 0\n");
    fs::permissions(tools.path() / "amixer", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    test::ScopedEnv with_amixer("PATH", tools.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    auto speaker_levels = [&] {
        std::vector<std::string> out;
        for (const auto& line : common::split(common::read_file(amixer_log).value_or(""), '\n'))
            if (line.starts_with("-c 0 sset QIV Baresip Speaker ")) out.push_back(line.substr(30));
        return out;
    };

    Console console(on_baresip("alsa,pulse", {"PCMU"}));
    ASSERT_TRUE(console.ok);
    ASSERT_TRUE(test::make_tone_file((console.alarm_dir() / "tone.wav").string(), 30));
    ASSERT_TRUE(console.log_has("[baresip-adapter] engine started=True", kConsoleStart)) << console.text();
    EXPECT_NE(sink_state("hw_out"), "SUSPENDED");

    // Above the top of the scale before any call: stored as 150.
    console.publish("qiv/sip/call", R"(["", ["volume", -1, 200]])");
    ASSERT_TRUE(test::wait_until([&] { return !speaker_levels().empty(); }, 5s)) << console.text();
    EXPECT_EQ(speaker_levels().back(), "150%");

    test::BaresipPeer phone(test::BaresipPeer::Options{"<sip:122@127.0.0.1>;regint=0;answermode=auto"});
    ASSERT_TRUE(phone.start_error().empty()) << phone.start_error();
    ASSERT_TRUE(console.answers_call_from(phone, own_ip));

    console.publish("qiv/sip/music",
                    R"({"console_name": "", "action": "play_music", "music_path": "alarm/tone.wav"})");
    ASSERT_TRUE(
        console.log_has("[baresip-adapter] SIP music streaming started via alsa,qiv_sip_music_source"))
        << console.text();
    EXPECT_TRUE(console.log_has("🎵 SIP baresip music started: "));
    EXPECT_EQ(speaker_levels().back(), "0%");
    // Three seconds of the call after the music started; the last two are judged.
    int rate = 0;
    auto heard = hear_more(phone, rate, phone.decoded(rate).size(), 3);
    ASSERT_FALSE(heard.empty()) << "the call went silent";
    heard.erase(heard.begin(), heard.end() - 2 * rate);
    EXPECT_GT(tone_blocks(heard, rate), 0.5) << console.text();

    console.publish("qiv/sip/music", R"({"console_name": "", "action": "stop_music"})");
    ASSERT_TRUE(console.log_has("🎵 SIP baresip music stopped")) << console.text();
    EXPECT_EQ(speaker_levels().back(), "150%");
    for (const auto& in : pulse.inputs()) EXPECT_NE(in.sink, "qiv_sip_music") << "music player left running";
    // Whatever still reaches the music sink no longer goes into the call.
    auto other = common::Child::spawn(
        {"paplay", "--device=qiv_sip_music", (console.alarm_dir() / "tone.wav").string()});
    ASSERT_TRUE(other);
    const auto heard_before = phone.decoded(rate).size();
    // Three more seconds of the call, the player's start among them; the last two are judged.
    heard = hear_more(phone, rate, heard_before, 3);
    ASSERT_FALSE(heard.empty()) << "the call went silent";
    heard.erase(heard.begin(), heard.end() - 2 * rate);
    EXPECT_LT(tone_blocks(heard, rate), 0.1);
    other->terminate();
    other->wait(5s);
    EXPECT_EQ(console.text().find("set_source failed"), std::string::npos) << console.text();
}

namespace {

// The Xvfb servers a backend left on `displays`, ended by the pids in their lock files once the
// backend has gone (they outlive it by design; as subreaper we reap them).
struct XServerCleanup {
    std::vector<std::string> displays;
    ~XServerCleanup() {
        for (const auto& d : displays) {
            const auto lock = common::read_file("/tmp/.X" + d.substr(1) + "-lock");
            if (!lock) continue;
            const pid_t pid = std::atoi(common::trim(*lock).c_str());
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            test::wait_until([&] { return !fs::exists("/tmp/.X11-unix/X" + d.substr(1)); }, 5s);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Whether a live server holds display `d`: its lock names a running process. A killed server's
// leftover files hold nothing; Xvfb replaces them.
bool display_held(const std::string& d) {
    const auto lock = common::read_file("/tmp/.X" + d.substr(1) + "-lock");
    if (!lock) return false;
    const pid_t pid = std::atoi(common::trim(*lock).c_str());
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Processes whose command line begins with these arguments.
int processes_running(const std::vector<std::string>& argv_start) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto cmdline = common::read_file(e.path() / "cmdline");
        if (!cmdline || cmdline->empty()) continue;
        const auto args = common::split(*cmdline, '\0');
        bool match = args.size() >= argv_start.size();
        for (std::size_t i = 0; match && i < argv_start.size(); ++i)
            match = i == 0 ? fs::path(args[0]).filename() == argv_start[0] : args[i] == argv_start[i];
        n += match;
    }
    return n;
}

bool opens_display(const std::string& display, const std::string& xauthority) {
    common::RunOptions o;
    o.timeout = 5s;
    o.extra_env = {{"DISPLAY", display}, {"XAUTHORITY", xauthority}};
    return common::run({"xdpyinfo"}, o).ok();
}

}  // namespace

// SIP video under the native agent: the hidden displays come up with a cookie of their own, a
// caller's video shows in baresip's window on :21, the camera renderer runs on :22 for the
// length of the call, and a settings rebuild starts no second server.
TEST(SipBackendProcess, BaresipVideoDrawsOnTheHiddenDisplayAndRendersTheSelfView) {
    std::string own_ip;
    ASSERT_EQ(test::enter_private_network(own_ip), "");
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The displays have fixed names: another checkout's run may still hold them.
    ASSERT_TRUE(test::wait_until([] { return !display_held(":21") && !display_held(":22"); }, 120s));
    XServerCleanup servers{{":21", ":22"}};
    test::PulseServer pulse;
    ASSERT_TRUE(start_quiet_room(pulse));
    auto settings = on_baresip("alsa,pulse", {"PCMU"});
    // The console's fixed temporary files go to the test's folder.
    test::TempDir tmp;
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    Console console([&](ordered_json& set) {
        settings(set);
        set["sip_video_enabled"] = true;
        set["sip_video_device"] = "x11grab,:22.0";
    });
    ASSERT_TRUE(console.ok);
    const fs::path renders = console.dir.path() / "gst.args";
    common::write_file(console.dir.path() / "bin" / "gst-launch-1.0",
                       "#!/bin/sh\nprintf '%s\\n' $$ \"$DISPLAY\" \"$XAUTHORITY\" \"$@\" > " +
                           renders.string() + "\nexec sleep 60\n");
    fs::permissions(console.dir.path() / "bin" / "gst-launch-1.0", fs::perms::owner_all);
    for (const char* line :
         {"📹 SIP video ON (640x480@15, dev=x11grab,:22.0)", "📹 headless Xvfb up on :21 (640x480)",
          "📹 SIP video → headless display :21 (in-page MSE)", "📹 self-view Xvfb up on :22 (640x480)",
          "📹 SIP self-view enabled (camera → :22, call-gated)", "[baresip-adapter] engine started=True"})
        ASSERT_TRUE(console.log_has(line, 30s)) << line << "\n" << console.text();
    const std::string xauth = (console.support() / "sip_video.xauth").string();
    EXPECT_TRUE(fs::exists(tmp.path() / ".qiv_blank_cursor.xbm"));
    for (const char* d : {":21", ":22"}) {
        EXPECT_TRUE(opens_display(d, xauth)) << d;
        EXPECT_FALSE(opens_display(d, "/dev/null")) << d;
    }

    test::BaresipPeer phone(test::BaresipPeer::Options{
        "<sip:122@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMU/8000/1",
        {"module fakevideo.so", "module vp8.so", "video_source fakevideo,nil", "video_size 320x240"}});
    ASSERT_TRUE(phone.start_error().empty()) << phone.start_error();
    ASSERT_TRUE(console.answers_call_from(phone, own_ip));

    // baresip's window on the hidden display, titled with the peer and its picture size.
    std::string windows;
    EXPECT_TRUE(test::wait_until(
        [&] {
            windows = test::xdotool_on(
                ":21", {"search", "--onlyvisible", "--name", "^sip:122@.* - 320 x 240$"}, xauth);
            return !common::trim(windows).empty();
        },
        15s))
        << console.text() << phone.log();
    // Centred on the relayed picture by a helper that shows the cookie too.
    const std::string window = common::trim(windows).substr(0, common::trim(windows).find('\n'));
    EXPECT_TRUE(test::wait_until(
        [&] {
            return test::xdotool_on(":21", {"getwindowgeometry", "--shell", window}, xauth)
                       .find("X=160\nY=120\n") != std::string::npos;
        },
        10s));

    std::vector<std::string> render;
    ASSERT_TRUE(test::wait_until(
        [&] {
            render = common::split(common::trim(common::read_file(renders).value_or("")), '\n');
            return render.size() > 3;
        },
        10s))
        << console.text();
    const pid_t renderer = std::atoi(render[0].c_str());
    EXPECT_EQ(
        std::vector<std::string>(render.begin() + 1, render.end()),
        (std::vector<std::string>{":22", xauth, "-q", "v4l2src", "device=/dev/video0", "!", "decodebin", "!",
                                  "videoconvert", "!", "videoscale", "!", "video/x-raw,width=640,height=480",
                                  "!", "ximagesink", "sync=false"}));
    EXPECT_EQ(::kill(renderer, 0), 0);

    console.publish("qiv/sip/call", R"(["", ["hangup"]])");
    EXPECT_TRUE(test::wait_until([&] { return ::kill(renderer, 0) != 0; }, 10s)) << console.text();

    // A rebuild finds its own servers still up.
    console.publish("qiv/sip/settings", "{}");
    ASSERT_TRUE(test::wait_until(
        [&] {
            const std::string t = console.text();
            return t.find("[baresip-adapter] engine started=True") !=
                   t.rfind("[baresip-adapter] engine started=True");
        },
        30s))
        << console.text();
    const std::string text = console.text();
    EXPECT_EQ(text.find("📹 headless Xvfb up"), text.rfind("📹 headless Xvfb up")) << text;
    EXPECT_EQ(text.find("reusing existing headless display"), std::string::npos) << text;
    EXPECT_EQ(processes_running({"Xvfb", ":21"}), 1);
    EXPECT_EQ(processes_running({"Xvfb", ":22"}), 1);
}

TEST(SipBackendProcess, DoorUnlockOpensTheStationsOfTheDoorFileAndReloadTakesNewOnes) {
    ENTER_PRIVATE_NETWORK();
    // Relays the console started are ended after it (its web console restarts a relay that dies).
    test::TempDir relay_dir("qiv-door-relay");
    const fs::path relay_args = relay_dir.path() / "go2rtc.args";
    const struct EndRelays {
        fs::path args;
        ~EndRelays() {
            for (const auto& line : common::split(common::read_file(args).value_or(""), '\n'))
                if (const int pid = std::atoi(line.c_str()); pid > 0) ::kill(pid, SIGTERM);
        }
    } end_relays{relay_args};
    test::DoorStationStandIn first(
        {.password = "first-pw", .answers = {{"/fcgi/do?action=OpenDoor&DoorNum=1", 200}}});
    test::DoorStationStandIn second({.password = "second-pw",
                                     .auth = test::DoorStationStandIn::Auth::Digest,
                                     .answers = {{"/cgi-bin/ConfigManApp.com?egs&output1=OUT1_SOS", 200}}});
    const auto entry = [](const char* id, const test::DoorStationStandIn& s, const std::string& pw) {
        return ordered_json{
            {"id", id}, {"ip", "127.0.0.1"}, {"port", s.port()}, {"password", common::base64_encode(pw)}};
    };
    auto console = std::make_unique<Console>([](ordered_json&) {});
    ASSERT_TRUE(console->ok);
    // The console's first start lays down an empty door file; the web console then adds a door.
    ASSERT_TRUE(console->log_has("🚪 Fanvil: 0 device(s) loaded from file", kConsoleStart)) << console->text();
    // The relay program beside the console records how it is started and runs until ended here.
    common::write_file(console->support() / "go2rtc", "#!/bin/sh\necho \"$$ $*\" >> " + relay_args.string() +
                                                          "\nwhile :; do sleep 1; done\n");
    auto door_a = entry("door-a", first, "first-pw");
    door_a["rtsp_url"] = "rtsp://10.0.0.5:554:/live";
    door_a["go2rtc_stream"] = "door1";
    ASSERT_TRUE(telephony::write_devices_file(console->support() / "fanvil_devices.json",
                                              ordered_json::array({door_a})));
    console->publish("qiv/fanvil/reload", R"({"ts": 1})");
    ASSERT_TRUE(console->log_has("🔄 Fanvil reloaded: 1 device(s)")) << console->text();
    ASSERT_TRUE(console->log_has("🚪 go2rtc started for door video (1 stream(s))")) << console->text();
    const fs::path relay_file = console->support() / "go2rtc.yaml";
    EXPECT_EQ(
        common::read_file(relay_file).value_or(""),
        "# Managed by QIV Console. Do not edit stream entries manually.\napi:\n  listen: \":1984\"\nlog:\n"
        "  level: warn\nstreams:\n  door1: \"rtsp://10.0.0.5:554/live\"\n");
    ASSERT_TRUE(test::wait_until([&] { return common::read_file(relay_args).has_value(); }, 10s));

    const auto status_count = [&] { return console->on("qiv/sip/door_status").size(); };
    console->publish("qiv/sip/door_unlock", "{}");
    ASSERT_TRUE(test::wait_until([&] { return status_count() == 1; }, 10s)) << console->text();
    EXPECT_EQ(console->on("qiv/sip/door_status")[0], (ordered_json{{"ok", true}, {"ip", "default"}}));
    EXPECT_EQ(first.opened(), (std::vector<std::string>{"/fcgi/do?action=OpenDoor&DoorNum=1"}));
    EXPECT_TRUE(console->log_has("🚪 Door unlock result: ✅ (default)"));

    console->publish("qiv/sip/door_unlock", R"({"ip": "10.9.9.9"})");
    ASSERT_TRUE(test::wait_until([&] { return status_count() == 2; }, 10s)) << console->text();
    EXPECT_EQ(console->on("qiv/sip/door_status")[1], (ordered_json{{"ok", false}, {"ip", "10.9.9.9"}}));

    // A second (Digest) station added by the web console is opened by its id after the reload.
    ASSERT_TRUE(
        telephony::write_devices_file(console->support() / "fanvil_devices.json",
                                      ordered_json::array({door_a, entry("door-b", second, "second-pw")})));
    console->publish("qiv/fanvil/reload", R"({"ts": 2})");
    ASSERT_TRUE(console->log_has("🔄 Fanvil reloaded: 2 device(s)")) << console->text();
    console->publish("qiv/sip/door_unlock", R"({"ip": "door-b"})");
    ASSERT_TRUE(test::wait_until([&] { return status_count() == 3; }, 10s)) << console->text();
    EXPECT_EQ(console->on("qiv/sip/door_status")[2], (ordered_json{{"ok", true}, {"ip", "door-b"}}));
    EXPECT_EQ(second.opened(), (std::vector<std::string>{"/cgi-bin/ConfigManApp.com?egs&output1=OUT1_SOS"}));
    EXPECT_EQ(first.opened().size(), 1u);
    // The relay ran already at the second reload: no second start.
    const std::string started = common::read_file(relay_args).value_or("");
    EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1) << started;
    EXPECT_NE(started.find(" -config " + relay_file.string()), std::string::npos) << started;
}

// Texts through the PBX's manager interface: the bridge starts on qiv/asterisk/reload once the
// PBX document has a secret, delivers texts for this console on qiv/sip/message and into the
// message file, sends texts on one line, and with the bridge down records nothing.
TEST(SipBackendProcess, TextsCrossThePbxBridgeBothWays) {
    ENTER_PRIVATE_NETWORK();
    test::AmiServer pbx("s3cret");
    auto console = std::make_unique<Console>([](ordered_json& set) { set["sip_account"] = {"", "101", ""}; });
    ASSERT_TRUE(console->ok);
    ASSERT_TRUE(
        console->log_has("AMI bridge: no secret yet - waiting for qiv/asterisk/reload", kConsoleStart))
        << console->text();

    // A full file: the next text pushes the oldest out.
    const auto file = console->support() / "sip_messages.json";
    ordered_json old = ordered_json::array();
    for (int i = 0; i < 100; ++i) old.push_back({{"from", std::to_string(i)}, {"direction", "in"}});
    common::atomic_write(file, old.dump());
    ordered_json pbx_doc = {{"messaging", {{"enabled", true}}},
                            {"ami", {{"secret", "s3cret"}, {"port", pbx.port()}}}};
    common::atomic_write(console->support() / "asterisk_config.json", pbx_doc.dump());
    console->publish("qiv/asterisk/reload", "{}");
    ASSERT_TRUE(pbx.wait_for([](const auto& s) { return s.logged_in(); }, 15s)) << console->text();
    const auto login = pbx.actions("Login").at(0);
    EXPECT_EQ(login.at("Username"), "qivconsole");
    EXPECT_EQ(login.at("Events"), "on");
    ASSERT_TRUE(console->log_has("[ami] logged in as qivconsole")) << console->text();

    const auto texts = [&] { return console->on("qiv/sip/message"); };
    const auto event = [](const std::string& to, const std::string& body64) {
        return "Event: UserEvent\r\nUserEvent: QivMessage\r\nFrom: 102\r\nTo: " + to +
               "\r\nBody64: " + body64 + "\r\nEpoch: 1700000000\r\n\r\n";
    };
    // Split over two writes; then one for another extension (dropped) and one for 101 itself.
    ASSERT_TRUE(pbx.push(event("199", "2LPZhNin2YU="), 2));
    ASSERT_TRUE(pbx.push(event("102", "eA==")));
    ASSERT_TRUE(pbx.push(event("101", "eQ==")));
    ASSERT_TRUE(test::wait_until([&] { return texts().size() == 2; }, 10s)) << console->text();
    const ordered_json first = {{"console_name", "101"}, {"sip_ext", "101"}, {"from", "102"},
                                {"to", "199"},           {"body", "سلام"},   {"epoch", "1700000000"},
                                {"direction", "in"}};
    EXPECT_EQ(texts()[0], first);
    EXPECT_EQ(texts()[1]["body"], "y");
    auto stored = ordered_json::parse(common::read_file(file).value_or("[]"));
    ASSERT_EQ(stored.size(), 100u);
    EXPECT_EQ(stored[0]["from"], "2");
    EXPECT_EQ(stored[98], first);

    // Sends: refused ones reach neither the PBX nor the topic.
    console->publish("qiv/sip/message_send", R"({"to": "10 2", "body": "x"})");
    console->publish("qiv/sip/message_send", R"({"to": "102", "body": "x", "from": "a>b"})");
    console->publish("qiv/sip/message_send", R"({"to": "102", "body": "x", "console_name": "Other"})");
    console->publish("qiv/sip/message_send", R"({"to": "102", "body": "a\r\nb"})");
    ASSERT_TRUE(test::wait_until([&] { return texts().size() == 3; }, 10s)) << console->text();
    const auto sent = pbx.actions("MessageSend");
    ASSERT_EQ(sent.size(), 1u) << console->text();
    EXPECT_EQ(sent[0].at("To"), "pjsip:102");
    EXPECT_EQ(sent[0].at("From"), "<sip:101>");
    EXPECT_EQ(sent[0].at("Body"), "a\\nb");
    const auto echo = texts()[2];
    EXPECT_EQ(echo["direction"], "out");
    EXPECT_EQ(echo["sent_ok"], true);
    EXPECT_EQ(echo["from"], "101");
    EXPECT_EQ(echo["body"], "a\r\nb");
    EXPECT_FALSE(echo.contains("error"));
    EXPECT_TRUE(console->log_has("sip message send refused: to '10 2' is not an extension"));
    EXPECT_TRUE(console->log_has("sip message send refused: from 'a>b' cannot be a SIP user"));

    // Messaging off: the reload ends the bridge, and a send is neither published nor written.
    pbx_doc["messaging"]["enabled"] = false;
    common::atomic_write(console->support() / "asterisk_config.json", pbx_doc.dump());
    console->publish("qiv/asterisk/reload", "{}");
    ASSERT_TRUE(pbx.wait_for([](const auto& s) { return !s.logged_in(); }, 10s)) << console->text();
    const auto before = common::read_file(file);
    console->publish("qiv/sip/message_send", R"({"to": "102", "body": "late"})");
    ASSERT_TRUE(console->log_has("sip message send: AMI bridge not running")) << console->text();
    EXPECT_EQ(texts().size(), 3u);
    EXPECT_EQ(common::read_file(file), before);
    EXPECT_EQ(pbx.actions("MessageSend").size(), 1u);
}

// A door station that calls the console (a baresip peer listed in the door file by its SIP user)
// is opened by DTMF into the call.
TEST(SipBackendProcess, DoorUnlockByDtmfReachesTheCallingStation) {
    std::string own_ip;
    ASSERT_EQ(test::enter_private_network(own_ip), "");
    test::PulseServer pulse;
    ASSERT_TRUE(start_quiet_room(pulse));
    Console console(on_baresip("alsa,pulse", {"PCMU"}));
    ASSERT_TRUE(console.ok);
    ASSERT_TRUE(console.log_has("[baresip-adapter] engine started=True", kConsoleStart)) << console.text();
    ASSERT_TRUE(console.log_has("🚪 Fanvil: 0 device(s) loaded from file", 30s)) << console.text();
    ASSERT_TRUE(telephony::write_devices_file(
        console.support() / "fanvil_devices.json",
        ordered_json::array({{{"id", "gate"}, {"ip", "127.0.0.1"}, {"sip_ext", "peer"}, {"password", ""}}})));
    console.publish("qiv/fanvil/reload", "{}");
    ASSERT_TRUE(console.log_has("🔄 Fanvil reloaded: 1 device(s)")) << console.text();

    test::BaresipPeer station;
    ASSERT_TRUE(station.start_error().empty()) << station.start_error();
    ASSERT_TRUE(console.answers_call_from(station, own_ip));
    // The console's own agent holds the call too, as when a person presses open while talking.
    ASSERT_TRUE(console.log_has("[baresip-evt] CALL_ESTABLISHED", 10s)) << console.text();
    console.publish("qiv/sip/door_unlock", R"({"method": "dtmf", "dtmf": "#"})");
    EXPECT_TRUE(
        test::wait_until([&] { return station.log().find("received event: '#'") != std::string::npos; }, 10s))
        << station.log() << console.text();
    EXPECT_TRUE(console.log_has("🚪 DTMF door open: ✅")) << console.text();
}
