#pragma once
// Failed password checks per peer address and per user name, and the back-off they earn: the
// first few failures are free, each further one locks its address and its name for a time that
// doubles up to a cap. A locked check is refused at once (the routes answer 429 with
// Retry-After) and never waits on a request worker. A check is counted as failed when it
// begins and taken back when it passes, so guesses sent side by side are counted before their
// hashes end. A quiet key is forgotten, and each table holds a bounded number of keys, so a
// flood of made-up names or addresses cannot grow it.
#include "common/clock.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qiv::web::shell {

struct LoginThrottleOptions {
    int free_failures = 5;                // failures of a key before its first lock
    std::chrono::seconds first_lock{15};  // doubled by every further failure
    std::chrono::seconds longest_lock{15 * 60};
    std::chrono::seconds forget_after{60 * 60};  // after the last failure, once unlocked
    std::size_t max_keys = 4096;                 // of each table
    std::shared_ptr<common::Clock> clock = common::system_clock();
};

class LoginThrottle {
public:
    explicit LoginThrottle(LoginThrottleOptions options = {});

    // Whole seconds until a check for this peer and name may run (at least 1), or 0: the check
    // may run, and counts as failed until passed() says otherwise. An empty name stands for a
    // check of the address alone.
    int begin_check(std::string_view address, std::string_view name);
    // The check begun for them passed: the address's count of it is taken back (its earlier
    // failures stay, so one account of its own does not reset a peer's guesses at others) and
    // the name's failures are forgotten.
    void passed(std::string_view address, std::string_view name);
    // The wait begin_check() would answer, counting nothing.
    int wait_seconds(std::string_view address, std::string_view name) const;

    std::size_t tracked_addresses() const;
    std::size_t tracked_names() const;

private:
    using Steady = std::chrono::steady_clock;
    struct Entry {
        int failures = 0;
        Steady::time_point last_failure{};
        Steady::time_point locked_until{};
        Steady::time_point earlier_lock{};  // before the last count, for a check taken back
    };
    using Table = std::unordered_map<std::string, Entry>;

    Steady::time_point now() const;
    bool forgotten(const Entry& e, Steady::time_point now) const;
    int wait_locked(const std::string& address, const std::string& name, Steady::time_point now) const;
    void count_failure(Table& table, std::string key, Steady::time_point now);

    LoginThrottleOptions options_;
    mutable std::mutex mu_;
    Table addresses_;
    Table names_;
};

}  // namespace qiv::web::shell
