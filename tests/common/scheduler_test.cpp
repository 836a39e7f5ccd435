/*
 * Checks keyed one-shot and repeating tasks, mostly on a fake clock that moves only when told to.
 * There a test queues tasks, advances the clock and calls run_due(), which runs what has fallen
 * due and returns how many tasks ran, so order and counts are exact without real waiting. The last
 * test uses a scheduler with its own thread and real time.
 */
#include "common/scheduler.hpp"

#include "common/clock.hpp"
#include "common/log.hpp"
#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace qiv::common;
using namespace std::chrono_literals;

namespace {

// The clock is declared before the scheduler because members are initialised in that order and the
// scheduler is given the clock.
struct FakeScheduler : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Scheduler sched{clock};
    std::vector<std::string> ran;
    // The task holds its text by value but reaches ran through this, so it must not run after the
    // fixture is gone.
    Scheduler::Task note(std::string what) {
        return [this, what] { ran.push_back(what); };
    }
};

}  // namespace

TEST(FakeClockTest, SleepAdvancesAtOnceUnlessStopped) {
    FakeClock clock;
    auto t0 = clock.now();
    auto w0 = clock.system_now();
    // Returns true for a completed sleep and moves both clocks by 5 s; with the 1.5 s advance that
    // makes 6.5 s.
    EXPECT_TRUE(clock.sleep_for(5s));
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - t0, 6500ms);
    EXPECT_EQ(clock.system_now() - w0, 6500ms);
    EXPECT_DOUBLE_EQ(clock.monotonic_seconds() - std::chrono::duration<double>(t0.time_since_epoch()).count(),
                     6.5);
    std::stop_source stop;
    stop.request_stop();
    // A stop requested beforehand gives false and leaves the time where it was.
    EXPECT_FALSE(clock.sleep_for(5s, stop.get_token()));
    EXPECT_EQ(clock.now() - t0, 6500ms);
}

TEST(SystemClockTest, StopWakesASleeper) {
    std::stop_source stop;
    auto t0 = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);  // the sleep under test begins first (a sleeper shows no sign)
        stop.request_stop();
    });
    EXPECT_FALSE(system_clock()->sleep_for(30s, stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(system_clock()->sleep_for(1ms));
}

TEST_F(FakeScheduler, RunAfterReplaceAndCancel) {
    sched.run_after("a", 100ms, note("a1"));
    sched.run_after("b", 50ms, note("b"));
    sched.run_after("c", 10ms, note("c"));
    sched.run_after("a", 300ms, note("a2"));  // replaces a1, with its own delay
    EXPECT_TRUE(sched.cancel("c"));
    EXPECT_FALSE(sched.cancel("c"));
    EXPECT_FALSE(sched.cancel("never"));

    // Nothing is due at 0 ms. At 100 ms only b runs, since a now waits until 300 ms; had a kept
    // its first delay, two tasks would run there.
    EXPECT_EQ(sched.run_due(), 0);
    clock->advance(100ms);
    EXPECT_EQ(sched.run_due(), 1);
    EXPECT_EQ(ran, (std::vector<std::string>{"b"}));
    EXPECT_FALSE(sched.pending("b"));
    EXPECT_TRUE(sched.pending("a"));
    clock->advance(200ms);
    EXPECT_EQ(sched.run_due(), 1);
    clock->advance(1h);
    EXPECT_EQ(sched.run_due(), 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "a2"}));
}

TEST_F(FakeScheduler, RepeatingTasksInDueOrder) {
    // The last argument is the delay before the first run; without it, as for "slow", the first
    // run comes after one full period.
    sched.run_every("tick", 1s, note("tick"), 0ms);
    sched.run_every("slow", 3s, note("slow"));
    sched.run_after("once", 2500ms, note("once"));
    // The passes fall at 0, 1, 2 and 3 s, with a fifth at 4 s after the loop. At 3 s three tasks
    // are due: once (since 2.5 s) goes first, then tick and slow, both due at 3 s.
    for (int i = 0; i < 4; ++i) {
        sched.run_due();
        clock->advance(1s);
    }
    sched.run_due();
    EXPECT_EQ(ran, (std::vector<std::string>{"tick", "tick", "tick", "once", "tick", "slow", "tick"}));

    // After a long stall a repeating task runs once, then keeps its period from now.
    ran.clear();
    EXPECT_TRUE(sched.cancel("slow"));
    clock->advance(10s);
    // Ten periods have passed, but the missed runs are not made up for.
    EXPECT_EQ(sched.run_due(), 1);
    EXPECT_EQ(sched.run_due(), 0);
    clock->advance(1s);
    EXPECT_EQ(sched.run_due(), 1);
    EXPECT_TRUE(sched.cancel("tick"));
    clock->advance(5s);
    EXPECT_EQ(sched.run_due(), 0);
}

TEST_F(FakeScheduler, ThrowingTaskIsLoggedAndOthersGoOn) {
    qiv::test::TempDir dir;
    ASSERT_TRUE(log_open(dir.path() / "t.log", false));
    int calls = 0;
    sched.run_every("bad", 1s, [&] {
        ++calls;
        throw std::runtime_error("boom");
    });
    sched.run_after("good", 1s, note("good"));
    clock->advance(1s);
    // The task that throws counts as run, so the result is 2.
    EXPECT_EQ(sched.run_due(), 2);
    clock->advance(1s);
    EXPECT_EQ(sched.run_due(), 1);
    EXPECT_EQ(calls, 2);  // still repeating
    EXPECT_EQ(ran, (std::vector<std::string>{"good"}));
    // The log is closed before it is read back, so its text is complete in the file.
    log_close();
    std::stringstream text;
    text << std::ifstream(dir.path() / "t.log").rdbuf();
    EXPECT_NE(text.str().find("Scheduled task bad failed: boom"), std::string::npos);
}

TEST_F(FakeScheduler, TasksMayRescheduleThemselvesAndStopEndsAll) {
    int n = 0;
    std::function<void()> again = [&] {
        // The task queues itself again under the key it is running from. It runs at 1, 2 and 3 s
        // and then stops asking, so the last two passes find nothing.
        if (++n < 3) sched.run_after("self", 1s, again);
    };
    sched.run_after("self", 1s, again);
    for (int i = 0; i < 5; ++i) {
        clock->advance(1s);
        sched.run_due();
    }
    EXPECT_EQ(n, 3);
    sched.run_after("x", 1s, note("x"));
    // Stopping drops x, which was still waiting, and y, added afterwards, is not accepted.
    sched.stop();
    sched.run_after("y", 1s, note("y"));
    clock->advance(2s);
    EXPECT_EQ(sched.run_due(), 0);
    EXPECT_FALSE(sched.pending("y"));
}

TEST(RealScheduler, RunsOnItsThreadAndHonoursCancel) {
    Scheduler sched;
    std::atomic<bool> cancelled_ran{false};
    std::promise<std::thread::id> first, last;
    sched.run_after("first", 10ms, [&] { first.set_value(std::this_thread::get_id()); });
    sched.run_after("cancelled", 200ms, [&] { cancelled_ran = true; });
    EXPECT_TRUE(sched.cancel("cancelled"));
    // Due 100 ms after the cancelled task would have been, so once this one has run, the cancelled
    // one has had its chance.
    sched.run_after("last", 300ms, [&] { last.set_value(std::this_thread::get_id()); });

    auto f = first.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // The task ran on the scheduler's own thread, not on the caller's.
    EXPECT_NE(f.get(), std::this_thread::get_id());
    auto l = last.get_future();
    ASSERT_EQ(l.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(cancelled_ran);

    // Destroying with a task still waiting returns promptly without running it.
    std::atomic<bool> late_ran{false};
    {
        Scheduler s2;
        s2.run_after("late", 1h, [&] { late_ran = true; });
    }
    EXPECT_FALSE(late_ran);
}
