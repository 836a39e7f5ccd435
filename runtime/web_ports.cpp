/*
 * Decides which ports the web server should listen on, records the ports in use and builds local
 * URLs from them. Environment settings give the wanted ports; choose_listeners() probes them by
 * binding and returns a plan with notes on what was not available. write_effective() stores the
 * ports it is handed as JSON, and the URL helpers prefer that record and fall back to the
 * settings. The functions share no state in memory: the file and the environment are read again
 * when needed.
 */
#include "runtime/web_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace qiv::runtime::web_ports {

namespace {

using common::ordered_json;

// A port setting outside 1..65535 or not a number gives its default.
int env_port(const char* name, int fallback) {
    const auto raw = common::env_get(name);
    if (!raw) return fallback;
    const std::string text = common::trim(*raw);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so end must reach the end of the
    // text: "8080" passes, while "8080x" and "" give the fallback.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return fallback;
    return value;
}

// True only for the standard true words; unset gives the default.
bool env_on(const char* name, bool fallback) {
    const auto raw = common::env_get(name);
    if (!raw) return fallback;
    // The fallback is for an unset variable only; a set value that parse_flag cannot read counts
    // as off, even where the fallback is true.
    return common::parse_flag(*raw).value_or(false);
}

int json_int(const ordered_json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    // Read through double, so 8090.0 gives 8090; 0 stands for a missing or non-numeric field.
    return static_cast<int>(it->get<double>());
}

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string bracket_host(std::string_view host) {
    if (host.empty()) return "127.0.0.1";
    // A colon marks an IPv6 literal, whose own colons would run into the port: "::1" becomes
    // "[::1]", and a bracketed host stays as it is.
    if (host.find(':') != std::string_view::npos && host.front() != '[') return "[" + std::string(host) + "]";
    return std::string(host);
}

}  // namespace

ordered_json Configured::to_json() const {
    return ordered_json{{"http", http},
                        {"https", https},
                        {"legacy_http", legacy_http},
                        {"legacy_https", legacy_https},
                        {"https_enabled", https_enabled},
                        {"legacy_enabled", legacy_enabled}};
}

Configured configured() {
    Configured c;
    c.http = env_port("QIV_HTTP_PORT", DEFAULT_HTTP);
    c.https = env_port("QIV_HTTPS_PORT", DEFAULT_HTTPS);
    c.legacy_http = env_port("QIV_LEGACY_HTTP_PORT", LEGACY_HTTP);
    c.legacy_https = env_port("QIV_LEGACY_HTTPS_PORT", LEGACY_HTTPS);
    // A legacy port equal to the standard one becomes 0, meaning none, so the same port is not
    // planned twice. With QIV_HTTP_PORT=8090 and the legacy port unset, http is 8090 and
    // legacy_http is 0.
    if (c.legacy_http == c.http) c.legacy_http = 0;
    if (c.legacy_https == c.https) c.legacy_https = 0;
    c.https_enabled = env_on("QIV_ENABLE_HTTPS", true);
    c.legacy_enabled = env_on("QIV_LEGACY_PORTS", true);
    return c;
}

ordered_json Effective::to_json() const {
    return ordered_json{{"http", http},
                        {"https", https},
                        {"https_enabled", https_enabled},
                        {"legacy_http", legacy_http},
                        {"legacy_https", legacy_https},
                        {"pid", pid},
                        {"started", started},
                        {"note", note}};
}

std::filesystem::path ports_file(const std::filesystem::path& install_root) {
    const std::filesystem::path root = install_root.empty() ? std::filesystem::path(".") : install_root;
    return root / "Support" / PORTS_FILE_NAME;
}

Effective write_effective(const std::filesystem::path& install_root, int http, int https, bool https_enabled,
                          int legacy_http, int legacy_https, std::string_view note) {
    Effective rec;
    rec.http = http;
    rec.https = https;
    rec.https_enabled = https_enabled;
    rec.legacy_http = legacy_http;
    rec.legacy_https = legacy_https;
    rec.pid = static_cast<long long>(::getpid());
    rec.started = now_seconds();
    rec.note = std::string(note);
    // A failed write is logged and swallowed, so the caller still gets the record with this
    // process's pid and start time.
    try {
        common::write_store(ports_file(install_root),
                            common::dumps(rec.to_json(), common::JsonStyle::Indent2));
    } catch (...) {
        // Readers fall back to the configured ports.
        common::log("⚠️ Web ports record not written: " + common::current_exception_text());
    }
    return rec;
}

std::optional<Effective> read_effective(const std::filesystem::path& install_root,
                                        std::optional<double> max_age_s) {
    const auto text = common::read_file(ports_file(install_root));
    if (!text) return std::nullopt;
    const auto doc = common::parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    Effective rec;
    rec.http = json_int(*doc, "http");
    // json_int gives 0 for a missing or non-numeric port, so this also rejects objects that are
    // not a ports record. The later fields are optional and keep a default when absent or of the
    // wrong type.
    if (rec.http == 0) return std::nullopt;
    rec.https = json_int(*doc, "https");
    rec.legacy_http = json_int(*doc, "legacy_http");
    rec.legacy_https = json_int(*doc, "legacy_https");
    if (const auto it = doc->find("https_enabled"); it != doc->end() && it->is_boolean())
        rec.https_enabled = *it;
    if (const auto it = doc->find("pid"); it != doc->end() && it->is_number()) rec.pid = it->get<long long>();
    if (const auto it = doc->find("started"); it != doc->end() && it->is_number())
        rec.started = it->get<long long>();
    if (const auto it = doc->find("note"); it != doc->end() && it->is_string())
        rec.note = it->get<std::string>();
    // A record without started has it at 0, so its age is the whole Unix time and any ordinary
    // limit rejects it. With a limit of 60, a record started 90 seconds ago is refused and one
    // started exactly 60 seconds ago passes.
    if (max_age_s && static_cast<double>(now_seconds() - rec.started) > *max_age_s) return std::nullopt;
    return rec;
}

Effective effective_or_default(const std::filesystem::path& install_root) {
    // No age limit is passed, so a record of whatever age wins over the settings.
    if (auto rec = read_effective(install_root)) return *rec;
    const Configured c = configured();
    Effective rec;
    rec.http = c.http;
    rec.https = c.https;
    rec.https_enabled = c.https_enabled;
    rec.legacy_http = c.legacy_http;
    rec.legacy_https = c.legacy_https;
    return rec;
}

std::vector<int> candidate_http_ports(const std::filesystem::path& install_root) {
    std::vector<int> out;
    // A repeated port keeps its first place, and 0 is dropped. With 8090 on record and default
    // settings the calls add 8090, then 80, and skip 8090 twice.
    const auto add = [&out](int port) {
        if (port > 0 && std::find(out.begin(), out.end(), port) == out.end()) out.push_back(port);
    };
    if (const auto rec = read_effective(install_root)) add(rec->http);
    const Configured c = configured();
    add(c.http);
    add(c.legacy_http != 0 ? c.legacy_http : LEGACY_HTTP);
    add(LEGACY_HTTP);
    return out;
}

std::string url_for(std::string_view scheme, std::string_view host, int port, std::string_view path) {
    // Every scheme but https, in whatever letter case, is treated as http.
    const bool https = common::to_lower(scheme) == "https";
    const int default_port = https ? DEFAULT_HTTPS : DEFAULT_HTTP;
    std::string url = https ? "https://" : "http://";
    url += bracket_host(host);
    if (port != 0 && port != default_port) url += ":" + std::to_string(port);
    if (path.empty() || path.front() != '/') url += '/';
    url += path;
    return url;
}

std::string local_http_url(const std::filesystem::path& install_root, std::string_view path) {
    const int port = effective_or_default(install_root).http;
    // A negative port read from the file is replaced by 80.
    return url_for("http", "127.0.0.1", port > 0 ? port : DEFAULT_HTTP, path);
}

std::vector<std::string> local_http_urls(const std::filesystem::path& install_root, std::string_view path) {
    std::vector<std::string> out;
    for (const int port : candidate_http_ports(install_root))
        out.push_back(url_for("http", "127.0.0.1", port, path));
    return out;
}

std::pair<bool, std::string> can_bind(int port, std::string_view host) {
    const std::string h = host.empty() ? "0.0.0.0" : std::string(host);
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
    // The address must be numeric, since inet_pton resolves no names: "localhost" has no colon,
    // goes to the IPv4 branch and is reported as invalid.
    if (h.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) != 1) return {false, "invalid address: " + h};
        len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) return {false, "invalid address: " + h};
        len = sizeof(sockaddr_in);
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {false, std::strerror(errno)};
    // SO_REUSEADDR lets the probe succeed while old connections on the port are in TIME_WAIT; a
    // port with an active listener still fails on Linux.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int err = 0;
    // listen() is part of the test because, with SO_REUSEADDR, Linux lets bind() succeed on a port
    // that another such socket has bound but is not listening on. errno is copied before close()
    // can change it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0) err = errno;
    ::close(fd);
    if (err == 0) return {true, ""};
    if (err == EACCES || err == EPERM) {
        return {false, std::string("permission denied (privileged port; on Linux set "
                                   "net.ipv4.ip_unprivileged_port_start=80): ") +
                           std::strerror(err)};
    }
    return {false, std::strerror(err)};
}

ordered_json ListenerPlan::to_json() const {
    return ordered_json{{"http", http},
                        {"http_legacy", http_legacy},
                        {"https", https},
                        {"https_legacy", https_legacy},
                        {"https_enabled", https_enabled},
                        {"notes", notes}};
}

ListenerPlan choose_listeners(const std::filesystem::path& /*install_root*/) {
    const Configured c = configured();
    ListenerPlan plan;
    // One scheme: the standard port, else its legacy port; beside a standard port, the legacy
    // one when enabled and free.
    const auto plan_scheme = [&](const char* label, int standard, int legacy, int last_fallback, int& chosen,
                                 int& chosen_legacy) {
        chosen = standard;
        chosen_legacy = 0;
        // If port 80 is taken and legacy is 8090, chosen becomes 8090, chosen_legacy stays 0 and a
        // note gives the reason. The fallback itself is not probed.
        if (auto [ok, reason] = can_bind(standard); !ok) {
            const int fallback = legacy != 0 ? legacy : last_fallback;
            plan.notes.push_back(std::string(label) + " :" + std::to_string(standard) + " not available (" +
                                 reason + ") - falling back to :" + std::to_string(fallback));
            chosen = fallback;
            return;
        }
        // legacy_enabled governs only this extra port; the fallback above is used whatever it
        // says.
        if (!c.legacy_enabled || legacy == 0) return;
        if (auto [ok, reason] = can_bind(legacy); ok) {
            chosen_legacy = legacy;
        } else {
            plan.notes.push_back("legacy " + std::string(label) + " :" + std::to_string(legacy) +
                                 " not available (" + reason + ") - not opened");
        }
    };
    plan_scheme("HTTP", c.http, c.legacy_http, LEGACY_HTTP, plan.http, plan.http_legacy);
    plan.https_enabled = c.https_enabled;
    // With HTTPS off, both its ports stay 0.
    if (c.https_enabled)
        plan_scheme("HTTPS", c.https, c.legacy_https, LEGACY_HTTPS, plan.https, plan.https_legacy);
    return plan;
}

}  // namespace qiv::runtime::web_ports
