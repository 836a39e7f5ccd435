/*
 * Decides whether a request may use the CA API. Credentials are parsed first, then checked against
 * the user store, while a table keyed by peer address counts failures and holds the lock. A mutex
 * guards that table, as requests may reach it from several threads.
 */
#include "web/shell/ca_basic_auth.hpp"

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

#include <nlohmann/json.hpp>

namespace qiv::web::shell {

std::optional<CaCredentials> ca_credentials(const std::optional<std::string>& query_user,
                                            const std::optional<std::string>& query_pass,
                                            const std::optional<std::string>& authorization) {
    // A query user wins over the header even if its password is missing, which then counts as
    // empty.
    if (query_user && !query_user->empty()) return CaCredentials{*query_user, query_pass.value_or("")};
    if (!authorization) return std::nullopt;
    std::string header = common::trim(*authorization);
    if (header.size() < 6 || common::to_lower(header.substr(0, 6)) != "basic ") return std::nullopt;
    auto decoded = common::base64_decode(common::trim(header.substr(6)));
    if (!decoded) return std::nullopt;
    // The first colon splits the pair, so a password may hold colons: `admin:a:b` gives user
    // `admin` and password `a:b`.
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return CaCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

TlsApiLockout::TlsApiLockout(std::shared_ptr<common::Clock> clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = common::system_clock();
}

bool TlsApiLockout::locked(const std::string& peer) const {
    std::lock_guard lock(mu_);
    auto it = table_.find(peer);
    return it != table_.end() && it->second.failures >= kMaxFailures &&
           it->second.locked_until > clock_->now();
}

void TlsApiLockout::record_failure(const std::string& peer) {
    const auto now = clock_->now();
    std::lock_guard lock(mu_);
    auto [it, added] = table_.try_emplace(peer);
    Entry& e = it->second;
    // Each failure moves `locked_until` to 60 s ahead, and the count goes on if the next comes
    // within 600 s after that, so within 660 s of the last. The fifth failure locks; once that
    // minute is over, a sixth locks again at once.
    e.failures = (!added && now <= e.locked_until + kMemory) ? e.failures + 1 : 1;
    e.locked_until = now + kLockTime;
    if (table_.size() > kMaxTracked) table_.clear();
}

void TlsApiLockout::forget(const std::string& peer) {
    std::lock_guard lock(mu_);
    table_.erase(peer);
}

std::size_t TlsApiLockout::tracked() const {
    std::lock_guard lock(mu_);
    return table_.size();
}

bool TlsApiAuth::_tls_api_auth(GuardRequest& req, const std::optional<CaCredentials>& credentials) {
    if (is_localhost(req) || guards_._admin_api_allowed(req)) return true;
    if (!credentials || credentials->user.empty()) return false;
    const std::string peer(req.peer_address);
    // Checked before the password, so tries made during a lock are not counted and do not lengthen
    // it.
    if (lockout_.locked(peer)) return false;
    auto user = guards_.users().find_user_by_username(credentials->user);
    bool ok = user && user_enabled(*user) && user_is_admin(*user) && user->contains("password_hash") &&
              (*user)["password_hash"].is_string() &&
              common::_verify_pw((*user)["password_hash"].get<std::string>(), credentials->pass);
    if (ok) {
        lockout_.forget(peer);
        return true;
    }
    lockout_.record_failure(peer);
    return false;
}

}  // namespace qiv::web::shell
