#pragma once
// Signed-cookie sessions: the record is readable by the client but cannot be altered.
// Value: base64url(JSON) "." issued-at seconds "." base64url(HMAC-SHA256(key, both)).
#include "web/core/http.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::common {
class Clock;
}

namespace qiv::web::core {

struct SessionCookieOptions {
    std::string cookie_name = "session";
    std::chrono::seconds max_age{31 * 24 * 3600};
    std::string path = "/";
};

class SessionCodec {
public:
    // `key` is the raw secret (never logged); `clock` may be a FakeClock in tests.
    SessionCodec(std::string key, SessionCookieOptions options = {},
                 std::shared_ptr<common::Clock> clock = nullptr);

    const SessionCookieOptions& options() const { return options_; }

    std::string encode(const json& record) const;
    // The record when the signature holds and the cookie has not expired; nullopt otherwise.
    std::optional<json> decode(std::string_view value) const;

    // Set-Cookie header values: the session (HttpOnly, SameSite=Lax, Max-Age), or its removal.
    std::string set_cookie(const json& record, bool secure) const;
    std::string clear_cookie(bool secure) const;

private:
    std::string key_;
    SessionCookieOptions options_;
    std::shared_ptr<common::Clock> clock_;
};

}  // namespace qiv::web::core
