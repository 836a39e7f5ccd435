#pragma once
// Our own request and response types. Routes and hooks see only these; the server layer
// (Beast and Asio) stays inside web/core's .cpp files.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::web::core {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Header list that keeps order and compares names without regard to case.
class Headers {
public:
    std::optional<std::string> get(std::string_view name) const;
    std::string value(std::string_view name, std::string_view fallback = "") const;
    bool has(std::string_view name) const;
    void set(std::string_view name, std::string_view value);  // replaces every earlier one
    void add(std::string_view name, std::string_view value);  // keeps earlier ones (Set-Cookie)
    void erase(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Which listener a request came in on.
struct ListenerInfo {
    std::string name;  // e.g. "http", "https-legacy"
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    bool legacy = false;
};

// A file part of a multipart body, already streamed to a temporary file. The file is removed
// with the request unless the handler moved it away (save_to).
struct UploadedFile {
    std::string field;
    std::string filename;  // as the client sent it; never trust it as a path
    std::string content_type;
    std::filesystem::path path;
    std::uint64_t size = 0;
    // Moves the temporary file to `dest` (copy when the rename crosses file systems). A link at
    // `dest` is replaced, never written through.
    bool save_to(const std::filesystem::path& dest, std::string* error = nullptr) const;
};

using Params = std::vector<std::pair<std::string, std::string>>;

class Request {
public:
    Request();
    ~Request();  // removes the temporary upload files
    Request(Request&&) noexcept;
    Request& operator=(Request&&) noexcept;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    std::string method;  // upper case, "GET"
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded path
    std::string query_string;
    Params query;  // decoded, in order
    Headers headers;
    std::string body;  // empty for multipart bodies that were streamed to files
    Params form;       // urlencoded body or the text fields of a multipart body
    std::vector<UploadedFile> files;
    Params path_params;        // from the route pattern
    std::string peer_address;  // from the socket only
    std::uint16_t peer_port = 0;
    ListenerInfo listener;
    int version = 11;  // 10 or 11

    std::optional<std::string> query_param(std::string_view name) const;
    std::optional<std::string> form_field(std::string_view name) const;
    std::string param(std::string_view name) const;  // path parameter, empty when absent
    const UploadedFile* file(std::string_view field) const;
    std::optional<std::string> cookie(std::string_view name) const;
    std::string host_without_port() const;
    bool peer_is_loopback() const;
    bool is_secure() const { return listener.tls; }

    // The body parsed as JSON when it is JSON (any content type) and not nested too deep;
    // nullopt otherwise.
    std::optional<ordered_json> json_body() const;

    // Session record of the signed cookie (an object; empty when there is none).
    json& session();
    const json& session() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class SseStream;
struct SseOptions {
    std::chrono::milliseconds heartbeat{std::chrono::seconds(15)};
    std::size_t queue_limit = 16;  // events waiting for a slow client; the oldest is dropped
};

class Response {
public:
    enum class Kind { Complete, File, Stream, Sse };
    using ChunkSource = std::function<std::optional<std::string>()>;  // nullopt ends the stream
    using SseOpen = std::function<void(std::shared_ptr<SseStream>)>;

    Response() = default;
    explicit Response(int status_code) : status(status_code) {}

    static Response json(const ordered_json& value, int status = 200);
    static Response json(const nlohmann::json& value, int status = 200);
    static Response text(std::string body, int status = 200,
                         std::string_view content_type = "text/plain; charset=utf-8");
    static Response html(std::string body, int status = 200);
    static Response redirect(std::string_view location, int status = 302);
    // A file; Range requests are answered with 206 by the server. 404 when it cannot be read.
    static Response file(const std::filesystem::path& path, std::string_view content_type = "",
                         std::string_view download_name = "");
    // A body made as it goes (chunked); each chunk is produced on a worker thread.
    static Response stream(ChunkSource next_chunk,
                           std::string_view content_type = "application/octet-stream");
    // Server-Sent Events: `on_open` gets the stream once the headers are out.
    static Response sse(SseOpen on_open, SseOptions options = {});

    int status = 200;
    Headers headers;

    Kind kind() const { return kind_; }
    bool has_complete_body() const { return kind_ == Kind::Complete; }
    const std::string& body() const { return body_; }
    void set_body(std::string body) { body_ = std::move(body); }

    // File bodies: the part to send ([first, last] inclusive); set by the server for Range.
    const std::filesystem::path& file_path() const { return file_path_; }
    std::uint64_t file_offset() const { return file_offset_; }
    std::uint64_t file_length() const { return file_length_; }
    // The file, opened once by file(); -1 for other responses.
    int file_descriptor() const { return file_fd_ ? *file_fd_ : -1; }
    // Applies a Range header to a file response (206 or 416); other responses are unchanged.
    void apply_range(std::string_view range_header);

    const ChunkSource& chunk_source() const { return chunks_; }
    const SseOpen& sse_open() const { return sse_open_; }
    const SseOptions& sse_options() const { return sse_options_; }

private:
    Kind kind_ = Kind::Complete;
    std::string body_;
    std::filesystem::path file_path_;
    std::uint64_t file_offset_ = 0;
    std::uint64_t file_length_ = 0;
    std::shared_ptr<const int> file_fd_;  // closed with the last copy
    ChunkSource chunks_;
    SseOpen sse_open_;
    SseOptions sse_options_;
};

// One open event stream. send() may be called from any thread and never blocks.
class SseStream {
public:
    virtual ~SseStream() = default;
    // Queues "data: <line>" per line of `data` and a blank line; false once closed.
    virtual bool send(std::string_view data) = 0;
    // Queues a complete event with an event name.
    virtual bool send_event(std::string_view event, std::string_view data) = 0;
    virtual bool closed() const = 0;
    virtual void close() = 0;
    // Runs once when the stream ends (client gone, close(), server stop); at once when closed.
    virtual void on_close(std::function<void()> callback) = 0;
};

// The deepest nesting of arrays and objects a request body may have.
inline constexpr std::size_t kMaxJsonDepth = 64;
// True when `text` nests arrays and objects no deeper than `max_depth` (strings are skipped).
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
// `text` parsed as JSON when it is JSON nested no deeper than kMaxJsonDepth; nullopt otherwise.
std::optional<ordered_json> parse_json_body(std::string_view text);

// Percent-decoding and form parsing, shared by the request parser and the routes.
std::string url_decode(std::string_view text, bool plus_as_space);
std::string url_encode(std::string_view text);
// One value of a form-encoded query (spaces as "+").
std::string form_encode(std::string_view text);
Params parse_urlencoded(std::string_view text);
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header);
std::string guess_content_type(const std::filesystem::path& path);
std::string reason_phrase(int status);

}  // namespace qiv::web::core
