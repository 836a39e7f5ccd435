#pragma once
// Real time shifted by an offset that a test moves forward: code that sleeps for minutes (or
// for a poll period) runs through them at once when the test moves the wall time, while
// everything else (encoders, brokers) keeps real time. Sleeps end when the shifted wall time
// reaches their end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "common/clock.hpp"

namespace qiv::test {

class ShiftedClock final : public common::Clock {
public:
    steady_point now() const override { return std::chrono::steady_clock::now(); }
    system_point system_now() const override {
        return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset_ns_.load());
    }
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token st = {}) override {
        const auto until = system_now() + d;
        while (system_now() < until) {
            if (st.stop_requested()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return !st.stop_requested();
    }
    void advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }
    // Moves the wall time to `before` ahead of the start of the next minute; returns that minute.
    system_point move_before_next_minute(std::chrono::seconds before) {
        const auto now = system_now();
        const auto minute = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
        advance(std::chrono::duration_cast<std::chrono::nanoseconds>(minute - before - now));
        return minute;
    }

private:
    std::atomic<std::int64_t> offset_ns_{0};
};

}  // namespace qiv::test
