// The play road end to end: from a play command to the first RTP packet on the speaker's port,
// and the resident memory of the process while 20 sessions play at once. Uses a real broker and
// the real encoders; sends multicast, so it runs inside scripts/in-netns and refuses to run when
// 239.255.1.1 is not routed to lo.
// Benches have no precompiled header: the full JSON header comes before the ones that use it.
#include <nlohmann/json.hpp>

#include "audio/file_playback.hpp"
#include "audio/music_backend.hpp"
#include "audio/music_service.hpp"
#include "common/mqtt.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace qiv;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int kSessions = 20;

struct Fixture {
    test::TempDir dir{"qiv-playback-bench"};
    std::unique_ptr<test::MosquittoBroker> broker;
    std::shared_ptr<common::MqttClient> client;
    std::unique_ptr<audio::MusicService> service;
    std::string error;

    Fixture() {
        std::string route;
        if (!test::multicast_routed_to_lo(&route)) {
            error = "239.255.1.1 is not routed to lo; run inside scripts/in-netns (" + route + ")";
            return;
        }
        std::filesystem::create_directories(dir.path() / "music");
        std::filesystem::create_directories(dir.path() / "Support");
        if (!test::make_tone_file(dir.path() / "music" / "tone.mp3", {.seconds = 60}, &error)) return;
        test::BrokerOptions opts;
        opts.websocket = false;
        broker = std::make_unique<test::MosquittoBroker>(opts);
        if (!broker->start()) {
            error = broker->error();
            return;
        }
        client = std::make_shared<common::MqttClient>(broker->client_options());
        if (!client->connect(10s).ok()) {
            error = "backend client did not connect";
            return;
        }
        audio::MusicServiceConfig cfg;
        cfg.backend.console_name = "Bench";
        cfg.backend.s_path = dir.path().string();
        cfg.backend.music_path = (dir.path() / "music").string();
        cfg.support_dir = dir.path() / "Support";
        cfg.group_file = dir.path() / "Support" / "Group.txt";
        cfg.broker = {"127.0.0.1", broker->tcp_port(), "", ""};
        service = std::make_unique<audio::MusicService>(client, cfg);
    }
    ~Fixture() {
        if (service) service->cleanup_all_streams();
    }

    void play(const std::string& client_id, int port, int stamp) {
        service->playback().handle_play_command({{"command", "play"},
                                                 {"client_id", client_id},
                                                 {"file", "tone.mp3"},
                                                 {"speakers", {std::to_string(port)}},
                                                 {"timestamp", stamp}});
    }
    void stop(const std::string& client_id) {
        service->playback().stop_stream(client_id);
        service->backend().active_streams().erase(client_id);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Arbitration, speaker command, settle wait and encoder start, as a listener sees them.
void BM_PlayToFirstRtpPacket(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    test::RtpReceiver rx(170);
    if (!rx.ok()) return state.SkipWithError(rx.error().c_str());
    int stamp = 0;
    for (auto _ : state) {
        rx.clear();
        const auto start = std::chrono::steady_clock::now();
        f.play("bench_first", 170, ++stamp);
        if (!rx.wait_for(1, 20s)) return state.SkipWithError("no RTP packet within 20 s");
        const auto first = rx.packets().front().at;
        state.SetIterationTime(std::chrono::duration<double>(first - start).count());
        f.stop("bench_first");
    }
}
BENCHMARK(BM_PlayToFirstRtpPacket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Resident memory of the whole process with 20 sessions playing (GStreamer runs in-process).
void BM_ResidentMemory20Sessions(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        const long before = test::resident_kib();
        for (int i = 0; i < kSessions; ++i) f.play("bench_" + std::to_string(i), 180 + i, 1);
        const long during = test::resident_kib();
        int playing = 0;
        for (int i = 0; i < kSessions; ++i)
            if (auto e = f.service->backend().active_streams().get("bench_" + std::to_string(i)))
                if (auto* s = std::get_if<std::shared_ptr<audio::StreamInfo>>(&*e))
                    playing += (*s)->state().is_playing;
        state.counters["rss_before_kib"] = static_cast<double>(before);
        state.counters["rss_20_sessions_kib"] = static_cast<double>(during);
        state.counters["sessions_playing"] = playing;
        for (int i = 0; i < kSessions; ++i) f.stop("bench_" + std::to_string(i));
    }
}
BENCHMARK(BM_ResidentMemory20Sessions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
