// The real QIV_UI against the real mosquitto where the MQTT side once wedged for good: relay
// statuses flooding in while the scenario engine's health pass runs, a hostile status retained
// across a start, and a broker restarted under a playing session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "tests/support/backend_console.hpp"
#include "tests/support/console_on_broker.hpp"
#include "tests/support/fake_relay_board.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kRelayTopic = "/QIV/relay77/out/string";

std::string status_of(char bit, std::size_t bits) {
    return std::string(bits, bit) + ":0:" + std::to_string(bits);
}

// A console "Hall" on its own broker at 1883 with a watcher.
struct WedgeConsole : test::ConsoleOnBroker {
    WedgeConsole() : test::ConsoleOnBroker("qiv-wedge") {}

    // A ping answered on smartpanel/pong.
    bool answers_ping() {
        const auto n = log.count("smartpanel/pong");
        return publish("smartpanel/ping", R"({"requestId":"after"})") &&
               log.wait_count("smartpanel/pong", n + 1, 20s);
    }
    // Health passes logged since `from` (a size of the backend's text); a pass logs when healthy
    // every eighth time, and every time it finds a fault.
    int health_passes_since(std::size_t from) const {
        const std::string t = backend.text().substr(from);
        int n = 0;
        for (const char* line : {"💚 Watchdog: Healthy", "⚠️ Watchdog issues"})
            for (auto at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
        return n;
    }
};

struct Flood {
    const char* name;
    std::size_t bits;  // relays in each status
    int per_second;
};

class RelayStatusFloodProcess : public ::testing::TestWithParam<Flood> {};

}  // namespace

// Relay statuses flood in for 40 s, alternating all on and all off, while the scenario engine's
// health pass runs every second (it logs every eighth pass). Afterwards the console still answers
// a ping and still switches a relay board for a home mode: no lock was left waiting on another.
TEST_P(RelayStatusFloodProcess, ConsoleStillAnswersAndSwitches) {
    const Flood flood = GetParam();
    WedgeConsole con;
    ASSERT_EQ(con.prepare({"smartpanel/pong"}), "");
    test::FakeRelayBoard board(con.broker.client_options(), "9", 3);
    ASSERT_TRUE(board.connected());
    ASSERT_TRUE(con.publish("smartpanel/home_modes/config",
                            R"({"presence":{},"away":{},"night":{"relays_on":["9_1"],"relays_off":["9_2"]}})",
                            true));
    ASSERT_TRUE(con.backend.start({{"QIV_SCENARIO_WATCHDOG_SEC", "1"}})) << con.backend.text();
    ASSERT_TRUE(test::wait_until(
        [&] {
            return common::read_file(con.root / "Support" / "smartpanel_home_modes.json")
                       .value_or("")
                       .find("9_2") != std::string::npos;
        },
        20s))
        << con.backend.text();

    common::MqttClient sender(con.broker.client_options());
    ASSERT_TRUE(sender.connect(5s).ok());
    const std::string on = status_of('1', flood.bits), off = status_of('0', flood.bits);
    const std::size_t from = con.backend.text().size();
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(1000000 / flood.per_second);
    long sent = 0;
    for (auto next = start; next - start < 40s; next += period) {
        std::this_thread::sleep_until(next);  // the pace of the flood, not a wait for a result
        sender.publish(kRelayTopic, sent++ % 2 ? off : on, 0, false);
    }
    std::cout
        << flood.name << ": " << sent << " statuses in "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
        << " s, " << con.health_passes_since(from) << " health passes logged" << std::endl;
    EXPECT_GE(con.health_passes_since(from), 2) << con.backend.text().substr(from, 20000);

    EXPECT_TRUE(con.answers_ping()) << con.backend.text().substr(from, 20000);
    ASSERT_TRUE(con.publish("smartpanel/home_modes/select", "night"));
    EXPECT_TRUE(test::wait_until([&] { return board.relay(1) && !board.relay(2); }, 20s))
        << con.backend.text().substr(from, 20000);
    EXPECT_TRUE(con.backend.running());
    EXPECT_TRUE(con.backend.stop()) << con.backend.text().substr(from, 20000);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RelayStatusFloodProcess,
                         ::testing::Values(Flood{"LongStatusesAt50PerSecond", 100000, 50},
                                           Flood{"OneRelayAt500PerSecond", 1, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

// A status of 100,000 relays left retained on the broker: the next start handles (refuses) it,
// reaches its start line, and SIGTERM stops it in the usual time.
TEST(BrokerWedgeProcess, HostileRetainedRelayStatusNeitherHangsTheStartNorTheStop) {
    WedgeConsole con;
    ASSERT_EQ(con.prepare({"smartpanel/pong"}), "");
    ASSERT_TRUE(con.publish(kRelayTopic, status_of('1', 100000), true));
    ASSERT_TRUE(con.backend.start({{"QIV_SCENARIO_WATCHDOG_SEC", "1"}}, 90s)) << con.backend.text();
    EXPECT_TRUE(
        con.backend.wait_for("[ScenarioEngine] ⚠️ Relay status of 77 refused: 100000 relays", 20s))
        << con.backend.text();
    EXPECT_TRUE(con.answers_ping()) << con.backend.text();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(con.backend.stop()) << con.backend.text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
}

// The broker restarts (losing its retained messages) while a session plays: once the console is
// back on it, the session's retained play announcement on call_topic is there again.
TEST(BrokerWedgeProcess, RestartedBrokerGetsThePlayingSessionsCallTopicBack) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    WedgeConsole con;
    const fs::path music = con.dir.path() / "userdata" / "music";
    fs::create_directories(music);
    ASSERT_TRUE(test::make_tone_file(music / "tone.mp3", {.frequency_hz = 440, .seconds = 120}));
    ASSERT_EQ(con.prepare({"music/status"}), "");
    ASSERT_TRUE(con.backend.start()) << con.backend.text();
    test::RtpReceiver rtp(101);
    ASSERT_TRUE(rtp.ok()) << rtp.error();
    ASSERT_TRUE(con.publish(
        "music/command", R"({"command":"play","client_id":"x_hall","file":"tone.mp3","speakers":["101"]})"));
    ASSERT_TRUE(rtp.wait_for(20, 30s)) << con.backend.text();

    // What a speaker that connects now finds retained on call_topic, if anything within 2 s.
    const auto retained_call_topic = [&]() -> std::string {
        test::MessageLog found;  // outlives the probe that records into it
        common::MqttClient probe(con.broker.client_options());
        probe.set_message_callback(found.recorder());
        if (!probe.connect(2s).ok() || !probe.subscribe("call_topic", 1).wait(2s)) return {};
        test::wait_until([&] { return found.count("call_topic") > 0; }, 2s);
        for (const auto& m : found.all())
            if (m.topic == "call_topic" && m.retained) return m.payload;
        return {};
    };
    ASSERT_NE(retained_call_topic().find("#play#[101]#Hall"), std::string::npos) << con.backend.text();

    const std::size_t from = con.backend.text().size();
    ASSERT_TRUE(con.broker.restart()) << con.broker.error();
    const auto restarted = std::chrono::steady_clock::now();
    std::string again;
    EXPECT_TRUE(test::wait_until(
        [&] {
            again = retained_call_topic();
            return again.find("#play#[101]#Hall") != std::string::npos;
        },
        30s))
        << con.backend.text().substr(from);
    std::cout << "call_topic retained again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       restarted)
                     .count()
              << " ms after the broker restarted: " << common::utf8_cut(again, 80) << std::endl;
    EXPECT_TRUE(con.backend.running());
    EXPECT_TRUE(con.backend.stop()) << con.backend.text().substr(from);
}
