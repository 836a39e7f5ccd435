#pragma once
// Background threads that are not timer loops: the not-registered call status while SIP
// cannot run, the network information fetched once, the queued broker rebuilds, and the
// incoming-call ringtone kept in line with the call status.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/proc.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::runtime {

class SipFacade;

struct RingSettings {
    std::string ringtone = "ring.mp3";  // `sip_ringtone`
    int volume = 80;                    // `sip_ring_volume`, 0..100
};

struct BackendManagerContext {
    std::filesystem::path support_dir;
    std::filesystem::path alarm_dir;  // empty: "alarm/" of the install root
    std::filesystem::path install_root;
    std::function<std::string()> console_name;        // `Sp_Name`
    std::function<bool()> sip_enabled_from_file;      // re-read at most every 5 s
    std::function<RingSettings()> ring_settings;      // from the settings record in memory
    std::function<std::shared_ptr<SipFacade>()> sip;  // `lib`; null while SIP is not up
    std::function<void()> fetch_network_info;         // network thread, once
    std::function<void()> config_step;                // config thread, every 0.5 s
    std::shared_ptr<common::Clock> clock;
};

class BackendManager {
public:
    explicit BackendManager(BackendManagerContext ctx);
    ~BackendManager();

    void start();
    void stop();

    void set_sip_references(std::shared_ptr<SipFacade> lib);

    void _play_ring(bool force = false);
    void _stop_ring();
    void set_ring_volume_live(int vol);
    void ensure_ring_state_for_sip();

    // One pass of the SIP status thread (exposed for tests).
    void sip_status_pass();

    bool ring_state() const;
    std::optional<pid_t> ring_pid() const;

    // The ringtone file for the settings: base name only, in the alarm folder; "ring.mp3" there
    // when the named file does not exist.
    std::filesystem::path ring_file(const RingSettings& s) const;
    // First hardware sink of "pactl list sinks short" output (virtual and null sinks skipped).
    static std::optional<std::string> pick_hw_sink(const std::string& pactl_output);
    // Sink input index playing for `pid` in "pactl list sink-inputs" output.
    static std::optional<std::string> find_sink_input(const std::string& pactl_output, pid_t pid);

private:
    void play_ring_locked(bool force);
    void stop_ring_locked();
    std::filesystem::path status_file() const;

    BackendManagerContext ctx_;
    std::atomic<bool> running_{false};
    std::jthread sip_thread_, config_thread_, network_thread_;

    mutable std::mutex ring_mu_;  // `_ring_lock`
    bool ring_state_ = false;
    std::unique_ptr<common::Child> ring_process_;
    double ring_suppress_until_ = 0;
    int ring_stop_confirm_ = 0;

    std::mutex sip_mu_;
    std::shared_ptr<SipFacade> lib_;
    double last_enabled_check_ = -1e18;
    bool sip_enabled_ = true;
};

}  // namespace qiv::runtime
