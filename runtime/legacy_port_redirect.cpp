/*
 * Decides for one request at a time whether to answer with a redirect, and builds that answer.
 * respond() is the way in: it asks should_redirect() and, on a yes, puts the address from target()
 * into the Location header and the body. The checks run from listener port and method through the
 * path lists to the headers that mark a page load, and the first one that fails means the request
 * is served in place. Only the constructor sets the object's state, so requests do not affect each
 * other.
 */
#include "runtime/legacy_port_redirect.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "runtime/web_ports.hpp"

namespace qiv::runtime {

// Compared as plain text beginnings: "/ws" also covers "/ws/chat", while "/api/" does not cover a
// bare "/api".
const std::vector<std::string_view> PASS_PREFIXES = {"/api/", "/static/", "/socket.io",
                                                     "/ws",   "/mqtt",    "/ca-setup"};
// Compared with the whole path, so "/health/" does not match "/health".
const std::vector<std::string_view> PASS_PATHS = {"/sw.js",       "/manifest.json", "/ca.json", "/ca.crt",
                                                  "/favicon.ico", "/health",        "/healthz"};

namespace {

bool is_navigation(const RedirectRequest& req) {
    if (req.sec_fetch_mode) return common::to_lower(common::trim(*req.sec_fetch_mode)) == "navigate";
    if (!req.accept) return false;
    return req.accept->find("text/html") != std::string::npos || *req.accept == "*/*";
}

// The host without its port: a bracketed IPv6 host up to "]", a host with one ":" cut there.
std::string strip_port(std::string host) {
    // "[::1]:8080" gives "[::1]" and "box:8080" gives "box". A bare IPv6 address such as "fe80::1"
    // has several colons and stays whole, since its last part is no port.
    if (!host.empty() && host.front() == '[') {
        const auto end = host.find(']');
        return end == std::string::npos ? host : host.substr(0, end + 1);
    }
    if (std::count(host.begin(), host.end(), ':') == 1) host.resize(host.find(':'));
    return host;
}

}  // namespace

LegacyPortRedirect::LegacyPortRedirect(Ports ports, std::vector<int> legacy_ports, bool always)
    : ports_(ports), legacy_ports_(std::move(legacy_ports)), always_(always) {}

// `always_` replaces only the listener port test; the exemptions below still apply.
bool LegacyPortRedirect::should_redirect(const RedirectRequest& req) const {
    const bool on_legacy = always_ || std::find(legacy_ports_.begin(), legacy_ports_.end(),
                                                req.listener_port) != legacy_ports_.end();
    if (!on_legacy) return false;
    if (req.method != "GET" && req.method != "HEAD") return false;
    // A WebSocket handshake is a GET too; moving it would break the socket.
    if (req.upgrade && !common::trim(*req.upgrade).empty()) return false;
    for (const auto prefix : PASS_PREFIXES) {
        if (req.path.starts_with(prefix)) return false;
    }
    if (std::find(PASS_PATHS.begin(), PASS_PATHS.end(), req.path) != PASS_PATHS.end()) return false;
    if (req.query.find("noredirect=1") != std::string::npos) return false;  // also qiv_noredirect=1
    return is_navigation(req);
}

// A port of zero or less falls back to the scheme's default. With http, host "box:8080", path
// "/a", query "b=1" and port 80, url_for() receives "box", 80 and "/a?b=1".
std::string LegacyPortRedirect::target(const RedirectRequest& req) const {
    const bool https = common::to_lower(req.scheme) == "https";
    const int port = https ? (ports_.https > 0 ? ports_.https : 443) : (ports_.http > 0 ? ports_.http : 80);
    std::string host = req.host ? common::trim(*req.host) : "";
    if (host.empty()) host = req.server_name;
    if (host.empty()) host = "127.0.0.1";
    std::string path = req.path;
    if (!req.query.empty()) path += "?" + req.query;
    return web_ports::url_for(https ? "https" : "http", strip_port(host), port, path);
}

std::optional<RedirectResponse> LegacyPortRedirect::respond(const RedirectRequest& req) const {
    if (!should_redirect(req)) return std::nullopt;
    RedirectResponse resp;
    const std::string location = target(req);
    resp.body = "Moved: " + location + "\n";
    // no-store keeps browsers from remembering the redirect, so a changed port setup takes effect
    // on the next request.
    resp.headers = {{"Location", location},
                    {"Content-Type", "text/plain; charset=utf-8"},
                    {"Content-Length", std::to_string(resp.body.size())},
                    {"Cache-Control", "no-store"}};
    return resp;
}

}  // namespace qiv::runtime
