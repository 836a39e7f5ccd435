// The pitch measurement the audio tests rely on, on tones through the MP3 encoder the speakers
// get: a browser's microphone on a loaded machine leaves short silences in the audio, which must
// not move the pitch, while audio played at the wrong rate must.
#include "common/proc.hpp"
#include "tests/support/rtp_receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace qiv::test {
namespace {

// A stretch of silence, given as its start and length in seconds.
struct Gap {
    double at_s;
    double seconds;
};

// Makes a mono sine at about half of full scale, then zeroes the gaps. The sine's phase runs on
// underneath a gap, so the tone resumes where it would have been. Each gap has to end within the
// tone, since the fill isn't checked against the buffer's end.
std::vector<std::int16_t> tone(double hz, int rate, double seconds, const std::vector<Gap>& gaps = {}) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    for (const auto& g : gaps) {
        // At 44100 Hz a gap at 0.6 s lasting 0.01 s starts at sample 26460 and covers 441 samples.
        const auto from = static_cast<std::size_t>(g.at_s * rate);
        const auto n = static_cast<std::size_t>(g.seconds * rate);
        std::fill_n(pcm.begin() + static_cast<std::ptrdiff_t>(from), n, std::int16_t{0});
    }
    return pcm;
}

// The samples through libmp3lame at 192k, read as `declared_rate`, and back to 44.1 kHz.
std::vector<std::int16_t> through_mp3(const std::vector<std::int16_t>& pcm, int declared_rate) {
    common::RunOptions opts;
    opts.timeout = std::chrono::seconds(30);
    // The samples go to ffmpeg as raw bytes, two per sample, which matches s16le on a
    // little-endian machine. The -ar before -i only declares the input rate; the later one makes
    // ffmpeg resample.
    opts.stdin_data = std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
    const auto r = common::run({"ffmpeg",    "-hide_banner",
                                "-loglevel", "error",
                                "-f",        "s16le",
                                "-ar",       std::to_string(declared_rate),
                                "-ac",       "1",
                                "-i",        "pipe:0",
                                "-c:a",      "libmp3lame",
                                "-ar",       "44100",
                                "-b:a",      "192k",
                                "-f",        "mp3",
                                "pipe:1"},
                               opts);
    EXPECT_TRUE(r.ok()) << r.err;
    const auto decoded = decode_mp3_to_pcm(r.out);
    EXPECT_TRUE(decoded);
    // A failed decode is recorded above and yields an empty vector, so the remaining cases still
    // run.
    return decoded ? *decoded : std::vector<std::int16_t>{};
}

TEST(ToneMeasure, PitchThroughMp3HoldsOverDropoutsAndShowsAWrongRate) {
    // The gaps add up to 0.15 s of the 4 s tone, and the longest lasts 80 ms.
    const std::vector<Gap> dropouts = {{0.6, 0.01}, {1.1, 0.02}, {1.5, 0.08}, {2.2, 0.01}, {2.9, 0.03}};
    struct Case {
        const char* name;
        std::vector<std::int16_t> pcm;
        int declared_rate;
        double hz;
    } cases[] = {
        {"steady", tone(440, 44100, 4), 44100, 440},
        {"dropouts", tone(440, 44100, 4, dropouts), 44100, 440},
        {"dropouts at 48 kHz", tone(440, 48000, 4, dropouts), 48000, 440},
        {"44.1 kHz read as 48 kHz", tone(440, 44100, 4), 48000, 440.0 * 48000 / 44100},
    };
    // Reading 44.1 kHz samples as 48 kHz plays them faster, so 440 Hz becomes 440 * 48000 / 44100,
    // about 478.9 Hz. That is far outside the 2 Hz tolerance, so a wrong rate can't pass for the
    // right pitch.
    for (const auto& c : cases)
        EXPECT_NEAR(estimate_frequency_hz(through_mp3(c.pcm, c.declared_rate)), c.hz, 2) << c.name;
}

TEST(ToneMeasure, NoToneIsNotA440HzTone) {
    // The fixed seed repeats the same noise on every run.
    std::mt19937 gen(7);
    std::normal_distribution<double> dist(0, 6000);
    std::vector<std::int16_t> noise(44100 * 2);
    // A normal distribution has no limits, and converting a double outside the 16-bit range is
    // undefined, so the value is clamped first.
    for (auto& s : noise) s = static_cast<std::int16_t>(std::clamp(dist(gen), -32768.0, 32767.0));
    EXPECT_GT(std::abs(estimate_frequency_hz(noise) - 440), 100);
    // Pure silence must give exactly 0, not some arbitrary pitch.
    EXPECT_EQ(estimate_frequency_hz(std::vector<std::int16_t>(44100, 0)), 0);
}

}  // namespace
}  // namespace qiv::test
