// The hub's dispatch rate with a connected cloud bridge, as a ratio of the same run without one.
// The bridge is connected to a real mosquitto over WebSocket with TLS (a CA made at start).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/scheduler.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/cloud_identity.hpp"
#include "runtime/mqtt_hub.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/mqtt_hub_hook_fns.hpp"
#include "tests/support/test_paths.hpp"

namespace {

using namespace qiv;
using namespace std::chrono_literals;

// This thread's CPU seconds: the machine may be busy with other work.
double thread_cpu_seconds() {
    // The clock counts only the calling thread, so both readings of a measurement must come from
    // the same thread.
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Calls the dispatcher directly in this thread and returns messages per CPU second of this thread;
// work that other threads do does not enter the figure. With two messages and 20,000 rounds,
// 40,000 dispatches are divided by the CPU time they took.
double dispatch_rate(runtime::MqttHub& hub, const std::vector<common::MqttMessage>& msgs, int rounds) {
    const double t0 = thread_cpu_seconds();
    for (int i = 0; i < rounds; ++i)
        for (const auto& m : msgs) hub.on_mqtt_message(m);
    return static_cast<double>(rounds) * static_cast<double>(msgs.size()) / (thread_cpu_seconds() - t0);
}

void BM_DispatchWithConnectedBridge(benchmark::State& state) {
    common::log_set_echo(false);
    const std::string uuid = runtime::get_cloud_device_uuid();
    ::setenv("QIV_CLOUD_SECRET", "bench-secret", 1);
    ::setenv("QIV_CLOUD_MQTT_HOST", "localhost", 1);
    // The broker's login is built from the same uuid and secret that are put in place for the
    // bridge above.
    test::MosquittoBroker cloud(
        {.tls = true, .username = uuid, .password = runtime::derive_cloud_password(uuid, "bench-secret")});
    // The broker has to be started before its CA file is asked for, because the CA is made at
    // start.
    if (!cloud.start()) return state.SkipWithError(cloud.error().c_str());
    ::setenv("SSL_CERT_FILE", cloud.ca_file().string().c_str(), 1);
    test::TempDir root("qiv-cloud-bench");
    std::filesystem::create_directories(root.path() / "Support");

    auto clock = common::system_clock();
    auto scheduler = std::make_shared<common::Scheduler>(clock);
    runtime::CloudBridgeContext ctx;
    ctx.install_root = root.path();
    ctx.support_dir = root.path() / "Support";
    ctx.server_id = [] { return std::string("Bench"); };
    // The last value points the bridge at the port of this run's own broker.
    ctx.settings = {true, false, cloud.wss_port()};
    ctx.clock = clock;
    ctx.scheduler = scheduler;
    // The context is moved from and must not be read afterwards; the scheduler stays reachable
    // through the local pointer, which stops it at the end.
    runtime::CloudBridge bridge(std::move(ctx));
    bridge._probe_and_store_runtime_capabilities("1.0.0", false);
    bridge._start_cloud_mqtt_bridge();
    // Waits up to 200 x 50 ms = 10 s. The client pointer may still be null, so it is tested before
    // each use, and the check is repeated below because the loop also ends on timeout.
    for (int i = 0; i < 200 && !(bridge.cloud_client() && bridge.cloud_client()->is_connected()); ++i)
        std::this_thread::sleep_for(50ms);
    if (!bridge.cloud_client() || !bridge.cloud_client()->is_connected())
        return state.SkipWithError("bridge did not connect");

    std::atomic<long> handled{0};
    test::MqttHubHookFns mirror;
    // The hooks capture the bridge by reference, so the bridge is declared before them and before
    // the hubs that call them: locals are destroyed in reverse order.
    mirror.cloud_has_client = [&] { return bridge.cloud_client() != nullptr; };
    mirror.cloud_skip_mirror = [&](const std::string& t) { return bridge.skip_mirror(t); };
    mirror.cloud_mirror = [&](const common::MqttMessage& m) {
        bridge._cloud_mirror_publish(m.topic, m.payload, m.qos, m.retained);
    };
    // Both hubs get the same two counting routes, so the mirror hooks are the only difference
    // between them and the ratio shows their cost.
    auto hooks_for = [&](bool with_bridge) {
        runtime::MqttHubHooks h = with_bridge ? mirror.hooks() : runtime::MqttHubHooks{};
        for (const char* route : {"_handle_speaker_status", "_handle_spk_health"})
            h.routes[route] = [&handled](const std::string&, const std::string&) { handled.fetch_add(1); };
        return h;
    };
    auto fake = std::make_shared<common::FakeClock>();
    runtime::MqttHub plain(runtime::MqttHubConfig{}, hooks_for(false), fake,
                           std::make_shared<common::Scheduler>(fake));
    runtime::MqttHub bridged(runtime::MqttHubConfig{}, hooks_for(true), fake,
                             std::make_shared<common::Scheduler>(fake));
    // The traffic of a quiet site: speaker status and health, none of it mirrored without a user.
    const std::vector<common::MqttMessage> msgs = {
        {"speaker/status", R"({"id": 12, "vol": 40})", 0, false},
        {"qiv/spk/health/101", R"({"ok": true})", 0, false},
    };
    double without = 0, with = 0;
    // The two runs alternate within an iteration, so both meet similar machine conditions. Each
    // iteration overwrites the rates, and the counters report the last one.
    for (auto _ : state) {
        without = dispatch_rate(plain, msgs, 20000);
        with = dispatch_rate(bridged, msgs, 20000);
    }
    state.counters["without_per_s"] = without;
    state.counters["with_per_s"] = with;
    state.counters["ratio"] = with / without;
    // A low ratio only labels the result and does not fail the run: 400,000 against 500,000 per
    // second is exactly 0.8 and gets no label.
    if (with / without < 0.8) state.SetLabel("below 0.8");
    scheduler->stop();
}
BENCHMARK(BM_DispatchWithConnectedBridge)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
