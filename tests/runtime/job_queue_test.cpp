// One worker per kind of job: order, the bound on what waits (refused or replaced by the newest),
// a worker only while there is work, failures logged, and stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/job_queue.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using runtime::JobQueue;

namespace {

// A job that holds the worker until released.
class Gate {
public:
    void wait() {
        std::unique_lock lk(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    bool entered(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
};

}  // namespace

// While one job runs, what is posted waits up to the capacity; then it is refused or takes the
// last waiting place. The worker runs them in order and is gone once nothing is left.
TEST(JobQueue, BoundsWhatWaitsBehindTheRunningJob) {
    struct Case {
        const char* name;
        std::size_t capacity;
        JobQueue::WhenFull when_full;
        std::vector<JobQueue::Posted> posted;  // of jobs 1..4 while job 0 runs
        std::vector<int> ran;
    };
    using P = JobQueue::Posted;
    const std::vector<Case> cases = {
        {"refuse", 2, JobQueue::WhenFull::refuse, {P::queued, P::queued, P::refused, P::refused}, {0, 1, 2}},
        {"keep latest",
         1,
         JobQueue::WhenFull::keep_latest,
         {P::queued, P::replaced, P::replaced, P::replaced},
         {0, 4}},
        {"none waits", 0, JobQueue::WhenFull::refuse, {P::refused, P::refused, P::refused, P::refused}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("qiv-job-queue");
        test::LogCapture log(dir.path());
        const int idle = test::thread_count(::getpid());
        // A queue name per case: the refusal line is throttled per name.
        const std::string name = std::string("jobs ") + c.name;
        JobQueue q(name, c.capacity, c.when_full);
        Gate gate;
        std::mutex mu;
        std::vector<int> ran;
        const auto job = [&](int n) {
            return [&, n] {
                if (n == 0) gate.wait();
                std::lock_guard lk(mu);
                ran.push_back(n);
            };
        };
        EXPECT_EQ(q.post(job(0)), P::queued);
        ASSERT_TRUE(gate.entered(5s));
        for (int n = 1; n <= 4; ++n) EXPECT_EQ(q.post(job(n)), c.posted[n - 1]) << n;
        gate.open();
        EXPECT_TRUE(test::wait_until([&] {
            std::lock_guard lk(mu);
            return ran.size() == c.ran.size();
        }));
        EXPECT_TRUE(test::wait_until([&] { return test::thread_count(::getpid()) == idle; }));
        std::lock_guard lk(mu);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(log.has("⚠️ " + name + ": busy, a request was dropped"),
                  std::count(c.posted.begin(), c.posted.end(), P::refused) > 0);
    }
}

// A job's failure is logged and the next one runs; stop drops what waits, asks the running job
// to stop and joins it; a post after stop is refused.
TEST(JobQueue, LogsFailuresAndStops) {
    test::TempDir dir("qiv-job-queue");
    test::LogCapture log(dir.path());
    JobQueue q("test-jobs", 4, JobQueue::WhenFull::refuse);
    std::atomic<int> ran{0};
    q.post([] { throw std::runtime_error("broken job"); });
    q.post([] { throw 7; });
    q.post([&] { ++ran; });
    EXPECT_TRUE(test::wait_until([&] { return ran == 1; }));
    EXPECT_TRUE(log.has("⚠️ test-jobs: broken job"));
    EXPECT_TRUE(log.has("⚠️ test-jobs: failed with an unknown error"));

    std::atomic<bool> started{false}, stopped{false};
    q.post([&](std::stop_token st) {
        started = true;
        while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
        stopped = true;
    });
    q.post([&] { ++ran; });
    ASSERT_TRUE(test::wait_until([&] { return started.load(); }));
    q.stop();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(q.post([&] { ++ran; }), JobQueue::Posted::refused);
}
