#pragma once
// One shared scheduler for delayed and repeating tasks, keyed so that a task can be
// cancelled or replaced. Tasks run on the scheduler's own thread and must not block long.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qiv::common {

class Clock;

class Scheduler {
public:
    using Task = std::function<void()>;
    explicit Scheduler(std::shared_ptr<Clock> clock = nullptr);
    ~Scheduler();  // stops and joins; never destroy it from one of its own tasks
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Runs `task` once after `delay`; a task already under `key` is replaced.
    void run_after(const std::string& key, std::chrono::milliseconds delay, Task task);
    // Runs `task` every `period`, first after `period` (or `first_delay` when given).
    void run_every(const std::string& key, std::chrono::milliseconds period, Task task,
                   std::optional<std::chrono::milliseconds> first_delay = std::nullopt);
    bool cancel(const std::string& key);  // true when a task was pending
    bool pending(const std::string& key) const;
    // Drops every task and ends the thread (from inside a task it only asks the thread to end).
    // Tasks added afterwards are ignored.
    void stop();

    // With a FakeClock no thread runs: tests advance the clock and call run_due(), which runs
    // every task due at the clock's current time on the calling thread. Returns how many ran.
    // A repeating task runs at most once per call; a task that throws is logged and skipped.
    int run_due();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::common
