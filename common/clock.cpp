/*
 * Implements a real clock on the standard clocks and a manual one whose time moves only when told
 * to. Both offer steady time, wall time and a sleep that reports whether it was cut short by a
 * stop token. The conversions to seconds are written once, on top of the virtual readings.
 */
#include "common/clock.hpp"

#include <thread>

namespace qiv::common {

double Clock::monotonic_seconds() const {
    return std::chrono::duration<double>(now().time_since_epoch()).count();
}

double Clock::wall_seconds() const {
    return std::chrono::duration<double>(system_now().time_since_epoch()).count();
}

Clock::steady_point SystemClock::now() const {
    return std::chrono::steady_clock::now();
}

Clock::system_point SystemClock::system_now() const {
    return std::chrono::system_clock::now();
}

bool SystemClock::sleep_for(std::chrono::nanoseconds d, std::stop_token st) {
    // Such a token can never fire, so a plain sleep is enough.
    if (!st.stop_possible()) {
        std::this_thread::sleep_for(d);
        return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so spurious wakeups don't end the wait; only the elapsed time
    // or a stop does.
    cv.wait_for(lock, st, d, [] { return false; });
    return !st.stop_requested();
}

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

// Steady time starts well away from zero so that "a long time ago" stays representable.
FakeClock::FakeClock(system_point start_wall)
    : steady_(steady_point{} + std::chrono::hours(1000)), wall_(start_wall) {}

Clock::steady_point FakeClock::now() const {
    std::lock_guard lock(mu_);
    return steady_;
}

Clock::system_point FakeClock::system_now() const {
    std::lock_guard lock(mu_);
    return wall_;
}

bool FakeClock::sleep_for(std::chrono::nanoseconds d, std::stop_token st) {
    if (st.stop_requested()) return false;
    advance(d);
    return true;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
    // Both times move under one lock, whereas set_wall shifts the wall clock alone.
    std::lock_guard lock(mu_);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void FakeClock::set_wall(system_point t) {
    std::lock_guard lock(mu_);
    wall_ = t;
}

}  // namespace qiv::common
