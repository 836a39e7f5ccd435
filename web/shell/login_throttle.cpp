/*
 * Keeps two tables of failure counts, one by address and one by name, and turns them into waiting
 * times. A caller asks begin_check() before the password is hashed: a lock on either key refuses
 * the check, otherwise both keys are charged with a failure in advance. passed() then takes the
 * charge back, while a wrong password needs no further call. One mutex guards both tables.
 */
#include "web/shell/login_throttle.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace qiv::web::shell {

namespace {

// Names longer than this share a key by their start: enough to tell real names apart, and a
// made-up name of a megabyte costs no more than a short one.
constexpr std::size_t kNameKeyBytes = 64;

std::string name_key(std::string_view name) {
    std::string key = common::trim(name);
    if (key.size() > kNameKeyBytes) key.resize(kNameKeyBytes);
    return key;
}

}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleOptions options) : options_(std::move(options)) {
    // At least one key, because count_failure() makes room by erasing the smallest entry, and an
    // empty table has none to erase.
    options_.max_keys = std::max<std::size_t>(options_.max_keys, 1);
    if (!options_.clock) options_.clock = common::system_clock();
}

LoginThrottle::Steady::time_point LoginThrottle::now() const {
    return options_.clock->now();
}

bool LoginThrottle::forgotten(const Entry& e, Steady::time_point now) const {
    return now >= e.locked_until && now - e.last_failure >= options_.forget_after;
}

int LoginThrottle::wait_locked(const std::string& address, const std::string& name,
                               Steady::time_point now) const {
    // Starts at the clock's epoch, so a key without an entry adds no wait. The later of the two
    // locks decides.
    Steady::time_point until{};
    if (const auto it = addresses_.find(address); it != addresses_.end()) until = it->second.locked_until;
    if (const auto it = name.empty() ? names_.end() : names_.find(name); it != names_.end())
        until = std::max(until, it->second.locked_until);
    if (until <= now) return 0;
    // Rounded up, so a caller who waits the told time does not come back too early: 14.2 s left
    // gives 15.
    const auto whole = std::chrono::ceil<std::chrono::seconds>(until - now).count();
    return static_cast<int>(std::max<long long>(whole, 1));
}

int LoginThrottle::wait_seconds(std::string_view address, std::string_view name) const {
    const auto t = now();
    std::lock_guard lock(mu_);
    return wait_locked(std::string(address), name_key(name), t);
}

void LoginThrottle::count_failure(Table& table, std::string key, Steady::time_point now) {
    auto it = table.find(key);
    if (it == table.end()) {
        if (table.size() >= options_.max_keys) {
            std::erase_if(table, [&](const auto& kv) { return forgotten(kv.second, now); });
        }
        if (table.size() >= options_.max_keys) {
            // Full of live keys: the one whose lock ends first (or that failed longest ago) goes.
            const auto oldest =
                std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                    return std::tie(a.second.locked_until, a.second.last_failure) <
                           std::tie(b.second.locked_until, b.second.last_failure);
                });
            table.erase(oldest);
        }
        it = table.emplace(std::move(key), Entry{}).first;
    } else if (forgotten(it->second, now)) {
        it->second = Entry{};
    }
    Entry& e = it->second;
    e.failures += 1;
    e.last_failure = now;
    e.earlier_lock = e.locked_until;
    // With the default options the fifth failure gives over = 0 and a lock of 15 s, the sixth 30
    // s, the seventh 60 s. The eleventh would reach 960 s and is held at 900.
    const int over = e.failures - options_.free_failures;
    if (over < 0) return;
    // Doubling stops at the cap.
    auto lock = options_.first_lock;
    for (int i = 0; i < over && lock < options_.longest_lock; ++i) lock *= 2;
    e.locked_until = now + std::min(lock, options_.longest_lock);
}

int LoginThrottle::begin_check(std::string_view address, std::string_view name) {
    const auto t = now();
    const std::string address_key(address);
    std::string key = name_key(name);
    std::lock_guard lock(mu_);
    // A refused check is not counted, so asking again during a lock does not lengthen it.
    if (const int wait = wait_locked(address_key, key, t)) return wait;
    count_failure(addresses_, address_key, t);
    if (!key.empty()) count_failure(names_, std::move(key), t);
    return 0;
}

void LoginThrottle::passed(std::string_view address, std::string_view name) {
    std::lock_guard lock(mu_);
    const auto it = addresses_.find(std::string(address));
    if (it != addresses_.end() && it->second.failures > 0) {
        it->second.failures -= 1;
        // Undoes the lock this check brought on itself: a right password on the fifth try, after
        // four wrong ones, leaves four failures and no new lock.
        it->second.locked_until = it->second.earlier_lock;
    }
    if (const std::string key = name_key(name); !key.empty()) names_.erase(key);
}

std::size_t LoginThrottle::tracked_addresses() const {
    std::lock_guard lock(mu_);
    return addresses_.size();
}

std::size_t LoginThrottle::tracked_names() const {
    std::lock_guard lock(mu_);
    return names_.size();
}

}  // namespace qiv::web::shell
