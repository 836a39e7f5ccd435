#pragma once
// HTTP and HTTPS server on several listeners with one router.
//
// Connection model: one event loop per I/O thread (one per core unless set) reads and writes
// its connections asynchronously; handlers run on a pool of worker threads. An event stream or
// a streamed body holds no worker while it waits, so open streams never starve ordinary
// requests. A route whose answers keep coming within a millisecond is answered on the I/O
// thread itself, without the two thread hops; one slower answer sends it back to the workers
// (and logs it when it held the I/O thread for long). So a handler must not wait: a route that
// waits is registered with Router::slow().
//
// Slow routes (Router::slow) run on a separate slow pool and answer through a Responder; while
// an answer is pending the connection holds no thread at all. Each slow route has its own
// limit of pending answers: past it the client gets 503 with Retry-After at once. A client
// that leaves cancels its pending answer; stop() answers the pending ones 503 and closes.
#include "web/core/http.hpp"
#include "web/core/router.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qiv::web::core {

class SessionCodec;
class TlsContext;

// Runs after the handler on every routed answer (404 and 405 included), in the order added.
// A hook may change anything, the body included; the server itself never compresses.
using ResponseHook = std::function<void(const Request&, Response&)>;

// Runs before routing on the listener it belongs to, before any body is read; an answer it
// gives is sent as it is, without response hooks (for example a redirect on legacy ports).
using ListenerFilter = std::function<std::optional<Response>(const Request&)>;

struct ServerOptions {
    int io_threads = 0;  // 0: one per core (at least 2)
    int worker_threads = 8;
    int slow_threads = 16;                         // handlers of slow routes
    std::uint64_t max_body_bytes = 1u << 20;       // of routes that declare no limit of their own
    std::filesystem::path upload_dir;              // empty: the system temporary folder
    std::chrono::seconds idle_timeout{60};         // keep-alive and slow clients
    std::chrono::seconds write_timeout{60};        // an answer that makes no progress is cut
    std::size_t max_connections_per_peer = 32;     // loopback peers are never refused
    std::shared_ptr<const SessionCodec> sessions;  // null: no session cookie handling
};

struct ListenerConfig {
    std::string name = "http";
    std::string host = "0.0.0.0";
    std::uint16_t port = 0;           // 0: any free port (see ListenResult::port)
    std::shared_ptr<TlsContext> tls;  // null: plain HTTP
    bool legacy = false;
    ListenerFilter filter;
};

struct ListenResult {
    bool ok = false;
    std::uint16_t port = 0;
    bool address_in_use = false;
    std::string error;
};

class HttpServer {
public:
    explicit HttpServer(ServerOptions options = {});
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Router& router();
    void add_response_hook(ResponseHook hook);  // before start()

    // Binds at once so the caller learns the outcome; serves once started.
    ListenResult listen(const ListenerConfig& config);
    void start();
    // Closes the listeners and every connection (event streams included); bounded.
    void stop();

    // For tests and metrics.
    std::size_t open_connections() const;
    std::size_t open_event_streams() const;
    std::size_t pending_answers() const;  // slow-route answers not yet given

    struct Impl;  // internal

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qiv::web::core
