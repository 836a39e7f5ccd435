/*
 * Turns request JSON and broker settings into checked values for the device set-up routes, and
 * builds their JSON refusals. The functions keep no state: each works from its arguments and the
 * callbacks lent in LanSetupContext. Input that fails a check comes back as nullopt or an empty
 * object, so the route picks the answer.
 */
#include "web/devices/lan_setup.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/text.hpp"
#include "telephony/lan_interfaces.hpp"
#include "web/core/http.hpp"

namespace qiv::web::devices {

core::Response lan_error(int status, const std::string& error) {
    return core::Response::json(ordered_json{{"success", false}, {"error", error}}, status);
}

std::optional<core::Response> lan_login_refusal(const LanSetupContext& ctx, core::Request& req) {
    // A missing callback refuses as well, so a context that was not fully filled in lets nobody
    // through.
    if (ctx.require_login && ctx.require_login(req)) return std::nullopt;
    return lan_error(401, "not_logged_in");
}

std::optional<core::Response> lan_permission_refusal(const LanSetupContext& ctx, core::Request& req,
                                                     std::string_view resource) {
    if (ctx.require_permission && ctx.require_permission(req, resource)) return std::nullopt;
    return lan_error(403, "forbidden");
}

ordered_json lan_body(const core::Request& req) {
    auto parsed = req.json_body();
    return parsed && parsed->is_object() ? std::move(*parsed) : ordered_json::object();
}

std::optional<std::string> lan_ipv4(const ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string text = common::trim(value.get<std::string>());
    if (!telephony::is_ipv4_text(text)) return std::nullopt;
    return text;
}

std::optional<long long> lan_whole_number(const ordered_json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<unsigned long long>();
        if (u > 1ull << 53) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 9e15 lies just below 2^53 (about 9.007e15), so an accepted double is an exact integer
        // and the cast stays in range.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9e15) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (!value.is_string()) return std::nullopt;
    std::string text = common::trim(value.get<std::string>());
    // One sign is dropped before the digit check: " -42 " becomes "42", and the last line looks at
    // the trimmed input again to return -42. "--5" is refused, and the 15-digit cap keeps stoll
    // from overflowing.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text = text.substr(1);
    if (text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return std::nullopt;
    const long long n = std::stoll(text);
    return common::trim(value.get<std::string>())[0] == '-' ? -n : n;
}

std::string default_broker_ip(const LanSetupContext& ctx) {
    const std::string host = ctx.broker ? common::trim(ctx.broker().host) : std::string();
    // A missing callback and a blank host both fall through to the LAN address, just as
    // "localhost" does.
    if (!host.empty() && host != "127.0.0.1" && host != "localhost" && host != "0.0.0.0") return host;
    const std::string lan = ctx.lan_address ? ctx.lan_address() : std::string();
    return lan.empty() ? "127.0.0.1" : lan;
}

}  // namespace qiv::web::devices
