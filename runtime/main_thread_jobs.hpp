#pragma once
// Jobs that must run on the process's main thread (kiosk window and keyboard actions).
// The main loop drains the queue every 50 ms; a caller waits a bounded time for its job.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qiv::runtime {

// Raised to a caller whose job did not finish in time; the job still runs later.
class MainThreadTimeout : public std::runtime_error {
public:
    MainThreadTimeout() : std::runtime_error("main thread kiosk action timed out") {}
};

class MainThreadJobs {
public:
    // The constructing thread counts as the main thread.
    MainThreadJobs();

    // Runs fn on the main thread and returns once it ran. On the main thread it runs at once.
    // Elsewhere it queues the job and waits up to `timeout`: MainThreadTimeout on time-out, and
    // the job's own exception when it threw.
    void run_on_main_thread(std::function<void()> fn,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(8000));

    // Runs queued jobs in order until the queue is empty. Main thread only.
    void drain_main_thread_jobs();

    bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }
    std::size_t pending() const;

private:
    struct Job;
    std::thread::id main_id_;
    mutable std::mutex mu_;
    std::deque<std::shared_ptr<Job>> queue_;
};

}  // namespace qiv::runtime
