// G.722 encode and decode speed. The "x_realtime" counter is how many seconds of 16 kHz audio
// one core handles per second: a call needs one encoder and one decoder at 1x each.
#include "telephony/g722.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kRate = 16000;

std::vector<std::int16_t> one_second_of_speechlike_audio() {
    std::vector<std::int16_t> v(kRate);
    for (int i = 0; i < kRate; ++i) {
        v[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / kRate) +
                                         3000 * std::sin(2 * M_PI * 2900 * i / kRate) +
                                         1500 * std::sin(2 * M_PI * 6100 * i / kRate));
    }
    return v;
}

void set_counters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_G722Encode(benchmark::State& state) {
    const auto pcm = one_second_of_speechlike_audio();
    qiv::telephony::G722Encoder enc;
    for (auto _ : state) {
        // In 20 ms frames, as the send thread calls it.
        for (std::size_t off = 0; off < pcm.size(); off += 320) {
            auto out = enc.encode(std::span(pcm).subspan(off, 320));
            benchmark::DoNotOptimize(out.data());
        }
    }
    set_counters(state);
}
BENCHMARK(BM_G722Encode);

void BM_G722Decode(benchmark::State& state) {
    const auto coded = qiv::telephony::G722Encoder().encode(one_second_of_speechlike_audio());
    qiv::telephony::G722Decoder dec;
    for (auto _ : state) {
        for (std::size_t off = 0; off < coded.size(); off += 160) {
            auto out = dec.decode(std::span(coded).subspan(off, 160));
            benchmark::DoNotOptimize(out.data());
        }
    }
    set_counters(state);
}
BENCHMARK(BM_G722Decode);

}  // namespace
