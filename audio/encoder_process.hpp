#pragma once
// One handle for a running encoder, whichever engine runs it: a GStreamer session or an ffmpeg
// child. Owners start, watch and stop their encoder through this alone.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qiv::audio {

class EncoderProcess {
public:
    virtual ~EncoderProcess() = default;
    // nullopt while running, the return code once ended (stored as returncode()).
    virtual std::optional<int> poll() = 0;
    virtual void terminate() = 0;
    virtual void kill() = 0;
    // Waits until ended (no time-out: until then); nullopt when the time-out passed first.
    virtual std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
    virtual std::optional<int> returncode() const = 0;
    // The child's process id; nullopt for an in-process encoder.
    virtual std::optional<pid_t> pid() const = 0;
    // Changes the gain (or moves to `seconds`) while it runs. False when this encoder cannot do
    // that in place, and the caller restarts it at the new gain or position; *error then says
    // why an encoder that could have done it did not.
    virtual bool set_volume(double /*gain*/, std::string* /*error*/ = nullptr) { return false; }
    virtual bool seek(double /*seconds*/, std::string* /*error*/ = nullptr) { return false; }
};

}  // namespace qiv::audio
