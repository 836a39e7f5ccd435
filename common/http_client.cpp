/*
 * Sends HTTP requests through libcurl and turns each answer into a plain result object.
 * open_request makes the handle, its headers and its address guard and has prepare apply the
 * shared options; the verb then adds its own, and perform runs the transfer into memory.
 * http_download shares that start but runs its own transfer, because its body goes to a file and a
 * hash. During a transfer curl calls on_body, on_header, on_progress and open_checked_socket,
 * whose state must outlive it. The URL helpers at the end send nothing.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace qiv::common {

namespace {

// libcurl wants its global set-up finished before a handle is made. call_once also holds back
// threads that arrive while the first is still at it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Where the body of an answer goes.
struct Sink {
    // When this is set the body goes to memory and `limit` applies. When it is null, `file`,
    // `hash` and `easy` must all be set.
    std::string* memory = nullptr;
    std::uint64_t limit = 0;
    bool too_large = false;
    std::FILE* file = nullptr;
    EVP_MD_CTX* hash = nullptr;
    std::uint64_t written = 0;
    bool write_failed = false;
    CURL* easy = nullptr;
};

// Curl takes any return other than the byte count as a failure and ends the transfer; the flag set
// just before tells the caller why.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->memory) {
        // Tested before appending, so the string never outgrows the limit. A body of exactly
        // `limit` bytes still passes.
        if (sink->memory->size() + n > sink->limit) {
            sink->too_large = true;
            return 0;  // aborts the transfer
        }
        sink->memory->append(data, n);
        return n;
    }
    // Asked per block: an authentication or redirect answer may come before the file.
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return n;  // an error page is not the file
    // The same block is written and hashed, so the digest needs no second pass over the file.
    if (std::fwrite(data, 1, n, sink->file) != n || EVP_DigestUpdate(sink->hash, data, n) != 1) {
        sink->write_failed = true;
        return 0;
    }
    sink->written += n;
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new answer (after a redirect or a 100 Continue)
        return n;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped here.
    if (colon == std::string_view::npos) return n;
    // Names are kept in lower case, which HttpResponse::header relies on. The split is at the
    // first colon, so a value such as a URL keeps its own.
    headers->emplace_back(to_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return n;
}

constexpr const char* kCancelled = "cancelled";

// The address check of one request: curl asks for each socket it connects, redirects and
// every address of a name included, so what is checked is what is connected.
struct ReachGuard {
    Reach reach = Reach::Anywhere;
    std::string refused;  // the first refusal
};

// CURL_SOCKET_BAD makes curl give up this address only. It may go on to another address of the
// same name, so a recorded refusal does not by itself mean that the request failed.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* guard = static_cast<ReachGuard*>(user);
    if (auto refused = refused_address(&address->addr, guard->reach)) {
        if (guard->refused.empty()) guard->refused = "address not allowed: " + *refused;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the connection from leaking into programs the process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which perform reports as
// "cancelled".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Settings every request shares; false with `error` set when one is refused.
bool prepare(CURL* c, const std::string& url, const HttpOptions& opts, curl_slist* headers, ReachGuard* guard,
             std::string& error) {
    // Keeps the first failure only. Later options are still set, and the single check at the end
    // decides.
    const auto set = [&](CURLcode rc) {
        if (rc != CURLE_OK && error.empty()) error = curl_easy_strerror(rc);
    };
    set(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));  // time-outs without SIGALRM: threads
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count())));
    // Zero or less means the overall time-out applies to connecting as well. Passed on as it is, 0
    // would select curl's own default.
    const auto connect = opts.connect_timeout.count() > 0 ? opts.connect_timeout : opts.timeout;
    set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count())));
    set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L));
    set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
        set(curl_easy_setopt(c, CURLOPT_CAINFO, ca));
    if (headers) set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers));
    // Through a proxy curl would connect to the proxy, and the guard would judge that address and
    // not the target's. A limited reach therefore switches proxies off too; "*" matches every
    // host.
    if (opts.bypass_proxy || opts.reach != Reach::Anywhere) set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
    if (opts.reach != Reach::Anywhere) {
        guard->reach = opts.reach;
        set(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket));
        set(curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, guard));
    }
    // The handle keeps a pointer into `opts`, so `opts` must stay alive until the transfer is
    // over. Curl calls the progress function only while NOPROGRESS is 0.
    if (opts.stop.stop_possible()) {
        set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
        set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress));
        set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&opts.stop)));
    }
    if (opts.auth != HttpAuthKind::None) {
        set(curl_easy_setopt(c, CURLOPT_HTTPAUTH,
                             opts.auth == HttpAuthKind::Basic ? CURLAUTH_BASIC : CURLAUTH_DIGEST));
        set(curl_easy_setopt(c, CURLOPT_USERNAME, opts.user.c_str()));
        set(curl_easy_setopt(c, CURLOPT_PASSWORD, opts.password.c_str()));
    }
    return error.empty();
}

Slist header_list(const HttpOptions& opts, const std::string& content_type = "") {
    // curl_slist_append copies the text, so the temporary strings may go at once, and it returns
    // the head of the list, null at first.
    curl_slist* list = nullptr;
    if (!content_type.empty()) list = curl_slist_append(list, ("Content-Type: " + content_type).c_str());
    for (const auto& [name, value] : opts.headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    if (!opts.own_web_console)
        list = curl_slist_append(list, (std::string(CONSOLE_CLIENT_HEADER) + ": 1").c_str());
    return Slist(list);
}

struct Prepared {
    Easy easy;
    Slist headers;  // these live as long as the handle that points at them
    // On the heap because prepare gives curl its bare address: moving a Prepared out of
    // open_request must not move the guard.
    std::unique_ptr<ReachGuard> guard = std::make_unique<ReachGuard>();
};

// A handle with the settings every request shares; nothing with `error` set when refused.
std::optional<Prepared> open_request(const std::string& url, const HttpOptions& opts, std::string& error,
                                     const std::string& content_type = "") {
    global_init();
    Prepared p{Easy(curl_easy_init()), header_list(opts, content_type)};
    if (!p.easy) {
        error = "curl_easy_init failed";
        return std::nullopt;
    }
    if (!prepare(p.easy.get(), url, opts, p.headers.get(), p.guard.get(), error)) return std::nullopt;
    return p;
}

// Runs a prepared request whose body goes to memory.
HttpResponse perform(const Prepared& p, const HttpOptions& opts) {
    CURL* c = p.easy.get();
    HttpResponse r;
    Sink sink;
    sink.memory = &r.body;
    sink.limit = opts.max_body_bytes;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    // Asked before the start so that a request cancelled earlier opens no connection.
    if (opts.stop.stop_requested()) {
        r.error = kCancelled;
        return r;
    }
    const CURLcode rc = curl_easy_perform(c);
    // The address after any redirects, read before the error check so that a failed transfer can
    // report it too.
    if (char* effective = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        r.url = effective;
    if (rc != CURLE_OK) {
        r.address_refused = !p.guard->refused.empty();
        // An oversized body ends as a general write error and a refused address as a connection
        // error, so the causes noted by the callbacks come before curl's own text.
        r.error = sink.too_large ? "response larger than " + std::to_string(opts.max_body_bytes) + " bytes"
                  : r.address_refused               ? p.guard->refused
                  : rc == CURLE_ABORTED_BY_CALLBACK ? kCancelled
                                                    : curl_easy_strerror(rc);
        r.tls_failed = rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION;
        // What arrived before the failure is dropped, so a cut-off body cannot pass for an answer.
        r.body.clear();
        return r;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A status such as 404 is no failed transfer: it is returned with its body and without an
    // error text.
    r.status = static_cast<int>(status);
    return r;
}

HttpResponse failed(std::string error) {
    HttpResponse r;
    r.error = std::move(error);
    return r;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    const std::string want = to_lower(name);
    // Searched from the back, so the last of several headers with one name wins. A missing header
    // gives an empty string.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (it->first == want) return it->second;
    return {};
}

std::optional<nlohmann::ordered_json> HttpResponse::json() const {
    return parse_json(body);
}

HttpResponse http_get(const std::string& url, const HttpOptions& opts) {
    std::string error;
    auto r = open_request(url, opts, error);
    if (!r) return failed(error);
    curl_easy_setopt(r->easy.get(), CURLOPT_HTTPGET, 1L);
    return perform(*r, opts);
}

namespace {

// A request that carries `body`; `method` other than POST replaces the verb, redirects included.
HttpResponse send_body(const char* method, const std::string& url, const std::string& body,
                       const std::string& content_type, const HttpOptions& opts) {
    std::string error;
    auto r = open_request(url, opts, error, content_type);
    if (!r) return failed(error);
    CURL* c = r->easy.get();
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body be empty or hold zero bytes. Curl does not copy what
    // POSTFIELDS points at, so `body` has to live until perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    if (std::string_view(method) != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    return perform(*r, opts);
}

}  // namespace

HttpResponse http_post(const std::string& url, std::string body, const std::string& content_type,
                       const HttpOptions& opts) {
    return send_body("POST", url, body, content_type, opts);
}

HttpResponse http_post_json(const std::string& url, const nlohmann::ordered_json& body,
                            const HttpOptions& opts) {
    return http_post(url, dumps(body, JsonStyle::Compact), "application/json", opts);
}

HttpResponse http_put(const std::string& url, std::string body, const std::string& content_type,
                      const HttpOptions& opts) {
    return send_body("PUT", url, body, content_type, opts);
}

HttpResponse http_put_json(const std::string& url, const nlohmann::ordered_json& body,
                           const HttpOptions& opts) {
    return http_put(url, dumps(body, JsonStyle::Compact), "application/json", opts);
}

HttpResponse http_delete(const std::string& url, const HttpOptions& opts) {
    std::string error;
    auto r = open_request(url, opts, error);
    if (!r) return failed(error);
    CURL* c = r->easy.get();
    // HTTPGET sets up a request without a body; the next option only swaps the word GET for
    // DELETE.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    return perform(*r, opts);
}

HttpDownload http_download(const std::string& url, const std::filesystem::path& dest,
                           const HttpOptions& opts) {
    HttpDownload d;
    auto r = open_request(url, opts, d.error);
    if (!r) return d;
    CURL* c = r->easy.get();
    // Opened only once the options were accepted, so a refused request leaves an existing file as
    // it was. From here on its old content is gone, whatever the outcome.
    std::FILE* file = std::fopen(dest.c_str(), "wb");
    if (!file) {
        d.error = "cannot write " + dest.string();
        return d;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Sink sink;
    sink.file = file;
    sink.hash = hash.get();
    // on_body asks this handle for the status, to keep error pages out of the file.
    sink.easy = c;
    std::vector<std::pair<std::string, std::string>> response_headers;
    bool ok = hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1;
    CURLcode rc = CURLE_OK;
    if (ok) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &response_headers);
        rc = curl_easy_perform(c);
    }
    // fclose writes out what is still buffered, so a full disk may show only now. It also runs
    // when the hash failed and no transfer took place.
    const bool closed = std::fclose(file) == 0;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    d.status = static_cast<int>(status);
    if (!ok) {
        d.error = "hash init failed";
    } else if (sink.write_failed || !closed) {
        // Tested before `rc`, because stopping from on_body also makes curl report an error, with
        // a less useful text.
        d.error = "cannot write " + dest.string();
    } else if (rc != CURLE_OK) {
        d.address_refused = !r->guard->refused.empty();
        d.error = d.address_refused ? r->guard->refused : curl_easy_strerror(rc);
    }
    // The digest is finished only for a good result. Otherwise the file is removed, as it may hold
    // part of a body, or nothing when on_body passed over an error page.
    if (d.ok()) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(hash.get(), digest, &len);
        d.sha256_hex = to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
        d.bytes = sink.written;
    } else {
        std::error_code ec;
        // A failure to remove is ignored, so `d.error` keeps telling about the download.
        std::filesystem::remove(dest, ec);
    }
    return d;
}

HttpResponse http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                 const HttpOptions& opts) {
    std::string error;
    auto r = open_request(url, opts, error);
    if (!r) return failed(error);
    CURL* c = r->easy.get();
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c));
    for (const auto& p : parts) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, p.name.c_str());
        CURLcode rc = CURLE_OK;
        if (p.file) {
            // Curl reads the file during the transfer, not here, and offers its base name as the
            // file name unless `p.filename` replaces it.
            rc = curl_mime_filedata(part, p.file->c_str());
            if (rc == CURLE_OK && !p.filename.empty()) rc = curl_mime_filename(part, p.filename.c_str());
        } else {
            // Copied by curl, and with its size given, so the value may hold zero bytes.
            rc = curl_mime_data(part, p.value.data(), p.value.size());
            if (rc == CURLE_OK && !p.filename.empty()) rc = curl_mime_filename(part, p.filename.c_str());
        }
        if (rc == CURLE_OK && !p.content_type.empty()) rc = curl_mime_type(part, p.content_type.c_str());
        if (rc != CURLE_OK)
            return failed(std::string("multipart part ") + p.name + ": " + curl_easy_strerror(rc));
    }
    // This option makes the request a POST and lets curl write the Content-Type with its boundary,
    // which is why open_request was given none.
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    return perform(*r, opts);
}

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Copies curl's text so that its buffer can be freed here. A part the URL lacks gives nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

std::optional<HttpUrlParts> parse_http_url(const std::string& url) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    HttpUrlParts parts;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || host->empty()) return std::nullopt;
    parts.scheme = to_lower(*scheme);
    if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
    parts.host = *host;
    // Curl keeps the brackets of an IPv6 host; "[::1]" is stored as "::1".
    if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    try {
        parts.port = std::stoi(*port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return parts;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return url_part(u.get(), CURLUPART_URL);
}

std::string percent_encode(std::string_view text) {
    char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

std::string url_with_query(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& query) {
    std::string out = url;
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [key, value] : query) {
        out += sep;
        out += percent_encode(key);
        out += '=';
        out += percent_encode(value);
        sep = '&';
    }
    return out;
}

}  // namespace qiv::common
