#pragma once
// Threads that ended their own session and so cannot join themselves: each hands its handle
// here on its way out, and another thread (the next start, the owner's stop) joins it.
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace qiv::runtime {

class EndedThreads {
public:
    EndedThreads() = default;
    ~EndedThreads() { join(); }
    EndedThreads(const EndedThreads&) = delete;
    EndedThreads& operator=(const EndedThreads&) = delete;

    // The calling thread's own handle, from the thread itself.
    void add(std::jthread thread) {
        std::lock_guard lk(mu_);
        threads_.push_back(std::move(thread));
    }
    // Joins every one but the calling thread's (which stays for a later call).
    void join() {
        std::vector<std::jthread> ended;
        {
            std::lock_guard lk(mu_);
            const auto self = std::partition(threads_.begin(), threads_.end(), [](const std::jthread& t) {
                return t.get_id() == std::this_thread::get_id();
            });
            ended.assign(std::make_move_iterator(self), std::make_move_iterator(threads_.end()));
            threads_.erase(self, threads_.end());
        }
        ended.clear();  // joins
    }

private:
    std::mutex mu_;
    std::vector<std::jthread> threads_;
};

}  // namespace qiv::runtime
