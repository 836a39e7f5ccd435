/*
 * Has ffmpeg compute a sine wave from a formula and encode it in the format that the file name
 * asks for.
 */
#include "tests/support/tone.hpp"

#include "common/proc.hpp"

#include <cstdio>

namespace qiv::test {

std::optional<std::filesystem::path> make_tone_file(const std::filesystem::path& path, const ToneSpec& spec,
                                                    std::string* error) {
    char expr[128];
    // The defaults give "0.500000*sin(2*PI*440.000000*t)", where t is the time in seconds that
    // ffmpeg supplies for each sample.
    std::snprintf(expr, sizeof expr, "%.6f*sin(2*PI*%.6f*t)", spec.amplitude, spec.frequency_hz);
    const std::string source = "aevalsrc=" + std::string(expr) + ":s=" + std::to_string(spec.sample_rate) +
                               ":d=" + std::to_string(spec.seconds);
    common::RunOptions opts;
    opts.timeout = std::chrono::seconds(30);
    auto r = common::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                          "-ac", std::to_string(spec.channels), path.string()},
                         opts);
    if (!r.ok()) {
        // An ffmpeg that failed without printing anything still leaves a message for the caller.
        if (error) *error = r.err.empty() ? "ffmpeg failed" : r.err;
        return std::nullopt;
    }
    return path;
}

}  // namespace qiv::test
