#pragma once
// Time source that can be handed in, so code that depends on time is tested without sleeping.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace qiv::common {

class Clock {
public:
    using steady_point = std::chrono::steady_clock::time_point;
    using system_point = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual steady_point now() const = 0;         // monotonic
    virtual system_point system_now() const = 0;  // wall clock
    // Sleeps for d or until the stop token fires; false when stopped early.
    virtual bool sleep_for(std::chrono::nanoseconds d, std::stop_token st = {}) = 0;
    double monotonic_seconds() const;
    double wall_seconds() const;  // seconds since the epoch
};

class SystemClock final : public Clock {
public:
    steady_point now() const override;
    system_point system_now() const override;
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token st = {}) override;
};

// The process's shared real clock.
std::shared_ptr<Clock> system_clock();

// Manual clock for tests: time moves only by advance(); sleep_for advances it by the
// requested time at once (so sleeping code runs through without waiting).
class FakeClock final : public Clock {
public:
    explicit FakeClock(system_point start_wall = system_point{} + std::chrono::hours(24 * 365 * 55));
    steady_point now() const override;
    system_point system_now() const override;
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token st = {}) override;
    void advance(std::chrono::nanoseconds d);
    void set_wall(system_point t);

private:
    mutable std::mutex mu_;
    steady_point steady_;
    system_point wall_;
};

}  // namespace qiv::common
