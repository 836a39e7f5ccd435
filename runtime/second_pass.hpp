#pragma once
// The one-second pass: queued SIP commands, the ringtone sync, the call-to-prayer timer and
// the panel feeds. MQTT handlers only hand commands over; the pass does the work.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qiv::common {
class Clock;
}

namespace qiv::runtime {

class SipService;

struct SipMusicCommand {
    std::string action;  // "play_music" or "stop_music"
    std::string music_path;
    bool mute_remote = true;
    std::optional<double> ts;  // first attempt, monotonic seconds
};

// The hand-over between the SIP handlers and the pass, guarded as one small struct.
class SipHandover {
public:
    void request_sip_rebuild();                           // `change_SIP`
    void queue_call(std::vector<std::string> call_info);  // `call_info` + `make_call`
    void queue_music(SipMusicCommand cmd);                // `_sip_music_cmd`
    void clear_music();
    void set_force_hangup(bool v);

    bool take_sip_rebuild();
    std::optional<std::vector<std::string>> take_call();
    std::optional<SipMusicCommand> music() const;
    void set_music_ts_if_missing(double ts);
    bool force_hangup() const;

private:
    mutable std::mutex mu_;
    bool change_sip_ = false;
    bool make_call_ = false;
    std::vector<std::string> call_info_{"", "", "1", "100", "100", "0"};
    std::optional<SipMusicCommand> music_;
    bool force_hangup_ = false;
};

struct SecondPassContext {
    SipService* sip = nullptr;
    std::function<void()> ring_sync;  // `ensure_ring_state_for_sip`
    // Reloads the settings record; returns "host extension" for the log line.
    std::function<std::string()> reload_sip_settings;
    std::function<std::string()> sip_host;  // first element of `sip_account`
    std::filesystem::path music_dir;
    std::filesystem::path alarm_dir;
    std::function<void()> azan_step;  // call-to-prayer timer obligations
    std::function<void()> feed_step;  // time and weather feeds
    std::shared_ptr<common::Clock> clock;
};

class SecondPass {
public:
    explicit SecondPass(SecondPassContext ctx);
    ~SecondPass();

    void run();  // `_loop_time1000`
    SipHandover& handover() { return handover_; }
    std::uint64_t loop_time_index() const { return loop_time_index_.load(); }
    // Waits for a running music loader (tests).
    void join_loader();

    // "music/x" -> music folder + base name, "alarm/x" -> alarm folder + base name; any other
    // path only when it lies inside one of those folders (nullopt otherwise).
    std::optional<std::string> resolve_music_path(const std::string& path) const;

private:
    void sip_step();
    void call_command();
    void music_command();

    SecondPassContext ctx_;
    SipHandover handover_;
    std::atomic<std::uint64_t> loop_time_index_{0};
    std::atomic<bool> music_loading_{false};
    std::mutex loader_mu_;
    std::jthread loader_;
};

}  // namespace qiv::runtime
