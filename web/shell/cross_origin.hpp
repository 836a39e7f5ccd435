#pragma once
// Cross-origin requests with credentials, allowed only from the console's own origins: its
// host names and addresses on its own web ports, or the origin the request itself was sent to.
// A foreign page gets no CORS answer, so the browser keeps the session cookie to itself.
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::web::shell {

inline constexpr const char* CORS_ALLOW_METHODS = "GET, POST, PUT, DELETE, OPTIONS";
inline constexpr const char* CORS_ALLOW_HEADERS = "Content-Type, Authorization, X-Requested-With";

class OwnOrigins {
public:
    OwnOrigins(const std::vector<std::string>& hosts, const std::vector<int>& ports);

    // `origin` as the Origin header gives it; `request_host` is the request's Host header.
    bool allows(std::string_view origin, std::string_view request_host) const;
    // A Host header that names the console: a loopback name or address, or one of its hosts.
    bool names_console(std::string_view host_header) const;

private:
    std::set<std::string> hosts_;  // lower case, IPv6 without brackets
    std::set<int> ports_;
};

// The console's own origins as the web console sets them at start; null before.
void set_console_origins(std::shared_ptr<const OwnOrigins> origins);
std::shared_ptr<const OwnOrigins> console_origins();

// False for a request another site's page made: a Sec-Fetch-Site other than "same-origin" or
// "none", or an Origin that is not one of the console's own origins (nor the request's own).
bool same_origin_request(const core::Request& req);

// False for a request sent by the console's own HTTP client (common::CONSOLE_CLIENT_HEADER) and
// for one whose Host does not name the console; true without a Host (no page can leave it out).
bool addressed_to_console(const core::Request& req);

// Routes that devices call without a session (a camera's alarm post, a device's alarm trigger):
// left open whatever page sent the request.
inline constexpr std::string_view DEVICE_ROUTES[] = {"/api/camera-alarm", "/alarm"};

// 403 {"success": false, "error": "forbidden"} for a state-changing request (POST, PUT, PATCH,
// DELETE) that another site's page sent: its Origin, or without one its Referer, is not one of
// the console's own origins (nor the one the request was sent to), or, with neither, its
// Sec-Fetch-Site is "cross-site". A request with none of them (devices, scripts) and the device
// routes pass; nullopt lets the request through.
std::optional<core::Response> cross_site_refusal(const core::Request& req);

// Adds the CORS answer (origin echoed, credentials, Vary: Origin) for an allowed origin.
core::ResponseHook cors_response_hook(std::shared_ptr<const OwnOrigins> origins);
// The answer to a preflight (OPTIONS with Access-Control-Request-Method) from an allowed
// origin; nothing otherwise.
std::optional<core::Response> cors_preflight(const OwnOrigins& origins, const core::Request& req);

}  // namespace qiv::web::shell
