/*
 * Runs posted jobs one after another on a worker thread that is started on demand and ends when
 * nothing is waiting. post() and work() hand over through the waiting list and the working flag
 * under one mutex. stop() refuses later posts, drops the waiting jobs, asks the running one to
 * stop and joins it.
 */
#include "runtime/job_queue.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "common/log.hpp"

namespace qiv::runtime {

JobQueue::JobQueue(std::string name, std::size_t capacity, WhenFull when_full)
    : name_(std::move(name)), capacity_(capacity), when_full_(when_full) {}

JobQueue::Posted JobQueue::post(std::function<void(std::stop_token)> job) {
    Posted posted = Posted::queued;
    {
        std::lock_guard lk(mu_);
        if (stopped_) return Posted::refused;
        // Capacity counts waiting jobs only, and applies while a worker runs. With capacity 2 and
        // A, B waiting, keep_latest lets C replace B; otherwise C is refused.
        if (working_ && waiting_.size() >= capacity_) {
            if (when_full_ == WhenFull::keep_latest && !waiting_.empty()) {
                waiting_.back() = std::move(job);
                posted = Posted::replaced;
            } else {
                posted = Posted::refused;
            }
        } else {
            waiting_.push_back(std::move(job));
        }
        if (posted != Posted::refused && !working_) {
            // The worker before has taken nothing since it said so: it is ending, never blocked.
            if (worker_.joinable()) worker_.join();
            try {
                worker_ = std::jthread([this](std::stop_token st) { work(st); });
                working_ = true;
            } catch (const std::system_error&) {
                waiting_.clear();
                posted = Posted::refused;
            }
        }
    }
    if (posted == Posted::refused)
        common::log_throttled("job-queue:" + name_, "⚠️ " + name_ + ": busy, a request was dropped");
    return posted;
}

void JobQueue::work(std::stop_token st) {
    // Linux refuses thread names longer than 15 characters, hence the cut.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void(std::stop_token)> job;
        {
            std::lock_guard lk(mu_);
            if (waiting_.empty() || st.stop_requested()) {
                // Cleared under the lock that saw the queue empty, so a job posted afterwards
                // starts a new worker.
                working_ = false;
                return;
            }
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        try {
            job(st);
        } catch (const std::exception& e) {
            common::log("⚠️ " + name_ + ": " + e.what());
        } catch (...) {
            common::log("⚠️ " + name_ + ": failed with an unknown error");
        }
    }
}

void JobQueue::stop() {
    std::jthread worker;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        waiting_.clear();
        // Moved out so the join runs without the mutex, which the worker needs in order to finish.
        worker = std::move(worker_);
    }
    worker.request_stop();
    if (worker.joinable()) worker.join();
}

}  // namespace qiv::runtime
