// Weak stand-ins for common/clock and common/log until their implementations reach this
// branch; the real definitions win as soon as they are linked. Remove once merged.
#include <cstdio>
#include <thread>

#include "common/clock.hpp"
#include "common/log.hpp"

namespace qiv::common {

#define QIV_WEAK __attribute__((weak))

QIV_WEAK void log(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

QIV_WEAK Clock::steady_point SystemClock::now() const {
    return std::chrono::steady_clock::now();
}
QIV_WEAK Clock::system_point SystemClock::system_now() const {
    return std::chrono::system_clock::now();
}
QIV_WEAK bool SystemClock::sleep_for(std::chrono::nanoseconds d, std::stop_token) {
    std::this_thread::sleep_for(d);
    return true;
}
QIV_WEAK std::shared_ptr<Clock> system_clock() {
    static auto c = std::make_shared<SystemClock>();
    return c;
}

QIV_WEAK FakeClock::FakeClock(system_point start_wall) : steady_(), wall_(start_wall) {}
QIV_WEAK Clock::steady_point FakeClock::now() const {
    std::lock_guard lk(mu_);
    return steady_;
}
QIV_WEAK Clock::system_point FakeClock::system_now() const {
    std::lock_guard lk(mu_);
    return wall_;
}
QIV_WEAK bool FakeClock::sleep_for(std::chrono::nanoseconds d, std::stop_token) {
    advance(d);
    return true;
}
QIV_WEAK void FakeClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace qiv::common
