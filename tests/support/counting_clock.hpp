#pragma once
// Real time whose sleeps are counted, and cut to at most `longest`: a test waits until a polling
// loop has gone round (a barrier on the loop itself) instead of sleeping for as long as it
// guesses the rounds take on a loaded machine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>

#include "common/clock.hpp"
#include "tests/support/message_log.hpp"

namespace qiv::test {

class CountingClock final : public common::Clock {
public:
    explicit CountingClock(std::chrono::nanoseconds longest = std::chrono::hours(1)) : longest_(longest) {}
    steady_point now() const override { return std::chrono::steady_clock::now(); }
    system_point system_now() const override { return std::chrono::system_clock::now(); }
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token st = {}) override {
        ++started_;
        return common::system_clock()->sleep_for(std::min(d, longest_), st);
    }
    // How many sleeps have begun: the loop's rounds so far.
    int sleeps() const { return started_.load(); }
    // Waits until a whole round of the loop has run after this call: two more sleeps have begun
    // (the first may end a round that started before).
    bool wait_round(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const int from = sleeps();
        return wait_until([&] { return sleeps() >= from + 2; }, timeout);
    }

private:
    std::chrono::nanoseconds longest_;
    std::atomic<int> started_{0};
};

}  // namespace qiv::test
