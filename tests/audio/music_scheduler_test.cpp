// Timed play on a manual clock: which minute, weekday and file starts a schedule, end times,
// and reading time_music.txt.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/music_scheduler.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "tests/support/local_time.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Local wall time of December 2026 (the 19th is a Saturday).
std::chrono::system_clock::time_point local(int day, int hour, int minute, int second = 0) {
    return test::local_time(2026, 12, day, hour, minute, second);
}

// Drives a scheduler by hand. No loop is started: wake_at sets the fake wall clock and makes one
// pass, and the two callbacks record what that pass asked for. The tests read plays_ and stops_
// right after the wake, without a lock, so they rely on the callbacks running inside the pass.
class MusicSchedulerTest : public ::testing::Test {
protected:
    // Writes the stored schedules first, then replaces the scheduler. A null argument leaves the
    // file as it is: missing in a new directory, or still holding what an earlier call wrote. The
    // returned reference dies with the next call or with scheduler_.reset(), while plays_ and
    // stops_ keep their contents across both.
    MusicScheduler& scheduler(const ordered_json& stored) {
        if (!stored.is_null()) {
            EXPECT_TRUE(common::atomic_write(file(), stored.dump()));
        }
        scheduler_ = std::make_unique<MusicScheduler>(
            MusicSchedulerDeps{clock_, file(), "Hall",
                               [this](const ordered_json& c) {
                                   plays_.push_back(c);
                                   // Runs inside the scheduler's own pass, after the command is
                                   // recorded, so a hook that moves the clock looks to the
                                   // scheduler like a start that took that long.
                                   if (on_play_) on_play_();
                               },
                               [this](const ordered_json& c) { stops_.push_back(c); }});
        return *scheduler_;
    }
    // Needs an earlier scheduler() call, since scheduler_ is null until then. The tests that use
    // it never call load_scheduled_music themselves, so they also count on the schedules being
    // read without it.
    void wake_at(std::chrono::system_clock::time_point t) {
        clock_->set_wall(t);
        scheduler_->run_due_minutes();
    }
    std::filesystem::path file() const { return dir_.path() / "Support" / "time_music.txt"; }

    // Declared before scheduler_ and so destroyed after it: the scheduler never outlives the
    // directory object its file path came from.
    test::TempDir dir_;
    std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
    std::unique_ptr<MusicScheduler> scheduler_;
    std::vector<ordered_json> plays_, stops_;
    std::function<void()> on_play_;
};

// Each case gets a new scheduler and an emptied plays_, because a scheduler remembers what it has
// already triggered and the cases share the same minutes.
TEST_F(MusicSchedulerTest, StartsOnlyOnItsMinuteAndWeekday) {
    struct Case {
        const char* name;
        ordered_json schedule;
        int day, hour, minute;
        bool plays;
    };
    // The first character of days is Saturday and the last is Friday: "1000000" plays on the 19th
    // and the 26th but not on Sunday the 20th, and "0000001" plays on Friday the 25th.
    const ordered_json base = {{"active", true}, {"file", "a.mp3"}, {"time", "07:30"}, {"days", "1000000"}};
    // Patches a copy, so a case differs from base in the named fields only.
    const auto with = [&](ordered_json patch) {
        ordered_json s = base;
        s.update(patch);
        return s;
    };
    // Two rows pin less obvious rules. "7:30" never matches 07:30, so the time must be stored with
    // two hour digits. The days text "1" still plays on the 22nd, a Tuesday, so a text shorter
    // than a week is ignored, not read as Saturday only.
    const std::vector<Case> cases = {
        {"saturday", base, 19, 7, 30, true},
        {"sunday", base, 20, 7, 30, false},
        {"next saturday", base, 26, 7, 30, true},
        {"a minute late", base, 19, 7, 31, false},
        {"no leading zero", with({{"time", "7:30"}}), 19, 7, 30, false},
        {"inactive", with({{"active", false}}), 19, 7, 30, false},
        {"friday only", with({{"days", "0000001"}}), 25, 7, 30, true},
        {"short days text does not restrict", with({{"days", "1"}}), 22, 7, 30, true},
        {"no file and no playlist", with({{"file", ""}}), 19, 7, 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plays_.clear();
        auto& s = scheduler({{"schedule3", c.schedule}});
        // Five seconds into the minute: a wake need not fall on second 0 to count.
        wake_at(local(c.day, c.hour, c.minute, 5));
        EXPECT_EQ(plays_.size(), c.plays ? 1u : 0u);
        scheduler_.reset();
        (void)s;
    }
}

// The two schedules leave out different fields, so together they show the defaults: volume 50 and
// play mode "single" for the first, speaker 100 and a name built from the schedule's number for
// the second.
TEST_F(MusicSchedulerTest, ThePlayCommandNamesTheScheduleAndItsSpeaker) {
    scheduler({{"schedule2",
                {{"active", true},
                 {"name", "صبح"},
                 {"file", "a.mp3"},
                 {"playlist_id", "p1"},
                 {"time", "07:30"},
                 {"days", "1111111"},
                 {"speaker_no", 601}}},
               {"schedule5",
                {{"active", true},
                 {"file", "b.mp3"},
                 {"time", "07:30"},
                 {"days", "1111111"},
                 {"volume", 20},
                 {"play_mode", "repeat_one"}}}});
    const auto at = local(19, 7, 30, 5);
    wake_at(at);
    ASSERT_EQ(plays_.size(), 2u);
    // The client id ends in the epoch second of the wake, 07:30:05 here, not of the minute's
    // start.
    const auto secs = std::to_string(std::chrono::system_clock::to_time_t(at));
    // Compares the whole object, so an extra key fails too, and with ordered_json the key order
    // counts as well. "file" is absent although schedule2 has one: a playlist id takes its place.
    EXPECT_EQ(plays_[0], (ordered_json{{"command", "play"},
                                       {"client_id", "scheduled_schedule2_Hall_" + secs},
                                       {"speakers", {601}},
                                       {"rtp_port", 601},
                                       {"volume", 50},
                                       {"play_mode", "single"},
                                       {"server_id", "Hall"},
                                       {"console_name", "Hall"},
                                       {"path", "music"},
                                       {"scheduled", true},
                                       {"schedule_name", "صبح"},
                                       {"playlist_id", "p1"}}));
    EXPECT_EQ(plays_[1]["file"], "b.mp3");
    EXPECT_EQ(plays_[1]["speakers"], ordered_json({100}));
    EXPECT_EQ(plays_[1]["volume"], 20);
    EXPECT_EQ(plays_[1]["play_mode"], "repeat_one");
    EXPECT_EQ(plays_[1]["schedule_name"], "زمانبندی 5");
}

TEST_F(MusicSchedulerTest, WakingTwiceInAMinuteStartsOnce) {
    auto& s = scheduler(
        {{"schedule1", {{"active", true}, {"file", "a.mp3"}, {"time", "07:30"}, {"days", "1111111"}}}});
    wake_at(local(19, 7, 30, 1));
    wake_at(local(19, 7, 30, 40));
    EXPECT_EQ(plays_.size(), 1u);
    // A second scheduler on the same minute (its own trigger keys) shows the minute itself is due.
    scheduler_.reset();
    (void)s;
    // The null keeps the file written above, and plays_ still holds the first start, hence two
    // below.
    scheduler(nullptr);
    wake_at(local(19, 7, 30, 50));
    EXPECT_EQ(plays_.size(), 2u);
}

TEST_F(MusicSchedulerTest, EndTimesStopTheirSession) {
    scheduler({{"schedule1",
                {{"active", true},
                 {"file", "a.mp3"},
                 {"time", "07:30"},
                 {"end_time", "08:00"},
                 {"days", "1111111"}}},
               {"schedule2",
                {{"active", true},
                 {"file", "b.mp3"},
                 {"time", "09:00"},
                 {"end_time", "09:00"},
                 {"days", "1111111"}}}});
    wake_at(local(19, 7, 30, 2));
    ASSERT_EQ(plays_.size(), 1u);
    // One minute short of the end time, so nothing may stop yet.
    wake_at(local(19, 7, 59, 0));
    EXPECT_TRUE(stops_.empty());
    wake_at(local(19, 8, 0, 1));
    ASSERT_EQ(stops_.size(), 1u);
    // The stop carries nothing but the client id of the start, which ties it to that one session.
    EXPECT_EQ(stops_[0], (ordered_json{{"client_id", plays_[0]["client_id"]}}));
    // An end time equal to the start stops nothing that day.
    for (int m = 0; m < 5; ++m) wake_at(local(19, 9, m, 1));
    // The second play is schedule2 at 09:00; the wakes from 09:01 to 09:04 neither repeat it nor
    // stop it. The one stop is still schedule1's from 08:00.
    EXPECT_EQ(plays_.size(), 2u);
    EXPECT_EQ(stops_.size(), 1u);
}

TEST_F(MusicSchedulerTest, ALongStartDoesNotLoseTheNextMinute) {
    scheduler({{"schedule1", {{"active", true}, {"file", "a.mp3"}, {"time", "07:30"}, {"days", "1111111"}}},
               {"schedule2", {{"active", true}, {"file", "b.mp3"}, {"time", "07:31"}, {"days", "1111111"}}}});
    // The first start takes 70 s: the loop's next wake falls into 07:32.
    on_play_ = [this] {
        on_play_ = nullptr;
        clock_->advance(70s);
    };
    // The wakes name 07:30 and 07:32 only. The pass ends at 07:31:10 on the fake clock, so 07:31
    // has to be made up by one of the two, and the test accepts either.
    wake_at(local(19, 7, 30, 0));
    wake_at(local(19, 7, 32, 0));
    ASSERT_EQ(plays_.size(), 2u);
    EXPECT_EQ(plays_[1]["file"], "b.mp3");
}

// A wall clock that moves on 200 ms at every reading, so a minute can begin between the loop's
// pass over a minute and its working out of the sleep; sleeping moves it at once.
class CreepingClock final : public common::Clock {
public:
    explicit CreepingClock(system_point start) : wall_(start) {}
    // Steady time stands still, so only wall time can drive the loop under test.
    steady_point now() const override { return steady_point{}; }
    // Hands out the current value and then moves on, so the first reading is exactly the start.
    // Reading changes the state of a const object, hence the mutable members.
    system_point system_now() const override {
        std::lock_guard lk(mu_);
        const auto t = wall_;
        wall_ += 200ms;
        return t;
    }
    // Adds the whole duration even when a stop was already requested; the token only decides the
    // result, false after a stop request.
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token st = {}) override {
        {
            std::lock_guard lk(mu_);
            wall_ += std::chrono::duration_cast<system_point::duration>(d);
        }
        std::this_thread::sleep_for(1ms);  // a breath of real time, so the loop under test does not spin
        return !st.stop_requested();
    }

private:
    mutable std::mutex mu_;
    mutable system_point wall_;
};

TEST_F(MusicSchedulerTest, AMinuteBegunDuringThePassBeforeStartsOnTime) {
    ASSERT_TRUE(common::atomic_write(
        file(), ordered_json{{"schedule1",
                              {{"active", true}, {"file", "a.mp3"}, {"time", "07:30"}, {"days", "1111111"}}}}
                    .dump()));
    // The first reading gives 07:29:59.850 and the second 07:30:00.050, so the minute turns
    // between two consecutive readings.
    auto clock = std::make_shared<CreepingClock>(local(19, 7, 29, 59) + 850ms);
    std::mutex mu;
    std::vector<std::chrono::system_clock::time_point> started;
    MusicScheduler s(MusicSchedulerDeps{clock, file(), "Hall",
                                        [&](const ordered_json&) {
                                            // The loop may call this off the test's thread while
                                            // wait_until polls the vector, so both take the lock.
                                            std::lock_guard lk(mu);
                                            started.push_back(clock->system_now());
                                        },
                                        [](const ordered_json&) {}});
    s.load_scheduled_music();
    s.start();
    EXPECT_TRUE(test::wait_until(
        [&] {
            std::lock_guard lk(mu);
            return !started.empty();
        },
        10s));
    // Stops before the vector is read without the lock below.
    s.stop_scheduler();
    ASSERT_FALSE(started.empty());
    // Compares the date as well as the time. Sleeping a minute costs about 1 ms here, so a loop
    // that missed this minute could reach 07:30 of the next day within the 10 s and still fill the
    // vector.
    EXPECT_EQ(std::chrono::floor<std::chrono::minutes>(started[0]),
              std::chrono::floor<std::chrono::minutes>(local(19, 7, 30)));
}

TEST_F(MusicSchedulerTest, ReadsTheFileOverItsDefaults) {
    // Missing: the fifteen defaults are written, indented, names kept as UTF-8.
    auto* s = &scheduler(nullptr);
    s->load_scheduled_music();
    const auto text = common::read_file(file());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\n  \"schedule15\": {\n    \"active\": false"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"name\": \"زمانبندی 1\""), std::string::npos);
    EXPECT_EQ(s->scheduled_music().size(), 15u);

    // Fields the file adds stay; other keys are ignored.
    scheduler_.reset();
    // The new file holds two entries only, so whatever else shows up after the load comes from the
    // defaults. schedule16 lies outside the fifteen and must not be added.
    s = &scheduler(
        {{"schedule4", {{"time", "10:00"}, {"color", "red"}}}, {"schedule16", {{"active", true}}}});
    s->load_scheduled_music();
    const auto music = s->scheduled_music();
    EXPECT_EQ(music.size(), 15u);
    EXPECT_EQ(music["schedule4"]["time"], "10:00");
    EXPECT_EQ(music["schedule4"]["color"], "red");
    // The file gives schedule4 no volume: the merge goes field by field and does not replace the
    // whole schedule.
    EXPECT_EQ(music["schedule4"]["volume"], 50);

    // Unreadable: no schedules at all, even after a good read.
    ASSERT_TRUE(common::atomic_write(file(), "{\"schedule1\": "));
    // The same object still holds fifteen schedules from the read before, so an empty result shows
    // that a failed parse drops them and does not fall back to the defaults.
    s->load_scheduled_music();
    EXPECT_TRUE(s->scheduled_music().empty());
}

}  // namespace
}  // namespace qiv::audio
