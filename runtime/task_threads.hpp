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
    // thread could be started. An exception that fn lets out is logged with the name.
    bool spawn(const std::string& name, std::function<void(std::stop_token)> fn);
    bool spawn(const std::string& name, std::function<void()> fn) {
        return spawn(name,
                     std::function<void(std::stop_token)>([f = std::move(fn)](std::stop_token) { f(); }));
    }
    // The same, refused (false, logged) while `limit` threads of that name still run: for work
    // that outside input starts.
    bool spawn_bounded(const std::string& name, std::size_t limit, std::function<void()> fn);
    // Asks every thread to stop and joins them; later spawns are refused.
    void stop();

private:
    struct Entry {
        std::jthread thread;
        std::string name;
        bool done = false;
    };
    bool spawn_locked(const std::string& name, std::function<void(std::stop_token)> fn);
    void reap_locked();

    std::mutex mu_;
    std::list<Entry> threads_;
    bool stopped_ = false;
};

}  // namespace qiv::runtime
