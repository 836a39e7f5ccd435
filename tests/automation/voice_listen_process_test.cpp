// Push-to-talk through the real backend: the console's microphone (a private PulseAudio), a
// speech gateway on loopback, the relay board on a broker that wants the console's account,
// and the spoken reply handed to the offline synthesizer.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/baresip_peer.hpp"
#include "tests/support/fake_relay_board.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/speech_gateway.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One value used in three places: the gateway is built with it, the backend receives it in its
// environment, and the last check searches the output for it.
const std::string kKey = "gw-7Hq2LmZ9xR4tK8wN1bY6cD3f";

// Everything the backend talks to is started first, then its files are written, then it is
// spawned. One request must carry through recording, transcription, switching and speech, and a
// second one must stop before recording.
TEST(VoiceListenProcess, TalkSwitchesARelayAndSpeaksTheReply) {
    std::string own_ip;
    // An empty string means success; any other text is the reason and appears in the failure.
    ASSERT_EQ(test::enter_private_network(own_ip), "");
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.error();
    // The transcript is the gateway's fixed reply, so the tone only has to be recorded, not
    // understood.
    ASSERT_TRUE(pulse.add_tone_microphone(440));

    test::BrokerOptions bo;
    bo.websocket = false;
    bo.username = "console";
    bo.password = "pw-relay-5";
    // Set_Console.txt below gives an address and an account but no port, so the broker listens on
    // MQTT's standard one.
    bo.tcp_port = 1883;
    test::MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.start()) << broker.error();
    // Serial "9" has to match relay_serial in voice_key_groups.json, and the 32 channels set the
    // length of the command checked later.
    test::FakeRelayBoard board(broker.client_options(), "9", 32);
    // The board has to be connected before the command goes out, or it could miss it.
    ASSERT_TRUE(test::wait_until([&] { return board.connected(); }, 10s));

    test::SpeechGateway gateway(kKey);
    ASSERT_TRUE(gateway.ok());
    gateway.set_stt({200, R"({"text": "چراغ آشپزخانه رو روشن کن", "confidence": 0.9})"});
    test::FakeTools tools(std::vector<std::string>{"espeak-ng"});

    test::TempDir dir("qiv-voice-listen");
    const auto root = dir.path() / "root";
    const auto support = root / "Support";
    fs::create_directories(support);
    fs::create_directories(dir.path() / "userdata");
    ASSERT_TRUE(common::write_file(support / "Set_Console.txt",
                                   R"({"console_account": {"Sp_Name": "My_Console", "MQTT IP": "127.0.0.1",
                                       "MQTT Username": "console", "MQTT Password": "pw-relay-5"}})"));
    ASSERT_TRUE(common::write_file(
        support / "voice_key_groups.json",
        R"({"groups":[{"name":"kitchen","keys":[{"name":"light","relay_serial":"9","relay_number":1}]}]})"));
    // Loading raises a stored 1 to the minimum of 2 seconds, which still keeps the test short.
    ASSERT_TRUE(common::write_file(support / "voice_settings.json", R"({"record_seconds": 1})"));

    const auto port = static_cast<std::uint16_t>(test::free_port());
    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.stderr_to_stdout = true;
    opts.extra_env = {{"QIV_BASE_PATH", root.string()},
                      {"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()},
                      {"QIV_WEB_IN_THREAD", "1"},
                      {"QIV_HTTP_PORT", std::to_string(port)},
                      {"QIV_ENABLE_HTTPS", "0"},
                      {"QIV_LEGACY_PORTS", "0"},
                      {"QIV_SPEECH_API_KEY", kKey},
                      {"QIV_VOICE_STT_URL", gateway.stt_url()},
                      {"QIV_VOICE_TTS_URL", gateway.tts_url()},
                      {"PATH", tools.path()}};
    auto backend = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    // Takes hold of the child before the first assertion on it, since a failed ASSERT leaves the
    // test at once.
    test::BackendGuard backend_guard(backend);
    ASSERT_TRUE(backend);
    test::OutputWatch out(*backend);
    // Requests may start only after both lines have appeared: the assistant is ready, then the web
    // server is.
    ASSERT_TRUE(out.wait_for("✅ Voice assistant initialized", 60s)) << out.text();
    ASSERT_TRUE(out.wait_for("✅ Web console serving", 60s)) << out.text();
    EXPECT_NE(out.text().find("VoiceAssistant ready (enabled=True, mic=parec)"), std::string::npos);

    // The long timeout is needed because the listen request answers only after recording,
    // transcription and execution are done.
    auto local = [port](const std::string& method, const std::string& target) {
        return test::http_request(port, method, target, {{"Host", "127.0.0.1"}, {"Connection", "close"}}, "",
                                  false, 90s);
    };

    const auto talk = local("POST", "/api/voice/listen");
    ASSERT_EQ(talk.status, 200) << talk.body << out.text();
    const auto answer = json::parse(talk.body);
    const auto& result = answer["result"];
    EXPECT_EQ(answer["success"], true) << talk.body;
    EXPECT_EQ(result["stage"], "execute");
    EXPECT_EQ(result["intent"], "relay.on");
    // The reply names the key, not its group, and the same sentence is expected from the
    // synthesizer below.
    EXPECT_EQ(result["message"], "light روشن شد");
    EXPECT_EQ(result["text_raw"], "چراغ آشپزخانه رو روشن کن");

    // The recording the gateway got was the console's microphone as a 16 kHz mono WAV.
    const auto uploads = gateway.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].problem, "");
    EXPECT_EQ(uploads[0].filename, "voice.wav");
    EXPECT_EQ(uploads[0].content_type, "audio/wav");
    EXPECT_EQ(uploads[0].response_format, "json");
    EXPECT_EQ(uploads[0].language, "fa");

    // The HTTP answer may arrive before the broker has delivered the command, so the board is
    // polled.
    ASSERT_TRUE(test::wait_until([&] { return !board.commands().empty(); }, 10s)) << out.text();
    // One character per channel: "1" switches on channel 1 and an X stands for each of the other
    // 31, making 32.
    EXPECT_EQ(board.commands().front(), "1" + std::string(31, 'X'));
    EXPECT_TRUE(test::wait_until([&] { return board.relay(1); }, 5s));

    ASSERT_TRUE(test::wait_until([&] { return !tools.calls("espeak-ng").empty(); }, 10s));
    // The "--" ends the options, so a reply starting with a dash would still be taken as text.
    EXPECT_EQ(
        tools.calls("espeak-ng").front(),
        (std::vector<std::string>{"-v", "fa", "-s", "150", "-p", "50", "-a", "100", "--", "light روشن شد"}));

    // A call is up: the microphone stays off and the reply says so.
    ASSERT_TRUE(common::write_file(support / "sip_status.json", R"({"in_call": true})"));
    const auto blocked = json::parse(local("POST", "/api/voice/listen").body);
    EXPECT_EQ(blocked["success"], false);
    EXPECT_EQ(blocked["result"]["stage"], "blocked");
    EXPECT_EQ(blocked["result"]["message"], "sip_active");
    // Still the one upload from the first request: the refused one sent no audio.
    EXPECT_EQ(gateway.uploads().size(), 1u);
    // The refusal is spoken too, as a second call whose last argument is the text.
    ASSERT_TRUE(test::wait_until([&] { return tools.calls("espeak-ng").size() == 2; }, 10s));
    EXPECT_EQ(tools.calls("espeak-ng").back().back(), "در حال تماس هستید");

    const auto status = json::parse(local("GET", "/api/voice/status").body);
    EXPECT_EQ(status["success"], true);
    EXPECT_EQ(status["status"]["mic_backend"], "parec");
    EXPECT_EQ(status["status"]["pending_confirm"], false);
    EXPECT_EQ(status["status"]["last_result"]["stage"], "blocked");

    backend->terminate();
    EXPECT_TRUE(backend->wait(30s).has_value());
    // Checked after the process has ended, so shutdown messages count, and stderr is included
    // because it was merged into stdout.
    EXPECT_EQ(out.text().find(kKey), std::string::npos);
}

}  // namespace
