#pragma once
// A PulseAudio of the test's own: user mode, its own runtime folder and native socket, a null
// sink "hw_out" standing in for the sound card. While it lives, PULSE_SERVER (and the runtime
// variables) point at it, so pactl, paplay, ffmpeg and GStreamer in this process and its
// children talk to it alone.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/proc.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::test {

class PulseServer {
public:
    PulseServer();
    ~PulseServer();  // stops the server and any player it started
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server and waits for its socket; false with error() when it did not come up.
    bool start();
    const std::string& error() const { return error_; }
    std::string server() const { return "unix:" + socket_; }
    // Environment for a child process (PULSE_SERVER and the runtime folders).
    std::vector<std::pair<std::string, std::string>> env() const;

    // Plays `file` in a loop-free paplay with that application name, on `sink` (the default
    // sink when empty); the player lives until stop_players() or the end of the server.
    bool play(const std::filesystem::path& file, const std::string& application_name,
              const std::string& sink = "");
    // "pactl load-module <args>"; unload_module ends every module of that name.
    bool load_module(const std::vector<std::string>& args) const;
    bool unload_module(const std::string& name) const;
    void stop_players();

    // (sink-input id, sink name) per playing stream, with its application name.
    struct Input {
        std::string id, application, sink;
    };
    std::vector<Input> inputs() const;
    bool has_sink(const std::string& name) const;

    // A microphone "mic" that hears a steady tone, made the default source, and one "quiet"
    // in a silent room.
    bool add_tone_microphone(int frequency_hz = 440);
    // Records `seconds` of a source (16 kHz mono s16le) with parec.
    std::string record(const std::string& source, std::chrono::milliseconds duration) const;
    // Records until `length` of audio of a source (16 kHz mono s16le) has arrived, or the
    // deadline passes. A null sink renders its monitor in bursts up to two seconds apart, so
    // a recording bounded by wall time may hold nothing at all.
    std::string record_audio(const std::string& source, std::chrono::milliseconds length,
                             std::chrono::milliseconds deadline) const;

private:
    TempDir dir_{"qiv-pulse"};
    std::string socket_;
    std::string error_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<common::Child> server_;
    std::vector<std::unique_ptr<common::Child>> players_;
};

}  // namespace qiv::test
