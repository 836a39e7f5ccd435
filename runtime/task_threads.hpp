#pragma once
// Short-lived named threads for handler work that must leave a network thread at once.
// The owner's destructor (or stop()) waits for the ones still running.
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace qiv::runtime {

class TaskThreads {
public:
    TaskThreads() = default;
    ~TaskThreads() { stop(); }
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

    // Runs fn on a new thread named `name` (cut to 15 bytes); false once stopped or when no
    // thread could be started. Exceptions from fn are swallowed: fn logs its own failures.
    bool spawn(const std::string& name, std::function<void(std::stop_token)> fn);
    bool spawn(const std::string& name, std::function<void()> fn) {
        return spawn(name,
                     std::function<void(std::stop_token)>([f = std::move(fn)](std::stop_token) { f(); }));
    }
    // Asks every thread to stop and joins them; later spawns are refused.
    void stop();

private:
    struct Entry {
        std::jthread thread;
        bool done = false;
    };
    void reap_locked();

    std::mutex mu_;
    std::list<Entry> threads_;
    bool stopped_ = false;
};

}  // namespace qiv::runtime
