#pragma once
// Authentication of the console CA's API: local requests and administrator sessions pass;
// others give an administrator's name and password (query `user`/`pass`, else HTTP Basic),
// with a per-address lockout after repeated failures.
#include "web/shell/route_guards.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::common {
class Clock;
}

namespace qiv::web::shell {

struct CaCredentials {
    std::string user;
    std::string pass;
};

// Query `user` and `pass` when `user` is given, else the Basic credentials of `authorization`.
std::optional<CaCredentials> ca_credentials(const std::optional<std::string>& query_user,
                                            const std::optional<std::string>& query_pass,
                                            const std::optional<std::string>& authorization);

class TlsApiLockout {
public:
    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::seconds kLockTime{60};
    static constexpr std::chrono::seconds kMemory{600};  // failures this close to a lock add up
    static constexpr std::size_t kMaxTracked = 500;

    explicit TlsApiLockout(std::shared_ptr<common::Clock> clock);

    bool locked(const std::string& peer) const;
    void record_failure(const std::string& peer);
    void forget(const std::string& peer);
    std::size_t tracked() const;

private:
    struct Entry {
        int failures = 0;
        std::chrono::steady_clock::time_point locked_until;
    };
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;  // guards table_
    std::map<std::string, Entry, std::less<>> table_;
};

class TlsApiAuth {
public:
    TlsApiAuth(RouteGuards& guards, std::shared_ptr<common::Clock> clock)
        : guards_(guards), lockout_(clock) {}

    // `_tls_api_auth`: true when the request may use the CA API.
    bool _tls_api_auth(GuardRequest& req, const std::optional<CaCredentials>& credentials);

    const TlsApiLockout& lockout() const { return lockout_; }
    const RouteGuards& guards() const { return guards_; }

private:
    RouteGuards& guards_;
    TlsApiLockout lockout_;
};

}  // namespace qiv::web::shell
