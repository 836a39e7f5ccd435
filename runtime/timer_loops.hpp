#pragma once
// The backend's timer threads: each runs its pass, logs a failure with its own line, then
// sleeps its period, until stopped.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qiv::common {
class Clock;
}

namespace qiv::runtime {

class TimerLoops {
public:
    using Period = std::function<std::chrono::milliseconds()>;
    explicit TimerLoops(std::shared_ptr<common::Clock> clock = nullptr);
    ~TimerLoops();

    // `failure_prefix` is the log line's start; the error text follows it.
    void add(std::string name, Period period, std::function<void()> pass, std::string failure_prefix);
    void add(std::string name, std::chrono::milliseconds period, std::function<void()> pass,
             std::string failure_prefix);
    void start();  // "⏱️ Starting timer loops..." ... "✅ Timer loops started"
    void stop();   // wakes and joins every thread
    bool running() const;
    std::vector<std::string> names() const;

private:
    struct Loop {
        std::string name;
        Period period;
        std::function<void()> pass;
        std::string failure_prefix;
        std::jthread thread;
    };
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Loop>> loops_;
    bool started_ = false;
};

}  // namespace qiv::runtime
