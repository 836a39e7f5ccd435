/*
 * Runs callables on named threads kept in one list, guarded by mu_. A finishing thread only marks
 * its entry done; the next spawn joins and erases such entries, since a thread cannot join itself.
 * Stopping closes the list to new work, then asks the remaining threads to stop and waits for
 * them.
 */
#include "runtime/task_threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/log.hpp"

namespace qiv::runtime {

void TaskThreads::reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done) {
            // done is set under mu_, which the caller holds, so this join waits only for the
            // thread's last few instructions.
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TaskThreads::spawn(const std::string& name, std::function<void(std::stop_token)> fn) {
    std::lock_guard lk(mu_);
    return spawn_locked(name, std::move(fn));
}

bool TaskThreads::spawn_bounded(const std::string& name, std::size_t limit, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    reap_locked();
    const auto running = static_cast<std::size_t>(
        std::count_if(threads_.begin(), threads_.end(), [&](const Entry& e) { return e.name == name; }));
    if (running >= limit) {
        common::log_throttled("task-threads:" + name, "⚠️ " + name + ": busy, a request was dropped");
        return false;
    }
    return spawn_locked(name, [f = std::move(fn)](std::stop_token) { f(); });
}

bool TaskThreads::spawn_locked(const std::string& name, std::function<void(std::stop_token)> fn) {
    if (stopped_) return false;
    reap_locked();
    auto& entry = threads_.emplace_back();
    entry.name = name;
    try {
        // A std::list keeps &entry valid through other insertions and erasures and through the
        // swap in stop().
        entry.thread = std::jthread([this, &entry, name, fn = std::move(fn)](std::stop_token st) {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            try {
                fn(st);
            } catch (const std::exception& e) {
                common::log("⚠️ " + name + ": " + e.what());
            } catch (...) {
                common::log("⚠️ " + name + ": failed with an unknown error");
            }
            std::lock_guard lk2(mu_);
            entry.done = true;
        });
    } catch (const std::system_error&) {
        threads_.pop_back();
        return false;
    }
    return true;
}

void TaskThreads::stop() {
    std::list<Entry> running;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        running.swap(threads_);
    }
    for (auto& e : running) e.thread.request_stop();
    // mu_ must be free here, because finishing threads lock it to set done.
    running.clear();  // joins
}

}  // namespace qiv::runtime
