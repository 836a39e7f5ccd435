#pragma once
// Which TCP ports the web console listens on (standard 80/443, legacy 8090/8443), the record of
// the ports it actually bound (Support/web_ports.json) and the local URLs built from it.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::runtime::web_ports {

inline constexpr int DEFAULT_HTTP = 80;
inline constexpr int DEFAULT_HTTPS = 443;
inline constexpr int LEGACY_HTTP = 8090;
inline constexpr int LEGACY_HTTPS = 8443;
inline constexpr const char* PORTS_FILE_NAME = "web_ports.json";

// The ports asked for through QIV_HTTP_PORT, QIV_HTTPS_PORT, QIV_LEGACY_HTTP_PORT,
// QIV_LEGACY_HTTPS_PORT, QIV_ENABLE_HTTPS and QIV_LEGACY_PORTS.
struct Configured {
    int http = DEFAULT_HTTP;
    int https = DEFAULT_HTTPS;
    int legacy_http = LEGACY_HTTP;    // 0 when equal to the standard one
    int legacy_https = LEGACY_HTTPS;  // 0 when equal to the standard one
    bool https_enabled = true;
    bool legacy_enabled = true;
    nlohmann::ordered_json to_json() const;
};
Configured configured();

// The record of web_ports.json (the ports bound by the running web console).
struct Effective {
    int http = 0;
    int https = 0;
    bool https_enabled = false;
    int legacy_http = 0;
    int legacy_https = 0;
    long long pid = 0;
    long long started = 0;  // Unix seconds
    std::string note;
    nlohmann::ordered_json to_json() const;
};

std::filesystem::path ports_file(const std::filesystem::path& install_root);

// Writes the record (indent 2, atomically); returns it. Never throws.
Effective write_effective(const std::filesystem::path& install_root, int http, int https = 0,
                          bool https_enabled = false, int legacy_http = 0, int legacy_https = 0,
                          std::string_view note = "");

// The file's record when it holds an object with a non-zero "http" (and, with max_age_s, when
// "started" is at most that old).
std::optional<Effective> read_effective(const std::filesystem::path& install_root,
                                        std::optional<double> max_age_s = std::nullopt);

// The file's record, else the configured ports.
Effective effective_or_default(const std::filesystem::path& install_root);

// Effective HTTP port, configured HTTP port, configured legacy HTTP port (8090 when 0), 8090:
// each once, in that order.
std::vector<int> candidate_http_ports(const std::filesystem::path& install_root);

// "http[s]://host[:port]/path"; the port is left out when it is the scheme's default (or 0), an
// IPv6 host is bracketed, an empty host is 127.0.0.1.
std::string url_for(std::string_view scheme, std::string_view host, int port, std::string_view path = "/");

std::string local_http_url(const std::filesystem::path& install_root, std::string_view path = "/");
std::vector<std::string> local_http_urls(const std::filesystem::path& install_root,
                                         std::string_view path = "/");

// Probe: bind and listen on a TCP socket, then close it. (ok, reason).
std::pair<bool, std::string> can_bind(int port, std::string_view host = "0.0.0.0");

struct ListenerPlan {
    int http = 0;
    int http_legacy = 0;
    int https = 0;
    int https_legacy = 0;
    bool https_enabled = false;
    std::vector<std::string> notes;
    nlohmann::ordered_json to_json() const;
};
ListenerPlan choose_listeners(const std::filesystem::path& install_root);

}  // namespace qiv::runtime::web_ports
