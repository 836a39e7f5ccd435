/*
 * Works on finished responses in two passes: the first picks caching headers from path and content
 * type and turns an unchanged page into a 304, the second compresses the body if that pays off.
 * Each pass runs inside guarded(), so an error in one costs only that pass and the response still
 * goes out. Nothing is kept between requests. Routes that set their own policy also call the
 * no-store helper directly.
 */
#include "web/shell/response_hooks.hpp"

#include "common/crypto.hpp"
#include "common/gzip.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <array>
#include <exception>
#include <utility>

namespace qiv::web::shell {

namespace {

using core::Request;
using core::Response;

constexpr std::string_view kLongCache = "public, max-age=2592000, immutable";        // 30 days
constexpr std::string_view kVersionedCache = "public, max-age=31536000, immutable";  // a year
// The browser may keep a copy but must ask before each use; for pages, the ETag lets that question
// end in a short 304.
constexpr std::string_view kRevalidate = "no-cache, must-revalidate";

// Static files that never change under one name: fonts, images, sounds and vendor files.
constexpr std::array kImmutableSuffixes{".ttf", ".woff", ".woff2", ".png", ".jpg", ".jpeg",
                                        ".svg", ".ico",  ".webp",  ".gif", ".mp3"};
// The leading slash makes these whole file names: "/static/css/all.min.css" matches,
// "/static/css/small.min.css" does not.
constexpr std::array kVendorSuffixes{
    "/mqtt.min.js", "/chart.js",     "/chartjs-adapter-date-fns.js", "/chartjs-plugin-zoom.js",
    "/all.min.css", "/solid.min.css"};
constexpr std::array kImmutableDirs{"/webfonts/", "/icons/"};

// Compared as prefixes, so "text/html; charset=utf-8" counts as "text/html".
constexpr std::array kCompressibleTypes{"text/html",       "text/css",         "application/javascript",
                                        "text/javascript", "application/json", "image/svg+xml"};

constexpr std::size_t kMinGzipBytes = 1024;
constexpr int kGzipLevel = 5;

bool ends_with_any(std::string_view text, const auto& suffixes) {
    for (std::string_view s : suffixes)
        if (text.ends_with(s)) return true;
    return false;
}

bool contains_any(std::string_view text, const auto& parts) {
    for (std::string_view p : parts)
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

bool starts_with_any(std::string_view text, const auto& prefixes) {
    for (std::string_view p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

// Weak comparison: "W/" prefixes do not count; "*" matches any.
bool if_none_match_hits(std::string_view header, std::string_view etag) {
    // Both sides lose the prefix but keep their quotes, so "abc" in the header matches an ETag of
    // W/"abc".
    auto opaque = [](std::string_view tag) {
        if (tag.starts_with("W/") || tag.starts_with("w/")) tag.remove_prefix(2);
        return tag;
    };
    for (const auto& entry : common::split(header, ',')) {
        const std::string tag = common::trim(entry);
        // Empty entries, as left by a stray comma, never match.
        if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(etag))) return true;
    }
    return false;
}

// Runs `change`; when it throws, headers and status go back to what they were. A change sets
// the body last (a move), so the body is never half-changed.
template <class F>
void guarded(const char* name, Response& response, F&& change) {
    // Copied before the change runs, because `change` edits the response in place.
    core::Headers headers = response.headers;
    const int status = response.status;
    try {
        change();
    } catch (const std::exception& e) {
        response.headers = std::move(headers);
        response.status = status;
        // Throttled under a key of its own for each hook, since a lasting fault would otherwise
        // log on every response.
        common::log_throttled(std::string("response-hook-") + name,
                              std::string("⚠️ ") + name + " hook failed: " + e.what());
    }
}

// Under /static/ the path decides for the types listed above and overrides a header the route has
// set. Everywhere else the route's own Cache-Control wins, and only responses without one get a
// default by type or path.
void apply_cache_policy(const Request& req, Response& response) {
    const std::string path = common::to_lower(req.path);
    if (path.find("/static/") != std::string::npos) {
        // Has to come before the suffix tests: as a plain .js file with ?v= the worker script
        // would be cached for a year.
        if (path.find("service-worker") != std::string::npos || path.ends_with("/sw.js")) {
            _no_store_response_headers(response);
            return;
        }
        if (ends_with_any(path, kImmutableSuffixes) || ends_with_any(path, kVendorSuffixes) ||
            contains_any(path, kImmutableDirs)) {
            response.headers.set("Cache-Control", kLongCache);
            return;
        }
        if (path.ends_with(".js") || path.ends_with(".css")) {
            // "app.js?v=12" may be kept for a year because a new number is a new URL; "app.js",
            // "?v=" and a blank value must be revalidated.
            const auto v = req.query_param("v");
            const bool versioned = v && !common::trim(*v).empty();
            response.headers.set("Cache-Control", versioned ? kVersionedCache : kRevalidate);
            return;
        }
    }
    // Static files of other types, such as .json, arrive here too.
    if (response.headers.has("Cache-Control")) return;

    const std::string type = common::to_lower(response.headers.value("Content-Type"));
    if (type.find("text/html") != std::string::npos) {
        response.headers.set("Cache-Control", kRevalidate);
        if (response.status == 200 && (req.method == "GET" || req.method == "HEAD") &&
            response.has_complete_body()) {
            // The hash only tells whether the page has changed. The tag is weak because the same
            // page may go out plain or gzipped, so its bytes can differ.
            const std::string etag = "W/\"" + common::md5_hex(response.body()) + "\"";
            response.headers.set("ETag", etag);
            const auto inm = req.headers.get("If-None-Match");
            if (inm && if_none_match_hits(*inm, etag)) {
                response.status = 304;
                // The old length would describe a body that a 304 does not carry.
                response.headers.erase("Content-Length");
                response.set_body({});
            }
        }
        return;
    }
    if (path.starts_with("/api/")) _no_store_response_headers(response);
}

void apply_gzip(const Request& req, Response& response) {
    // An already encoded body must not be packed twice, and a partial one has a Content-Range that
    // counts the uncompressed bytes. A 304 from the cache policy drops out by its status.
    if (response.status != 200 || (req.method != "GET" && req.method != "POST") ||
        !response.has_complete_body() || response.headers.has("Content-Encoding") ||
        response.headers.has("Content-Range"))
        return;
    const std::string type = common::to_lower(common::trim(response.headers.value("Content-Type")));
    if (!starts_with_any(type, kCompressibleTypes)) return;

    const std::string accept = common::to_lower(req.headers.value("Accept-Encoding"));
    if (accept.find("gzip") == std::string::npos) {
        // This client gets plain text only because it did not offer gzip; Vary tells caches that
        // another client may get different bytes.
        add_vary(response, "Accept-Encoding");
        return;
    }
    // A reference into the response, so it is valid only until set_body() below.
    const std::string& body = response.body();
    if (body.size() < kMinGzipBytes) return;
    auto packed = common::gzip_compress(body, kGzipLevel);
    // Output that is no smaller is thrown away and the plain body is kept.
    if (!packed || packed->size() >= body.size()) return;
    response.headers.set("Content-Encoding", "gzip");
    add_vary(response, "Accept-Encoding");
    response.set_body(std::move(*packed));  // the server sends the length of this body
}

}  // namespace

void _no_store_response_headers(Response& response) {
    response.headers.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    response.headers.set("Pragma", "no-cache");
    response.headers.set("Expires", "0");
}

// With Vary headers "Origin" and "Cookie", adding "Accept-Encoding" leaves a single "Origin,
// Cookie, Accept-Encoding". Names are compared without regard to case.
void add_vary(Response& response, std::string_view token) {
    std::vector<std::string> values;
    for (const auto& [name, value] : response.headers.all())
        if (common::to_lower(name) == "vary") values.push_back(value);
    if (values.empty()) {
        response.headers.set("Vary", std::string(token));
        return;
    }
    std::string vary = common::join(values, ", ");
    const std::string wanted = common::to_lower(token);
    for (const auto& entry : common::split(vary, ','))
        if (common::to_lower(common::trim(entry)) == wanted) {
            // The token is already there, but several headers are still folded into one.
            if (values.size() > 1) response.headers.set("Vary", vary);
            return;
        }
    response.headers.set("Vary", vary + ", " + std::string(token));
}

void cache_policy_hook(const Request& req, Response& response) {
    guarded("cache policy", response, [&] { apply_cache_policy(req, response); });
}

void gzip_hook(const Request& req, Response& response) {
    guarded("gzip", response, [&] { apply_gzip(req, response); });
}

// The order matters: the ETag has to be hashed from the plain body, before gzip replaces it.
std::vector<core::ResponseHook> web_response_hooks() {
    return {cache_policy_hook, gzip_hook};
}

}  // namespace qiv::web::shell
