#pragma once
// The in-process encoder: GStreamer pipelines that decode or capture audio, encode constant
// bitrate MP3 and send it as RTP (payload type 14) to a multicast group. One process-wide
// engine (ENGINE()) owns the sessions and runs the GLib main loop that seeks, volume changes
// and removals of running sessions go through. GStreamer itself stays inside the .cpp.
#include "audio/encoder_process.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qiv::common {
class Clock;
}

namespace qiv::audio {

// Raw audio in front of the encoder of every pipeline, and the caps after the payloader.
inline constexpr const char* kSpeakerCaps = "audio/x-raw,rate=44100,channels=1";
inline constexpr const char* kRtpMpaCaps =
    "application/x-rtp,media=audio,encoding-name=MPA,clock-rate=90000,payload=14";
inline constexpr int kMulticastTtl = 5;

struct GstSessionSpec {
    std::string stream_id{};
    std::optional<std::string> audio_path{};  // file, http(s) URL or FIFO; none for live sources
    std::string host = "239.255.1.1";
    int port = 0;
    double volume = 1.0;  // linear gain, clamped to 0..2
    int bitrate = 192;    // kbit/s
    // "file", "mic", "live", "online", "bluetooth", "airplay" or "airplay_fifo"
    std::string source_mode = "file";
    std::optional<std::string> capture_device{};
    std::optional<std::string> local_mirror_sink{};  // PulseAudio sink of an "airplay_fifo" copy
};

struct EngineResult {
    bool ok = true;
    std::string error;
};

class GStreamerSession {
public:
    GStreamerSession(GstSessionSpec spec, std::shared_ptr<common::Clock> clock, bool gst_available);
    ~GStreamerSession();
    GStreamerSession(const GStreamerSession&) = delete;
    GStreamerSession& operator=(const GStreamerSession&) = delete;

    const GstSessionSpec& spec() const { return spec_; }
    const std::string& stream_id() const { return spec_.stream_id; }

    // Builds the pipeline when needed (an already built one is kept) and sets it PLAYING.
    EngineResult play();
    // True once the pipeline is PLAYING or PAUSED without an error or end of stream. The wait is
    // stretched by QIV_GST_START_WAIT_FACTOR (default 1) on machines much slower than a console,
    // such as the sanitizer builds the tests run on a loaded machine.
    bool wait_until_started(double timeout_sec = 2.0);
    void pause();
    void stop();
    void set_volume(double gain);
    double volume() const { return volume_.load(); }
    // False when the session has no mirror branch.
    bool set_local_mirror(bool enabled, std::optional<double> gain = std::nullopt);
    void seek(double seconds);
    double get_position_seconds();
    // Takes one end-of-stream or error message off the bus without waiting.
    void check_eos();
    // nullopt while starting or running, 0 once ended.
    std::optional<int> poll();

    bool is_playing() const { return playing_.load(); }
    bool is_paused() const { return paused_.load(); }
    bool is_ended() const { return ended_.load(); }
    // True once the pipeline reported an error (poll() still gives 0, like a normal end).
    bool ended_with_error() const { return failed_.load(); }
    bool is_built() const;

    // Pipelines built and not yet freed, over the whole process.
    static int live_pipelines();

private:
    struct Pipeline;
    EngineResult build();
    std::shared_ptr<Pipeline> pipeline() const;
    void mark_ended();

    GstSessionSpec spec_;
    std::shared_ptr<common::Clock> clock_;
    bool gst_available_;
    double created_at_;  // monotonic seconds
    std::atomic<double> volume_;
    std::atomic<bool> playing_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> failed_{false};
    mutable std::mutex mu_;  // guards pipeline_
    std::shared_ptr<Pipeline> pipeline_;
};

class GStreamerEngine {
public:
    explicit GStreamerEngine(std::shared_ptr<common::Clock> clock = nullptr);
    ~GStreamerEngine();
    GStreamerEngine(const GStreamerEngine&) = delete;
    GStreamerEngine& operator=(const GStreamerEngine&) = delete;

    bool available() const { return available_; }
    // A new, not yet built session; an existing session of that id is removed first.
    // nullptr with "GStreamer engine unavailable" in *error when GStreamer did not load.
    std::shared_ptr<GStreamerSession> create_or_replace(GstSessionSpec spec, std::string* error = nullptr);
    std::shared_ptr<GStreamerSession> get(const std::string& stream_id) const;
    bool set_local_mirror(const std::string& stream_id, bool enabled, std::optional<double> volume);
    // Takes the session out of the map and stops it on the main loop (without waiting).
    void remove(const std::string& stream_id);
    // Runs fn once on the main loop thread; false when GStreamer is unavailable.
    bool call(std::function<void()> fn);
    std::size_t session_count() const;

private:
    struct Loop;
    std::shared_ptr<common::Clock> clock_;
    bool available_ = false;
    mutable std::recursive_mutex mu_;  // guards sessions_
    std::map<std::string, std::shared_ptr<GStreamerSession>> sessions_;
    std::unique_ptr<Loop> loop_;
};

// The process-wide engine, created on first use.
GStreamerEngine& ENGINE();

// A session in the shape of a child process, so owners handle both encoders alike.
class GstPseudoProcess final : public EncoderProcess {
public:
    // `engine` runs the live volume changes and seeks; null: none in place.
    explicit GstPseudoProcess(std::shared_ptr<GStreamerSession> session,
                              std::shared_ptr<common::Clock> clock = nullptr,
                              GStreamerEngine* engine = nullptr);
    std::optional<int> poll() override;
    void terminate() override;
    void kill() override;
    // Polls every 50 ms; nullopt ("GStreamer session wait timed out") when the time-out passes.
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
    std::optional<int> returncode() const override;
    std::optional<pid_t> pid() const override { return std::nullopt; }
    // On the engine's main loop, while the session is still the engine's one of its id.
    bool set_volume(double gain, std::string* error = nullptr) override;
    bool seek(double seconds, std::string* error = nullptr) override;
    const std::shared_ptr<GStreamerSession>& session() const { return session_; }

private:
    bool on_loop(std::function<void()> fn, std::string* error);

    std::shared_ptr<GStreamerSession> session_;
    std::shared_ptr<common::Clock> clock_;
    GStreamerEngine* engine_;
    mutable std::mutex mu_;
    std::optional<int> returncode_;
};

}  // namespace qiv::audio
