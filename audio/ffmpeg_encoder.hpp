#pragma once
// The child-process encoder: ffmpeg sending a file or stream as MP3 over RTP multicast, its
// argument list, its channel setting and (on Windows) its live gain channel through azmq.
#include "audio/encoder_process.hpp"
#include "audio/rtp_output.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qiv::common {
class Child;
}

namespace qiv::audio {

// Which platform's argument forms to use. Windows hosts take the azmq gain channel, a bound
// multicast interface and the larger send buffer.
struct EncoderPlatform {
    bool windows = false;
    static EncoderPlatform current();
};

// What the encoder reads of a music session. The music core fills it from its StreamInfo.
struct StreamEncoderInput {
    std::string client_id{};
    std::string file_path{};       // local path or http(s) URL
    std::string rtp_port{};        // the logical port as given (number or text, "601#3")
    double volume = 80;            // 0..100; the gain is volume / 100
    double file_start_offset = 0;  // seconds into the file
};

// Python-style float text: shortest form, "1.0" rather than "1" (the encoders' gain).
std::string float_text(double v);

// (channels, bitrate) from `rtp_audio_channels` of <install_root>/Support/Set_Console.txt,
// read at every call: ("2", "256k") for 2, else ("1", "192k").
std::pair<std::string, std::string> rtp_audio_channels(const std::filesystem::path& install_root);

// 5900 + (port before any "#" mod 200); 5900 when it is not a number.
int stream_azmq_port(const std::string& rtp_port);

// Whether that ffmpeg has the azmq filter; cached per program for the life of the process.
bool ffmpeg_supports_azmq(const std::string& program = "ffmpeg");

struct FfmpegCommandContext {
    std::filesystem::path install_root{};
    EncoderPlatform platform = EncoderPlatform::current();
    // Local address multicast leaves through (Windows only); filled by the interface choice.
    std::optional<std::string> multicast_local_ip{};
    // azmq probe; ffmpeg_supports_azmq("ffmpeg") when empty.
    std::function<bool()> supports_azmq{};
};

// The argument list of a file session's encoder; nullopt when the port is not a port number.
std::optional<std::vector<std::string>> build_stream_ffmpeg_command(const StreamEncoderInput& info,
                                                                    const FfmpegCommandContext& ctx);

// Sends the new gain to the running encoder's azmq channel. Windows only; false when the
// encoder did not accept it (the caller then restarts the encoder).
bool set_stream_volume_live(const std::string& rtp_port, double volume,
                            EncoderPlatform platform = EncoderPlatform::current());

// Sends "all volume <gain>" to an azmq channel on 127.0.0.1:`port` (1500 ms each way, no
// linger); true when the reply begins "0 ". `label` names the stream in the failure line.
bool send_azmq_volume(int port, double volume, const std::string& label);

// A running ffmpeg child behind the encoder handle.
class FfmpegProcess final : public EncoderProcess {
public:
    explicit FfmpegProcess(std::unique_ptr<common::Child> child);
    ~FfmpegProcess() override;
    std::optional<int> poll() override;
    void terminate() override;
    void kill() override;
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
    std::optional<int> returncode() const override;
    std::optional<pid_t> pid() const override;

private:
    mutable std::mutex mu_;  // the child is polled from watcher and command threads
    std::unique_ptr<common::Child> child_;
};

// Starts the encoder; nullptr when the program could not be started.
std::unique_ptr<FfmpegProcess> start_ffmpeg_encoder(const std::vector<std::string>& argv);

}  // namespace qiv::audio
