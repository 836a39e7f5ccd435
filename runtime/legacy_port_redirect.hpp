#pragma once
// Sends browser page navigations that arrive on a legacy web port to the standard port of the
// same scheme. Everything else (API calls, static files, WebSocket upgrades, the service worker)
// is served in place, so old bookmarks move and old clients keep working.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::runtime {

// The parts of a request the decision reads; the web server layer fills it.
struct RedirectRequest {
    std::string method;
    std::string scheme = "http";  // "http" or "https"
    std::string path = "/";
    std::string query;  // after "?", without it
    int listener_port = 0;
    std::string server_name;
    std::optional<std::string> host;            // Host header
    std::optional<std::string> sec_fetch_mode;  // Sec-Fetch-Mode header
    std::optional<std::string> accept;          // Accept header
    std::optional<std::string> upgrade;         // Upgrade header
};

struct RedirectResponse {
    int status = 302;
    std::string reason = "Found";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Path prefixes and exact paths that are never redirected.
extern const std::vector<std::string_view> PASS_PREFIXES;
extern const std::vector<std::string_view> PASS_PATHS;

class LegacyPortRedirect {
public:
    struct Ports {
        int http = 80;
        int https = 443;
    };

    LegacyPortRedirect(Ports ports, std::vector<int> legacy_ports, bool always = false);

    bool should_redirect(const RedirectRequest& req) const;
    std::string target(const RedirectRequest& req) const;
    // The 302 answer when the request is to be redirected; nothing when it is served in place.
    std::optional<RedirectResponse> respond(const RedirectRequest& req) const;

private:
    Ports ports_;
    std::vector<int> legacy_ports_;
    bool always_;
};

}  // namespace qiv::runtime
