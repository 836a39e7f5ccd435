// The web console's senders and the backend's music service in the real QIV_UI: each side frees
// a speaker port for the other, and the web's microphone shows among the backend's clients.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/tcp_probe.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

bool has(const test::MessageLog& log, const std::string& topic, const std::string& part,
         std::size_t from = 0) {
    const auto all = log.all();
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].topic == topic && all[i].payload.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(WebMediaBackend, WebAndBackendFreeSpeakerPortsForEachOther) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    test::TempDir dir("qiv-web-media-backend");
    const auto root = dir.path() / "root";
    const auto music = dir.path() / "userdata" / "music";
    std::filesystem::create_directories(root / "Support");
    std::filesystem::create_directories(music);
    common::write_file(root / "Support" / "Set_Console.txt",
                       R"({"console_account": {"Sp_Name": "C1", "MQTT IP": "127.0.0.1"}})");
    ASSERT_TRUE(test::make_tone_file(music / "low.mp3", {.frequency_hz = 440, .seconds = 40}));
    ASSERT_TRUE(test::make_tone_file(music / "high.mp3", {.frequency_hz = 880, .seconds = 40}));

    common::write_file(dir.path() / "mosquitto.conf", "listener 1883\nallow_anonymous true\n");
    auto broker = common::Child::spawn({"mosquitto", "-c", (dir.path() / "mosquitto.conf").string()});
    ASSERT_TRUE(broker);
    for (int i = 0; i < 100 && !common::tcp_probe("127.0.0.1", 1883, 100ms); ++i)
        std::this_thread::sleep_for(100ms);
    common::MqttOptions opts;
    opts.host = "127.0.0.1";
    test::MessageLog log;  // outlives the client that records into it
    common::MqttClient watcher(opts);
    ASSERT_TRUE(watcher.connect(10s).ok());
    watcher.set_message_callback(log.recorder());
    ASSERT_TRUE(watcher.subscribe("#", 1).wait(5s));
    test::RtpReceiver rtp(14);
    ASSERT_TRUE(rtp.ok()) << rtp.error();

    common::Child::Options child_opts;
    child_opts.pipe_stdout = true;
    child_opts.extra_env = {{"QIV_BASE_PATH", root.string()},
                            {"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()},
                            {"QIV_WEB_IN_THREAD", "1"}};
    auto backend = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, child_opts);
    test::BackendGuard backend_guard(backend);
    ASSERT_TRUE(backend);
    test::OutputWatch out(*backend);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
    std::optional<runtime::web_ports::Effective> ports;
    ASSERT_TRUE(test::wait_until(
        [&] { return (ports = runtime::web_ports::read_effective(root)).has_value(); }, 60s));
    const auto web = [&](const std::string& method, const std::string& path, const std::string& body = "") {
        return test::http_request(
            static_cast<std::uint16_t>(ports->http), method, path,
            {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}, {"Connection", "close"}}, body);
    };
    ASSERT_TRUE(test::wait_until([&] { return web("GET", "/api/active_streams").status == 200; }, 30s));

    // A web microphone on 101 is listed by the backend until its stop.
    // Whether the backend's next answer lists `id` (nothing when no answer came).
    const auto listed = [&](const std::string& id) -> std::optional<bool> {
        // Asked again while no answer comes: answers closer than 0.1 s apart are dropped.
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until;) {
            const std::size_t from = log.all().size();
            watcher.publish("music/command", R"({"command":"get_active_clients"})", 1, false);
            if (test::wait_until([&] { return has(log, "music/active_clients_response", "", from); }, 500ms))
                return has(log, "music/active_clients_response", id, from);
        }
        return std::nullopt;
    };
    watcher.publish("qiv/mc_stream/start", R"({"client_id":"microphone_101","port":101,"server_id":"C1"})", 1,
                    false);
    EXPECT_TRUE(test::wait_until([&] { return listed("microphone_101") == true; }, 10s));
    watcher.publish("qiv/mc_stream/stop", R"({"client_id":"microphone_101","port":101,"server_id":"C1"})", 1,
                    false);
    EXPECT_TRUE(test::wait_until([&] { return listed("microphone_101") == false; }, 10s));

    // A web play on 14 ends the backend's session there: one sender, the web's.
    watcher.publish("music/command",
                    R"({"command":"play","client_id":"b1","file":"low.mp3","speakers":["14"]})", 1, false);
    ASSERT_TRUE(test::wait_until([&] { return has(log, "music/status", "در حال پخش: low.mp3"); }, 20s));
    ASSERT_TRUE(rtp.wait_for(20, 20s));
    ASSERT_TRUE(test::wait_until([&] { return listed("\"b1\"") == true; }, 10s));
    const auto started = web("POST", "/api/start_rtp_stream", R"({"port":14,"file":"high.mp3"})");
    ASSERT_EQ(started.status, 200) << started.body;
    // The backend's session there has ended (its sender with it) once its list leaves it out.
    ASSERT_TRUE(test::wait_until([&] { return listed("\"b1\"") == false; }, 10s));
    rtp.clear();
    ASSERT_TRUE(rtp.wait_for(150, 15s));
    const auto report = test::analyse_mpa_stream(rtp.packets());
    EXPECT_TRUE(report.single_ssrc) << "two senders on port 14";
    const auto pcm = test::decode_mp3_to_pcm(report.mp3);
    ASSERT_TRUE(pcm);
    EXPECT_NEAR(test::estimate_frequency_hz(*pcm), 880, 20);

    // A backend play on 14 ends the web's sender without a stop that would erase its play.
    const std::size_t from = log.all().size();
    watcher.publish("music/command",
                    R"({"command":"play","client_id":"b2","file":"low.mp3","speakers":["14"]})", 1, false);
    EXPECT_TRUE(test::wait_until(
        [&] { return ordered_json::parse(web("GET", "/api/active_streams").body)["count"] == 0; }, 20s));
    ASSERT_TRUE(test::wait_until([&] { return has(log, "music/status", "در حال پخش: low.mp3", from); }, 20s));
    // Room for a stop from the web's ended sender, which must not come. It would be sent by a
    // worker of the web, in the backend process, after the sender's end: nothing there follows
    // it that the test could wait for, so this wait must stay.
    std::this_thread::sleep_for(1500ms);
    std::string last_call;
    for (const auto& m : log.all())
        if (m.topic == "call_topic") last_call = m.payload;
    EXPECT_NE(last_call.find("#play#[14]"), std::string::npos) << last_call;

    ::kill(backend->pid(), SIGTERM);
    EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 30s)) << out.text();
    EXPECT_EQ(backend->wait(20s), 0);
}
