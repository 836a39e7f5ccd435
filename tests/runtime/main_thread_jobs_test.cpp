/*
 * Hands closures from other threads to the main thread, played here by the thread that runs the
 * test. A call on the main thread runs its job directly; any other caller waits until the job has
 * been drained, gets the job's exception, or gives up at its timeout while the job stays queued.
 */
#include "runtime/main_thread_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace qiv::runtime;
using namespace std::chrono_literals;

TEST(MainThreadJobs, RunsAtOnceOnTheMainThread) {
    MainThreadJobs jobs;
    int ran = 0;
    jobs.run_on_main_thread([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(jobs.pending(), 0u);
}

TEST(MainThreadJobs, OtherThreadsWaitForTheMainLoop) {
    MainThreadJobs jobs;
    std::atomic<bool> stop{false};
    auto caller = std::async(std::launch::async, [&] {
        std::thread::id where;
        jobs.run_on_main_thread([&] { where = std::this_thread::get_id(); });
        stop = true;
        return where;
    });
    // The caller waits for a drain, so calling get() before this loop would leave nobody to run
    // its job.
    while (!stop) {
        jobs.drain_main_thread_jobs();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(caller.get(), std::this_thread::get_id());

    auto failing = std::async(std::launch::async,
                              [&] { jobs.run_on_main_thread([] { throw std::runtime_error("boom"); }); });
    while (failing.wait_for(5ms) != std::future_status::ready) jobs.drain_main_thread_jobs();
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(MainThreadJobs, TimedOutJobStillRunsLater) {
    MainThreadJobs jobs;
    // Shared and captured by value, because the job runs after the call that queued it has ended.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto caller = std::async(std::launch::async, [&] {
        try {
            jobs.run_on_main_thread([ran] { *ran = true; }, 50ms);
        } catch (const MainThreadTimeout& e) {
            return std::string(e.what());
        }
        return std::string("no timeout");
    });
    EXPECT_EQ(caller.get(), "main thread kiosk action timed out");
    EXPECT_FALSE(*ran);
    jobs.drain_main_thread_jobs();
    EXPECT_TRUE(*ran);
}
