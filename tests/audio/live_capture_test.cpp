// Live capture sessions against a real broker, a real PulseAudio with a browser playing a tone,
// the real encoders, and an RTP receiver on the speaker's port.
#include "audio/live_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "audio/call_topic_publisher.hpp"
#include "audio/music_service.hpp"
#include "audio/web_owned_streams.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/mqtt.hpp"
#include "common/scheduler.hpp"
#include "tests/audio/music_topics.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
// Longest time allowed for a broker message, a session change or RTP packets to arrive; checks for
// silence and for the sink's removal use shorter limits of their own.
constexpr auto kCeiling = 20s;

// Fixture with two MQTT clients on one broker. observer_ publishes requests and records the
// answers in log_; client_ belongs to the console under test, and its callback hands what arrives
// to capture_ or service_. Each test calls start_console itself, so it can first set environment
// variables, start PulseAudio or leave a retained request.
class LiveCaptureRtp : public ::testing::Test {
protected:
    void SetUp() override {
        QIV_REQUIRE_MULTICAST_ON_LO();
        test::BrokerOptions opts;
        opts.websocket = false;
        broker_ = std::make_unique<test::MosquittoBroker>(opts);
        ASSERT_TRUE(broker_->start()) << broker_->error();
        std::filesystem::create_directories(root_.path() / "Support");
        std::filesystem::create_directories(root_.path() / "music");
        observer_ = std::make_unique<common::MqttClient>(broker_->client_options());
        observer_->set_message_callback(log_.recorder());
        ASSERT_TRUE(observer_->connect(10s).ok());
        // log_ holds messages of these topics alone. A check that something was not sent is
        // meaningful for a listed topic; on another one the count would be zero whatever happened.
        for (const char* t : {"call_topic", "qiv/rtp/lease/#", "music/onlinemusic",
                              "music/active_clients_response", test::kBarrierTopic})
            ASSERT_TRUE(observer_->subscribe(t, 1).wait(5s));
    }
    // gtest also runs this after a failed SetUp or a test that did not build the console, hence
    // the null checks. Streams end first, while the client, publisher and capture still exist.
    void TearDown() override {
        if (service_) service_->cleanup_all_streams();
        if (capture_) capture_->shutdown();
        {
            // The callback holds this mutex for a whole message, so taking it waits for a message
            // in progress. Later ones see routed_ false and touch neither capture_ nor service_,
            // which are reset next.
            std::lock_guard lk(route_mu_);
            routed_ = false;
        }
        client_.reset();
        service_.reset();
        publisher_.reset();
        // Last, because the publisher's capture_state and the service's capture_play_url hold
        // plain pointers to the capture.
        capture_.reset();
    }

    // Plays one tone under two application names, so a test can see that the browser's input is
    // moved to the capture sink and the other's is not. Returns false as soon as a step fails.
    bool start_pulse_with_browser() {
        if (!pulse_.start()) return false;
        tone_ = test::make_tone_file(root_.path() / "tone.wav", {.frequency_hz = 880, .seconds = 120});
        return tone_ && pulse_.play(*tone_, "chromium") && pulse_.play(*tone_, "speech-helper") &&
               test::wait_until([&] { return pulse_.inputs().size() == 2; }, 10s);
    }

    // Builds capture, publisher and service, which refer to each other. The lambdas read the
    // fixture's members when called, so the capture can be created before service_ and publisher_
    // exist.
    void start_console() {
        client_ = std::make_shared<common::MqttClient>(broker_->client_options());
        client_->set_message_callback([this](common::MqttClient&, const common::MqttMessage& m) {
            std::lock_guard lk(route_mu_);
            // Without this gate, a message during construction or teardown would reach a null
            // capture_ or service_.
            if (!routed_) return;
            if (m.topic == "music/onlinemusic") {
                capture_->submit(m.payload);
            } else if (m.topic == "qiv/mc_stream/start") {
                _handle_mc_stream_start(*service_, m.payload);
            } else if (m.topic == "qiv/rtp/port_release") {
                _handle_rtp_port_release(*service_, m.payload);
            } else {
                test::route_to_music(service_->backend(), m.topic, m.payload);
            }
        });
        ASSERT_TRUE(client_->connect(10s).ok());
        LiveCaptureDeps deps;
        deps.music = [this] { return service_; };
        deps.publisher = [this] { return publisher_.get(); };
        deps.settings = [] { return ordered_json{{"console_account", {{"Sp_Name", "Hall"}}}}; };
        capture_ = std::make_shared<LiveCapture>(std::move(deps));
        CallTopicPublisherDeps ct;
        ct.client = [this] { return client_; };
        ct.console_name = [] { return std::string("Hall"); };
        ct.group_file = root_.path() / "Support" / "Group.txt";
        ct.capture_state = [c = capture_.get()] { return c->capture_state(); };
        ct.run_watchdog_thread = false;
        publisher_ = std::make_unique<CallTopicPublisher>(std::move(ct));
        MusicServiceConfig cfg;
        cfg.backend.console_name = "Hall";
        cfg.backend.s_path = root_.path().string();
        cfg.backend.music_path = (root_.path() / "music").string();
        cfg.support_dir = root_.path() / "Support";
        cfg.group_file = root_.path() / "Support" / "Group.txt";
        cfg.broker = {"127.0.0.1", broker_->tcp_port(), "", ""};
        cfg.capture = capture_->playback_hooks();
        cfg.backend.app.capture = capture_->probe();
        cfg.transport.capture = capture_;
        cfg.capture_play_url = [c = capture_.get()](const SessionView& s) { return c->capture_play_url(s); };
        service_ = std::make_shared<MusicService>(client_, cfg);
        {
            // Opened after service_ is assigned, since the callback dereferences it, and before
            // the subscriptions, since a retained request is delivered on subscribing and would
            // otherwise be dropped.
            std::lock_guard lk(route_mu_);
            routed_ = true;
        }
        service_->backend().setup_subscriptions();
        for (const char* t : {"music/onlinemusic", "qiv/mc_stream/start", "qiv/rtp/port_release"})
            ASSERT_TRUE(client_->subscribe(t, 1).wait(5s));
    }

    // Retained by default, so a start published before the console subscribes still reaches it.
    // Stops are passed with retain false: they are for the console that is running now.
    void request(const ordered_json& body, bool retain = true) {
        observer_->publish("music/onlinemusic", body.dump(), 1, retain);
    }
    static ordered_json start_of(const char* speaker) {
        return {{"action", "start"}, {"speaker_no", speaker}, {"source", "web"}, {"timestamp", 0}};
    }
    std::vector<std::string> payloads(const std::string& topic) {
        std::vector<std::string> out;
        for (const auto& m : log_.all())
            if (m.topic == topic) out.push_back(m.payload);
        return out;
    }
    std::size_t count_with(const std::string& topic, const std::string& part) {
        std::size_t n = 0;
        for (const auto& p : payloads(topic)) n += p.find(part) != std::string::npos;
        return n;
    }
    // The count covers the whole test so far, so waiting for a repeat needs the earlier count plus
    // one as n.
    bool wait_with(const std::string& topic, const std::string& part, std::size_t n = 1) {
        return test::wait_until([&] { return count_with(topic, part) >= n; }, kCeiling);
    }
    std::string sink_of(const std::string& app) {
        for (const auto& in : pulse_.inputs())
            if (in.application == app) return in.sink;
        return {};
    }
    // The tone heard on a port: its frequency from a second of the stream.
    double heard_hz(test::RtpReceiver& rtp) {
        // Packets gathered earlier are dropped, so the result describes what flows now, for
        // example after another capture was stopped. Too few packets or a failed decode gives 0,
        // far outside the accepted 880 plus or minus 40.
        rtp.clear();
        if (!rtp.wait_for(60, kCeiling)) return 0;
        const auto report = test::analyse_mpa_stream(rtp.packets());
        const auto pcm = test::decode_mp3_to_pcm(report.mp3);
        return pcm ? test::estimate_frequency_hz(*pcm) : 0;
    }
    // Gives null both for an unknown id and for a session that is not a DictStreamEntry. The
    // returned shared_ptr keeps the entry alive after its removal and lets a test tell by pointer
    // whether it was replaced.
    std::shared_ptr<DictStreamEntry> entry(const std::string& id) {
        auto e = service_->backend().active_streams().get(id);
        if (!e) return nullptr;
        auto* d = std::get_if<std::shared_ptr<DictStreamEntry>>(&*e);
        return d ? *d : nullptr;
    }

    test::TempDir root_{"qiv-capture"};
    test::PulseServer pulse_;
    std::optional<std::filesystem::path> tone_;
    std::unique_ptr<test::MosquittoBroker> broker_;
    test::MessageLog log_;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> observer_;
    std::shared_ptr<common::MqttClient> client_;
    std::shared_ptr<LiveCapture> capture_;
    std::unique_ptr<CallTopicPublisher> publisher_;
    std::shared_ptr<MusicService> service_;
    std::mutex route_mu_;
    bool routed_ = false;
};

// Linux ends each argument in this file with a NUL byte, so splitting there keeps spaces and empty
// arguments intact. An unreadable file, as when the process is gone, gives an empty list.
std::vector<std::string> cmdline_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(f, arg, '\0')) out.push_back(arg);
    return out;
}

// The browser's tone reaches speaker 101 from a retained request, with either encoder; a second
// start only re-sends the play; the stop tells the speakers and ends the stream.
class LiveCaptureEngines : public LiveCaptureRtp, public ::testing::WithParamInterface<bool> {};

TEST_P(LiveCaptureEngines, BrowserToneToASpeakerAndBack) {
    const bool gstreamer = GetParam();
    test::ScopedEnv engine("QIV_USE_GSTREAMER", gstreamer ? "1" : "0");
    ASSERT_TRUE(start_pulse_with_browser()) << pulse_.error();
    test::RtpReceiver rtp(101);
    ASSERT_TRUE(rtp.ok()) << rtp.error();
    request(start_of("101"));
    start_console();

    ASSERT_TRUE(wait_with("call_topic", "#play#[101]#Hall"))
        << testing::PrintToString(payloads("call_topic"));
    EXPECT_EQ(count_with("call_topic", "rtp://@239.255.1.1:101  --network-caching=100  "),
              count_with("call_topic", "#play#"));
    const std::string id = "online_music_101_Hall";
    // JSON with and without a space after the colon is accepted. If the lease has the space, the
    // first wait runs its full 20 s before the second one looks.
    ASSERT_TRUE(wait_with("qiv/rtp/lease/101", "\"client_id\":\"" + id + "\"") ||
                wait_with("qiv/rtp/lease/101", "\"client_id\": \"" + id + "\""));
    EXPECT_TRUE(count_with("qiv/rtp/lease/101", "online_stream_online") > 0);
    EXPECT_TRUE(wait_with("music/active_clients_response", id));
    EXPECT_EQ(sink_of("chromium"), kOnlineMusicSink);
    EXPECT_EQ(sink_of("speech-helper"), "hw_out");
    EXPECT_NEAR(heard_hz(rtp), 880, 40);

    auto e = entry(id);
    ASSERT_TRUE(e);
    // Confirms that the encoder asked for by the environment variable is the one recorded, so the
    // two runs do not test the same engine.
    EXPECT_EQ(qiv::common::field_flag(*e->record(), "is_gstreamer"), gstreamer);
    if (!gstreamer) {
        auto handle = std::dynamic_pointer_cast<EncoderHandle>(e->process());
        ASSERT_TRUE(handle && handle->process().pid());
        const auto argv = cmdline_of(*handle->process().pid());
        // The encoder runs with exactly the capture's argument list (checked field by field in
        // the sources' tests), on the online-music monitor.
        CaptureInputs in;
        in.online_source = [] { return std::optional<std::string>(kOnlineMusicMonitor); };
        in.install_root = root_.path();
        auto expected = get_ffmpeg_command("ffmpeg", "101", 80, in);
        ASSERT_FALSE(argv.empty());
        // The program name is taken from the running process, so the comparison covers the
        // arguments after it. The check for an empty list must come first, because argv[0] is read
        // here.
        expected[0] = argv[0];
        EXPECT_EQ(argv, expected);
    }

    // Refresh: the same encoder, the play again.
    const auto plays = count_with("call_topic", "#play#[101]#Hall");
    request(start_of("101"));
    // Earlier plays are still in the log, so a wait for one play would succeed at once; plays + 1
    // demands a new one.
    EXPECT_TRUE(wait_with("call_topic", "#play#[101]#Hall", plays + 1));
    EXPECT_EQ(entry(id), e);
    EXPECT_EQ(capture_->session_ids(), std::vector<std::string>{id});

    request({{"action", "stop"}, {"speaker_no", "101"}, {"source", "web"}}, false);
    EXPECT_TRUE(wait_with("call_topic", "stop#stop#[101]#Hall"));
    // The observer also receives its own requests on this topic, whose source is web; matching on
    // backend picks out the console's message.
    EXPECT_TRUE(wait_with("music/onlinemusic", "\"source\":\"backend\""));
    EXPECT_TRUE(rtp.wait_quiet(1s, 10s)) << "RTP still flowing after the stop";
    EXPECT_TRUE(test::wait_until([&] { return !pulse_.has_sink(kOnlineMusicSink); }, 10s));
    // No waiting here: once the sink has gone, the entry must already be gone.
    EXPECT_FALSE(entry(id));
}
INSTANTIATE_TEST_SUITE_P(Engines, LiveCaptureEngines, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "GStreamer" : "FFmpeg"; });

TEST_F(LiveCaptureRtp, StoppingOneCaptureLeavesTheOtherFlowing) {
    ASSERT_TRUE(start_pulse_with_browser()) << pulse_.error();
    test::RtpReceiver rtp101(101), rtp102(102);
    start_console();
    request(start_of("101"), false);
    ASSERT_TRUE(wait_with("call_topic", "#play#[101]#Hall"));
    request(start_of("102"), false);
    ASSERT_TRUE(wait_with("call_topic", "#play#[102]#Hall"));
    // Proves that 101 was flowing, without which the silence checked after the stop would mean
    // nothing.
    ASSERT_TRUE(rtp101.wait_for(20, kCeiling));

    request({{"action", "stop"}, {"speaker_no", "101"}, {"source", "web"}}, false);
    ASSERT_TRUE(wait_with("call_topic", "stop#stop#[101]#Hall"));
    EXPECT_TRUE(rtp101.wait_quiet(1s, 10s));
    EXPECT_TRUE(pulse_.has_sink(kOnlineMusicSink)) << "the sink went while 102 still reads it";
    EXPECT_EQ(sink_of("chromium"), kOnlineMusicSink);
    EXPECT_NEAR(heard_hz(rtp102), 880, 40);
}

// The web console's own senders are listed; a port release stops the capture quietly and
// leaves the web's sender alone.
TEST_F(LiveCaptureRtp, WebSendersAndPortRelease) {
    ASSERT_TRUE(start_pulse_with_browser()) << pulse_.error();
    test::RtpReceiver rtp(101);
    start_console();
    request(start_of("101"), false);
    ASSERT_TRUE(wait_with("call_topic", "#play#[101]#Hall"));
    observer_->publish("qiv/mc_stream/start", R"({"client_id":"microphone_107","port":107})", 1, false);
    ASSERT_TRUE(test::wait_until([&] { return entry("microphone_107") != nullptr; }, kCeiling));
    EXPECT_EQ(common::field_text(*entry("microphone_107")->record(), "server_id"), "Hall");

    const auto stops = count_with("call_topic", "stop#");
    // Names both ports, yet the capture on 101 must end and the microphone entry on 107 must stay.
    observer_->publish("qiv/rtp/port_release", R"({"ports":["101","107"]})", 1, false);
    EXPECT_TRUE(test::wait_until([&] { return !entry("online_music_101_Hall"); }, kCeiling));
    EXPECT_TRUE(rtp.wait_quiet(1s, 10s));
    EXPECT_TRUE(entry("microphone_107"));
    // Room for a stop, which must not come: the release is a task of the backend's scheduler,
    // which runs its tasks one by one, so a marker task after it sends its marker after any stop.
    service_->backend().scheduler().run_after(
        "test-barrier", 0ms, [this] { client_->publish_raw(test::kBarrierTopic, "", 1, false); });
    ASSERT_TRUE(log_.wait_count(test::kBarrierTopic, 1));
    EXPECT_EQ(count_with("call_topic", "stop#"), stops);
}

TEST_F(LiveCaptureRtp, RefusesWithoutPulseAudioAndIgnoresOtherConsoles) {
    // Points at a socket that does not exist in the temporary directory, so the capture finds no
    // server. It must be set before start_console.
    test::ScopedEnv server("PULSE_SERVER", "unix:" + (root_.path() / "no-pulse").string());
    test::LogCapture log(root_.path());
    start_console();
    const ordered_json other = {
        {"action", "start"}, {"speaker_no", "103"}, {"source", "web"}, {"server_id", "Kitchen"}};
    // Counts the ignored Kitchen requests in the log so far. One comes from the request before the
    // start and one from the request after it, hence the wait for 2.
    const auto ignored = [&] {
        const std::string text = log.text();
        std::size_t n = 0;
        for (auto at = text.find("server_id mismatch (payload: Kitchen"); at != std::string::npos;
             at = text.find("server_id mismatch (payload: Kitchen", at + 1))
            ++n;
        return n;
    };
    request(other, false);
    request(start_of("101"), false);
    EXPECT_TRUE(test::wait_until(
        [&] { return service_->backend().online_music_data().value("speaker_no", "") == "101"; }, kCeiling));
    // The start ran (its record stored) and found nothing to capture. Room for a play or a lease,
    // which must not come: requests are handled one by one, so once another console's request
    // sent after it has been ignored, the start is done, and what it sent is at the observer.
    request(other, false);
    ASSERT_TRUE(test::wait_until([&] { return ignored() >= 2; }, kCeiling)) << log.text();
    ASSERT_TRUE(test::broker_barrier(*client_, log_));
    EXPECT_EQ(count_with("call_topic", "#play#"), 0u);
    EXPECT_EQ(log_.count("qiv/rtp/lease/101"), 0u);
    EXPECT_EQ(log_.count("qiv/rtp/lease/103"), 0u);
    EXPECT_FALSE(entry("online_music_101_Hall"));
    EXPECT_FALSE(capture_->_is_streaming());
}

// The live gain goes to a running ffmpeg's azmq channel of the target's port.
TEST_F(LiveCaptureRtp, LiveVolumeReachesTheEncodersAzmqChannel) {
    // Takes the place of a running encoder: -re keeps the sine source at real-time speed and the
    // null output discards it. The colons in the address are escaped because a bare colon
    // separates filter options. Target 101 goes with port 5781 and 102 with 5782, which fits 5680
    // plus the target.
    auto ff = common::Child::spawn(
        {"ffmpeg", "-hide_banner", "-re", "-f", "lavfi", "-i", "sine=frequency=440", "-af",
         "azmq=bind_address='tcp\\://127.0.0.1\\:5781',volume@vol=0.8", "-f", "null", "-"});
    ASSERT_TRUE(ff);
    start_console();
    capture_->set_vsync_NO("101");
    // Repeated, since ffmpeg needs a moment before its filter listens.
    EXPECT_TRUE(test::wait_until([&] { return capture_->update_online_speaker_volume(50); }, 10s));
    EXPECT_EQ(capture_->online_music_data().value("volume", 0), 50);
    capture_->set_vsync_NO("102");  // 5782: nobody listens
    // Same volume, but the result is false when the command finds no listener, so the return value
    // reports delivery and not just a stored setting.
    EXPECT_FALSE(capture_->update_online_speaker_volume(50));
    ff->terminate();
    ff->wait(5s);
}

}  // namespace
}  // namespace qiv::audio
