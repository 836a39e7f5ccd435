#pragma once
// The console's microphone for push-to-talk: PulseAudio's recorder, else ALSA's, at 16 kHz
// mono signed 16-bit, returned as a WAV file in memory.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qiv::automation {

// A short code as the message ("audio_too_quiet", "capture_timeout" ...).
class MicCaptureError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Root mean square of signed 16-bit little-endian samples (a trailing odd byte ignored).
double pcm_rms(std::string_view pcm);
std::string wav_from_pcm(std::string_view pcm, int sample_rate = 16000);

class MicCapture {
public:
    static constexpr int kSampleRate = 16000;

    MicCapture();  // looks the recorders up once
    std::string backend_name() const;
    bool is_available() const { return !pulse_.empty() || !alsa_.empty(); }
    std::string record_seconds(int seconds = 5, double min_rms = 80.0) const;

private:
    std::string record_pulse(int seconds) const;
    std::string record_alsa(int seconds) const;

    std::string pulse_;  // parec, or pacat run as a recorder
    bool pulse_is_pacat_ = false;
    std::string alsa_;
};

}  // namespace qiv::automation
