#pragma once
// Microphone clean-up for calls: a noise gate and echo damping, both on integer samples.
// Thread-safe: the receive thread feeds the echo reference while the send thread processes.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace qiv::telephony {

using Frame = std::vector<std::int16_t>;

class AudioProcessor {
public:
    AudioProcessor(bool noise_cancel, bool echo_cancel);

    // Applies the enabled stages to one microphone frame in place (noise gate first).
    void process_input(Frame& frame);
    // Remembers a frame handed to the speaker as the echo reference.
    void add_reference(const Frame& frame);

private:
    const bool noise_cancel_;
    const bool echo_cancel_;
    std::mutex mu_;
    int floor_frames_ = 0;     // frames averaged into the noise floor so far
    double floor_sum_ = 0;     // sum of their mean magnitudes
    std::deque<double> echo_;  // mean magnitudes of the last played frames
};

// Scales a frame by a level: <= 0 silences it, within 0.001 of 1 leaves it as it is.
void apply_level(Frame& frame, double level);

// Mean absolute sample value.
double mean_abs(const Frame& frame);

}  // namespace qiv::telephony
