#include "runtime/task_threads.hpp"

#include <pthread.h>

#include <system_error>

namespace qiv::runtime {

void TaskThreads::reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TaskThreads::spawn(const std::string& name, std::function<void(std::stop_token)> fn) {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    reap_locked();
    auto& entry = threads_.emplace_back();
    try {
        entry.thread = std::jthread([this, &entry, name, fn = std::move(fn)](std::stop_token st) {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            try {
                fn(st);
            } catch (...) {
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
    running.clear();  // joins
}

}  // namespace qiv::runtime
