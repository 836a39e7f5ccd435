#pragma once
// Sound card access for call audio: 16-bit mono blocking capture and playback streams.
// The engine asks a factory for one AudioDevices per call; PortAudio is the real one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qiv::telephony {

class AudioStream {
public:
    virtual ~AudioStream() = default;
    // Blocking; fill or play `samples.size()` samples. False on an error.
    virtual bool read(std::vector<std::int16_t>& samples) = 0;
    virtual bool write(const std::vector<std::int16_t>& samples) = 0;
};

class AudioDevices {
public:
    virtual ~AudioDevices() = default;  // releases the audio library
    // False when the audio library could not be loaded at all.
    virtual bool library_ok() const = 0;
    // nullptr (with `error` set) when there is no such device or it cannot be opened.
    virtual std::unique_ptr<AudioStream> open_input(int rate, int frames_per_buffer, std::string& error) = 0;
    virtual std::unique_ptr<AudioStream> open_output(int rate, int frames_per_buffer, std::string& error) = 0;
};

using AudioDevicesFactory = std::function<std::unique_ptr<AudioDevices>()>;

// The default input and output devices through PortAudio.
std::unique_ptr<AudioDevices> make_portaudio_devices();

}  // namespace qiv::telephony
