#pragma once
// Bluetooth A2DP routing for the live capture on Linux: finds the phone's music source in
// PulseAudio or PipeWire, keeps the card on a music profile, keeps the phone's audio off the
// console's own loudspeaker while it is streamed (muted Bluetooth sinks and a reaper of the
// loopbacks PulseAudio loads), and stops the capture when the phone goes away.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/proc.hpp"

namespace qiv::audio {

inline constexpr const char* kBtConsoleMirrorTag = "qiv_bt_console_mirror";
inline constexpr const char* kBtRtpCaptureTag = "qiv_bt_rtp_capture";

// The Bluetooth music source in four pactl listings (sources short, sources, sinks, cards);
// never a microphone, headset or default input. `log` gets the skipped sources' lines.
std::optional<std::string> choose_bluetooth_source(std::string_view sources_short, std::string_view sources,
                                                   std::string_view sinks, std::string_view cards,
                                                   std::string_view online_sink,
                                                   const std::function<void(const std::string&)>& log);

// (card, active profile) of every bluez card in a `pactl list cards` listing.
std::vector<std::pair<std::string, std::string>> bluez_cards(std::string_view cards);
bool is_headset_profile(std::string_view profile);
bool is_a2dp_profile(std::string_view profile);
// The profiles tried on a card, in order.
const std::vector<std::string>& a2dp_profiles();

// Indexes of the loopback modules that play Bluetooth on the console, in a `pactl list
// modules` listing (never a capture-tagged one); and those carrying `tag`, ascending.
std::vector<std::string> bt_hw_loopback_modules(std::string_view modules);
std::vector<std::string> tagged_loopback_modules(std::string_view modules, std::string_view tag);

struct BluetoothRoutingDeps {
    // pactl with its arguments (3 s, LC_ALL=C); empty: the capture's pactl runner.
    std::function<common::RunResult(const std::vector<std::string>&)> pactl;
    // `_is_bluetooth_stream_active`.
    std::function<bool()> capture_active;
    // Stops the Bluetooth capture (its own target) for the watchdog.
    std::function<void()> stop_capture;
    std::string online_sink;  // empty: the online-music sink's name
    std::chrono::milliseconds reaper_period{800};
    std::chrono::milliseconds watchdog_period{1000};
    std::chrono::milliseconds retry_wait{400};
};

class BluetoothRouting {
public:
    explicit BluetoothRouting(BluetoothRoutingDeps deps);
    ~BluetoothRouting();  // ends the reaper and the watchdog
    BluetoothRouting(const BluetoothRouting&) = delete;
    BluetoothRouting& operator=(const BluetoothRouting&) = delete;

    std::optional<std::string> get_bluetooth_pulse_source(bool quiet = false);
    std::optional<std::string> setup_bluetooth_capture_sink();
    void cleanup_bluetooth_capture_sink();
    void _start_bt_rtp_watchdog();
    void _stop_bt_rtp_watchdog();
    void _start_bt_hw_loopback_reaper();
    void _stop_bt_hw_loopback_reaper();
    // `restore_local` absent: silence while a Bluetooth capture runs, restore otherwise.
    void set_bluetooth_console_speaker(bool enabled, std::optional<bool> restore_local = std::nullopt);
    void disable_bluetooth_mic_profile();
    bool _ensure_bluetooth_a2dp_profile();
    int _unload_bt_hw_auto_loopbacks();
    int _unload_bt_console_loopbacks();
    int _unload_bt_rtp_capture_loopbacks();

    bool a2dp_silenced() const { return bt_a2dp_silenced_.load(); }
    bool local_silenced() const { return bt_local_silenced_.load(); }

private:
    // The listing's output, or empty (logged) when pactl failed.
    std::string pactl_out(const std::vector<std::string>& args);
    bool pactl_ok(const std::vector<std::string>& args);
    void switch_cards(bool headset_only, bool* any_good);
    void silence_local();
    void restore_local();
    void set_bt_sinks_mute(bool mute);
    int unload(const std::vector<std::string>& indexes);
    void reaper_loop(std::stop_token st);
    void watchdog_loop(std::stop_token st);
    // Stops the thread in `slot`: joined outside the lock, or, when it is the calling thread,
    // told to stop and kept in `retired_` to be joined later.
    void end_thread(std::jthread BluetoothRouting::*slot);

    BluetoothRoutingDeps deps_;
    std::atomic<bool> bt_a2dp_silenced_{false}, bt_local_silenced_{false};
    std::atomic<bool> bt_rtp_watchdog_stopping_{false};
    std::mutex threads_mu_;  // the thread handles
    std::jthread reaper_, watchdog_, retired_;
};

}  // namespace qiv::audio
