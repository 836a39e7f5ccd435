#pragma once
// Sine tone files made at test time with ffmpeg, so no audio is checked in.
#include <filesystem>
#include <optional>
#include <string>

namespace qiv::test {

struct ToneSpec {
    double frequency_hz = 440;
    double seconds = 3;
    int channels = 1;
    double amplitude = 0.5;  // peak, full scale 1.0
    int sample_rate = 44100;
};

// Writes the tone to `path` (format from the extension: .wav, .mp3, .ogg ...); nullopt and the
// ffmpeg error in *error when it failed.
std::optional<std::filesystem::path> make_tone_file(const std::filesystem::path& path, const ToneSpec& spec,
                                                    std::string* error = nullptr);

}  // namespace qiv::test
