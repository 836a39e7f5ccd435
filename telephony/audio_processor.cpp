/*
 * Reduces each frame to one mean magnitude and lets both stages decide from such means. The
 * playing side pushes its means into a short queue under the mutex. The microphone side gates the
 * quiet samples first, then measures the gated frame again to see how far to damp it.
 */
#include "telephony/audio_processor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qiv::telephony {

namespace {
constexpr int kFloorFrames = 50;
constexpr std::size_t kEchoFrames = 10;

std::int16_t sat(long long v) {
    return static_cast<std::int16_t>(std::clamp<long long>(v, -32768, 32767));
}
// Product truncated toward zero, then saturated.
std::int16_t scale(std::int16_t s, double f) {
    return sat(static_cast<long long>(std::trunc(s * f)));
}
}  // namespace

double mean_abs(const Frame& frame) {
    if (frame.empty()) return 0;
    long long sum = 0;
    for (auto s : frame) sum += std::abs(static_cast<int>(s));
    return static_cast<double>(sum) / static_cast<double>(frame.size());
}

AudioProcessor::AudioProcessor(bool noise_cancel, bool echo_cancel)
    : noise_cancel_(noise_cancel), echo_cancel_(echo_cancel) {}

void AudioProcessor::process_input(Frame& frame) {
    if (!noise_cancel_ && !echo_cancel_) return;
    std::lock_guard lock(mu_);
    if (noise_cancel_) {
        const double level = mean_abs(frame);
        if (floor_frames_ < kFloorFrames) {
            floor_sum_ += level;
            ++floor_frames_;
        }
        // The increment above keeps the divisor at 1 or more. The mean stops changing after 50
        // frames; a mean of 400 gives a threshold of 800, while 100 still gives 500.
        const double threshold = std::max(500.0, 2.0 * floor_sum_ / floor_frames_);
        for (auto& s : frame) {
            if (std::abs(static_cast<int>(s)) <= threshold) s = scale(s, 0.1);
        }
    }
    if (echo_cancel_ && !echo_.empty()) {
        double avg_echo = 0;
        for (double e : echo_) avg_echo += e;
        avg_echo /= static_cast<double>(echo_.size());
        // The + 1 avoids dividing by zero on a silent frame. An echo mean of 600 against a frame
        // mean of 999 gives 0.6, so samples are scaled by 0.7.
        const double ratio = std::min(1.0, avg_echo / (mean_abs(frame) + 1));
        if (ratio > 0.3) {
            const double f = 1 - 0.5 * ratio;
            for (auto& s : frame) s = scale(s, f);
        }
    }
}

void AudioProcessor::add_reference(const Frame& frame) {
    if (!echo_cancel_) return;
    std::lock_guard lock(mu_);
    echo_.push_back(mean_abs(frame));
    while (echo_.size() > kEchoFrames) echo_.pop_front();
}

void apply_level(Frame& frame, double level) {
    if (level <= 0) {
        std::fill(frame.begin(), frame.end(), 0);
        return;
    }
    if (std::abs(level - 1.0) < 0.001) return;
    for (auto& s : frame) s = scale(s, level);
}

}  // namespace qiv::telephony
