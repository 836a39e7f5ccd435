#pragma once
// The call to prayer: the settings of azan.txt, today's prayer times, the one-second timer's
// daily step, trigger and end check, the start and stop of the playback to its speaker or group,
// and the status file the web console reads.
//
// Threads: the timer step runs on the 1 s timer; stops also come from the transport's worker
// (a music/command stop) and from the backend's stop. One lock serialises these operations, a
// second one guards the fields that readers snapshot.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
class MqttClient;
}  // namespace qiv::common

namespace qiv::audio {

class EncoderHandle;
class MusicService;

struct AzanPlayerDeps {
    std::filesystem::path install_root;                           // the encoder's channel setting
    std::filesystem::path support_dir;                            // azan.txt, azan_status.json, Group.txt
    std::filesystem::path azan_dir;                               // the recordings
    std::function<std::shared_ptr<MusicService>()> music;         // null: no music backend
    std::function<std::shared_ptr<common::MqttClient>()> client;  // null: no MQTT
    // The server id without a music backend (the settings record's console name).
    std::function<std::string()> console_name;
    // The speaker clock sync's watch of a play command; empty: no clock sync.
    std::function<void(const std::string& command)> on_call_topic;
    std::shared_ptr<common::Clock> clock;  // null: the system clock
};

class AzanPlayer {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Writes the idle status file.
    explicit AzanPlayer(AzanPlayerDeps deps);
    ~AzanPlayer();
    AzanPlayer(const AzanPlayer&) = delete;
    AzanPlayer& operator=(const AzanPlayer&) = delete;

    // The backend's start: settings, today's times, today as the day of the daily step.
    void initialize();
    void load_azan_config();
    // Today's times from the loaded settings; also after a clock set or sync. A failure leaves none.
    void _azan_time();
    // The 1 s timer's obligations in order: daily step, trigger, end check. May throw.
    void timer_step();

    void azan_call(bool play, const std::string& file, const std::string& target, double volume, int slot);
    // `client_id`: the entry a stop command named, removed even when nothing plays here.
    void _stop_azan_playback(const std::optional<std::string>& client_id = std::nullopt);
    // The backend's stop: ends a playing call to prayer and starts none after it.
    void shutdown();

    void _write_azan_status_file(bool playing);
    std::string _get_speakers_for_azan(const std::string& target, bool is_group) const;
    static std::vector<std::string> _build_azan_ffmpeg_command(const std::string& file, int port,
                                                               double volume, const std::string& address,
                                                               const std::filesystem::path& install_root);

    std::string azan_status() const;
    std::map<int, TimePoint> azan_times() const;
    // Replaces today's times (a clock handler's or a test's own).
    void set_azan_times(std::map<int, TimePoint> times);
    std::optional<int> encoder_pid() const;

private:
    struct Playing {
        std::string target, client_id, server_id, url, targets, file_name;
        std::vector<std::string> speakers;
        std::shared_ptr<EncoderHandle> encoder;
        int slot = 0;
        double volume = 0, start_time = 0;
    };
    void daily_step();
    void trigger();
    void end_check();
    void start(const std::string& file, const std::string& target, double volume, int slot);
    void stop(const std::optional<std::string>& client_id);
    // The speaker stop and the lease clear of a start that did not (or no longer does) play.
    void release_speakers(const Playing& p);
    std::string today() const;

    AzanPlayerDeps deps_;
    std::mutex op_mu_;  // one start, stop or timer step at a time

    mutable std::mutex mu_;  // guards the fields below
    std::shared_ptr<const nlohmann::ordered_json> config_;
    std::map<int, TimePoint> times_;
    std::string new_day_;
    std::optional<Playing> playing_;
    // Slots started per date; forgotten whenever the times are computed again.
    std::set<std::pair<int, std::string>> fired_;
    bool shut_down_ = false;
};

// "اذان صبح" … for slots 1 to 5, "اذان" otherwise.
std::string azan_slot_name(int slot);

}  // namespace qiv::audio
