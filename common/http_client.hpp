#pragma once
// The one HTTP client of the program (libcurl stays inside the .cpp): GET, POST, PUT and DELETE
// requests to memory with time-outs, JSON helpers, Basic and Digest authentication, downloads
// streamed to a file with their SHA-256 taken on the way, and multipart uploads.
//
// TLS peers are always verified: against the system store, or against the CA file named by
// SSL_CERT_FILE when it is set. Only http and https are spoken, redirects included.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/address_reach.hpp"

namespace qiv::common {

enum class HttpAuthKind { None, Basic, Digest };

// Every request of this client names itself with this header (redirects included), so that the
// console's web console never takes one of the console's own requests, sent to an address some
// setting, peer or redirect gave, for its kiosk on loopback.
inline constexpr const char* CONSOLE_CLIENT_HEADER = "X-QIV-Console-Client";

struct HttpOptions {
    std::chrono::milliseconds timeout{10000};      // the whole request
    std::chrono::milliseconds connect_timeout{0};  // 0: the whole time-out
    std::vector<std::pair<std::string, std::string>> headers;
    HttpAuthKind auth = HttpAuthKind::None;
    std::string user;
    std::string password;
    bool follow_redirects = false;
    std::uint64_t max_body_bytes = 32u << 20;  // answers held in memory; larger ones fail
    bool bypass_proxy = false;                 // ignore the proxies of the environment
    // What the URL (and every redirect) may lead to. Other than Anywhere, each address is
    // checked as the connection to it is opened, so no second lookup can lead elsewhere, and
    // the proxies of the environment are not used. A refused one fails the request with
    // `address_refused`.
    Reach reach = Reach::Anywhere;
    // A deliberate call of this console's own local web console, which needs a loopback caller's
    // rights: sent without CONSOLE_CLIENT_HEADER. Only for addresses the console builds itself.
    bool own_web_console = false;
    // A stop asked of this token ends the request within about a second (error "cancelled"),
    // so a worker that waits on a slow peer can still be ended promptly.
    std::stop_token stop;
};

struct HttpResponse {
    int status = 0;                // 0 when no answer came
    std::string error;             // why no answer came (time-out, refused, TLS, too large); empty otherwise
    bool tls_failed = false;       // the TLS handshake or the peer's verification failed
    bool address_refused = false;  // the address was not one HttpOptions::reach allows
    std::string url;               // where the answer came from, after redirects
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order

    // An answer came and its status is 2xx.
    bool ok() const { return error.empty() && status >= 200 && status < 300; }
    // Last value of a header (name in any case); empty when absent.
    std::string header(std::string_view name) const;
    // The body parsed as JSON; nullopt when it is not JSON.
    std::optional<nlohmann::ordered_json> json() const;
};

HttpResponse http_get(const std::string& url, const HttpOptions& opts = {});

// The parts of an http or https address; nullopt for anything else or a malformed one.
struct HttpUrlParts {
    std::string scheme;  // "http" or "https"
    std::string host;    // without brackets for IPv6
    int port = 0;        // the scheme's default when not given
};
std::optional<HttpUrlParts> parse_http_url(const std::string& url);
// `reference` (a redirect's Location) taken relative to `base`; nullopt when malformed.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);
// Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string percent_encode(std::string_view text);
// `url` with the pairs appended as a query, each key and value percent-encoded.
std::string url_with_query(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& query);
HttpResponse http_post(const std::string& url, std::string body, const std::string& content_type,
                       const HttpOptions& opts = {});
// POST of a compact JSON body with Content-Type application/json.
HttpResponse http_post_json(const std::string& url, const nlohmann::ordered_json& body,
                            const HttpOptions& opts = {});
HttpResponse http_put(const std::string& url, std::string body, const std::string& content_type,
                      const HttpOptions& opts = {});
HttpResponse http_put_json(const std::string& url, const nlohmann::ordered_json& body,
                           const HttpOptions& opts = {});
HttpResponse http_delete(const std::string& url, const HttpOptions& opts = {});

struct HttpDownload {
    int status = 0;
    std::string error;
    bool address_refused = false;  // as HttpResponse
    std::uint64_t bytes = 0;
    std::string sha256_hex;  // of the bytes written
    bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

// GET into `dest`, hashing while it streams (no size cap: a file is not memory). On any failure,
// a non-2xx answer included, no file is left at `dest`.
HttpDownload http_download(const std::string& url, const std::filesystem::path& dest,
                           const HttpOptions& opts = {});

struct MultipartPart {
    std::string name;
    std::string value;                          // text field, or the bytes of an in-memory file
    std::optional<std::filesystem::path> file;  // a file part read from disk
    std::string filename;                       // shown name of a file part
    std::string content_type;
};

HttpResponse http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                 const HttpOptions& opts = {});

}  // namespace qiv::common
