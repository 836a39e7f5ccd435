/*
 * Gives the call engine its microphone and speaker through PortAudio's default devices, as mono
 * 16-bit streams with blocking reads and writes. The factory at the end returns the device object,
 * which initialises the library and opens streams on request. Streams must be destroyed before the
 * device object, because its destructor shuts the library down.
 */
#include "telephony/audio_devices.hpp"

#include <portaudio.h>

namespace qiv::telephony {

namespace {

class PaStreamBox final : public AudioStream {
public:
    // Takes over a stream that is already started; the destructor stops and closes it.
    explicit PaStreamBox(PaStream* s) : s_(s) {}
    ~PaStreamBox() override {
        // Abort drops the samples still queued, where a normal stop would wait for them to play.
        Pa_AbortStream(s_);
        Pa_CloseStream(s_);
    }
    bool read(std::vector<std::int16_t>& samples) override {
        // PortAudio counts frames, and with one channel a frame is one sample, so the vector's
        // size is the count.
        const PaError e = Pa_ReadStream(s_, samples.data(), samples.size());
        return e == paNoError || e == paInputOverflowed;  // overruns are not worth a gap
    }
    bool write(const std::vector<std::int16_t>& samples) override {
        const PaError e = Pa_WriteStream(s_, samples.data(), samples.size());
        return e == paNoError || e == paOutputUnderflowed;
    }

private:
    PaStream* s_;
};

class PortAudioDevices final : public AudioDevices {
public:
    PortAudioDevices() : ok_(Pa_Initialize() == paNoError) {}
    ~PortAudioDevices() override {
        if (ok_) Pa_Terminate();
    }
    bool library_ok() const override { return ok_; }
    std::unique_ptr<AudioStream> open_input(int rate, int frames, std::string& error) override {
        return open(1, 0, rate, frames, error);
    }
    std::unique_ptr<AudioStream> open_output(int rate, int frames, std::string& error) override {
        return open(0, 1, rate, frames, error);
    }

private:
    std::unique_ptr<AudioStream> open(int in_ch, int out_ch, int rate, int frames, std::string& error) {
        if (!ok_) {
            error = "audio library not initialised";
            return nullptr;
        }
        PaStream* s = nullptr;
        PaError e = Pa_OpenDefaultStream(&s, in_ch, out_ch, paInt16, rate, static_cast<unsigned long>(frames),
                                         nullptr, nullptr);
        if (e == paNoError) {
            e = Pa_StartStream(s);
            // An opened stream that does not start has no owner yet and must be closed here.
            if (e != paNoError) Pa_CloseStream(s);
        }
        if (e != paNoError) {
            error = Pa_GetErrorText(e);
            return nullptr;
        }
        return std::make_unique<PaStreamBox>(s);
    }
    bool ok_;
};

}  // namespace

std::unique_ptr<AudioDevices> make_portaudio_devices() {
    return std::make_unique<PortAudioDevices>();
}

}  // namespace qiv::telephony
