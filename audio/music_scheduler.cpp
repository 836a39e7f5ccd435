/*
 * Starts and stops music at set local minutes. A thread wakes at each minute and works through
 * those not yet handled; for each it reads the schedule file again, stops sessions whose end time
 * has come, then starts the schedules that are due by handing a play command to a callback.
 * `last_minute_` keeps a minute from being handled twice, and `running_` remembers which session
 * belongs to a schedule with an end time. The records are guarded by a recursive lock, because
 * loading may save while it already holds it.
 */
#include "audio/music_scheduler.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "audio/stream_table.hpp"
#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

// A wake later than this after the last handled minute (a clock set forward, a suspended
// machine) handles only the current minute instead of replaying the whole gap.
constexpr int kMaxCatchUpMinutes = 10;
// Old triggers are removed only when another schedule fires, so an entry can stay longer than
// this.
constexpr auto kTriggerKeep = seconds(120);

struct LocalMinute {
    std::string hhmm, date;
    int day_index = 0;  // Saturday 0 ... Friday 6
};

// Uses the machine's time zone. tm_wday counts from Sunday 0, so adding one modulo 7 turns
// Saturday 6 into 0, Sunday 0 into 1 and Friday 5 into 6.
LocalMinute local_minute(system_clock::time_point t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char hhmm[8], date[16];
    std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    return {hhmm, date, (tm.tm_wday + 1) % 7};
}

}  // namespace

// A default slot cannot fire: it is inactive and has no day set.
ordered_json default_music_schedule(int n) {
    return {{"active", false},   {"name", "زمانبندی " + std::to_string(n)},
            {"file", ""},        {"playlist_id", ""},
            {"time", "00:00"},   {"end_time", ""},
            {"days", "0000000"}, {"speaker_no", 100},
            {"volume", 50},      {"play_mode", "single"}};
}

ordered_json merge_music_schedules(const ordered_json& stored) {
    ordered_json out = ordered_json::object();
    for (int n = 1; n <= kMusicScheduleCount; ++n) {
        const std::string key = "schedule" + std::to_string(n);
        ordered_json slot = default_music_schedule(n);
        if (stored.is_object()) {
            const auto it = stored.find(key);
            // A record that is not an object leaves the slot at its defaults. In an object each
            // field replaces its default as it stands, whatever its type.
            if (it != stored.end() && it->is_object())
                for (const auto& [k, v] : it->items()) slot[k] = v;
        }
        out[key] = std::move(slot);
    }
    return out;
}

MusicScheduler::MusicScheduler(MusicSchedulerDeps deps)
    : deps_(std::move(deps)), scheduled_music_(std::make_unique<ordered_json>(ordered_json::object())) {}

MusicScheduler::~MusicScheduler() {
    stop_scheduler();
}

void MusicScheduler::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("music-schedule");
        _scheduler_loop(st);
    });
}

void MusicScheduler::stop_scheduler() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void MusicScheduler::load_scheduled_music() {
    std::lock_guard lk(scheduled_music_lock_);
    std::error_code ec;
    if (!std::filesystem::exists(deps_.file, ec)) {
        *scheduled_music_ = merge_music_schedules(ordered_json::object());
        // Takes the same lock a second time on this thread, which is why the mutex has to be
        // recursive.
        save_scheduled_music();
        return;
    }
    const auto text = common::read_file(deps_.file);
    auto doc = text ? common::parse_json(*text) : std::nullopt;
    if (!doc || !doc->is_object()) {
        *scheduled_music_ = ordered_json::object();
        common::log_throttled("music_schedule_read", "⚠️ Could not read scheduled music from " +
                                                         deps_.file.string() + "; no schedules run");
        return;
    }
    *scheduled_music_ = merge_music_schedules(*doc);
}

bool MusicScheduler::save_scheduled_music() {
    std::lock_guard lk(scheduled_music_lock_);
    std::string error;
    common::ensure_dir(deps_.file.parent_path());
    if (!common::write_store(deps_.file, common::dumps(*scheduled_music_, common::JsonStyle::Indent2),
                             &error)) {
        common::log("❌ Error saving scheduled music: " + error);
        return false;
    }
    return true;
}

ordered_json MusicScheduler::scheduled_music() const {
    std::lock_guard lk(scheduled_music_lock_);
    return *scheduled_music_;
}

// An exception costs the rest of one pass, not the thread.
void MusicScheduler::_scheduler_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            run_due_minutes();
        } catch (const std::exception& e) {
            common::log(std::string("❌ Scheduler error: ") + e.what());
        }
        // Wake at the next minute, or at once when a minute began while the last one was handled:
        // sleeping a whole minute from there would start that minute's schedules a minute late.
        const auto now = deps_.clock->system_now();
        // If 10:00 was handled and its work lasted until 10:01:20, the next full minute is 10:02,
        // but `last_minute_` + 1 gives 10:01. That is already past, so the loop goes round without
        // sleeping and handles 10:01 at once.
        wall_point wake = floor<minutes>(now) + minutes(1);
        if (last_minute_ && *last_minute_ + minutes(1) < wake) wake = *last_minute_ + minutes(1);
        if (wake > now && !deps_.clock->sleep_for(wake - now, stop)) break;
    }
}

// With 10:00 handled last and the clock at 10:03, this works through 10:01, 10:02 and 10:03. At
// 10:20 the gap is over the limit and only 10:20 is handled, as on the very first call. After the
// clock is set back nothing runs until it has passed the last handled minute.
void MusicScheduler::run_due_minutes() {
    const auto current = floor<minutes>(deps_.clock->system_now());
    auto minute = current;
    if (last_minute_ && *last_minute_ < current && current - *last_minute_ <= minutes(kMaxCatchUpMinutes))
        minute = *last_minute_ + minutes(1);
    else if (last_minute_ && *last_minute_ >= current)
        return;  // this minute was handled already
    for (; minute <= current; minute += minutes(1)) {
        // Set before the work, so that a minute which throws is not tried again.
        last_minute_ = minute;
        _check_scheduled_playback(minute);
    }
}

void MusicScheduler::_check_scheduled_playback(wall_point minute) {
    const LocalMinute lm = local_minute(minute);
    load_scheduled_music();
    // End times come before starts: a schedule that starts again in this minute overwrites its
    // entry in `running_`, and the old session's client id would be lost before it was stopped.
    _check_scheduled_end_times(lm.hhmm);

    // Held during the play callback too, since the loop walks the records in place. Other threads
    // asking for the records wait until it returns, and the callback must not reload them.
    std::lock_guard lk(scheduled_music_lock_);
    for (const auto& [key, schedule] : scheduled_music_->items()) {
        if (!schedule.is_object() || !common::field_flag(schedule, "active")) continue;
        // Compared as text with a zero-padded 24-hour time: "07:05" can match, "7:05" cannot.
        if (common::field_text(schedule, "time") != lm.hhmm) continue;
        const std::string days = common::field_text(schedule, "days");
        // "1000000" plays on Saturdays only. A string too short to have a character for today does
        // not exclude it, so an empty one means every day.
        if (static_cast<int>(days.size()) > lm.day_index && days[lm.day_index] != '1') continue;
        // Schedule key, minute and date together, so the same schedule can fire again on another
        // day.
        const std::string trigger = key + "_" + lm.hhmm + "_" + lm.date;
        if (scheduled_last_triggered_.contains(trigger)) continue;
        _execute_scheduled_playback(key, schedule);
        const auto now = deps_.clock->system_now();
        scheduled_last_triggered_[trigger] = now;
        std::erase_if(scheduled_last_triggered_,
                      [&](const auto& kv) { return now - kv.second > kTriggerKeep; });
    }
}

// Only the time of day is compared, so a session started at 23:00 with the end time "00:30" ends
// after midnight. A session that finished earlier by itself is still listed and is sent a stop as
// well.
void MusicScheduler::_check_scheduled_end_times(const std::string& hhmm) {
    for (auto it = running_.begin(); it != running_.end();) {
        if (it->second.end_time != hhmm) {
            ++it;
            continue;
        }
        common::log("⏹️ Scheduled music " + it->first + " reached its end time " + hhmm);
        try {
            if (deps_.stop) deps_.stop(ordered_json{{"client_id", it->second.client_id}});
        } catch (const std::exception& e) {
            common::log(std::string("❌ Error stopping scheduled music: ") + e.what());
        }
        // Removed even when the stop threw, so a failed stop is logged once and not repeated.
        it = running_.erase(it);
    }
}

void MusicScheduler::_execute_scheduled_playback(const std::string& key, const ordered_json& schedule) {
    const std::string file = common::field_text(schedule, "file");
    const std::string playlist = common::field_text(schedule, "playlist_id");
    if (file.empty() && playlist.empty()) {
        common::log("⚠️ Scheduled music " + key + " has no file or playlist; skipped");
        return;
    }
    const auto seconds_now = duration_cast<seconds>(deps_.clock->system_now().time_since_epoch()).count();
    // The start time in seconds gives each run of a schedule its own client id, so a later stop
    // names exactly that run.
    const std::string client_id =
        "scheduled_" + key + "_" + deps_.console_name + "_" + std::to_string(seconds_now);
    const std::string end_time = common::field_text(schedule, "end_time");
    // Recorded before the play call, so the end time holds even if that call throws or takes long.
    if (!end_time.empty()) running_[key] = Running{client_id, end_time};

    const auto value_or = [&](const char* k, const ordered_json& fallback) {
        const auto* v = common::json_field(schedule, k);
        return v ? *v : fallback;
    };
    // The one speaker number serves both as the only entry of `speakers` and as `rtp_port`: 100
    // gives [100] and 100.
    const ordered_json speaker = value_or("speaker_no", 100);
    ordered_json command = {{"command", "play"},
                            {"client_id", client_id},
                            {"speakers", ordered_json::array({speaker})},
                            {"rtp_port", speaker},
                            {"volume", value_or("volume", 50)},
                            {"play_mode", value_or("play_mode", "single")},
                            {"server_id", deps_.console_name},
                            {"console_name", deps_.console_name},
                            {"path", "music"},
                            {"scheduled", true},
                            {"schedule_name", value_or("name", "")}};
    // A playlist wins when the schedule names both.
    if (!playlist.empty())
        command["playlist_id"] = playlist;
    else
        command["file"] = file;
    common::log("⏰ Starting scheduled music " + key + " as " + client_id);
    try {
        if (deps_.play) deps_.play(command);
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error starting scheduled music: ") + e.what());
    }
}

}  // namespace qiv::audio
