/*
 * Turns a JSON record into a signed cookie value and back, and builds the Set-Cookie values around
 * it. The record travels whole in the cookie, so nothing is stored here, and encode() and decode()
 * must use the same key.
 */
#include "web/core/session_cookie.hpp"

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace qiv::web::core {

SessionCodec::SessionCodec(std::string key, SessionCookieOptions options,
                           std::shared_ptr<common::Clock> clock)
    : key_(std::move(key)),
      options_(std::move(options)),
      clock_(clock ? std::move(clock) : common::system_clock()) {}

std::string SessionCodec::encode(const json& record) const {
    std::string payload = common::base64url_encode(common::dumps(record, common::JsonStyle::Compact));
    auto issued = static_cast<long long>(clock_->wall_seconds());
    // The issue time is under the signature too, so a client cannot extend a session by changing
    // it.
    std::string signed_part = payload + "." + std::to_string(issued);
    return signed_part + "." + common::base64url_encode(common::hmac_sha256(key_, signed_part));
}

std::optional<json> SessionCodec::decode(std::string_view value) const {
    // Fields are taken from the right: "abc.1700000000.sig" splits into the signed part
    // "abc.1700000000" and its signature, then into payload and time.
    auto last_dot = value.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    std::string_view signed_part = value.substr(0, last_dot);
    auto signature = common::base64url_decode(value.substr(last_dot + 1));
    // The signature covers the text as received and is checked before the time or the payload is
    // parsed.
    if (!signature || !common::secure_equals(*signature, common::hmac_sha256(key_, signed_part)))
        return std::nullopt;
    auto mid = signed_part.rfind('.');
    if (mid == std::string_view::npos) return std::nullopt;
    long long issued = 0;
    auto ts = signed_part.substr(mid + 1);
    auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), issued);
    // The number must fill the whole field, so "17x" is refused.
    if (ec != std::errc() || p != ts.data() + ts.size()) return std::nullopt;
    double now = clock_->wall_seconds();
    // An age equal to max_age still passes; the default of 31 days is 2678400 seconds.
    if (now - static_cast<double>(issued) > static_cast<double>(options_.max_age.count()))
        return std::nullopt;
    auto text = common::base64url_decode(signed_part.substr(0, mid));
    if (!text) return std::nullopt;
    auto parsed = common::parse_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return json(*parsed);
}

std::string SessionCodec::set_cookie(const json& record, bool secure) const {
    std::string c = options_.cookie_name + "=" + encode(record) + "; Path=" + options_.path +
                    "; Max-Age=" + std::to_string(options_.max_age.count()) + "; HttpOnly; SameSite=Lax";
    if (secure) c += "; Secure";
    return c;
}

std::string SessionCodec::clear_cookie(bool secure) const {
    // Name and Path must equal those in set_cookie(), or the browser treats this as another cookie
    // and keeps the session.
    std::string c = options_.cookie_name + "=; Path=" + options_.path +
                    "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax";
    if (secure) c += "; Secure";
    return c;
}

}  // namespace qiv::web::core
