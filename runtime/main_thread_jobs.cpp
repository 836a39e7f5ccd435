/*
 * Hands closures from other threads to the thread that constructed the object. The caller queues a
 * shared job and sleeps on that job's own condition variable, while the main loop pops jobs, runs
 * them and signals each one. Both locks are free while a job runs, so a job may queue another
 * without deadlock.
 */
#include "runtime/main_thread_jobs.hpp"

#include <condition_variable>
#include <exception>

#include "common/log.hpp"

namespace qiv::runtime {

// Each job owns its completion state, so a caller that gave up leaves nothing dangling.
struct MainThreadJobs::Job {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
};

MainThreadJobs::MainThreadJobs() : main_id_(std::this_thread::get_id()) {}

void MainThreadJobs::run_on_main_thread(std::function<void()> fn, std::chrono::milliseconds timeout) {
    if (on_main_thread()) {
        fn();
        return;
    }
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    {
        std::lock_guard lk(mu_);
        queue_.push_back(job);
    }
    std::unique_lock lk(job->mu);
    // The time-out covers waiting in the queue as well as running. A job that timed out stays
    // queued, so fn must not refer to anything that dies with the caller's frame.
    if (!job->cv.wait_for(lk, timeout, [&] { return job->done; })) throw MainThreadTimeout();
    if (job->error) std::rethrow_exception(job->error);
}

void MainThreadJobs::drain_main_thread_jobs() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard lk(mu_);
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        std::exception_ptr error;
        try {
            job->fn();
        } catch (...) {
            error = std::current_exception();
        }
        try {
            std::lock_guard lk(job->mu);
            job->error = error;
            job->done = true;
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ main thread job: ") + e.what());
        }
        job->cv.notify_all();
    }
}

std::size_t MainThreadJobs::pending() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

}  // namespace qiv::runtime
