// The push-to-talk cycle on a private PulseAudio, a speech gateway on loopback, a fake offline
// synthesizer and a real broker: where each cycle ends, what the gateway clients accept, the
// music commands, the one-shot relay path and the players.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "automation/tts_engine.hpp"
#include "automation/voice_app.hpp"
#include "automation/voice_assistant.hpp"
#include "automation/voice_audio.hpp"
#include "automation/voice_stt_client.hpp"
#include "automation/voice_tts_client.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/fake_relay_board.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/https_file_server.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/speech_gateway.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

using namespace qiv;
using namespace qiv::automation;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "gw-Lq4Zt8Rm2Xw6Nb1Yc9Df3Hj7";

// The application as the assistant sees it; music commands are kept instead of published.
class TestApp : public PathVoiceApp {
public:
    using PathVoiceApp::PathVoiceApp;
    bool music = false;
    std::optional<VoiceMusicSession> session;
    std::vector<ordered_json> music_commands;
    // Handed out by local_broker() at the time of the call, so a test may change it after the
    // assistant is built, as the relay test does.
    common::BrokerAddress broker;

    bool has_music_backend() const override { return music; }
    std::optional<VoiceMusicSession> first_music_session() const override { return session; }
    std::string music_server_id() const override { return music ? "Console-7" : ""; }
    bool publish_music_command_raw(const std::string& text) override {
        music_commands.push_back(ordered_json::parse(text));
        return true;
    }
    common::BrokerAddress local_broker() const override { return broker; }
};

class Voice : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so no test runs without its sound
    // server or gateway.
    void SetUp() override {
        ASSERT_TRUE(pulse.start()) << pulse.error();
        ASSERT_TRUE(pulse.add_tone_microphone(440));
        ASSERT_TRUE(gateway.ok());
        fs::create_directories(dir.path() / "Support");
        settings(R"({"record_seconds": 1})");
    }
    // Replaces the whole file: a test that writes its own settings has to repeat record_seconds.
    void settings(const std::string& text) {
        ASSERT_TRUE(common::write_file(dir.path() / "Support" / "voice_settings.json", text));
    }
    // Passing std::nullopt leaves the confidence out of the answer, which makes the client
    // estimate one from the length of the text.
    void say(const std::string& text, std::optional<double> confidence = 0.9) {
        json body = {{"text", text}};
        if (confidence) body["confidence"] = *confidence;
        gateway.set_stt({200, body.dump()});
    }
    // What the offline synthesizer was asked to say, once the replies ended.
    std::vector<std::string> spoken(VoiceAssistant& va) {
        va.stop();
        std::vector<std::string> out;
        for (const auto& args : tools.calls("espeak-ng")) out.push_back(args.back());
        return out;
    }
    std::string microphone_wav() { return MicCapture().record_seconds(1); }

    // Members are built in this order and destroyed in reverse. The base path needs the directory,
    // the two URLs need the gateway and PATH needs the fake tools, so each of these variables has
    // to stand below what it points to; the application comes last, once the environment is
    // complete.
    test::TempDir dir{"qiv-voice-cycle"};
    test::ScopedEnv base{"QIV_BASE_PATH", dir.path().string()};
    test::ScopedEnv key{"QIV_SPEECH_API_KEY", kKey};
    test::PulseServer pulse;
    test::SpeechGateway gateway{kKey};
    test::ScopedEnv stt_url{"QIV_VOICE_STT_URL", gateway.stt_url()};
    test::ScopedEnv tts_url{"QIV_VOICE_TTS_URL", gateway.tts_url()};
    test::FakeTools tools{std::vector<std::string>{"espeak-ng"}};
    test::ScopedEnv path{"PATH", tools.path()};
    TestApp app{dir.path().string()};
};

// The cases stop a cycle at recording, speech to text, confidence, resolving and executing, or
// before it begins. `uploads` proves how far it came: 0 means that the gateway was never asked.
TEST_F(Voice, EachStageEndsTheCycleWithItsCodeAndReply) {
    struct Case {
        const char* name;
        std::string settings;
        std::string transcript;
        std::optional<double> confidence;
        bool microphone;  // false: the microphone is in a silent room
        int gateway_status;
        const char* stage;
        const char* message;
        std::vector<std::string> replies;
        std::size_t uploads;
    };
    // The one-letter transcript comes without a confidence and gets the estimate 0.2, too low to
    // go on, whereas a blank one ends a stage earlier, in stt. For the gateway error the
    // transcript serves as the body of the 500 answer, which is why the message ends in "x". The
    // disabled cycle says nothing, and with tts_feedback off the confirmation fails just as before
    // but unspoken.
    const std::vector<Case> cases = {
        {"disabled", R"({"enabled": false})", "", 0.9, true, 200, "disabled", "voice_disabled", {}, 0},
        {"silence", "{}", "", 0.9, false, 200, "record", "audio_too_quiet", {"صدایی شنیده نشد"}, 0},
        {"one character",
         "{}",
         "a",
         std::nullopt,
         true,
         200,
         "confidence",
         "low_confidence",
         {"متوجه نشدم، دوباره بگویید"},
         1},
        {"empty transcript", "{}", "  ", 0.9, true, 200, "stt", "empty_transcript", {"متوجه نشدم"}, 1},
        {"confirmation", "{}", "بله", 0.9, true, 200, "execute", "unsupported_intent", {"انجام نشد"}, 1},
        {"no music backend",
         "{}",
         "آهنگ پخش کن",
         0.9,
         true,
         200,
         "execute",
         "music_backend_missing",
         {"انجام نشد"},
         1},
        {"no such switch",
         "{}",
         "چراغ پارکینگ رو روشن کن",
         0.9,
         true,
         200,
         "resolve",
         "switch_not_found",
         {"کلید پیدا نشد. نام گروه و کلید را بگویید"},
         1},
        {"gateway error", "{}", "x", 0.9, true, 500, "stt", "stt_http_500: x", {"تشخیص گفتار ناموفق بود"}, 1},
        {"no reply wanted",
         R"({"tts_feedback": false})",
         "بله",
         0.9,
         true,
         200,
         "execute",
         "unsupported_intent",
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json s = json::parse(c.settings);
        // Added to each case, since settings() overwrites the file of SetUp and the recording
        // would otherwise not be held to one second.
        s["record_seconds"] = 1;
        settings(s.dump());
        ASSERT_TRUE(common::run({"pactl", "set-default-source", c.microphone ? "mic" : "quiet"}).ok());
        if (c.gateway_status == 200)
            say(c.transcript, c.confidence);
        else
            gateway.set_stt({c.gateway_status, c.transcript, "text/plain"});
        // The gateway keeps its uploads over all cases, so only the growth is counted; the tool
        // calls are cleared for the same reason.
        const auto before = gateway.uploads().size();
        tools.clear_calls();

        VoiceAssistant va(app);
        const auto r = va.listen_once();
        EXPECT_EQ(r["success"], false);
        EXPECT_EQ(r["stage"], c.stage);
        EXPECT_EQ(r["message"], c.message);
        EXPECT_EQ(gateway.uploads().size() - before, c.uploads);
        EXPECT_EQ(spoken(va), c.replies);
        EXPECT_EQ(va.status()["last_result"], r);
    }
}

TEST_F(Voice, TranscriptsAndTheirConfidence) {
    const auto wav = microphone_wav();
    ASSERT_EQ(test::wav_problem(wav), "");
    const ordered_json cfg = {{"language", "fa"}, {"stt_api_key", kKey}};
    struct Case {
        std::string body;
        std::string text;
        double confidence;
    };
    // Without a given confidence the estimate grows with the length: 0.45 plus 0.012 a character,
    // at most 0.93. Eleven characters give 0.582 and 40 give exactly 0.93, while 100 would give
    // 1.65 and are capped. A single character gets 0.2 and an empty text 0, outside the formula. A
    // confidence sent by the gateway is taken as it is. The text may come as `text`, `transcript`,
    // a JSON string or plain text, and is trimmed.
    const Case cases[] = {
        {R"({"text": ""})", "", 0.0},
        {R"({"text": " a "})", "a", 0.2},
        {json{{"text", std::string(40, 'b')}}.dump(), std::string(40, 'b'), 0.93},
        {json{{"transcript", std::string(100, 'c')}}.dump(), std::string(100, 'c'), 0.93},
        {R"({"text": "سلام", "confidence": 0.61})", "سلام", 0.61},
        {"plain words\n", "plain words", 0.45 + 11 * 0.012},
        {R"("quoted")", "quoted", 0.45 + 6 * 0.012},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        gateway.set_stt({200, c.body});
        const auto r = transcribe_wav(wav, cfg);
        EXPECT_EQ(r.text, c.text);
        EXPECT_NEAR(r.confidence, c.confidence, 1e-9);
        EXPECT_EQ(r.provider, gateway.stt_url());
    }
    const auto up = gateway.uploads().back();
    EXPECT_EQ(up.model, "base");
    EXPECT_EQ(up.language, "fa");
}

TEST_F(Voice, TranscriptionFailures) {
    const auto wav = microphone_wav();
    gateway.set_stt({200, R"({"text": "x"})", "application/json", 3s});
    try {
        // The last argument is the time limit in seconds; the gateway answers after 3, so the
        // client must give up first.
        transcribe_wav(wav, {{"stt_api_key", kKey}}, 1);
        ADD_FAILURE() << "a slow gateway answered in time";
    } catch (const VoiceSTTError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("stt_network_error: ", 0), 0u) << e.what();
    }

    {
        // Both variables are unset so that no key from the environment can stand in for the blank
        // one in the configuration. The block ends their absence before the TLS part below.
        test::ScopedEnv no_key("QIV_SPEECH_API_KEY", std::nullopt);
        test::ScopedEnv no_env_key("QIV_VOICE_STT_API_KEY", std::nullopt);
        // EXPECT_THROW checks the type only, so the inner handler checks the message and throws
        // the exception on.
        EXPECT_THROW(
            {
                try {
                    transcribe_wav(wav, {{"stt_api_key", " "}});
                } catch (const VoiceSTTError& e) {
                    EXPECT_STREQ(e.what(), "stt_api_key_missing");
                    throw;
                }
            },
            VoiceSTTError);
    }

    // An HTTPS gateway whose certificate no trusted authority signed.
    test::SpeechGateway inner(kKey);
    inner.set_stt({200, R"({"text": "بله", "confidence": 0.9})"});
    test::TempDir keys("qiv-voice-tls");
    test::HttpsFileServer tls(keys.path(), keys.path(), inner.routes());
    ASSERT_TRUE(tls.ok()) << tls.error();
    test::ScopedEnv to_tls("QIV_VOICE_STT_URL", tls.url("stt"));
    try {
        transcribe_wav(wav, {{"stt_api_key", kKey}});
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const VoiceSTTError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("stt_network_error: ", 0), 0u) << e.what();
    }
    // The connection has to fail before anything is sent, or the recording and the key would reach
    // an unverified host. The same request succeeds below with only the authority added, which
    // shows that trust alone made the difference.
    EXPECT_TRUE(inner.uploads().empty());
    test::ScopedEnv trusted("SSL_CERT_FILE", tls.ca_file().string());
    EXPECT_EQ(transcribe_wav(wav, {{"stt_api_key", kKey}}).text, "بله");
}

// The order differs by direction. For recognition a stored key wins over QIV_VOICE_STT_API_KEY,
// which serves when none is stored; for synthesis QIV_VOICE_TTS_API_KEY wins over the stored key.
// With neither that variable nor a stored synthesis key, the stored recognition key is used.
// QIV_SPEECH_API_KEY is unset so that it cannot take part.
TEST(VoiceKeys, EnvironmentOverridesOnlyTheSpeechKey) {
    test::ScopedEnv factory("QIV_SPEECH_API_KEY", std::nullopt);
    test::ScopedEnv stt_env("QIV_VOICE_STT_API_KEY", "env-stt");
    test::ScopedEnv tts_env("QIV_VOICE_TTS_API_KEY", "env-tts");
    const ordered_json stored = {{"stt_api_key", "stored-stt"}, {"tts_api_key", "stored-tts"}};
    EXPECT_EQ(merge_stt_config(stored)["stt_api_key"], "stored-stt");
    EXPECT_EQ(merge_tts_config(stored)["tts_api_key"], "env-tts");
    EXPECT_EQ(merge_stt_config(ordered_json::object())["stt_api_key"], "env-stt");
    test::ScopedEnv no_tts_env("QIV_VOICE_TTS_API_KEY", std::nullopt);
    EXPECT_EQ(merge_tts_config({{"stt_api_key", "stored-stt"}})["tts_api_key"], "stored-stt");
}

TEST(VoicePick, VoiceByTextThenLanguage) {
    struct Case {
        const char* text;
        ordered_json cfg;
        const char* voice;
    };
    // A configured voice wins over all else. Next comes the script of the text: Latin and Persian
    // letters together take the multilingual voice, and Latin alone the English one, even when the
    // language is fa. Otherwise the language decides, by its first part and without regard to
    // case, so "EN-gb" counts as English, and "de" falls back to the Persian voice. Text of digits
    // only has no script and goes by the language too.
    const Case cases[] = {
        {"سلام", {{"language", "fa"}}, "fa-IR-DilaraNeural"},
        {"سلام", {{"language", "EN-gb"}}, "en-US-JennyNeural"},
        {"سلام", {{"language", "ar"}}, "ar-SA-ZariyahNeural"},
        {"سلام", {{"language", "de"}}, "fa-IR-DilaraNeural"},
        {"kitchen روشن شد", {{"language", "fa"}}, "en-US-AvaMultilingualNeural"},
        {"light on", {{"language", "fa"}}, "en-US-JennyNeural"},
        {"123", {{"language", "ar"}}, "ar-SA-ZariyahNeural"},
        {"light on", {{"language", "fa"}, {"tts_voice", "my-voice"}}, "my-voice"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_tts_voice(c.text, c.cfg), c.voice) << c.text << " " << c.cfg.dump();
}

TEST_F(Voice, SpeechAnswers) {
    struct Case {
        test::GatewayAnswer answer;
        std::string error;  // empty: accepted; ends with "*": a prefix
    };
    // The length is given because the bytes include a zero, at which a plain C string would end.
    const std::string frame = std::string("\xFF\xFB\x90\x00", 4) + "....";
    // The declared type is not enough: audio/mpeg with the wrong first bytes is refused, and so is
    // a body that starts like JSON under application/octet-stream. JSON and HTTP error bodies are
    // quoted in the message, so the gateway's own words are kept.
    const std::vector<Case> cases = {
        {{200, "ID3\x03 audio", "audio/mpeg"}, ""},
        {{200, frame, "audio/mp3"}, ""},
        {{200, "RIFF....WAVE", "audio/wav"}, ""},
        {{200, "garbage", "audio/mpeg"}, "tts_invalid_mp3_header"},
        {{200, R"({"error": "quota"})", "application/json"}, R"(tts_non_audio_response: {"error": "quota"})"},
        {{200, "{not json", "application/octet-stream"}, "tts_non_audio_response: {not json"},
        {{200, "", "audio/mpeg"}, "empty_audio_response"},
        {{503, "busy", "text/plain"}, "tts_http_503: busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body);
        gateway.set_tts(c.answer);
        try {
            const auto [bytes, type] = synthesize_speech("light روشن شد", {{"tts_api_key", kKey}});
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(bytes, c.answer.body);
            EXPECT_EQ(type, c.answer.content_type);
        } catch (const VoiceTTSError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    const auto sent = gateway.speech_requests().back();
    EXPECT_EQ(sent["text"], "light روشن شد");
    EXPECT_EQ(sent["voice"], "en-US-AvaMultilingualNeural");
    EXPECT_EQ(sent["format"], "mp3");
    EXPECT_EQ(sent["authorization"], "Bearer " + kKey);
    EXPECT_EQ(sent["accept"], "audio/mpeg, audio/wav, application/octet-stream");

    // In cloud mode a broken answer falls back to offline speech.
    gateway.set_tts({200, "garbage", "audio/mpeg"});
    EXPECT_TRUE(
        tts_engine::speak_config("-w /tmp/x", {{"tts_mode", " Cloud "}, {"tts_api_key", kKey}}, true));
    ASSERT_EQ(tools.calls("espeak-ng").size(), 1u);
    // The "--" ends the options; without it this text, which starts with -w, would be read as
    // espeak-ng's option to write a file.
    EXPECT_EQ(tools.calls("espeak-ng")[0], (std::vector<std::string>{"-v", "fa", "-s", "150", "-p", "50",
                                                                     "-a", "100", "--", "-w /tmp/x"}));
}

TEST_F(Voice, PlayersAreTriedInOrder) {
    std::string error;
    const auto mp3 = test::make_tone_file(dir.path() / "reply.mp3", {440, 1.0}, &error);
    ASSERT_TRUE(mp3) << error;
    test::FakeTools players(std::vector<std::string>{"aplay", "paplay", "ffplay", "mpg123", "pactl"});
    // Each player is made to fail, so the search goes on to the end of the list; pactl is left out
    // of the loop.
    for (const char* p : {"aplay", "paplay", "ffplay", "mpg123"}) players.on(p, "*", "", 1);
    test::ScopedEnv on_path("PATH", players.path());
    EXPECT_FALSE(play_audio_bytes(common::read_file(*mp3).value_or(""), "audio/mpeg"));
    std::vector<std::string> order;
    for (const auto& call : players.calls()) {
        std::string line = call.tool;
        // Drops the path of the file to play, along with any other argument that holds a slash, so
        // the expected lines need not name it.
        for (const auto& a : call.args)
            if (a.find('/') == std::string::npos) line += " " + a;
        order.push_back(line);
    }
    // The default sink is woken and unmuted before the first attempt, as a suspended or muted one
    // could leave a successful player unheard. aplay gets three tries, from the hardware device to
    // no named device.
    EXPECT_EQ(order, (std::vector<std::string>{"pactl suspend-sink @DEFAULT_SINK@ 0",
                                               "pactl set-sink-mute @DEFAULT_SINK@ 0", "aplay -D plughw:0,0",
                                               "aplay -D default", "aplay", "paplay",
                                               "ffplay -nodisp -autoexit -loglevel quiet", "mpg123 -q"}));
    EXPECT_EQ(playback_tools_status()["mpg123"], true);
}

TEST_F(Voice, GatewaySpeechReachesTheLoudspeaker) {
    std::string error;
    const auto mp3 = test::make_tone_file(dir.path() / "reply.mp3", {440, 2.0, 1, 0.5}, &error);
    ASSERT_TRUE(mp3) << error;
    gateway.set_tts({200, common::read_file(*mp3).value_or(""), "audio/mpeg"});
    std::string heard;
    // Counts the streams recording from the sound server, one line each; growth over `before`
    // shows that the listener is attached.
    const auto recorders = [] {
        const auto out = common::run({"pactl", "list", "short", "source-outputs"}).out;
        return std::count(out.begin(), out.end(), '\n');
    };
    const auto before = recorders();
    // Between here and join() only EXPECT is used: an ASSERT would return while the thread is
    // joinable, and its destructor would then end the whole program through std::terminate.
    std::thread listener([&] { heard = pulse.record("hw_out.monitor", 4s); });
    // The speech only once the recorder listens.
    EXPECT_TRUE(test::wait_until([&] { return recorders() > before; }));
    EXPECT_TRUE(speak_cloud("سلام", {{"tts_api_key", kKey}}, true));
    listener.join();
    EXPECT_GT(pcm_rms(heard), 1000.0) << heard.size() << " bytes";
}

TEST_F(Voice, MusicCommands) {
    app.music = true;
    struct Case {
        const char* transcript;
        std::optional<VoiceMusicSession> session;
        ordered_json expected;  // members the command must hold
        const char* reply;
    };
    // Louder from 95 sends 100. With no known volume the command carries 50, both for louder
    // without a session and for quieter with a session that has no volume.
    const std::vector<Case> cases = {
        {"صدا رو بلند کن",
         VoiceMusicSession{"c-1", 95},
         {{"command", "volume"}, {"volume", 100}, {"client_id", "c-1"}},
         "صدا تنظیم شد"},
        {"صدا رو بلند کن", std::nullopt, {{"command", "volume"}, {"volume", 50}}, "صدا تنظیم شد"},
        {"صدا رو آروم کن",
         VoiceMusicSession{"web-2", std::nullopt},
         {{"command", "volume"}, {"volume", 50}},
         "صدا تنظیم شد"},
        {"پخش کن رادیو جوان",
         VoiceMusicSession{"c-1", 40},
         {{"command", "play"}, {"file", "رادیو جوان"}},
         "موسیقی پخش شد"},
        {"آهنگ بعدی", std::nullopt, {{"command", "next"}}, "ترک بعدی"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transcript);
        app.session = c.session;
        app.music_commands.clear();
        say(c.transcript);
        VoiceAssistant va(app);
        const auto r = va.listen_once();
        EXPECT_EQ(r["success"], true) << r.dump();
        EXPECT_EQ(r["message"], c.reply);
        ASSERT_EQ(app.music_commands.size(), 1u);
        const auto& cmd = app.music_commands[0];
        for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(cmd[k], v) << cmd.dump();
        EXPECT_EQ(cmd["server_id"], "Console-7");
        EXPECT_TRUE(cmd["timestamp"].is_number_float());
        if (!c.session) {
            EXPECT_EQ(cmd["client_id"].get<std::string>().rfind("voice_assistant_", 0), 0u);
        }
    }
}

TEST_F(Voice, OneShotRelayCommandUsesTheConsoleAccount) {
    test::BrokerOptions bo;
    bo.websocket = false;
    bo.username = "console";
    bo.password = "pw-oneshot-3";
    test::MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.start()) << broker.error();
    test::FakeRelayBoard board(broker.client_options(), "9", 40);
    ASSERT_TRUE(test::wait_until([&] { return board.connected(); }, 10s));

    VoiceAssistant va(app);
    app.broker = {"127.0.0.1", broker.tcp_port(), "", ""};
    EXPECT_FALSE(va._publish_relay_on_off("9", 40, "ON"));  // anonymous: refused
    app.broker = {"127.0.0.1", broker.tcp_port(), "console", "pw-oneshot-3"};
    EXPECT_TRUE(va._publish_relay_on_off(" 9 ", 40, "on"));
    EXPECT_TRUE(va._publish_relay_on_off("9", 3, "OFF"));
    // A blank serial and relay 0 are refused, as relays count from 1. With the anonymous attempt
    // that makes three refusals in five calls, so just two commands may reach the board.
    EXPECT_FALSE(va._publish_relay_on_off(" ", 3, "ON"));
    EXPECT_FALSE(va._publish_relay_on_off("9", 0, "ON"));
    ASSERT_TRUE(test::wait_until([&] { return board.commands().size() == 2; }, 10s));
    // A command is a row of characters with relay n at position n: 1 or 0 for the new state, X
    // elsewhere. Relay 3 gives "XX0" and 29 more X, 32 in all, while relay 40 needs 40 characters
    // and sets the last.
    EXPECT_EQ(board.commands()[0], std::string(39, 'X') + "1");
    EXPECT_EQ(board.commands()[1], "XX0" + std::string(29, 'X'));
    EXPECT_TRUE(test::wait_until([&] { return board.relay(40); }, 5s));

    // The web's hook, when lent, decides alone.
    std::vector<std::string> hooked;
    // The hook returns false, and the publish call must report just that without falling back to
    // the broker; the count of 2 at the end proves that nothing more was sent there.
    app.set_voice_relay_publish([&](const std::string& s, long long n, const std::string& st) {
        hooked.push_back(s + "/" + std::to_string(n) + "/" + st);
        return false;
    });
    EXPECT_FALSE(va._publish_relay_on_off("9", 5, "ON"));
    EXPECT_EQ(hooked, std::vector<std::string>{"9/5/ON"});
    EXPECT_EQ(board.commands().size(), 2u);
}

}  // namespace
