#pragma once
// Timed play: up to fifteen schedules in time_music.txt, each starting a file or a playlist on a
// speaker at a minute of chosen weekdays and, optionally, stopping it at an end time. The file is
// read again every minute, so edits from the web console apply at the next one.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}

namespace qiv::audio {

inline constexpr int kMusicScheduleCount = 15;

// Schedule n (1..15) as it is before the file says anything about it.
nlohmann::ordered_json default_music_schedule(int n);
// The fifteen records: each "scheduleN" object of `stored` laid over its defaults (fields the
// file adds are kept); other keys are ignored.
nlohmann::ordered_json merge_music_schedules(const nlohmann::ordered_json& stored);

struct MusicSchedulerDeps {
    std::shared_ptr<common::Clock> clock;
    std::filesystem::path file;  // Support/time_music.txt
    std::string console_name;
    std::function<void(const nlohmann::ordered_json&)> play;  // runs a play command to its end
    std::function<void(const nlohmann::ordered_json&)> stop;  // runs a stop command
};

class MusicScheduler {
public:
    explicit MusicScheduler(MusicSchedulerDeps deps);
    ~MusicScheduler();  // stops the thread
    MusicScheduler(const MusicScheduler&) = delete;
    MusicScheduler& operator=(const MusicScheduler&) = delete;

    void start();  // the loop on a thread of its own
    void stop_scheduler();

    // Reads the file (writing the defaults when it is missing); an unreadable file leaves none.
    void load_scheduled_music();
    bool save_scheduled_music();
    nlohmann::ordered_json scheduled_music() const;

    // Works through every minute since the last one handled, up to the clock's current minute.
    void run_due_minutes();

private:
    using wall_point = std::chrono::system_clock::time_point;
    void _scheduler_loop(std::stop_token stop);
    void _check_scheduled_playback(wall_point minute);
    void _check_scheduled_end_times(const std::string& hhmm);
    void _execute_scheduled_playback(const std::string& key, const nlohmann::ordered_json& schedule);

    MusicSchedulerDeps deps_;
    mutable std::recursive_mutex scheduled_music_lock_;  // guards the records and their saving
    std::unique_ptr<nlohmann::ordered_json> scheduled_music_;
    std::map<std::string, wall_point> scheduled_last_triggered_;
    struct Running {
        std::string client_id, end_time;
    };
    std::map<std::string, Running> running_;  // schedule key -> session with an end time
    std::optional<std::chrono::sys_time<std::chrono::minutes>> last_minute_;
    std::jthread thread_;
};

}  // namespace qiv::audio
