#include "web/shell/cross_origin.hpp"

#include <arpa/inet.h>

#include "common/http_client.hpp"
#include "common/text.hpp"
#include "web/shell/response_hooks.hpp"
#include "web/shell/route_guards.hpp"

#include <algorithm>
#include <mutex>

namespace qiv::web::shell {

namespace {

struct HostPort {
    std::string host;
    int port = 0;
};

// "host[:port]" or "[v6][:port]"; port 0 when absent.
std::optional<HostPort> split_host_port(std::string_view text) {
    HostPort hp;
    std::string_view rest;
    if (text.starts_with("[")) {
        const auto end = text.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        hp.host = std::string(text.substr(1, end - 1));
        rest = text.substr(end + 1);
    } else {
        const auto colon = text.find(':');
        hp.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) rest = text.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
        int port = 0;
        for (const char c : rest.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port <= 0 || port > 65535) return std::nullopt;
        hp.port = port;
    }
    hp.host = common::to_lower(hp.host);
    if (hp.host.empty()) return std::nullopt;
    return hp;
}

struct Origin {
    std::string scheme;
    HostPort at;
};

std::optional<Origin> parse_origin(std::string_view raw) {
    const std::string trimmed = common::trim(raw);
    const std::string_view text = trimmed;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Origin o;
    o.scheme = common::to_lower(text.substr(0, sep));
    if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
    auto rest = text.substr(sep + 3);
    if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
    auto hp = split_host_port(rest);
    if (!hp) return std::nullopt;
    o.at = std::move(*hp);
    if (o.at.port == 0) o.at.port = o.scheme == "https" ? 443 : 80;
    return o;
}

}  // namespace

OwnOrigins::OwnOrigins(const std::vector<std::string>& hosts, const std::vector<int>& ports) {
    for (const auto& h : hosts) {
        std::string host = common::to_lower(common::trim(h));
        if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
        if (!host.empty()) hosts_.insert(host);
    }
    for (const int p : ports) {
        if (p > 0) ports_.insert(p);
    }
}

bool OwnOrigins::allows(std::string_view origin, std::string_view request_host) const {
    const auto o = parse_origin(origin);
    if (!o) return false;
    // The origin the browser sent this request to is the console itself.
    if (auto self = split_host_port(common::trim(request_host))) {
        if (self->host == o->at.host &&
            (self->port ? self->port : (o->scheme == "https" ? 443 : 80)) == o->at.port)
            return true;
    }
    return hosts_.count(o->at.host) > 0 && ports_.count(o->at.port) > 0;
}

bool OwnOrigins::names_console(std::string_view host_header) const {
    const auto hp = split_host_port(common::trim(host_header));
    if (!hp) return false;
    if (hp->host == "localhost" || hp->host == "::1") return true;
    in_addr a{};
    if (::inet_pton(AF_INET, hp->host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return true;
    return hosts_.count(hp->host) > 0;
}

namespace {

std::mutex origins_mu;
std::shared_ptr<const OwnOrigins> origins_now;

}  // namespace

void set_console_origins(std::shared_ptr<const OwnOrigins> origins) {
    std::lock_guard lock(origins_mu);
    origins_now = std::move(origins);
}

std::shared_ptr<const OwnOrigins> console_origins() {
    std::lock_guard lock(origins_mu);
    return origins_now;
}

bool same_origin_request(const core::Request& req) {
    if (const auto site = req.headers.get("Sec-Fetch-Site")) {
        const std::string v = common::to_lower(common::trim(*site));
        if (v != "same-origin" && v != "none") return false;
    }
    const auto origin = req.headers.get("Origin");
    if (!origin) return true;
    const auto own = console_origins();
    const OwnOrigins none({}, {});
    return (own ? *own : none).allows(*origin, req.headers.value("Host"));
}

bool addressed_to_console(const core::Request& req) {
    if (req.headers.has(common::CONSOLE_CLIENT_HEADER)) return false;
    const auto host = req.headers.get("Host");
    if (!host) return true;
    const auto own = console_origins();
    const OwnOrigins none({}, {});
    return (own ? *own : none).names_console(*host);
}

namespace {

bool changes_state(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool device_route(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    return std::find(std::begin(DEVICE_ROUTES), std::end(DEVICE_ROUTES), path) != std::end(DEVICE_ROUTES);
}

// "scheme://host[:port]" of a Referer; "" when it has none.
std::string referer_origin(std::string_view referer) {
    const std::string text = common::trim(referer);
    const auto sep = text.find("://");
    if (sep == std::string::npos) return "";
    const auto end = text.find_first_of("/?#", sep + 3);
    return text.substr(0, end);
}

}  // namespace

std::optional<core::Response> cross_site_refusal(const core::Request& req) {
    if (!changes_state(req.method) || device_route(req.path)) return std::nullopt;
    std::optional<std::string> origin = req.headers.get("Origin");
    if (!origin) {
        // A browser sends a full address; anything else came from a script, which may send
        // whatever it likes anyway.
        if (const auto referer = req.headers.get("Referer")) {
            if (std::string from = referer_origin(*referer); !from.empty()) origin = std::move(from);
        }
    }
    bool foreign = false;
    if (origin) {
        const auto own = console_origins();
        const OwnOrigins none({}, {});
        foreign = !(own ? *own : none).allows(*origin, req.headers.value("Host"));
    } else if (const auto site = req.headers.get("Sec-Fetch-Site")) {
        foreign = common::to_lower(common::trim(*site)) == "cross-site";
    }
    if (!foreign) return std::nullopt;
    return core::Response::text(abort_forbidden().body, 403, "application/json");
}

core::ResponseHook cors_response_hook(std::shared_ptr<const OwnOrigins> origins) {
    return [origins](const core::Request& req, core::Response& resp) {
        // Every answer: a cached one must not serve a request from another origin.
        add_vary(resp, "Origin");
        const auto origin = req.headers.get("Origin");
        if (!origin) return;
        if (!origins->allows(*origin, req.headers.value("Host"))) return;
        resp.headers.set("Access-Control-Allow-Origin", *origin);
        resp.headers.set("Access-Control-Allow-Credentials", "true");
    };
}

std::optional<core::Response> cors_preflight(const OwnOrigins& origins, const core::Request& req) {
    if (req.method != "OPTIONS" || !req.headers.has("Access-Control-Request-Method")) return std::nullopt;
    const auto origin = req.headers.get("Origin");
    if (!origin || !origins.allows(*origin, req.headers.value("Host"))) return std::nullopt;
    core::Response resp(200);
    resp.headers.set("Access-Control-Allow-Origin", *origin);
    resp.headers.set("Access-Control-Allow-Credentials", "true");
    resp.headers.set("Access-Control-Allow-Methods", CORS_ALLOW_METHODS);
    resp.headers.set("Access-Control-Allow-Headers", CORS_ALLOW_HEADERS);
    add_vary(resp, "Origin");
    return resp;
}

}  // namespace qiv::web::shell
