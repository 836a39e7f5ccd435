/*
 * Holds the values routes and hooks work with: lookups over a request that has already been
 * parsed, builders that choose how a response's body will be produced, and the text decoding
 * behind them. The builders send nothing: file() opens a descriptor, stream() and sse() store
 * callbacks, and the others fill the body. apply_range() later narrows a file response, so it has
 * to run before the offset and length are used. A request owns its temporary uploads and its
 * session record; save_to() moves an upload out before the destructor deletes what is left.
 */
#include "web/core/http.hpp"

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <new>
#include <system_error>

namespace qiv::web::core {

namespace fs = std::filesystem;

namespace {

// The size test comes first because std::equal reads as many characters of `b` as `a` has. The
// casts matter: std::tolower is undefined for a negative char, which bytes above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Names compare case-sensitively, unlike header names, and the first of several equal names wins.
std::optional<std::string> find_param(const Params& params, std::string_view name) {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return std::nullopt;
}

}  // namespace

// ---- Headers

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : items_)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// The fallback stands in only for an absent header; one present with an empty value gives the
// empty string.
std::string Headers::value(std::string_view name, std::string_view fallback) const {
    auto v = get(name);
    return v ? *v : std::string(fallback);
}

bool Headers::has(std::string_view name) const {
    return get(name).has_value();
}

// Erasing first drops every spelling of the name, and the new entry goes to the end of the list
// rather than to the old place. `name` and `value` must not be views into this list, since the
// erase would leave them dangling.
void Headers::set(std::string_view name, std::string_view value) {
    erase(name);
    items_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
    items_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(items_, [&](const auto& item) { return iequals(item.first, name); });
}

// ---- UploadedFile

namespace {

// Copies `from` to a new file beside `dest` and renames it over `dest`: whatever `dest` names,
// a link included, is replaced and never written through.
bool copy_over(const fs::path& from, const fs::path& dest, std::string* error) {
    // The process id separates processes and the counter separates threads, so copies to the same
    // `dest` get different part names, such as ".a.pdf.part-1234-0" and ".a.pdf.part-1234-1". The
    // part sits in the directory of `dest` because rename() works only within one file system.
    static std::atomic<unsigned> counter{0};
    const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
    const fs::path part = dir / ("." + dest.filename().string() + ".part-" + std::to_string(::getpid()) +
                                 "-" + std::to_string(counter.fetch_add(1)));
    const auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        return false;
    };
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(from.string());
    struct stat st {};
    ::fstat(in, &st);
    // O_EXCL makes an existing part name an error instead of writing into it. The file stays
    // private to its owner until fchmod gives it the source's permission bits.
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // The message is built before the close, which could change errno.
        const bool ok = fail(part.string());
        ::close(in);
        return ok;
    }
    ::fchmod(out, st.st_mode & 0777);
    char buf[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = fail(from.string());
            break;
        }
        // write() may take less than it was given: if 40000 of 65536 bytes go out, `done` becomes
        // 40000 and the next turn writes the other 25536. A signal's EINTR just repeats the call.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) ok = fail(part.string());
            if (w > 0) done += w;
        }
        if (!ok) break;
    }
    // The data is flushed before the rename, so that after a crash the final name does not point
    // to a file whose contents never reached the disk. Testing `ok` first keeps the message of the
    // earliest failure.
    if (ok && ::fsync(out) != 0) ok = fail(part.string());
    ::close(out);
    ::close(in);
    if (ok && ::rename(part.c_str(), dest.c_str()) != 0) ok = fail(dest.string());
    // The rename is the last step that can fail, so on failure `dest` is as it was and only the
    // part has to go.
    if (!ok) ::unlink(part.c_str());
    return ok;
}

}  // namespace

// Any failed rename, not only one across file systems, falls through to the copy, and `error` is
// filled only when that fails too. A directory that could not be created shows up the same way.
// `path` keeps its old value after success, which does no harm: removing a missing file in the
// request's destructor is not an error.
bool UploadedFile::save_to(const fs::path& dest, std::string* error) const {
    std::error_code ec;
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ec);
    // A rename replaces a link at `dest` rather than following it.
    fs::rename(path, dest, ec);
    if (!ec) return true;
    if (!copy_over(path, dest, error)) return false;
    fs::remove(path, ec);
    return true;
}

// ---- Request

struct Request::State {
    // Starts as an empty object, since a default json value would be null. The type lives here
    // because the header sees only the forward declaration of json.
    json session = json::object();
};

// session() dereferences the state without a check, so each new request gets one here. A
// moved-from request has lost it, and session() must not be called on that.
Request::Request() : state_(std::make_unique<State>()) {}
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&& other) noexcept {
    // Our own upload files go with the old request, as they would with its destructor.
    if (this != &other) {
        // Destroying and rebuilding in place runs the file removal in one spot, the destructor.
        // The move constructor is noexcept, so the object cannot be left destroyed; it also
        // empties the other's `files`, so that request will not delete uploads it gave away.
        this->~Request();
        new (this) Request(std::move(other));
    }
    return *this;
}

// The error_code overload of remove keeps a failed deletion from throwing out of a destructor.
Request::~Request() {
    for (const auto& f : files) {
        std::error_code ec;
        if (!f.path.empty()) fs::remove(f.path, ec);
    }
}

std::optional<std::string> Request::query_param(std::string_view name) const {
    return find_param(query, name);
}
std::optional<std::string> Request::form_field(std::string_view name) const {
    return find_param(form, name);
}
std::string Request::param(std::string_view name) const {
    return find_param(path_params, name).value_or("");
}

// The pointer leads into `files` and is good only until that vector changes or is destroyed. The
// first part with the field name wins; null means there is none.
const UploadedFile* Request::file(std::string_view field) const {
    for (const auto& f : files)
        if (f.field == field) return &f;
    return nullptr;
}

// Parses the header anew on each call. Cookie names compare case-sensitively, and the first match
// wins.
std::optional<std::string> Request::cookie(std::string_view name) const {
    auto header = headers.get("Cookie");
    if (!header) return std::nullopt;
    for (auto& [k, v] : parse_cookie_header(*header))
        if (k == name) return v;
    return std::nullopt;
}

// "example.org:8080" gives "example.org" and "[::1]:8080" gives "::1", as the brackets are needed
// to tell the address's colons from the port's. A missing closing bracket returns the text as it
// came.
std::string Request::host_without_port() const {
    std::string host = common::trim(headers.value("Host"));
    if (!host.empty() && host.front() == '[') {
        auto end = host.find(']');
        return end == std::string::npos ? host : host.substr(1, end - 1);
    }
    auto colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// Compares text, covering ::1, all of 127.x.x.x and its IPv4-mapped form "::ffff:127.x.x.x".
bool Request::peer_is_loopback() const {
    std::string a = common::to_lower(peer_address);
    return a == "::1" || a.rfind("127.", 0) == 0 || a.rfind("::ffff:127.", 0) == 0;
}

std::optional<ordered_json> Request::json_body() const {
    return parse_json_body(body);
}

// A single pass without recursion or allocation, so it costs little even on hostile nesting. With
// a limit of 2, "[[1]]" passes and "[[[" fails at the third bracket. True does not mean valid
// JSON: bracket kinds are not matched, and that is left to the parser.
bool json_depth_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that an escaped quote does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Stops at the first bracket too deep, without reading the rest. The test for a depth
            // above 0 below keeps a surplus closing bracket from wrapping the unsigned counter.
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::optional<ordered_json> parse_json_body(std::string_view text) {
    // The parser's tree of a deep body costs far more memory than its text.
    if (text.empty() || !json_depth_within(text)) return std::nullopt;
    return common::parse_json(text);
}

json& Request::session() {
    return state_->session;
}
const json& Request::session() const {
    return state_->session;
}

// ---- Response

Response Response::json(const ordered_json& value, int status) {
    Response r(status);
    r.headers.set("Content-Type", "application/json");
    r.body_ = common::dumps(value, common::JsonStyle::Compact);
    return r;
}

Response Response::json(const nlohmann::json& value, int status) {
    Response r(status);
    r.headers.set("Content-Type", "application/json");
    r.body_ = common::dumps(value, common::JsonStyle::Compact);
    return r;
}

Response Response::text(std::string body, int status, std::string_view content_type) {
    Response r(status);
    r.headers.set("Content-Type", content_type);
    r.body_ = std::move(body);
    return r;
}

Response Response::html(std::string body, int status) {
    return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::redirect(std::string_view location, int status) {
    Response r(status);
    r.headers.set("Location", location);
    r.headers.set("Content-Type", "text/html; charset=utf-8");
    r.body_ = "Redirecting to " + std::string(location);
    return r;
}

Response Response::file(const fs::path& path, std::string_view content_type, std::string_view download_name) {
    // Opened once here and read by the server: no second lookup, and a FIFO never blocks the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return text("Not Found", 404);
    // Copies of the response share the descriptor, and the deleter closes it with the last one.
    // Taking ownership before the checks below means the 404 return closes it as well.
    std::shared_ptr<const int> handle(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
    struct stat st {};
    // Checks the opened descriptor, not the path, so type and size belong to the very file that
    // will be read. Directories, FIFOs and devices answer 404.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return text("Not Found", 404);
    Response r(200);
    r.kind_ = Kind::File;
    r.file_path_ = path;
    r.file_offset_ = 0;
    r.file_length_ = static_cast<std::uint64_t>(st.st_size);
    r.file_fd_ = std::move(handle);
    r.headers.set("Content-Type",
                  content_type.empty() ? guess_content_type(path) : std::string(content_type));
    r.headers.set("Accept-Ranges", "bytes");
    if (!download_name.empty()) {
        std::string name(download_name);
        for (char& c : name)
            if (c == '"' || c == '\\') c = '_';  // keeps the quoted value intact
        r.headers.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    }
    return r;
}

Response Response::stream(ChunkSource next_chunk, std::string_view content_type) {
    Response r(200);
    r.kind_ = Kind::Stream;
    r.chunks_ = std::move(next_chunk);
    r.headers.set("Content-Type", content_type);
    return r;
}

Response Response::sse(SseOpen on_open, SseOptions options) {
    Response r(200);
    r.kind_ = Kind::Sse;
    r.sse_open_ = std::move(on_open);
    r.sse_options_ = options;
    r.headers.set("Content-Type", "text/event-stream");
    r.headers.set("Cache-Control", "no-cache");
    // Asks an nginx proxy not to buffer the response, which would hold events back.
    r.headers.set("X-Accel-Buffering", "no");
    return r;
}

// With 1000 bytes, "bytes=0-499" sends 500 bytes from offset 0, "bytes=900-" the last 100, and
// "bytes=1000-" gives 416. A header that is malformed or has its end before its start is ignored,
// leaving the whole file with 200. The status test also makes a second call do nothing once a
// range was applied.
void Response::apply_range(std::string_view range_header) {
    if (kind_ != Kind::File || status != 200) return;
    std::string spec = common::trim(range_header);
    const std::uint64_t total = file_length_;
    // Turns the file response into a complete one with an empty body; Content-Range tells the
    // client the real size.
    auto unsatisfiable = [&] {
        status = 416;
        kind_ = Kind::Complete;
        body_.clear();
        headers.set("Content-Range", "bytes */" + std::to_string(total));
    };
    if (spec.rfind("bytes=", 0) != 0) return;  // unknown unit: whole file
    spec = common::trim(spec.substr(6));
    if (spec.find(',') != std::string::npos) return;  // several ranges: whole file
    auto dash = spec.find('-');
    if (dash == std::string::npos) return;
    std::string a = common::trim(spec.substr(0, dash));
    std::string b = common::trim(spec.substr(dash + 1));
    // The whole text has to be digits: trailing characters, a sign or a number too large for 64
    // bits all fail.
    auto parse = [](const std::string& s, std::uint64_t& out) {
        if (s.empty()) return false;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && p == s.data() + s.size();
    };
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (a.empty()) {  // suffix: the last N bytes
        std::uint64_t n = 0;
        if (!parse(b, n)) return;
        if (n == 0 || total == 0) return unsatisfiable();
        // Of 1000 bytes, "bytes=-200" starts at 800; a suffix longer than the file starts at 0
        // instead of wrapping below it.
        first = n >= total ? 0 : total - n;
        last = total - 1;
    } else {
        if (!parse(a, first)) return;
        if (b.empty()) {
            last = total == 0 ? 0 : total - 1;
        } else if (!parse(b, last) || last < first) {
            return;
        }
        // Must come before the clamp: past this test `total` is at least 1, so `total - 1` cannot
        // wrap. An empty file always ends here, whatever the start.
        if (first >= total) return unsatisfiable();
        last = std::min(last, total - 1);
    }
    status = 206;
    file_offset_ = first;
    file_length_ = last - first + 1;
    headers.set("Content-Range",
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
}

// ---- helpers

std::string url_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A '%' without two characters after it, or with a pair from_hex rejects, is copied as it
        // stands. Decoded bytes are appended directly, so "%2B" stays a plus even with
        // plus_as_space, and "%2541" becomes "%41" without a second decoding.
        if (c == '%' && i + 2 < text.size()) {
            if (auto byte = common::from_hex(text.substr(i + 1, 2))) {
                out += *byte;
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

// Escapes separators such as '/', '&' and '=' too, so pass one component, not a whole URL. The
// unsigned loop variable keeps both hex indexes within 0 to 15: byte 0xE9 gives "%E9".
std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// A literal plus goes through url_encode, so it stays distinct from a space: "a b+c" becomes
// "a+b%2Bc".
std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == ' ') {
            out.push_back('+');
        } else {
            out += url_encode(std::string_view(reinterpret_cast<const char*>(&c), 1));
        }
    }
    return out;
}

// Splits before decoding, so an encoded '&' or '=' stays inside its value: "a=1&&b&c=x%26y" gives
// a="1", b="" and c="x&y". Only the first '=' separates, and repeated names are all kept in order.
Params parse_urlencoded(std::string_view text) {
    Params out;
    for (const auto& part : common::split(text, '&')) {
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string::npos) {
            out.emplace_back(url_decode(part, true), "");
        } else {
            out.emplace_back(url_decode(std::string_view(part).substr(0, eq), true),
                             url_decode(std::string_view(part).substr(eq + 1), true));
        }
    }
    return out;
}

// Values are not percent-decoded. Pieces without '=' or with an empty name are dropped.
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& part : common::split(header, ';')) {
        auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        std::string name = common::trim(std::string_view(part).substr(0, eq));
        std::string value = common::trim(std::string_view(part).substr(eq + 1));
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

std::string guess_content_type(const fs::path& path) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
        {".mp4", "video/mp4"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".pem", "application/x-pem-file"},
        {".zip", "application/zip"},
        {".pdf", "application/pdf"},
    };
    // Only the last extension counts, in any case: "photo.JPG" is image/jpeg. A name like ".html"
    // has no extension for std::filesystem and gets the fallback.
    std::string ext = common::to_lower(path.extension().string());
    for (const auto& [e, type] : table)
        if (ext == e) return type;
    return "application/octet-stream";
}

// A status missing from this list still gets a phrase: 429, for one, gives "Unknown".
std::string reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 426:
            return "Upgrade Required";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

}  // namespace qiv::web::core
