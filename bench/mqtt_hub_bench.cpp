// Messages per second through the local hub's dispatcher: in process, and end to end from a
// publisher through a real mosquitto to a routed handler.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/scheduler.hpp"
#include "runtime/mqtt_hub.hpp"
#include "tests/support/mosquitto_broker.hpp"

namespace {

using namespace qiv;
using namespace std::chrono_literals;

runtime::MqttHubHooks counting_hooks(std::atomic<long>& handled) {
    runtime::MqttHubHooks h;
    h.routes["_handle_speaker_status"] = [&handled](const std::string&, const std::string&) {
        handled.fetch_add(1, std::memory_order_relaxed);
    };
    return h;
}

void BM_DispatchInProcess(benchmark::State& state) {
    common::log_set_echo(false);
    auto clock = std::make_shared<common::FakeClock>();
    std::atomic<long> handled{0};
    runtime::MqttHub hub(runtime::MqttHubConfig{}, counting_hooks(handled), clock,
                         std::make_shared<common::Scheduler>(clock));
    // A routed topic late in the table, so the row scan is close to its worst case.
    const common::MqttMessage msg{"speaker/status", R"({"id": 12, "vol": 40})", 0, false};
    for (auto _ : state) hub.on_mqtt_message(msg);
    state.SetItemsProcessed(state.iterations());
    if (handled.load() != static_cast<long>(state.iterations())) state.SkipWithError("lost messages");
}
BENCHMARK(BM_DispatchInProcess);

// Hostile payloads through the dispatcher: a 100,000-level array is refused at its 65th level,
// a 100,000-key object (1.5 MB) by its size, before anything parses it.
void BM_DispatchRefusesHostilePayload(benchmark::State& state) {
    common::log_set_echo(false);
    auto clock = std::make_shared<common::FakeClock>();
    runtime::MqttHub hub(runtime::MqttHubConfig{}, runtime::MqttHubHooks{}, clock,
                         std::make_shared<common::Scheduler>(clock));
    std::string payload;
    if (state.range(0) == 0) {
        payload = std::string(100000, '[') + std::string(100000, ']');
    } else {
        payload = "{";
        for (int i = 0; i < 100000; ++i) payload += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
        payload += "}";
    }
    const common::MqttMessage msg{"qiv/sip/ring_volume", payload, 0, false};
    for (auto _ : state) hub.on_mqtt_message(msg);
    state.SetLabel(state.range(0) == 0 ? "100000 levels" : "100000 keys");
}
BENCHMARK(BM_DispatchRefusesHostilePayload)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The payload parse on objects of many keys: the time per key stays flat (a map that searches
// its keys on every insert made 100,000 keys take seconds).
void BM_ParseObjectOfManyKeys(benchmark::State& state) {
    std::string text = "{";
    for (long i = 0; i < state.range(0); ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    text += "}";
    for (auto _ : state) {
        auto v = common::parse_json(text);
        if (!v) state.SkipWithError("did not parse");
        benchmark::DoNotOptimize(v);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseObjectOfManyKeys)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

void BM_EndToEndThroughBroker(benchmark::State& state) {
    common::log_set_echo(false);
    test::MosquittoBroker broker;
    if (!broker.start()) {
        state.SkipWithError(("no broker: " + broker.error()).c_str());
        return;
    }
    auto clock = common::system_clock();
    std::atomic<long> handled{0};
    runtime::MqttHubConfig cfg;
    cfg.server = broker.host();
    cfg.port = broker.tcp_port();
    runtime::MqttHub hub(cfg, counting_hooks(handled), clock, std::make_shared<common::Scheduler>(clock));
    if (!hub.setup_mqtt()) {
        state.SkipWithError("hub did not connect");
        return;
    }
    common::MqttClient pub(broker.client_options());
    if (!pub.connect(5s).ok()) {
        state.SkipWithError("publisher did not connect");
        return;
    }
    // Wait until the hub's subscriptions are in place.
    for (int i = 0; i < 100 && handled.load() == 0; ++i) {
        pub.publish("speaker/status", "{}", 1).wait(1s);
        std::this_thread::sleep_for(50ms);
    }
    if (handled.load() == 0) {
        state.SkipWithError("hub never received a message");
        return;
    }
    std::this_thread::sleep_for(200ms);
    // Batches stay below mosquitto's default queue of 1000 messages per client, past which it
    // drops QoS 0 messages to a slow subscriber.
    const int batch = static_cast<int>(state.range(0));
    const int qos = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const long target = handled.load() + batch;
        for (int i = 0; i < batch; ++i) pub.publish("speaker/status", R"({"id": 12, "vol": 40})", qos);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (handled.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (handled.load() < target) {
            state.SkipWithError("messages lost on the way");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    hub.stop();
}
BENCHMARK(BM_EndToEndThroughBroker)
    ->Args({500, 0})
    ->Args({500, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
