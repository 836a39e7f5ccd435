#pragma once
// One kind of job handed off by a network thread (an MQTT message, an HTTP request): one worker
// runs the jobs one after another, and only a few may wait behind the running one, so a flood of
// messages never becomes a flood of threads. The worker starts on demand and ends once nothing
// waits, so an idle console keeps no thread for it; stop() (or the destructor) joins it.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace qiv::runtime {

class JobQueue {
public:
    // What a job posted while `capacity` jobs already wait does.
    enum class WhenFull {
        refuse,       // dropped: the ones waiting stand for it (a repeat of the same request)
        keep_latest,  // it takes the place of the last waiting one (only the newest value counts)
    };
    enum class Posted { queued, replaced, refused };

    // `name` names the worker thread (cut to 15 bytes) and the log line of a refusal; at most
    // `capacity` jobs wait behind the running one (0: a job is taken only when none runs).
    JobQueue(std::string name, std::size_t capacity, WhenFull when_full);
    ~JobQueue() { stop(); }
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Queues `job`. A refusal (queue full, or stopped) is logged, throttled per queue.
    Posted post(std::function<void(std::stop_token)> job);
    Posted post(std::function<void()> job) {
        return post(std::function<void(std::stop_token)>([f = std::move(job)](std::stop_token) { f(); }));
    }
    // Drops what waits, asks the running job to stop and joins the worker; later posts are refused.
    void stop();

private:
    void work(std::stop_token st);

    const std::string name_;
    const std::size_t capacity_;
    const WhenFull when_full_;
    std::mutex mu_;  // guards the fields below
    std::deque<std::function<void(std::stop_token)>> waiting_;
    std::jthread worker_;
    bool working_ = false;  // the worker takes the next job itself
    bool stopped_ = false;
};

}  // namespace qiv::runtime
