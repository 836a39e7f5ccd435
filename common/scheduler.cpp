/*
 * Keeps tasks in a map by key and runs each when its steady-clock time comes. The worker thread
 * sleeps until the earliest due time, and every add or cancel wakes it to plan again. Both the
 * worker and run_due() go through run_due_now, which picks the due tasks under the mutex and calls
 * them without it. stop() sets a flag that turns later adds into no-ops and ends a running pass
 * between two tasks.
 */
#include "common/scheduler.hpp"
#include "common/thread_name.hpp"

#include "common/clock.hpp"
#include "common/log.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace qiv::common {

struct Scheduler::Impl {
    struct Entry {
        Clock::steady_point due;
        std::optional<std::chrono::milliseconds> period;
        // Shared, so a task being run stays alive when its key is replaced or cancelled meanwhile.
        std::shared_ptr<Task> task;
        // Order of adding; it settles the order of tasks due at the same instant.
        std::uint64_t seq = 0;
    };

    std::shared_ptr<Clock> clock;
    mutable std::mutex mu;
    std::condition_variable_any cv;
    std::map<std::string, Entry> entries;
    std::uint64_t next_seq = 0;
    std::uint64_t changes = 0;  // bumped on every change so the worker re-plans its wait
    bool stopped = false;
    std::jthread worker;

    void add(const std::string& key, Clock::steady_point due, std::optional<std::chrono::milliseconds> period,
             Task task) {
        {
            std::lock_guard lock(mu);
            if (stopped) return;
            entries[key] = Entry{due, period, std::make_shared<Task>(std::move(task)), next_seq++};
            ++changes;
        }
        cv.notify_all();
    }

    // Holds mu except while waiting or running tasks, so no change can slip in between finding the
    // earliest due time and starting the wait. The stop token also ends a wait, with no notify
    // needed.
    void loop(std::stop_token st) {
        std::unique_lock lock(mu);
        while (!st.stop_requested()) {
            std::optional<Clock::steady_point> next;
            for (const auto& [key, e] : entries) {
                if (!next || e.due < *next) next = e.due;
            }
            // The wait ends early only if the counter moved past this value, so spurious wakeups
            // are ignored.
            const auto seen = changes;
            auto changed = [&] { return changes != seen; };
            if (!next) {
                cv.wait(lock, st, changed);
            } else if (*next > clock->now()) {
                cv.wait_until(lock, st, *next, changed);
            } else {
                // run_due_now takes mu itself, and the mutex is not recursive.
                lock.unlock();
                run_due_now();
                lock.lock();
            }
        }
    }

    int run_due_now() {
        struct Due {
            std::string key;
            std::shared_ptr<Task> task;
            Clock::steady_point due;
            std::uint64_t seq;
        };
        std::vector<Due> due;
        {
            std::lock_guard lock(mu);
            const auto now = clock->now();
            for (auto it = entries.begin(); it != entries.end();) {
                Entry& e = it->second;
                if (e.due > now) {
                    ++it;
                    continue;
                }
                // Copied out, so cancelling or replacing a key from now on does not keep this pass
                // from running the task.
                due.push_back({it->first, e.task, e.due, e.seq});
                if (e.period) {
                    // After a stall the next run is one period from now, not a burst of catch-ups.
                    auto period = std::max(*e.period, std::chrono::milliseconds(1));
                    // Normally keeps the original rhythm: due 1000, period 100, now 1030 gives
                    // 1100. At now 1250, 1100 is already past, so the next run is 1350. The 1 ms
                    // floor keeps a zero period from being due again at once, forever.
                    e.due += period;
                    if (e.due <= now) e.due = now + period;
                    ++it;
                } else {
                    it = entries.erase(it);
                }
            }
        }
        // The map yields tasks by key, so they are put back in time order.
        std::sort(due.begin(), due.end(),
                  [](const Due& a, const Due& b) { return a.due != b.due ? a.due < b.due : a.seq < b.seq; });
        // Outside the lock: a task may schedule or cancel, including its own key.
        int ran = 0;
        for (const auto& d : due) {
            {
                std::lock_guard lock(mu);
                if (stopped) break;
            }
            ++ran;
            // An exception leaving the worker's function would terminate the process, and would
            // also skip the remaining due tasks.
            try {
                (*d.task)();
            } catch (const std::exception& e) {
                log("Scheduled task " + d.key + " failed: " + e.what());
            } catch (...) {
                log("Scheduled task " + d.key + " failed");
            }
        }
        return ran;
    }
};

Scheduler::Scheduler(std::shared_ptr<Clock> clock) : impl_(std::make_unique<Impl>()) {
    impl_->clock = clock ? std::move(clock) : system_clock();
    // A fake clock never moves by itself: tests drive run_due() instead of a thread.
    if (!dynamic_cast<FakeClock*>(impl_->clock.get())) {
        // Started only after the clock is set, since the loop reads it. The raw pointer stays
        // valid because the destructor joins the thread before impl_ is freed.
        impl_->worker = std::jthread([impl = impl_.get()](std::stop_token st) {
            name_this_thread("scheduler");
            impl->loop(st);
        });
    }
}

Scheduler::~Scheduler() {
    stop();
}

void Scheduler::run_after(const std::string& key, std::chrono::milliseconds delay, Task task) {
    impl_->add(key, impl_->clock->now() + delay, std::nullopt, std::move(task));
}

void Scheduler::run_every(const std::string& key, std::chrono::milliseconds period, Task task,
                          std::optional<std::chrono::milliseconds> first_delay) {
    impl_->add(key, impl_->clock->now() + first_delay.value_or(period), period, std::move(task));
}

bool Scheduler::cancel(const std::string& key) {
    bool found;
    {
        std::lock_guard lock(impl_->mu);
        found = impl_->entries.erase(key) > 0;
        ++impl_->changes;
    }
    impl_->cv.notify_all();
    return found;
}

bool Scheduler::pending(const std::string& key) const {
    std::lock_guard lock(impl_->mu);
    return impl_->entries.count(key) > 0;
}

void Scheduler::stop() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopped = true;
        impl_->entries.clear();
    }
    impl_->worker.request_stop();
    // With a fake clock there is no thread to join, and a task calling this runs on the worker,
    // which cannot join itself.
    if (impl_->worker.joinable() && impl_->worker.get_id() != std::this_thread::get_id()) {
        impl_->worker.join();
    }
}

int Scheduler::run_due() {
    return impl_->run_due_now();
}

}  // namespace qiv::common
