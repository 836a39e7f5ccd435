#pragma once
// WebSocket server base: plain or TLS listeners, subprotocol choice, keep-alive pings with an
// idle time-out, a message size limit, a per-peer connection cap, a write deadline and a
// bounded send queue per connection.
//
// Writing a WebSocket endpoint:
//
//     WebSocketHandlers h;
//     h.on_open = [](const WebSocketPtr& c) { c->send_text("hello"); };
//     h.on_message = [](const WebSocketPtr& c, std::string data, bool binary) { ... };
//     h.on_close = [](const WebSocketPtr& c) { ... };  // once per opened connection
//     WebSocketServer ws(WebSocketOptions{.subprotocols = {"mqtt"}}, h);
//     ws.listen({"cast", "0.0.0.0", 8765, tls});
//     ws.start();
//
// - Callbacks run on the server's handler threads, never on its I/O threads: one at a time per
//   connection and in order. The next message of a connection is read only once on_message
//   returned, so a slow callback slows its own peer (and takes one handler thread), nobody else.
//   Hand work that waits seconds to a thread of your own.
// - send_text/send_binary may be called from any thread and never block. A peer that does not
//   read is closed, never buffered without end: when its queue passes max_queued_bytes, or
//   when a write makes no progress for write_timeout. send returns false from then on.
// - A message over max_message_bytes closes the connection with 1009.
// - A non-loopback peer may hold max_connections_per_peer connections; the console's own
//   loopback clients are never refused.
//
// A WebSocketEndpoint serves the same kind of connections on an HttpServer's own listeners
// instead of ports of its own (see there).
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qiv::web::core {

class TlsContext;

struct WebSocketOptions {
    std::vector<std::string> subprotocols;  // in our order of preference
    // A ping goes out after this much silence; a peer silent for twice as long is dropped.
    std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds close_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
    std::size_t max_message_bytes = 1u << 20;
    std::size_t max_queued_bytes = 4u << 20;  // waiting to be sent, per connection
    std::size_t max_connections_per_peer = 64;
    int io_threads = 1;
    int handler_threads = 2;
    // Names of its threads: "<name>-io" and "<name>-cb" (15 bytes kept).
    std::string thread_name = "ws";
};

class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;
    // Thread-safe; queued in order. False once the connection is closing, or when the queue is
    // full (the connection is then closed).
    virtual bool send_text(std::string text) = 0;
    virtual bool send_binary(std::string bytes) = 0;
    virtual void close(std::uint16_t code = 1000, std::string reason = "") = 0;
    virtual bool is_open() const = 0;
    virtual std::uint64_t id() const = 0;
    virtual const std::string& peer_address() const = 0;
    virtual std::uint16_t peer_port() const = 0;
    virtual const std::string& subprotocol() const = 0;  // chosen one, empty when none
    virtual const std::string& path() const = 0;         // request target of the upgrade
    virtual const Headers& request_headers() const = 0;
    virtual const ListenerInfo& listener() const = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocketConnection>;

struct WebSocketHandlers {
    std::function<void(const WebSocketPtr&)> on_open;
    std::function<void(const WebSocketPtr&, std::string data, bool binary)> on_message;
    std::function<void(const WebSocketPtr&)> on_close;  // once per opened connection
};

class WebSocketServer {
public:
    WebSocketServer(WebSocketOptions options, WebSocketHandlers handlers);
    ~WebSocketServer();  // stops
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    ListenResult listen(const ListenerConfig& config);  // `filter` is not used here
    void start();
    void stop();  // closes every connection (code 1001) and joins; bounded

    std::vector<WebSocketPtr> connections() const;
    // Runs `fn` on the server's handler threads.
    void post(std::function<void()> fn);

    struct Impl;  // internal

private:
    std::shared_ptr<Impl> impl_;
};

// WebSocket connections on an HttpServer's own ports: an upgrade request to the endpoint's route
// (Router::websocket) that the listener filter and the route's guard let through becomes one of
// its connections; a refusal is answered as HTTP (401, 403...), a request that is no upgrade 426.
//
//     auto ep = std::make_shared<WebSocketEndpoint>(WebSocketOptions{.subprotocols = {"mqtt"}}, h, 32);
//     router.websocket("/mqtt", ep, RouteOptions{.guard = logged_in_only});
//
// The rules of WebSocketServer hold, but its connections run on the HTTP server's I/O threads and
// their callbacks on its workers (io_threads, handler_threads and thread_name are not used), so
// callbacks must be as quick as ordinary routes. Past `max_connections` open connections (or a
// peer's max_connections_per_peer) an upgrade is answered 503. The server's stop() closes them.
class WebSocketEndpoint {
public:
    WebSocketEndpoint(WebSocketOptions options, WebSocketHandlers handlers, std::size_t max_connections);
    ~WebSocketEndpoint();  // stops
    WebSocketEndpoint(const WebSocketEndpoint&) = delete;
    WebSocketEndpoint& operator=(const WebSocketEndpoint&) = delete;

    std::vector<WebSocketPtr> connections() const;
    // Closes every connection (code 1001) and takes no new one; does not wait.
    void stop();

    struct Impl;  // internal
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qiv::web::core
