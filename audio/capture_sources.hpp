#pragma once
// Where live capture audio comes from and which interface the multicast leaves by: the
// PulseAudio null sink that only the kiosk browser's audio is routed into, the console's
// hardware sink, the capture encoder's ffmpeg argument list (PulseAudio or DirectShow input),
// the DirectShow device choice and the local address that reaches the speakers.
//
// Every pactl call goes through the process helper with a 3 s time-out and LC_ALL=C (labels
// are localised otherwise).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/proc.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::audio {

inline constexpr const char* kOnlineMusicSink = "QIVOnlineMusicSink";
inline constexpr const char* kOnlineMusicMonitor = "QIVOnlineMusicSink.monitor";

// ---- pactl ----

// Runs `pactl args...` (3 s, LC_ALL=C).
common::RunResult run_pactl(const std::vector<std::string>& args);

// One block of a `pactl list ...` listing ("Sink Input #12", "Source #3"): its number, its
// "Key: value" lines and its "key = \"value\"" properties. Shared by every listing reader.
struct PactlBlock {
    std::string kind;  // text before " #"
    std::string id;
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> properties;
    std::string text;  // the block's lines as listed, for "the block mentions ..." checks
};
std::vector<PactlBlock> parse_pactl_list(std::string_view text);
// Columns of `pactl list ... short`, one vector per line.
std::vector<std::vector<std::string>> parse_pactl_short(std::string_view text);

// Whether an application name is a browser's (Chromium, Chrome, Firefox, Edge, Brave, ...).
bool is_browser_application(std::string_view application_name);

// The online-music sink and the browser routing into it.
class OnlineMusicSink {
public:
    explicit OnlineMusicSink(std::shared_ptr<common::Clock> clock = nullptr);
    ~OnlineMusicSink();  // ends the routing window (bounded)
    OnlineMusicSink(const OnlineMusicSink&) = delete;
    OnlineMusicSink& operator=(const OnlineMusicSink&) = delete;

    // The monitor source when the sink exists or was created (browser streams routed, window
    // opened), else nothing.
    std::optional<std::string> setup_pulseaudio_loopback();
    bool check_existing_null_sink(const std::string& name);
    // True when at least one browser stream moved into the sink.
    bool route_browser_to_virtualsink(const std::string& sink);
    // Opens the re-routing window or extends the open one.
    void _start_online_sink_route_retry(const std::string& sink, double window_sec = 8.0);
    // Unloads the sink module this process loaded; a reused sink stays.
    void cleanup_pulseaudio_loopback();
    std::optional<std::string> _get_console_hw_sink();
    std::optional<std::string> _get_pulse_sink_index(const std::string& name);

    std::optional<std::string> null_sink_module() const;
    double route_retry_until() const;  // epoch seconds; 0 when never opened
    int route_windows_started() const;

private:
    void run_window(std::stop_token st, std::string sink);

    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;  // guards the fields below
    std::optional<std::string> null_sink_module_;
    double route_retry_until_ = 0;
    bool window_running_ = false;
    int windows_started_ = 0;
    std::jthread worker_;
};

// ---- ffmpeg arguments ----

// 5680 + (target before any "#" mod 200); 5680 when it does not parse.
int _online_azmq_port(const std::string& target);

// What the capture encoder's ffmpeg reads: found when the command is built.
struct CaptureInputs {
    bool windows = false;
    bool bluetooth = false;                                        // the capture record's source
    std::function<std::optional<std::string>()> online_source;     // the online-music monitor
    std::function<std::optional<std::string>()> bluetooth_source;  // the A2DP source
    std::function<std::optional<std::string>(bool prefer_bluetooth)> windows_device;
    std::function<bool()> supports_azmq;                       // Windows only
    std::function<std::optional<std::string>()> multicast_ip;  // Windows only
    std::filesystem::path install_root;                        // rtp_audio_channels
};

// Thrown when no capture input exists; the message says which.
struct CaptureSourceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::string> get_ffmpeg_command(const std::string& ffmpeg_path, const std::string& port,
                                            double volume, const CaptureInputs& inputs);

// The device from `ffmpeg -list_devices true -f dshow -i dummy` error output.
std::optional<std::string> choose_dshow_device(std::string_view listing, bool prefer_bluetooth);
// Runs the listing (nothing when ffmpeg is missing) and chooses.
std::optional<std::string> get_windows_audio_device(const std::string& ffmpeg_path, bool prefer_bluetooth);

// ---- multicast interface ----

// The local IPv4 address the routing table uses towards `peer` (UDP connect to port 9, nothing
// sent); nothing for no route, 0.0.0.0 or 127.0.0.1.
std::optional<std::string> _multicast_ip_for_peer(const std::string& peer);

struct MulticastIpInputs {
    const nlohmann::ordered_json* settings = nullptr;  // Set_Console.txt record
    std::filesystem::path speakers_file;               // Support/Speakers.txt
    std::string mqtt_server;
    std::optional<std::string> console_ip;  // the network info record's IP
    std::string public_peer = "1.1.1.1";    // last rule; nothing is sent to it
    // Towards one peer; empty: _multicast_ip_for_peer.
    std::function<std::optional<std::string>(const std::string& peer)> ip_for_peer;
};

// The majority answer over the speakers of the file (first seen among equals).
std::optional<std::string> _multicast_ip_from_speakers(const MulticastIpInputs& in);
std::optional<std::string> _get_multicast_local_ip(const MulticastIpInputs& in);

}  // namespace qiv::audio
