// What storms of malformed `music/command` messages leave in the real QIV_UI: its resident memory
// at rest before and after each of four rounds of about 2,000 play/stop and other commands (the
// target: the fourth round within 15 MB of the first). Starts its own broker at 1883 and sends
// multicast, so it runs inside scripts/in-netns and refuses to run when 239.255.1.1 is not routed
// to lo. Meaningful only in a build without sanitizers.
#include "tests/support/music_storm.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/rtp_receiver.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

using namespace qiv;

void BM_MusicCommandStormResidentMemory(benchmark::State& state) {
    std::string route;
    if (!test::multicast_routed_to_lo(&route))
        return state.SkipWithError(
            ("239.255.1.1 is not routed to lo; run inside scripts/in-netns (" + route + ")").c_str());
    for (auto _ : state) {
        test::MusicConsole con("qiv-storm-bench");
        if (const auto error = con.prepare({"music/active_clients_response"}); !error.empty())
            return state.SkipWithError(error.c_str());
        if (!con.backend.start()) return state.SkipWithError("QIV_UI did not start");
        const int pid = con.backend.pid();
        con.threads_at_rest();
        state.counters["rss_idle_kib"] = static_cast<double>(test::resident_kib(pid));
        std::mt19937 rng(88);
        long first = 0, last = 0;
        for (int i = 1; i <= 4; ++i) {
            const auto round = con.storm_round(rng);
            if (!round.settled) return state.SkipWithError("a storm round did not settle");
            last = round.resident_kib_after;
            if (i == 1) first = last;
            state.counters["rss_round" + std::to_string(i) + "_kib"] = static_cast<double>(last);
            state.counters["rss_anon_round" + std::to_string(i) + "_kib"] =
                static_cast<double>(test::resident_anon_kib(pid));
        }
        state.counters["rss_growth_round1_to_4_kib"] = static_cast<double>(last - first);
        con.backend.stop();
    }
}
BENCHMARK(BM_MusicCommandStormResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
