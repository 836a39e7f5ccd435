#pragma once
// The one place an encoder's engine is chosen: GStreamer when the owner's setting asks for it and
// the engine loaded, else ffmpeg; a GStreamer that is missing or does not start gives way to
// ffmpeg when the owner allows it.
#include "audio/encoder_process.hpp"
#include "audio/stream_engine.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qiv::common {
class Clock;
}

namespace qiv::audio {

enum class EncoderEngine { gstreamer, ffmpeg };

struct EncoderSettings {
    bool use_gstreamer = false;         // the owner's setting (environment, platform)
    GStreamerEngine* engine = nullptr;  // null or not loaded: ffmpeg
};

// Why ffmpeg is asked to stand in for GStreamer.
enum class EncoderFallback {
    unavailable,  // the engine did not load
    not_started,  // the session did not play (in time)
    failed,       // starting it threw; the error is its text
};

struct EncoderRequest {
    // The session GStreamer should play; nullopt: the request does not suit it and nothing starts.
    std::function<std::optional<GstSessionSpec>()> session{};
    // Seconds the session has to reach playing; none: play() is enough.
    std::optional<double> start_wait{};
    // Where a started session seeks to first (0: its start).
    double start_offset = 0;
    std::shared_ptr<common::Clock> clock{};  // the handle's; null: the system clock
    // Starts the ffmpeg child; null when it did not start. Unset: GStreamer only.
    std::function<std::shared_ptr<EncoderProcess>()> start_ffmpeg{};
    // Asked before ffmpeg stands in for GStreamer; false leaves nothing started. Unset: yes.
    std::function<bool(EncoderFallback why, const std::string& error)> fall_back{};
};

struct EncoderStart {
    std::shared_ptr<EncoderProcess> process{};  // null: nothing started
    EncoderEngine engine = EncoderEngine::ffmpeg;
};

// GStreamer when the setting asks for it and the engine loaded, else ffmpeg.
EncoderEngine choose_engine(const EncoderSettings& settings);

// Starts the encoder on the chosen engine, asking `fall_back` before ffmpeg stands in.
EncoderStart make_encoder(const EncoderSettings& settings, const EncoderRequest& request);

}  // namespace qiv::audio
