// CPU time per second of encoded audio, per stream, for both encoders: how many concurrent
// speaker streams one core carries. Sends multicast, so it runs inside scripts/in-netns and
// refuses to run when 239.255.1.1 is not routed to lo.
#include "audio/ffmpeg_encoder.hpp"
#include "audio/stream_engine.hpp"

#include "tests/support/rtp_receiver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

namespace {

using namespace qiv;
// Long enough that an encoder's start-up (ffmpeg loading its libraries) weighs little.
constexpr double kAudioSeconds = 8;

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct Fixture {
    test::TempDir dir{"qiv-encoder-bench"};
    std::filesystem::path tone;
    std::string error;
    Fixture() {
        std::string route;
        if (!test::multicast_routed_to_lo(&route)) {
            error = "239.255.1.1 is not routed to lo; run inside scripts/in-netns (" + route + ")";
            return;
        }
        test::ToneSpec spec;
        spec.seconds = kAudioSeconds;
        // MP3 in, like the music folder: decoding is part of every file stream's cost.
        auto p = test::make_tone_file(dir.path() / "tone.mp3", spec, &error);
        if (!p) return;
        tone = *p;
        // One short run first: GStreamer loads its decoder plugins on first use.
        spec.seconds = 0.5;
        if (auto warm = test::make_tone_file(dir.path() / "warm.mp3", spec, &error)) {
            audio::GstSessionSpec s;
            s.stream_id = "bench-warm-up";
            s.audio_path = warm->string();
            s.port = 150;
            if (auto session = audio::ENGINE().create_or_replace(s); session && session->play().ok)
                audio::GstPseudoProcess(session).wait(std::chrono::seconds(10));
            audio::ENGINE().remove(s.stream_id);
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state, double cpu, int streams, int runs) {
    const double per_audio_second = cpu / (kAudioSeconds * streams * runs);
    state.counters["cpu_s_per_audio_s"] = per_audio_second;
    state.counters["streams_per_core"] = per_audio_second > 0 ? 1.0 / per_audio_second : 0;
}

// GStreamer sessions run in this process: its own CPU time counts them.
void BM_GStreamerStream(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const int streams = static_cast<int>(state.range(0));
    double cpu = 0;
    int runs = 0;
    for (auto _ : state) {
        const double before = cpu_seconds(RUSAGE_SELF);
        std::vector<std::shared_ptr<audio::GStreamerSession>> sessions;
        for (int i = 0; i < streams; ++i) {
            audio::GstSessionSpec spec;
            spec.stream_id = "bench-" + std::to_string(i);
            spec.audio_path = f.tone.string();
            spec.port = 150 + 2 * i;
            auto s = audio::ENGINE().create_or_replace(spec);
            if (!s || !s->play().ok) return state.SkipWithError("GStreamer session did not start");
            sessions.push_back(s);
        }
        for (auto& s : sessions) audio::GstPseudoProcess(s).wait(std::chrono::seconds(30));
        for (auto& s : sessions) audio::ENGINE().remove(s->stream_id());
        cpu += cpu_seconds(RUSAGE_SELF) - before;
        ++runs;
    }
    report(state, cpu, streams, runs);
}

// ffmpeg children: their CPU time is counted once they are reaped.
void BM_FfmpegStream(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const int streams = static_cast<int>(state.range(0));
    test::TempDir root;
    audio::FfmpegCommandContext ctx;
    ctx.install_root = root.path();
    double cpu = 0;
    int runs = 0;
    for (auto _ : state) {
        const double before = cpu_seconds(RUSAGE_CHILDREN);
        std::vector<std::unique_ptr<audio::FfmpegProcess>> procs;
        for (int i = 0; i < streams; ++i) {
            audio::StreamEncoderInput in;
            in.client_id = "bench";
            in.file_path = f.tone.string();
            in.rtp_port = std::to_string(150 + 2 * i);
            in.volume = 100;
            auto p = audio::start_ffmpeg_encoder(*audio::build_stream_ffmpeg_command(in, ctx));
            if (!p) return state.SkipWithError("ffmpeg did not start");
            procs.push_back(std::move(p));
        }
        for (auto& p : procs) p->wait(std::chrono::seconds(30));
        cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
        ++runs;
    }
    report(state, cpu, streams, runs);
}

// Encoders send in real time, so one iteration takes the tone's length in wall time.
BENCHMARK(BM_GStreamerStream)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FfmpegStream)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
