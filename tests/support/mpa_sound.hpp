#pragma once
// How much sound a run of MP3-over-RTP packets carries, counted in its MPEG audio frames: a test
// that must let audio play for a while waits for the audio itself, not for the clock.
#include <vector>

#include "tests/support/rtp_receiver.hpp"

namespace qiv::test {

inline double mpa_sound_seconds(const std::vector<RtpPacket>& packets) {
    double seconds = 0;
    for (const auto& f : analyse_mpa_stream(packets).frames) {
        const int samples = f.layer == 1 ? 384 : f.layer == 3 && f.mpeg_version != 1 ? 576 : 1152;
        if (f.sample_rate > 0) seconds += static_cast<double>(samples) / f.sample_rate;
    }
    return seconds;
}

}  // namespace qiv::test
