// The real QIV_UI binary on an empty install root, without a broker.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "audio/prayer_times/interop.hpp"
#include "common/fs.hpp"
#include "common/mqtt.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>
#include "common/proc.hpp"
#include "common/tcp_probe.hpp"
#include "common/text.hpp"
#include "runtime/mqtt_routes.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/fake_bluetoothctl.hpp"
#include "tests/support/fake_relay_board.hpp"
#include "tests/support/faked_wall_clock.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mock_bluez.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/ping_barrier.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/zsync_client.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;

namespace {

// With `clock` the backend's wall clock starts at the clock's start.
std::unique_ptr<common::Child> start_backend(const test::TempDir& dir, bool web_in_thread,
                                             const std::vector<std::pair<std::string, std::string>>& env = {},
                                             const test::FakedWallClock* clock = nullptr) {
    common::Child::Options opts;
    for (const auto& [name, value] : env) opts.extra_env[name] = value;
    if (clock) clock->add_to(opts.extra_env);
    opts.pipe_stdout = true;
    opts.extra_env["QIV_BASE_PATH"] = (dir.path() / "root").string();
    opts.extra_env["QIV_USERDATA_ROOT"] = (dir.path() / "userdata").string();
    opts.extra_env["QIV_WEB_IN_THREAD"] = web_in_thread ? "1" : "0";
    return common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
}

// SIGTERM, the farewell line and exit code 0.
void expect_clean_stop(common::Child& child, test::OutputWatch& out) {
    ::kill(child.pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 20s)) << out.text();
    EXPECT_EQ(child.wait(10s), 0);
}

// A broker where the backend looks for it by default: 1883 on loopback.
std::unique_ptr<common::Child> start_default_port_broker(const test::TempDir& dir,
                                                         const std::string& extra_conf = "") {
    common::write_file(dir.path() / "mosquitto.conf", "listener 1883\nallow_anonymous true\n" + extra_conf);
    return common::Child::spawn({"mosquitto", "-c", (dir.path() / "mosquitto.conf").string()});
}

// Waits until the broker listens before connecting: after a refused first attempt the MQTT
// library's later attempts are slow.
bool connect_when_listening(common::MqttClient& client) {
    for (int i = 0; i < 200 && !common::tcp_probe("127.0.0.1", 1883, 100ms); ++i)
        std::this_thread::sleep_for(100ms);
    return client.connect(10s).ok();
}

common::MqttOptions local_client_options() {
    common::MqttOptions opts;
    opts.host = "127.0.0.1";
    return opts;
}

// A temporary install with a broker on the default port and a client connected to it.
struct BrokerInstall {
    test::TempDir dir{"qiv-backend"};
    std::unique_ptr<common::Child> broker;
    common::MqttClient watcher{local_client_options()};

    ::testing::AssertionResult start() {
        std::filesystem::create_directories(dir.path() / "userdata");
        broker = start_default_port_broker(dir);
        if (!broker) return ::testing::AssertionFailure() << "mosquitto did not start";
        if (!connect_when_listening(watcher)) return ::testing::AssertionFailure() << "no broker on 1883";
        return ::testing::AssertionSuccess();
    }
};

// What the music tests need around the backend: a tone in the music folder, a broker on 1883, a
// watcher recording `topics` and a receiver on speaker 101.
struct MusicRig {
    test::TempDir dir{"qiv-backend"};
    std::unique_ptr<common::Child> broker;
    test::MessageLog log;  // outlives the client that records into it
    common::MqttClient watcher{local_client_options()};
    test::RtpReceiver rtp{101};

    // Empty when ready, else what failed.
    std::string prepare(const std::vector<std::string>& topics) {
        const auto music = dir.path() / "userdata" / "music";
        std::filesystem::create_directories(music);
        if (!test::make_tone_file(music / "tone.mp3", {.frequency_hz = 440, .seconds = 60})) return "no tone";
        broker = start_default_port_broker(dir);
        if (!broker) return "no broker";
        if (!connect_when_listening(watcher)) return "no broker on 1883";
        watcher.set_message_callback(log.recorder());
        for (const auto& t : topics)
            if (!watcher.subscribe(t, 1).wait(5s)) return "no subscription to " + t;
        if (!rtp.ok()) return rtp.error();
        return {};
    }
    bool has(const std::string& topic, const std::string& part) {
        for (const auto& m : log.all())
            if (m.topic == topic && m.payload.find(part) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

TEST(BackendProcess, StartsAndStopsCleanlyOnSigterm) {
    for (bool in_thread : {false, true}) {
        test::TempDir dir("qiv-backend");
        std::filesystem::create_directories(dir.path() / "userdata");
        auto child = start_backend(dir, in_thread);
        test::BackendGuard child_guard(child);
        ASSERT_TRUE(child);
        test::OutputWatch out(*child);
        ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
        EXPECT_NE(out.text().find(in_thread ? "in-process" : "child process"), std::string::npos)
            << out.text();

        ::kill(child->pid(), SIGTERM);
        EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 30s)) << out.text();
        EXPECT_NE(out.text().find("⏹️ Stopping QIV Headless Backend..."), std::string::npos);
        EXPECT_EQ(child->wait(10s), 0);

        const auto settings = common::read_file(dir.path() / "root" / "Support" / "Set_Console.txt");
        ASSERT_TRUE(settings);
        // It holds passwords: its owner's only from the start.
        EXPECT_EQ(std::filesystem::status(dir.path() / "root" / "Support" / "Set_Console.txt").permissions() &
                      std::filesystem::perms::mask,
                  std::filesystem::perms(0600));
        EXPECT_NE(settings->find("\"console_account\""), std::string::npos);
        EXPECT_EQ(settings->substr(0, 6), "{\n    ");  // the template, indented by 4
        const auto log = common::read_file(dir.path() / "userdata" / "log" / "terminal_logs.txt");
        ASSERT_TRUE(log) << "no terminal log";
        EXPECT_EQ(log->rfind("=== Log started at ", 0), 0u) << log->substr(0, 80);
    }
}

TEST(BackendProcess, FactoryResetFlagRunsOnlyTheReset) {
    test::TempDir dir("qiv-backend");
    common::RunOptions opts;
    opts.extra_env["QIV_BASE_PATH"] = (dir.path() / "root").string();
    opts.extra_env["QIV_USERDATA_ROOT"] = (dir.path() / "userdata").string();
    opts.timeout = 20s;
    auto r = common::run({std::string(QIV_BINARY_DIR) + "/app/QIV_UI", "x", "--factory-reset"}, opts);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.find("Starting QIV Headless Backend"), std::string::npos);
}

// With a broker on the default port the start connects, clears the stale retained key-group
// commands and records the connection; SIGTERM still stops cleanly.
TEST(BackendProcess, ConnectsToTheBrokerAndPublishesAtStart) {
    BrokerInstall install;
    ASSERT_TRUE(install.start());
    auto& [dir, broker, watcher] = install;
    std::mutex mu;
    std::set<std::string> cleared;
    watcher.add_filter_callback("/QIV/relayGroup_key/in/#",
                                [&](common::MqttClient&, const common::MqttMessage& m) {
                                    std::lock_guard lk(mu);
                                    if (m.payload.empty()) cleared.insert(m.topic);
                                });
    ASSERT_TRUE(watcher.subscribe("/QIV/relayGroup_key/in/#", 1).wait(5s));

    auto child = start_backend(dir, true);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lk(mu);
            if (cleared.size() == 32) break;
        }
        std::this_thread::sleep_for(100ms);
    }
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(cleared.size(), 32u);
        EXPECT_TRUE(cleared.count("/QIV/relayGroup_key/in/r32"));
    }
    const auto status = common::read_file(dir.path() / "root" / "Support" / "mqtt_status.json");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("\"connected\": true"), std::string::npos) << *status;

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 15s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
}

// Every filter that some client subscribed, from the broker's log ("<time>: \t<filter> (QoS n)"
// after each "Received SUBSCRIBE").
std::set<std::string> subscribed_filters(const std::filesystem::path& broker_log) {
    std::set<std::string> out;
    const std::string text = common::read_file(broker_log).value_or("");
    for (const auto& line : common::split(text, '\n')) {
        const auto tab = line.find(": \t");
        const auto qos = line.rfind(" (QoS ");
        if (tab == std::string::npos || qos == std::string::npos || qos < tab + 3) continue;
        out.insert(line.substr(tab + 3, qos - tab - 3));
    }
    return out;
}

// Every filter the running backend subscribes, on the hub's client and on the connections of
// its own modules, has a row in the routing table, and no dispatched row lacks its handler.
TEST(BackendProcess, EveryTopicItSubscribesHasARowAndEveryRowAHandler) {
    test::TempDir dir{"qiv-backend"};
    std::filesystem::create_directories(dir.path() / "userdata");
    const auto broker_log = dir.path() / "broker.log";
    const std::string conf = (::geteuid() == 0 ? "user root\n" : "") + std::string("log_dest file ") +
                             broker_log.string() + "\nlog_type all\n";
    auto broker = start_default_port_broker(dir, conf);
    ASSERT_TRUE(broker);
    ASSERT_TRUE(test::wait_until([] { return common::tcp_probe("127.0.0.1", 1883, 100ms); }, 20s));

    auto child = start_backend(dir, true);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
    // The hub's last row, the scenario engine's topics and the web side's paging connection.
    const std::vector<std::string> landmarks = {"qiv/cloud_bridge/injected", "qiv/rtp/lease/+",
                                                "smartpanel/rouls", "/QIV/+/out/string",
                                                "qiv/rtp/web_release"};
    std::set<std::string> filters;
    EXPECT_TRUE(test::wait_until(
        [&] {
            filters = subscribed_filters(broker_log);
            return std::all_of(landmarks.begin(), landmarks.end(),
                               [&](const std::string& f) { return filters.contains(f); });
        },
        30s))
        << common::read_file(broker_log).value_or("");
    ASSERT_GT(filters.size(), 60u);
    for (const auto& filter : filters)
        EXPECT_NE(runtime::find_route_for_filter(filter), nullptr) << filter << " has no row";
    EXPECT_EQ(out.text().find("MQTT route without a handler"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("📡 Setting up MQTT..."), std::string::npos);  // where the check runs

    expect_clean_stop(*child, out);
}

// The whole road through the backend: a play command on the broker reaches the music service,
// the speakers are told on call_topic, MP3 arrives on the speaker's multicast port, and the
// backend's stop tells the speakers to stop.
TEST(BackendProcess, PlaysAFileToASpeakerAndStopsItOnExit) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    MusicRig rig;
    ASSERT_EQ(rig.prepare({"music/#", "call_topic"}), "");
    auto& rtp = rig.rtp;
    const auto has = [&](const std::string& topic, const std::string& part) { return rig.has(topic, part); };

    auto child = start_backend(rig.dir, true);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ Music Backend initialized: server_id=", 60s)) << out.text();
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
    EXPECT_TRUE(rig.log.wait_count("music/playlists", 1, 10s));

    rig.watcher.publish("music/command",
                        R"({"command":"play","client_id":"e2e_1","file":"tone.mp3","speakers":["101"]})", 1,
                        false);
    EXPECT_TRUE(test::wait_until([&] { return has("music/status", "در حال پخش: tone.mp3"); }, 20s));
    EXPECT_TRUE(test::wait_until([&] { return has("call_topic", "#play#"); }, 10s));
    EXPECT_TRUE(rtp.wait_for(20, 20s)) << "no RTP on 239.255.1.1:101";

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("🛑 Stopping all active music streams...", 15s)) << out.text();
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 20s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
    EXPECT_TRUE(test::wait_until([&] { return has("call_topic", "stop#stop#"); }, 5s));
    EXPECT_TRUE(rtp.wait_quiet(1s, 10s)) << "RTP still flowing after the backend stopped";
}

// The speaker clock sync in the real backend: the clock answers on UDP 10510 once the broker is
// connected; its own file play and a retained play of this console for a port another sender
// feeds are anchored on qiv/speaker/sync, another console's play is not.
TEST(BackendProcess, AnswersClockRequestsAndAnchorsItsOwnStreams) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    MusicRig rig;
    ASSERT_EQ(rig.prepare({"music/#", "call_topic", "qiv/speaker/sync", "smartpanel/pong"}), "");
    const auto support = rig.dir.path() / "root" / "Support";
    std::filesystem::create_directories(support);
    common::write_file(
        support / "Set_Console.txt",
        nlohmann::json{{"console_account", {{"Sp_Name", "Hall"}}}, {"sip_enabled", false}}.dump(4));
    const auto anchors_for = [&](int port) {
        std::vector<std::string> out;
        for (const auto& m : rig.log.all())
            if (m.topic == "qiv/speaker/sync") {
                const auto f = common::split(m.payload, ':');
                if (f.size() == 7 && f[5] == std::to_string(port)) out.push_back(m.payload);
            }
        return out;
    };

    auto child = start_backend(rig.dir, true);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(
        out.wait_for("🕒 speaker_sync: clock responder on UDP 10510, anchors → MQTT qiv/speaker/sync", 60s))
        << out.text();
    std::optional<std::string> reply;
    ASSERT_TRUE(test::wait_until(
        [&] { return (reply = test::zsync_request(10510, "ZSYNC1 t0=-5 port=0 diag=1")).has_value(); }, 10s));
    EXPECT_TRUE(reply->starts_with("ZSYNC1 t0=-5 t1=")) << *reply;
    EXPECT_TRUE(reply->ends_with(" err=no_stream streams=0")) << *reply;
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();

    rig.watcher.publish("music/command",
                        R"({"command":"play","client_id":"sync_1","file":"tone.mp3","speakers":["101"]})", 1,
                        false);
    EXPECT_TRUE(test::wait_until([&] { return !anchors_for(101).empty(); }, 20s)) << out.text();
    reply = test::zsync_request(10510, "ZSYNC1 t0=7 port=101");
    ASSERT_TRUE(reply);
    auto f = test::zsync_fields(*reply);
    EXPECT_EQ(f["pt"], "14") << *reply;
    EXPECT_EQ(f["rate"], "90000") << *reply;
    EXPECT_EQ(f["port"], "101") << *reply;

    auto ff = common::Child::spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                    "-i", "sine=frequency=440", "-c:a", "libmp3lame", "-f", "rtp",
                                    "rtp://239.255.1.1:5621?ttl=0"});
    ASSERT_TRUE(ff);
    rig.watcher.publish("call_topic", "rtp://@239.255.1.1:5621#play#[121]#Lobby", 1, true);
    // Once that is handled, the port of another console's play has no listener to anchor it.
    ASSERT_TRUE(test::ping_barrier(rig.watcher, rig.log)) << out.text();
    reply = test::zsync_request(10510, "ZSYNC1 t0=8 port=5621");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with(" err=no_listener")) << *reply;
    EXPECT_TRUE(anchors_for(5621).empty());
    rig.watcher.publish("call_topic", "rtp://@239.255.1.1:5621#play#[121]#Hall", 1, true);
    EXPECT_TRUE(test::wait_until([&] { return !anchors_for(5621).empty(); }, 5s)) << out.text();
    ff->terminate();
    ff->wait(5s);
    rig.watcher.publish("call_topic", "", 1, true);

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 20s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
}

namespace {

// Seconds of the UTC day of a "HH:MM:SS" text.
int day_seconds(const std::string& clock) {
    int h = 0, m = 0, s = 0;
    std::sscanf(clock.c_str(), "%d:%d:%d", &h, &m, &s);
    return h * 3600 + m * 60 + s;
}

// A longitude whose Dhuhr on its day (UTC) is at `target`, found with the calculator: each degree
// east brings midday four minutes earlier.
double longitude_for_dhuhr_at(std::time_t target, double latitude) {
    std::tm tm{};
    gmtime_r(&target, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    const int want = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    double lon = (12.0 - want / 3600.0) * 15.0;
    for (int i = 0; i < 8; ++i) {
        const auto t =
            audio::prayer_times::PrayerTimesCalculator(latitude, lon, "mwl", date).fetch_prayer_times();
        int diff = day_seconds(t["Dhuhr"]) - want;
        if (diff > 43200) diff -= 86400;
        if (diff < -43200) diff += 86400;
        lon = std::clamp(lon + diff / 240.0, -180.0, 180.0);
    }
    return lon;
}

}  // namespace

// The call to prayer in the real backend: Dhuhr a few seconds after the start plays the slot's
// recording to its speaker; the backend's stop ends it.
TEST(BackendProcess, PlaysTheCallToPrayerAtItsTime) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    QIV_REQUIRE_FAKETIME();
    test::ScopedEnv utc("TZ", "UTC");
    ::tzset();
    const test::FakedWallClock clock("2026-03-04 11:00:00");
    MusicRig rig;
    ASSERT_EQ(rig.prepare({"music/#", "call_topic"}), "");
    const auto azan_dir = rig.dir.path() / "userdata" / "azan";
    std::filesystem::create_directories(azan_dir);
    ASSERT_TRUE(test::make_tone_file(azan_dir / "zohr.mp3", {.frequency_hz = 550, .seconds = 60}));
    const auto support = rig.dir.path() / "root" / "Support";
    std::filesystem::create_directories(support);
    // Long enough for a loaded machine to reach its timers first.
    const double lon = longitude_for_dhuhr_at(clock.start() + 30, 30.0);
    const nlohmann::json config = {
        {"azan2_active", true}, {"azan2_No", 101},  {"azan2_moazen", "zohr.mp3"}, {"azan2_vol", 8},
        {"latitude", 30.0},     {"longitude", lon}, {"calculation_method", "mwl"}};
    ASSERT_TRUE(common::write_file(support / "azan.txt", config.dump(2)));

    auto child = start_backend(rig.dir, true, {}, &clock);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    ::tzset();
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ Azan system initialized", 60s)) << out.text();
    ASSERT_TRUE(out.wait_for("🕌 Azan 2 time reached! Triggering playback...", 40s)) << out.text();
    EXPECT_TRUE(rig.rtp.wait_for(20, 20s)) << "no RTP on 239.255.1.1:101";
    EXPECT_TRUE(test::wait_until([&] { return rig.has("call_topic", "#play#[101]#"); }, 10s));
    EXPECT_TRUE(test::wait_until([&] { return rig.has("music/status", "در حال پخش: اذان ظهر"); }, 10s));
    const auto playing = common::read_file(support / "azan_status.json");
    ASSERT_TRUE(playing);
    EXPECT_NE(playing->find("\"status\": \"playing\""), std::string::npos) << *playing;

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ Azan playback stopped", 20s)) << out.text();
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 20s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
    EXPECT_TRUE(rig.has("call_topic", "#stop#[101]#"));
    EXPECT_TRUE(rig.rtp.wait_quiet(1s, 10s)) << "RTP still flowing after the backend stopped";
    const auto idle = common::read_file(support / "azan_status.json");
    ASSERT_TRUE(idle);
    EXPECT_NE(idle->find("\"status\": \"idle\""), std::string::npos) << *idle;
}

// The kiosk browser's audio goes to a speaker from a retained capture request, through the
// backend's own PulseAudio routing and encoder.
TEST(BackendProcess, SendsTheBrowsersAudioToASpeaker) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    MusicRig rig;
    ASSERT_EQ(rig.prepare({"music/onlinemusic", "call_topic"}), "");
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.error();
    const auto tone =
        test::make_tone_file(rig.dir.path() / "browser.wav", {.frequency_hz = 660, .seconds = 120});
    ASSERT_TRUE(tone && pulse.play(*tone, "Chromium"));
    rig.watcher.publish("music/onlinemusic",
                        R"({"action":"start","speaker_no":"101","source":"web","timestamp":0})", 1, true);

    auto child = start_backend(rig.dir, true, pulse.env());
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ Capture streaming started/refreshed for speaker 101 source=web", 60s))
        << out.text();
    EXPECT_TRUE(test::wait_until([&] { return rig.has("call_topic", "#play#[101]#"); }, 10s));
    rig.rtp.clear();
    ASSERT_TRUE(rig.rtp.wait_for(60, 20s)) << "no RTP on 239.255.1.1:101";
    const auto pcm = test::decode_mp3_to_pcm(test::analyse_mpa_stream(rig.rtp.packets()).mp3);
    ASSERT_TRUE(pcm);
    EXPECT_NEAR(test::estimate_frequency_hz(*pcm), 660, 40);
    // Retained requests are cleared so the next run of the backend does not start again.
    rig.watcher.publish("music/onlinemusic", "", 1, true);

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 30s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
    EXPECT_TRUE(rig.rtp.wait_quiet(1s, 10s)) << "RTP still flowing after the backend stopped";
    EXPECT_FALSE(pulse.has_sink("QIVOnlineMusicSink"));
}

// A phone's A2DP source in a real PulseAudio (a pipe source fed a tone, as bluez names it) beside
// its Bluetooth sink and the loopback PulseAudio loads to play it on the console: a Bluetooth
// capture sends the tone, mutes the phone's sink and keeps the loopback away; when the phone
// goes, the watchdog stops the capture after three checks.
TEST(BackendProcess, StreamsAPhonesBluetoothAudioAndStopsWhenItGoes) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    MusicRig rig;
    ASSERT_EQ(rig.prepare({"music/onlinemusic", "call_topic"}), "");
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.error();
    const std::string source = "bluez_source.AA_BB_CC_DD_EE_FF.a2dp_source";
    const std::string sink = "bluez_sink.AA_BB_CC_DD_EE_FF.a2dp_sink";
    const auto fifo = rig.dir.path() / "phone.fifo";
    const auto pactl = [](std::vector<std::string> args) {
        args.insert(args.begin(), "pactl");
        common::RunOptions opts;
        opts.timeout = 5s;
        opts.extra_env["LC_ALL"] = "C";
        return common::run(args, opts);
    };
    const auto pipe_module =
        pactl({"load-module", "module-pipe-source", "file=" + fifo.string(), "format=s16le", "rate=44100",
               "channels=2", "source_name=" + source, "source_properties=device.bus=bluetooth"});
    ASSERT_TRUE(pipe_module.ok()) << pipe_module.err;
    const auto sink_module = pactl(
        {"load-module", "module-null-sink", "sink_name=" + sink, "sink_properties=device.bus=bluetooth"});
    ASSERT_TRUE(sink_module.ok()) << sink_module.err;
    const auto load_loopback = [&] {
        return pactl({"load-module", "module-loopback", "source=" + source, "sink=hw_out"}).ok();
    };
    ASSERT_TRUE(load_loopback());
    const auto loopbacks = [&] {
        const auto r = pactl({"list", "modules", "short"});
        int n = 0;
        for (const auto& line : common::split(r.out, '\n'))
            n += line.find("module-loopback") != std::string::npos;
        return n;
    };
    const auto sink_muted = [&] {
        const auto r = pactl({"get-sink-mute", sink});
        return r.out.find("yes") != std::string::npos;
    };
    auto phone = common::Child::spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                       "-i", "sine=frequency=550:sample_rate=44100", "-ac", "2", "-f",
                                       "s16le", "-y", fifo.string()});
    ASSERT_TRUE(phone);

    auto child = start_backend(rig.dir, true, pulse.env());
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
    rig.watcher.publish("music/onlinemusic",
                        R"({"action":"start","speaker_no":"101","source":"bluetooth","timestamp":0})", 1,
                        false);
    ASSERT_TRUE(out.wait_for("👀 Bluetooth RTP disconnect watchdog started", 30s)) << out.text();
    EXPECT_TRUE(sink_muted());
    EXPECT_EQ(loopbacks(), 0);
    rig.rtp.clear();
    // The capture and its encoder come up late on loaded cores.
    ASSERT_TRUE(rig.rtp.wait_for(60, 45s)) << "no RTP on 239.255.1.1:101" << out.text();
    const auto pcm = test::decode_mp3_to_pcm(test::analyse_mpa_stream(rig.rtp.packets()).mp3);
    ASSERT_TRUE(pcm);
    // The pipe source pads a late feed with silence, which bends the zero-crossing count.
    EXPECT_GT(test::rms_dbfs(*pcm), -30.0);
    EXPECT_NEAR(test::estimate_frequency_hz(*pcm), 550, 120);
    // PulseAudio loading the loopback again: gone within the reaper's period.
    ASSERT_TRUE(load_loopback());
    EXPECT_TRUE(test::wait_until([&] { return loopbacks() == 0; }, 1500ms));

    // The phone goes: its source and its sink (whose monitor would still count as music).
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(pactl({"unload-module", common::trim(pipe_module.out)}).ok());
    ASSERT_TRUE(pactl({"unload-module", common::trim(sink_module.out)}).ok());
    ASSERT_TRUE(
        out.wait_for("🛑 Bluetooth A2DP disconnected — stopping RTP (no microphone fallback)", 15s))
        << out.text();
    EXPECT_GE(std::chrono::steady_clock::now() - gone, 2s);
    EXPECT_TRUE(rig.rtp.wait_quiet(1s, 10s)) << "RTP still flowing after the phone went";
    EXPECT_TRUE(test::wait_until([&] { return rig.has("call_topic", "stop#"); }, 5s));

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 30s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
    phone->terminate();
}

// The adapter name over MQTT in the real backend, set by the real bluetoothctl in a mock BlueZ.
TEST(BackendProcess, NamesTheBluetoothAdapter) {
    BrokerInstall install;
    ASSERT_TRUE(install.start());
    auto& [dir, broker, watcher] = install;
    test::MockBluez bluez;
    ASSERT_TRUE(bluez.start()) << bluez.error();
    const auto settings_file = dir.path() / "root" / "Support" / "Set_Console.txt";
    std::filesystem::create_directories(settings_file.parent_path());
    common::write_file(
        settings_file,
        nlohmann::json{{"console_account", {{"Sp_Name", "Hall"}}}, {"sip_enabled", false}}.dump(4));
    auto env = bluez.env();
    auto child = start_backend(dir, true, {env.begin(), env.end()});
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();

    watcher.publish("qiv/bluetooth/name", R"(["Lobby","Other"])", 1, false);
    watcher.publish("qiv/bluetooth/name", R"(["Hall","Hall \"BT\""])", 1, false);
    ASSERT_TRUE(test::wait_until([&] { return bluez.alias() == "Hall BT"; }, 15s))
        << bluez.alias().value_or("(no alias)") << out.text();
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto text = common::read_file(settings_file);
            // Stored as sent; only bluetoothctl gets it without the quotes.
            return text && text->find(R"("BT_Name": "Hall \"BT\"")") != std::string::npos;
        },
        5s))
        << common::read_file(settings_file).value_or("(no file)") << out.text();

    // A line break cannot start a second bluetoothctl command.
    watcher.publish("qiv/bluetooth/name", "{\"name\":\"Hall\\nsystem-alias Evil\"}", 1, false);
    ASSERT_TRUE(test::wait_until([&] { return bluez.alias() == "Hallsystem-alias Evil"; }, 15s))
        << bluez.alias().value_or("(no alias)") << out.text();
    // One write per own name: none for the other console's, which came first. The names are set
    // one after the other, so a further write for those would come before that of the next name.
    watcher.publish("qiv/bluetooth/name", R"(["Hall","Hall Three"])", 1, false);
    ASSERT_TRUE(test::wait_until([&] { return bluez.alias() == "Hall Three"; }, 15s))
        << bluez.alias().value_or("(no alias)") << out.text();
    EXPECT_EQ(bluez.alias_writes(), 3);
    EXPECT_EQ(out.text().find("Bluetooth name set: Other"), std::string::npos) << out.text();

    expect_clean_stop(*child, out);
}

// The pairing agent in the real backend, with a bluetoothctl stand-in on its PATH that prompts
// as a phone pairing would (the mock BlueZ never calls an agent).
TEST(BackendProcess, KeepsTheBluetoothAgent) {
    BrokerInstall install;
    ASSERT_TRUE(install.start());
    auto& [dir, broker, watcher] = install;
    test::FakeBluetoothctl btctl;
    auto child = start_backend(dir, true, {{"PATH", btctl.path()}});
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();

    // After the radio test's scan, the agent registers and answers.
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto in = btctl.input();
            return std::find(in.begin(), in.end(), "trust AA:BB:CC:DD:EE:FF") != in.end();
        },
        40s));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "root" / "Support" / "bt_radio_ok"));

    expect_clean_stop(*child, out);
}

// The scenario engine runs in the backend: relay statuses go to the day's device log and are
// answered to log requests, and a retained time rule switches a relay board.
TEST(BackendProcess, RunsTheScenarioEngine) {
    QIV_REQUIRE_FAKETIME();
    const test::FakedWallClock clock("2026-03-04 10:30:00");
    test::MessageLog log;  // outlives the client that records into it
    BrokerInstall install;
    ASSERT_TRUE(install.start());
    auto& [dir, broker, watcher] = install;
    watcher.set_message_callback(log.recorder());
    ASSERT_TRUE(watcher.subscribe("smartpanel/logs_response", 1).wait(5s));
    test::FakeRelayBoard board(local_client_options(), "9", 8);
    ASSERT_TRUE(board.connected());
    // A window from an hour ago to an hour ahead, every day. The board's first status restarts the
    // reinforcement timer, so a short one keeps the first switch within the wait.
    const std::string rules = R"({"timeRules": [{"relay_serial": "9", "relay_number": 1,
        "days": [0, 1, 2, 3, 4, 5, 6], "on": ")" +
                              clock.local(-1h) + R"(", "off": ")" + clock.local(1h) +
                              R"(", "reinforce": 10}]})";
    ASSERT_TRUE(watcher.publish("smartpanel/rouls", rules, 1, true).wait(5s));

    auto child = start_backend(dir, true, {}, &clock);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ Scenario Engine started", 60s)) << out.text();
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();

    EXPECT_TRUE(test::wait_until([&] { return board.relay(1); }, 30s)) << out.text();
    EXPECT_FALSE(board.relay(2));

    ASSERT_TRUE(watcher.publish("/QIV/relay8/out/string", "101:000:abc", 1).wait(5s));
    const auto day_file =
        dir.path() / "userdata" / "log" / ("sensors_relays_" + clock.local(0s, "%Y-%m-%d") + ".json");
    auto serial8_entries = [](const nlohmann::json& relays) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& e : relays)
            if (e.value("serial", "") == "8") out.emplace_back(e.value("number", 0), e.value("state", ""));
        return out;
    };
    const std::vector<std::pair<int, std::string>> expected = {{1, "ON"}, {2, "OFF"}, {3, "ON"}};
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto text = common::read_file(day_file);
            if (!text) return false;
            const auto day = nlohmann::json::parse(*text, nullptr, false);
            return day.is_object() &&
                   serial8_entries(day.value("relays", nlohmann::json::array())) == expected;
        },
        10s))
        << common::read_file(day_file).value_or("no " + day_file.string());

    ASSERT_TRUE(
        watcher.publish("smartpanel/logs_request", R"({"requestId":"r1","type":"relay"})", 1).wait(5s));
    ASSERT_TRUE(log.wait_count("smartpanel/logs_response", 1, 10s));
    const auto answer = nlohmann::json::parse(log.all().back().payload);
    EXPECT_EQ(answer["requestId"], "r1");
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(serial8_entries(answer["logs"]["relays"]), expected) << answer.dump();

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 15s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
}

// Retained payloads a fresh client finds on the broker, by topic.
std::map<std::string, std::string> retained(const std::vector<std::string>& topics) {
    std::map<std::string, std::string> out;
    for (const auto& t : topics)
        out.merge(test::retained_under(local_client_options(), t).value_or(decltype(out){}));
    return out;
}

// Selecting a home mode on the server console runs its relays and publishes it as active; a
// mode key of Group_key selects its mode and acts as a radio button.
TEST(BackendProcess, SelectsHomeModesAndVirtualKeys) {
    test::MessageLog log;  // outlives the client that records into it
    BrokerInstall install;
    ASSERT_TRUE(install.start());
    auto& [dir, broker, watcher] = install;
    watcher.set_message_callback(log.recorder());
    for (const char* t : {"smartpanel/home_modes/active", "smartpanel/pong"})
        ASSERT_TRUE(watcher.subscribe(t, 1).wait(5s));
    test::FakeRelayBoard board(local_client_options(), "9", 3);
    ASSERT_TRUE(board.connected());
    ASSERT_TRUE(
        watcher
            .publish("smartpanel/home_modes/config",
                     R"({"presence":{},"away":{},"night":{"relays_on":["9_1"],"relays_off":["9_2"]}})", 1,
                     true)
            .wait(5s));
    ASSERT_TRUE(watcher
                    .publish("smartpanel/groupkeys",
                             R"({"Group_key":{"keys":[{"key_number":1,"home_mode":"away"},)"
                             R"({"key_number":2,"home_mode":"night"}]}})",
                             1, true)
                    .wait(5s));

    auto child = start_backend(dir, true);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
    const auto file = dir.path() / "root" / "Support" / "smartpanel_home_modes.json";
    ASSERT_TRUE(test::wait_until(
        [&] { return common::read_file(file).value_or("").find("9_2") != std::string::npos; }, 10s))
        << out.text();
    // The board's retained status gives its relay count: the console has it once a ping it takes
    // later is answered.
    ASSERT_TRUE(test::ping_barrier(watcher, log)) << out.text();

    ASSERT_TRUE(watcher.publish("smartpanel/home_modes/select", "night", 1).wait(5s));
    ASSERT_TRUE(test::wait_until([&] { return board.commands().size() == 1; }, 10s)) << out.text();
    EXPECT_EQ(board.commands(), std::vector<std::string>{"10X"});
    EXPECT_TRUE(board.relay(1));
    ASSERT_TRUE(log.wait_count("smartpanel/home_modes/active", 1, 5s));

    ASSERT_TRUE(watcher.publish("smartpanel/home_modes/select", "nosuchmode", 1).wait(5s));
    EXPECT_TRUE(out.wait_for("Unknown home mode id: nosuchmode", 10s)) << out.text();
    // A relay command or a new active mode would be out by now.
    ASSERT_TRUE(test::ping_barrier(watcher, log)) << out.text();
    EXPECT_EQ(board.commands().size(), 1u);
    EXPECT_EQ(log.count("smartpanel/home_modes/active"), 1u);
    EXPECT_EQ(retained({"smartpanel/home_modes/active"}),
              (std::map<std::string, std::string>{{"smartpanel/home_modes/active", "night"}}));

    ASSERT_TRUE(watcher.publish("/QIV/relayGroup_key/in/r2", "on", 1, false).wait(5s));
    ASSERT_TRUE(test::wait_until([&] { return board.commands().size() == 2; }, 10s)) << out.text();
    const std::map<std::string, std::string> keys{{"/QIV/relayGroup_key/out/r1", "OFF"},
                                                  {"/QIV/relayGroup_key/out/r2", "ON"}};
    EXPECT_TRUE(test::wait_until([&] { return retained({"/QIV/relayGroup_key/out/#"}) == keys; }, 10s))
        << out.text();

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 15s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
}

// With nothing retained on the broker, the saved home modes seed it after connecting.
TEST(BackendProcess, SeedsHomeModesFromItsFile) {
    BrokerInstall install;
    ASSERT_TRUE(install.start());
    auto& [dir, broker, watcher] = install;
    const auto support = dir.path() / "root" / "Support";
    std::filesystem::create_directories(support);
    const std::string saved = R"({"version": 2, "registry": {"version": 2, "modes": [
        {"id": "presence", "name": "Home", "icon": "fa-house-user", "builtin": true, "order": 0}]},
        "config": {"night": {"relays_on": ["9_1"]}}})";
    ASSERT_TRUE(common::write_file(support / "smartpanel_home_modes.json", saved));

    auto child = start_backend(dir, true);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("Seeded home_modes v2 from Support file", 60s)) << out.text();
    std::map<std::string, std::string> found;
    ASSERT_TRUE(test::wait_until(
        [&] {
            return (found = retained({"smartpanel/home_modes/registry", "smartpanel/home_modes/config"}))
                       .size() == 2;
        },
        10s))
        << out.text();
    EXPECT_EQ(nlohmann::json::parse(found.at("smartpanel/home_modes/registry"))["modes"][0]["name"], "Home");
    EXPECT_EQ(nlohmann::json::parse(found.at("smartpanel/home_modes/config"))["night"]["relays_on"][0],
              "9_1");

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 30s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
}

// Software thermostats and weekly schedules run in the backend: an air reading switches the
// unit's relays and shows its state on the group topic, the group topic takes commands, and a
// schedule whose slot holds now drives an air conditioner.
TEST(BackendProcess, RunsSoftwareThermostatsAndSchedules) {
    QIV_REQUIRE_FAKETIME();
    const test::FakedWallClock clock("2026-03-04 10:30:00");
    test::MessageLog log;  // outlives the client that records into it
    BrokerInstall install;
    ASSERT_TRUE(install.start());
    auto& [dir, broker, watcher] = install;
    const auto registry = dir.path() / "root" / "Support" / "software_thermostats.json";
    std::filesystem::create_directories(registry.parent_path());
    common::write_file(registry, R"({"version":1,"thermostats":{"t1":{"id":"t1","unit_type":"fcu",
        "air_sensor":"77","group_id":"office","relays":{"fan_low":"9_1","valve":"9_3"},
        "state":{"power":true,"mode":"cool","setpoint":24}}}})");
    watcher.set_message_callback(log.recorder());
    for (const char* t : {"/QIV/relay9/in/string", "smartpanel/status/office", "ac/abc/set"})
        ASSERT_TRUE(watcher.subscribe(t, 1).wait(5s));
    test::FakeRelayBoard board(local_client_options(), "9", 3);
    ASSERT_TRUE(board.connected());
    std::string days;
    for (int d = 0; d < 7; ++d)
        days += std::string(d ? "," : "") + "\"" + std::to_string(d) + R"(": [{"start": ")" +
                clock.local(-1h) + R"(", "end": ")" + clock.local(1h) +
                R"(", "mode": "fan", "setpoint": 25}])";
    ASSERT_TRUE(
        watcher
            .publish("smartpanel/thermostat_schedules", R"({"midea:abc": {"days": {)" + days + "}}}", 1, true)
            .wait(5s));

    auto child = start_backend(dir, true, {}, &clock);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ Bootstrapped software_thermostats from disk (1 units)", 60s)) << out.text();
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();

    // The unit's state, once a status with `pred` arrived on its group topic.
    const auto office_state = [&](const std::function<bool(const nlohmann::json&)>& pred) {
        nlohmann::json found;
        test::wait_until(
            [&] {
                for (const auto& m : log.all()) {
                    if (m.topic != "smartpanel/status/office") continue;
                    auto j = nlohmann::json::parse(m.payload, nullptr, false);
                    if (j.is_object() && j.value("origin", "") == "office" && pred(j["thermostat"]))
                        found = j;
                }
                return !found.is_null();
            },
            15s);
        return found;
    };
    const auto commands = [&](const std::string& cmd) {
        std::size_t n = 0;
        for (const auto& m : log.all()) n += m.topic == "/QIV/relay9/in/string" && m.payload == cmd;
        return n;
    };

    ASSERT_TRUE(watcher.publish("qiv/thermostat/reload", R"({"ts":1})", 1).wait(5s));
    ASSERT_TRUE(watcher.publish("/QIV/AIR77", R"({"temperature":25})", 1).wait(5s));
    ASSERT_TRUE(out.wait_for("🌡️ thermostat relays 9", 20s)) << out.text();
    EXPECT_TRUE(test::wait_until([&] { return board.relay(1) && board.relay(3); }, 10s)) << board.bits();
    EXPECT_FALSE(board.relay(2));
    const auto state = office_state([](const nlohmann::json& t) { return t.value("demand", false); });
    ASSERT_FALSE(state.is_null());
    const auto& t = state["thermostat"];
    EXPECT_EQ(t["enabled"], true);
    EXPECT_EQ(t["fan_stage"], 1);
    EXPECT_EQ(t["aux_on"], true);
    EXPECT_EQ(t["outputs"], nlohmann::json::parse(R"({"fan_low":true,"valve":true})"));
    EXPECT_EQ(t["fault"], "");

    // Commands on the group topic: the new setpoint is shown and kept in the registry file.
    ASSERT_TRUE(watcher.publish("smartpanel/status/office", R"({"thermostat":{"enabled":true,"set":22}})", 1)
                    .wait(5s));
    EXPECT_FALSE(
        office_state([](const nlohmann::json& t) { return t.value("setpoint", 0.0) == 22.0; }).is_null());
    EXPECT_NE(common::read_file(registry).value_or("").find("\"setpoint\": 22"), std::string::npos)
        << common::read_file(registry).value_or("");
    ASSERT_TRUE(
        watcher.publish("smartpanel/status/office", R"({"thermostat":{"enabled":"false"}})", 1).wait(5s));
    EXPECT_FALSE(
        office_state([](const nlohmann::json& t) { return t.value("enabled", true) == false; }).is_null());
    EXPECT_TRUE(test::wait_until([&] { return !board.relay(1) && !board.relay(3); }, 10s)) << board.bits();
    EXPECT_EQ(commands("1X1"), 1u);

    // The schedule's slot holds now: the air conditioner gets fan mode at the first tick.
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (const auto& m : log.all())
                if (m.topic == "ac/abc/set" &&
                    nlohmann::json::parse(m.payload, nullptr, false) ==
                        nlohmann::json::parse(R"({"power":true,"mode":"fan_only","target":25.0})"))
                    return true;
            return false;
        },
        20s));

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 15s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
}

TEST(BackendProcess, SteersAPlayingFileOverMusicCommand) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    MusicRig rig;
    ASSERT_EQ(rig.prepare({"music/status", "call_topic"}), "");
    auto& rtp = rig.rtp;
    auto child = start_backend(rig.dir, true);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
    const auto send = [&](const std::string& json) { rig.watcher.publish("music/command", json, 1, false); };
    const auto reported = [&](const std::string& status, const std::string& message) {
        return test::wait_until(
            [&] {
                for (const auto& m : rig.log.all())
                    if (m.topic == "music/status" &&
                        m.payload.find("\"status\": \"" + status + "\"") != std::string::npos &&
                        m.payload.find(message) != std::string::npos)
                        return true;
                return false;
            },
            20s);
    };

    send(R"({"command":"play","client_id":"e2e_2","file":"tone.mp3","speakers":["101"]})");
    ASSERT_TRUE(reported("playing", "در حال پخش: tone.mp3"));
    ASSERT_TRUE(rtp.wait_for(20, 20s));
    send(R"({"command":"pause","client_id":"e2e_2"})");
    ASSERT_TRUE(reported("paused", "پخش متوقف شد (مکث)"));
    ASSERT_TRUE(rtp.wait_quiet(700ms, 5s)) << "RTP goes on while paused";
    rtp.clear();
    send(R"({"command":"resume","client_id":"e2e_2"})");
    EXPECT_TRUE(rtp.wait_for(20, 20s)) << "no RTP after resume";
    send(R"({"command":"volume","client_id":"e2e_2","volume":35})");
    ASSERT_TRUE(reported("info", "حجم تنظیم شد به 35%"));
    send(R"({"command":"stop","client_id":"e2e_2"})");
    ASSERT_TRUE(reported("stopped", "پخش متوقف شد"));
    EXPECT_TRUE(rtp.wait_quiet(700ms, 5s)) << "RTP goes on after stop";
    EXPECT_TRUE(test::wait_until([&] { return rig.has("call_topic", "stop#stop#[101]#"); }, 5s));

    ::kill(child->pid(), SIGTERM);
    EXPECT_EQ(child->wait(30s), 0);
}

// A start after a crash: hostile messages wait retained on the broker and a killed save left its
// temporaries behind. The backend starts, stays up, answers and removes the leftovers.
TEST(BackendProcess, StartsPastHostileRetainedMessagesAndRemovesLeftoverTemporaries) {
    test::TempDir dir("qiv-backend");
    const auto support = dir.path() / "root" / "Support";
    const auto music = dir.path() / "userdata" / "music";
    std::filesystem::create_directories(support);
    std::filesystem::create_directories(music);
    auto gone = common::Child::spawn({"true"});
    ASSERT_TRUE(gone);
    ASSERT_EQ(gone->wait(5s), 0);
    const std::string dead = std::to_string(gone->pid());
    const std::vector<std::filesystem::path> leftovers = {support / (".Set_Console.txt.tmp." + dead + ".0"),
                                                          music / (".playlists.json.tmp." + dead + ".4")};
    for (const auto& f : leftovers) ASSERT_TRUE(common::write_file(f, "{\"half\": "));

    auto broker = start_default_port_broker(dir);
    ASSERT_TRUE(broker);
    test::MessageLog log;  // outlives the client that records into it
    common::MqttClient watcher(local_client_options());
    ASSERT_TRUE(connect_when_listening(watcher)) << "no broker on 1883";
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const char* topic : {"qiv/sip/ring_volume", "music/command"})
        ASSERT_TRUE(watcher.publish(topic, deep, 1, true).wait(5s)) << topic;
    watcher.set_message_callback(log.recorder());
    ASSERT_TRUE(watcher.subscribe("music/active_clients_response", 1).wait(5s));

    auto child = start_backend(dir, true);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
    EXPECT_TRUE(out.wait_for("Ignoring MQTT payload on music/command (invalid JSON)", 10s)) << out.text();
    EXPECT_NE(out.text().find("ring volume apply error: invalid JSON payload"), std::string::npos);
    EXPECT_FALSE(child->poll()) << out.text();
    ASSERT_TRUE(watcher.publish("music/command", R"({"command":"get_active_clients"})", 1).wait(5s));
    EXPECT_TRUE(log.wait_count("music/active_clients_response", 1, 10s));
    for (const auto& f : leftovers) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    EXPECT_NE(out.text().find("🧹 Removed 2 stale temporary file(s)"), std::string::npos) << out.text();

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 15s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
    for (const char* topic : {"qiv/sip/ring_volume", "music/command"}) watcher.publish(topic, "", 1, true);
}

// The broker loses its retained messages on a restart; the playlist list is published again.
TEST(BackendProcess, RetainedPlaylistsComeBackAfterABrokerRestart) {
    test::TempDir dir("qiv-backend");
    std::filesystem::create_directories(dir.path() / "userdata");
    auto broker = start_default_port_broker(dir);
    ASSERT_TRUE(broker);
    common::MqttClient watcher(local_client_options());
    ASSERT_TRUE(connect_when_listening(watcher)) << "no broker on 1883";
    auto child = start_backend(dir, true);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();

    broker->kill();
    broker->wait(5s);
    ASSERT_TRUE(out.wait_for("MQTT status saved: connected=False", 15s)) << out.text();
    broker = start_default_port_broker(dir);
    ASSERT_TRUE(broker);
    // A fresh subscriber each time: only a retained copy on the broker answers it.
    auto retained_playlists = [&] {
        test::MessageLog seen;  // outlives the client that records into it
        common::MqttClient fresh(local_client_options());
        if (!connect_when_listening(fresh)) return false;
        fresh.set_message_callback(seen.recorder());
        if (!fresh.subscribe("music/playlists", 1).wait(5s)) return false;
        if (!seen.wait_count("music/playlists", 1, 1s)) return false;
        const auto m = seen.all().front();
        return m.retained && m.payload.find("\"playlists\"") != std::string::npos;
    };
    EXPECT_TRUE(test::wait_until(retained_playlists, 40s)) << out.text();

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 15s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
}

// Child mode: a backend killed outright takes its web console with it, and the ports are free.
TEST(BackendProcess, WebChildEndsWithAKilledBackend) {
    test::TempDir dir("qiv-backend");
    const auto root = dir.path() / "root";
    std::filesystem::create_directories(dir.path() / "userdata");
    auto child = start_backend(dir, false);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
    std::optional<runtime::web_ports::Effective> ports;
    ASSERT_TRUE(test::wait_until(
        [&] {
            ports = runtime::web_ports::read_effective(root);
            return ports && ports->pid != child->pid() && ports->http != 0 &&
                   !runtime::web_ports::can_bind(ports->http).first;
        },
        60s))
        << out.text();
    const auto web_pid = static_cast<pid_t>(ports->pid);
    ASSERT_EQ(::kill(web_pid, 0), 0);

    const auto started = test::process_descendants(child->pid());
    ::kill(child->pid(), SIGKILL);
    child->wait(5s);
    auto gone = [&] {
        if (::kill(web_pid, 0) != 0) return true;
        // Gone but not yet reaped by its new parent.
        const auto stat = common::read_file("/proc/" + std::to_string(web_pid) + "/stat");
        if (!stat) return true;
        const auto close = stat->rfind(')');
        return close != std::string::npos && stat->substr(close + 2, 1) == "Z";
    };
    EXPECT_TRUE(test::wait_until(gone, 2s)) << "web child " << web_pid << " outlived its backend";
    for (const int port : {ports->http, ports->https, ports->legacy_http, ports->legacy_https}) {
        if (port) {
            EXPECT_TRUE(test::wait_until([&] { return runtime::web_ports::can_bind(port).first; }, 2s))
                << port;
        }
    }
    for (const pid_t p : started) ::kill(p, SIGKILL);
}

// A test that leaves early, as a failed ASSERT does, still ends its backend and everything of
// that console: also what runs outside the backend's tree (an encoder it left running).
TEST(BackendProcess, GuardEndsWhatAnAbandonedConsoleStarted) {
    test::TempDir dir("qiv-backend");
    const auto root = dir.path() / "root";
    test::write_local_console(root, dir.path() / "userdata");
    std::vector<pid_t> ran;
    std::optional<pid_t> encoder;
    const auto leave_early = [&] {
        auto child = start_backend(dir, false);
        test::BackendGuard child_guard(child);
        ASSERT_TRUE(child);
        test::OutputWatch out(*child);
        ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
        // Detached with the console's marker: no process group of the backend holds it.
        std::filesystem::create_symlink(*common::which("sleep"), dir.path() / "ffmpeg");
        encoder = common::spawn_detached({(dir.path() / "ffmpeg").string(), "120"},
                                         {{"QIV_CONSOLE_ROOT", root.string() + "/"}});
        ASSERT_TRUE(encoder);
        ASSERT_TRUE(test::wait_until(
            [&] {
                ran = test::console_processes(root);
                return std::find(ran.begin(), ran.end(), *encoder) != ran.end();
            },
            10s));
    };
    leave_early();
    ASSERT_FALSE(ran.empty());
    EXPECT_TRUE(test::wait_until([&] { return test::console_processes(root).empty(); }, 10s))
        << "left running: " << test::console_processes(root).size();
    for (const pid_t p : test::console_processes(root)) ::kill(p, SIGKILL);
}

// Speakers announce themselves to the running backend: it keeps the registry, answers a list
// request, forwards a mute command to the speaker's own topic, records a volume change there and
// publishes what a speaker reports it plays.
TEST(BackendProcess, KeepsTheSpeakerRegistry) {
    test::MessageLog log;  // outlives the client that records into it
    BrokerInstall install;
    ASSERT_TRUE(install.start());
    auto& [dir, broker, watcher] = install;
    watcher.set_message_callback(log.recorder());
    const std::string mac = "AA:BB:CC:DD:EE:01";
    for (const auto& t :
         {std::string("smartpanel/speaker_no"), std::string("smartpanel/speaker_status"), mac})
        ASSERT_TRUE(watcher.subscribe(t, 1).wait(5s));

    auto child = start_backend(dir, true);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();

    const std::string announcement =
        R"(["Kitchen","192.168.1.50","101#2001",50,0,"a","b","music:Test FM","12%","c",")" + mac +
        R"(","d","QIV-S2","V1.5.5.20240101"])";
    auto listed = [&] {
        for (const auto& m : log.all())
            if (m.topic == "smartpanel/speaker_no" && m.payload.find("Kitchen : 101") != std::string::npos)
                return true;
        return false;
    };
    // The subscriptions may still be on their way: announce and ask until the answer comes.
    EXPECT_TRUE(test::wait_until(
        [&] {
            watcher.publish("ZEM_topic", announcement, 1).wait(5s);
            watcher.publish("smartpanel/speaker_no/request", R"({"command":"get_list"})", 1).wait(5s);
            return test::wait_until(listed, 1s);
        },
        30s))
        << out.text();
    const auto speakers_file = dir.path() / "root" / "Support" / "Speakers.txt";
    const auto rows =
        nlohmann::json::parse(common::read_file(speakers_file).value_or("null"), nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 1) << rows;
    EXPECT_EQ(rows[0][10], mac);
    EXPECT_EQ(rows[0][15], 1);

    ASSERT_TRUE(
        watcher.publish("music/speaker_mute", R"({"mac":"aa:bb:cc:dd:ee:01","mute":"on"})", 1).wait(5s));
    ASSERT_TRUE(log.wait_count(mac, 1, 10s)) << out.text();
    for (const auto& m : log.all())
        if (m.topic == mac) {
            EXPECT_EQ(m.payload, "fan_mute_amp:[true, true, false]");
        }
    ASSERT_TRUE(watcher.publish(mac, "volume:30", 1).wait(5s));
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto now =
                nlohmann::json::parse(common::read_file(speakers_file).value_or("null"), nullptr, false);
            return now.is_array() && now[0][3] == "30" && now[0][4] == 1;
        },
        10s))
        << common::read_file(speakers_file).value_or("");

    ASSERT_TRUE(watcher.publish("qiv/spk/health/101", R"({"source":"sip","vol":40})", 1).wait(5s));
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (const auto& m : log.all()) {
                if (m.topic != "smartpanel/speaker_status") continue;
                const auto doc = nlohmann::json::parse(m.payload, nullptr, false);
                if (doc.is_object() && doc["speakers"].contains("101") &&
                    doc["speakers"]["101"]["code"] == "sip" && doc["speakers"]["101"]["vol"] == 40)
                    return true;
            }
            return false;
        },
        10s))
        << out.text();

    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 15s)) << out.text();
    EXPECT_EQ(child->wait(10s), 0);
}

// Timed play and covers in the real process: a schedule in time_music.txt starts an MP3 with an
// embedded picture at its minute, its first report carries the cover, the panels of this console
// get its IX copy, and resolve_radio answers.
TEST(BackendProcess, StartsAScheduleWithItsCoverAndAnswersResolveRadio) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    QIV_REQUIRE_FAKETIME();
    MusicRig rig;
    ASSERT_EQ(rig.prepare({"music/status", "music/radio_resolve_response", "music/album_art/#"}), "");
    // Two known panels; the second one's configuration names another console.
    ASSERT_TRUE(
        rig.watcher.publish("smartpanel/config/ffee99", R"({"global":[{"server_id":"Elsewhere"}]})", 1, true)
            .wait(5s));
    const auto music = rig.dir.path() / "userdata" / "music";
    const auto pic = rig.dir.path() / "cover.png";
    ASSERT_TRUE(common::run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=800x600", "-frames:v", "1", pic.string()})
                    .ok());
    ASSERT_TRUE(common::run({"ffmpeg", "-loglevel", "error", "-y", "-i", (music / "tone.mp3").string(), "-i",
                             pic.string(), "-map", "0", "-map", "1", "-c:a", "copy", "-c:v", "mjpeg",
                             "-id3v2_version", "3", (music / "covered.mp3").string()})
                    .ok());
    // The backend starts ten seconds before the schedule's minute.
    const test::FakedWallClock clock("2026-03-04 10:59:50");
    const auto support = rig.dir.path() / "root" / "Support";
    std::filesystem::create_directories(support);
    const double now = static_cast<double>(clock.start());
    ASSERT_TRUE(common::atomic_write(support / "smartpanel_chipids.json",
                                     nlohmann::json{{"a1b2c3", now}, {"ffee99", now}}.dump()));
    ASSERT_TRUE(common::atomic_write(support / "time_music.txt", nlohmann::json{{"schedule2",
                                                                                 {{"active", true},
                                                                                  {"file", "covered.mp3"},
                                                                                  {"time", clock.local(10s)},
                                                                                  {"days", "1111111"},
                                                                                  {"speaker_no", 101}}}}
                                                                     .dump()));
    auto child = start_backend(rig.dir, true, {}, &clock);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();

    rig.watcher.publish("music/command", R"({"command":"resolve_radio","url":"ftp://x/y","request_id":"q1"})",
                        1, false);
    ASSERT_TRUE(rig.log.wait_count("music/radio_resolve_response", 1, 20s));
    for (const auto& m : rig.log.all()) {
        if (m.topic != "music/radio_resolve_response") continue;
        const auto j = nlohmann::json::parse(m.payload);
        EXPECT_EQ(j["request_id"], "q1");
        EXPECT_EQ(j["success"], false);
        EXPECT_EQ(j["error_key"], "preset_radio_err_scheme");
    }

    // The schedule's reports: the first ("preparing") carries the cover, "playing" its hash.
    std::vector<nlohmann::json> reports;
    ASSERT_TRUE(test::wait_until(
        [&] {
            reports.clear();
            for (const auto& m : rig.log.all()) {
                auto j = nlohmann::json::parse(m.payload, nullptr, false);
                if (m.topic == "music/status" && j.is_object() &&
                    j.value("client_id", "").starts_with("scheduled_schedule2_"))
                    reports.push_back(j);
            }
            return std::any_of(reports.begin(), reports.end(),
                               [](const auto& r) { return r.value("status", "") == "playing"; });
        },
        60s))
        << out.text();
    EXPECT_TRUE(reports.front().value("album_cover", "").starts_with("data:image/jpeg;base64,"))
        << reports.front().dump();
    EXPECT_EQ(reports.front().value("album_cover_hash", "").size(), 40u);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_FALSE(reports[i].contains("album_cover"));
        EXPECT_EQ(reports[i]["album_cover_hash"], reports.front()["album_cover_hash"]);
    }
    EXPECT_TRUE(rig.rtp.wait_for(20, 20s));

    // The schedule's client id names no panel: every panel of this console gets the copy, once.
    ASSERT_TRUE(rig.log.wait_count("music/album_art/a1b2c3", 1, 10s)) << out.text();
    int copies = 0;
    for (const auto& m : rig.log.all()) {
        EXPECT_NE(m.topic, "music/album_art/ffee99");
        if (m.topic != "music/album_art/a1b2c3") continue;
        ++copies;
        EXPECT_EQ(m.payload.size(), 1032u + 200 * 200);
        EXPECT_EQ(m.payload.substr(0, 6), std::string("IX\xc8\x00\xc8\x00", 6));
    }
    EXPECT_EQ(copies, 1);

    ::kill(child->pid(), SIGTERM);
    EXPECT_EQ(child->wait(30s), 0);
}
