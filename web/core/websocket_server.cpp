/*
 * Runs WebSocket connections from the upgrade request to the close, either accepted on its own
 * listeners or taken over from an HTTP server. A hub holds the options, handlers, per-peer counts
 * and a weak list of sessions; each session gives its place back to the hub in its destructor.
 * Socket work, the send queue and the closing state are handled on the connection's executor, and
 * calls from other threads are posted there. User callbacks go through a per-connection queue to a
 * separate context, and the next read is posted back once the message callback is done.
 */
#include "web/core/websocket_server.hpp"

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/text.hpp"
#include "web/core/detail/net.hpp"
#include "web/core/detail/websocket_adopt.hpp"
#include "web/core/tls_context.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qiv::web::core {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Our first preference that the client offered.
std::string choose_subprotocol(const std::vector<std::string>& ours, std::string_view offered_header) {
    // The outer loop runs over our list, so the client's order does not count: with ours {"a",
    // "b"} and the header "b, a" the result is "a". No match, or an empty header, gives an empty
    // string.
    auto offered = common::split(offered_header, ',');
    for (const auto& want : ours)
        for (const auto& o : offered)
            if (common::trim(o) == want) return want;
    return {};
}

// A connection is also one of the HTTP server that handed it over, which closes it on stop.
class SessionBase : public WebSocketConnection, public ConnectionBase {
public:
    virtual void start() = 0;
};

// Runs a user callback, which must not take the server down with it.
template <class Fn>
void call_handler(const char* what, Fn&& fn) {
    // An exception that left here would pass through io_context::run() and end the process from a
    // thread function. Catching it also lets the message callback go on to post the next read
    // after a handler has thrown.
    try {
        fn();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ WebSocket ") + what + " handler failed: " + e.what());
    } catch (...) {
        common::log(std::string("⚠️ WebSocket ") + what + " handler failed");
    }
}

}  // namespace

// What a connection needs of whoever took it: a WebSocketServer, or an endpoint on an HTTP
// server's ports.
struct WebSocketHub {
    WebSocketHub(WebSocketOptions o, WebSocketHandlers h) : options(std::move(o)), handlers(std::move(h)) {}

    WebSocketOptions options;
    WebSocketHandlers handlers;
    std::atomic<std::uint64_t> next_id{1};

    mutable std::mutex mu;
    detail::PeerCounts peers;
    // Weak, so that the list does not keep a connection alive; the entry is erased by gone() when
    // the session is destroyed.
    std::unordered_map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
    bool stopped = false;

    // The connections still open.
    std::vector<WebSocketPtr> open_connections() const {
        std::vector<WebSocketPtr> all;
        {
            std::lock_guard lock(mu);
            for (auto& [id, weak] : sessions)
                if (auto s = weak.lock()) all.push_back(std::move(s));
        }
        // Filtered outside the lock: dropping the last reference runs a destructor that takes it.
        std::vector<WebSocketPtr> out;
        // Sessions still in their handshake and those already closing are left out.
        for (auto& s : all)
            if (s->is_open()) out.push_back(s);
        return out;
    }
    // A connection that ends gives its place back.
    virtual void gone(const std::string& peer, std::uint64_t id) {
        // May run for a session that was never registered; erasing an id that is not in the map
        // does nothing.
        peers.release(peer);
        std::lock_guard lock(mu);
        sessions.erase(id);
    }

protected:
    // Protected and not virtual: nobody can delete through a hub pointer. A
    // shared_ptr<WebSocketHub> converted from a shared_ptr to an Impl still destroys the whole
    // Impl, as it keeps the original deleter.
    ~WebSocketHub() = default;
};

struct WebSocketServer::Impl : WebSocketHub {
    using WebSocketHub::WebSocketHub;

    struct Listener {
        ListenerConfig config;
        ListenerInfo info;
        tcp::acceptor* acceptor = nullptr;  // owned by `acceptors`
    };

    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // freed in stop(), before the loop
    bool started = false;

    // Members are destroyed in reverse order, so the two contexts below go before these lists. The
    // threads must therefore be joined in stop(), before destruction begins.
    std::vector<std::jthread> threads;
    std::vector<std::jthread> handler_threads;
    asio::io_context ioc;
    asio::io_context callback_ctx;  // the callbacks; its pending tasks hold sessions: destroyed before ioc
    // The guards keep run() from returning while a context has nothing to do; stop() drops them so
    // that it can return.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> callback_guard;

    void accept(const std::shared_ptr<Listener>& l);
};

// Its connections hold it (it owns no thread nor loop), so it lasts as long as the last of them.
struct WebSocketEndpoint::Impl : WebSocketHub {
    Impl(WebSocketOptions o, WebSocketHandlers h, std::size_t max)
        : WebSocketHub(std::move(o), std::move(h)), max_connections(max) {}

    std::size_t max_connections;
    std::size_t admitted = 0;  // under mu: connections taken and not yet gone

    // A place for a connection from `peer`; false when stopped or full.
    bool admit(const std::string& peer, bool loopback) {
        // The total is checked first, so a full endpoint refuses without touching the per-peer
        // count. With max_connections 32, the 32nd connection finds admitted at 31 and gets in,
        // the 33rd finds 32 and does not.
        std::lock_guard lock(mu);
        if (stopped || admitted >= max_connections) return false;
        if (!peers.admit(peer, loopback, options.max_connections_per_peer)) return false;
        ++admitted;
        return true;
    }
    void gone(const std::string& peer, std::uint64_t id) override {
        // The base call locks and unlocks mu itself, so the lock below has to come after it; the
        // mutex is not recursive.
        WebSocketHub::gone(peer, id);
        std::lock_guard lock(mu);
        --admitted;
    }
};

namespace {

template <class NextLayer>
class Session : public SessionBase, public std::enable_shared_from_this<Session<NextLayer>> {
public:
    static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

    // A connection accepted by a WebSocketServer, whose callbacks run on `callbacks`.
    Session(WebSocketHub& server, asio::io_context& callbacks, ListenerInfo listener,
            std::shared_ptr<void> ctx, NextLayer&& next, tcp::endpoint peer)
        : server_(server),
          callback_ctx_(callbacks),
          listener_(std::move(listener)),
          ctx_(std::move(ctx)),
          ws_(std::move(next)),
          id_(server.next_id++),
          write_timer_(ws_.get_executor()) {
        peer_address_ = peer.address().to_string();
        peer_port_ = peer.port();
    }
    // A connection an HTTP server handed over to an endpoint, which it keeps alive.
    Session(std::shared_ptr<WebSocketHub> endpoint, HttpServer::Impl& http, ListenerInfo listener,
            std::shared_ptr<void> ctx, NextLayer&& next, tcp::endpoint peer)
        : Session(*endpoint, http.work, std::move(listener), std::move(ctx), std::move(next), peer) {
        // The delegated constructor bound server_ to *endpoint; moving the pointer leaves that
        // object in place and makes the session one of its owners, so server_ is still valid when
        // the destructor calls gone().
        endpoint_ = std::move(endpoint);
        http_ = &http;
    }
    ~Session() override {
        // The place is given back here and not when the socket closes, so a WebSocketPtr kept by
        // user code goes on counting against the peer's limit.
        if (http_) http_->untrack(this);
        server_.gone(peer_address_, id_);
    }

    void start() override {
        {
            // Registration needs weak_from_this(), which is empty inside the constructor, so it
            // waits until a shared_ptr owns the session.
            std::lock_guard lock(server_.mu);
            server_.sessions.emplace(id_, this->weak_from_this());
        }
        auto& lowest = beast::get_lowest_layer(ws_);
        // One deadline for the TLS handshake and the upgrade request together: with the default 30
        // seconds, a handshake that takes 10 leaves 20 for the request. on_upgrade() lifts it.
        lowest.expires_after(server_.options.handshake_timeout);
        if constexpr (kTls) {
            ws_.next_layer().async_handshake(ssl::stream_base::server,
                                             [self = this->shared_from_this()](error_code ec) {
                                                 if (ec) return self->fail();
                                                 self->read_upgrade();
                                             });
        } else {
            read_upgrade();
        }
    }

    // The HTTP server has read the upgrade request (and done any TLS handshake).
    void start_adopted(detail::UpgradeRequest&& upgrade) {
        {
            std::lock_guard lock(server_.mu);
            server_.sessions.emplace(id_, this->weak_from_this());
        }
        // Makes the session known to the HTTP server, which can then call shutdown(); the
        // destructor takes it off again.
        http_->track(this, this->weak_from_this());
        upgrade_ = std::move(upgrade);
        on_upgrade();
    }

    // The HTTP server stops: cut at once.
    void shutdown() override {
        // Posted, because the socket may not be touched from the thread that stops the HTTP
        // server. The closed socket makes a pending read fail, and that leads to ended() and
        // on_close.
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
            self->closing_ = true;
            self->fail();
        });
    }

    bool send_text(std::string text) override { return enqueue(std::move(text), false); }
    bool send_binary(std::string bytes) override { return enqueue(std::move(bytes), true); }

    void close(std::uint16_t code, std::string reason) override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)] {
            self->start_close(code, reason);
        });
    }

    // Both flags count: open_ stays true through the closing handshake, while closing_ goes up as
    // soon as a close begins.
    bool is_open() const override { return open_.load() && !closing_.load(); }
    std::uint64_t id() const override { return id_; }
    const std::string& peer_address() const override { return peer_address_; }
    std::uint16_t peer_port() const override { return peer_port_; }
    const std::string& subprotocol() const override { return subprotocol_; }
    const std::string& path() const override { return path_; }
    const Headers& request_headers() const override { return headers_; }
    const ListenerInfo& listener() const override { return listener_; }

private:
    void read_upgrade() {
        http::async_read(ws_.next_layer(), buffer_, upgrade_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->fail();
                             self->on_upgrade();
                         });
    }

    void on_upgrade() {
        // The socket is closed without an HTTP answer here.
        if (!websocket::is_upgrade(upgrade_)) return fail();
        path_ = std::string(upgrade_.target());
        for (const auto& f : upgrade_) headers_.add(std::string(f.name_string()), std::string(f.value()));
        subprotocol_ = choose_subprotocol(server_.options.subprotocols,
                                          std::string(upgrade_[http::field::sec_websocket_protocol]));
        // From here the websocket stream keeps its own timers, and Beast wants the one of the TCP
        // layer off, or the two would cut connections independently.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t;
        t.handshake_timeout = server_.options.handshake_timeout;
        // With keep_alive_pings Beast sends a ping after half the idle time-out, hence the
        // doubling: an interval of 30 seconds gives a time-out of 60, a ping after 30 silent
        // seconds and an end after 60.
        t.idle_timeout = server_.options.ping_interval * 2;
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.read_message_max(server_.options.max_message_bytes);
        ws_.set_option(
            websocket::stream_base::decorator([proto = subprotocol_](websocket::response_type& res) {
                if (!proto.empty()) res.set(http::field::sec_websocket_protocol, proto);
            }));
        ws_.async_accept(upgrade_, [self = this->shared_from_this()](error_code ec) {
            if (ec) return self->fail();
            self->on_accepted();
        });
    }

    void on_accepted() {
        websocket::stream_base::timeout t;
        t.handshake_timeout = server_.options.close_timeout;  // now bounds the closing handshake
        t.idle_timeout = server_.options.ping_interval * 2;
        t.keep_alive_pings = true;
        ws_.set_option(t);
        // Must come before on_open is queued: enqueue() refuses while open_ is false, so a
        // greeting sent from on_open could be lost.
        open_ = true;
        if (server_.handlers.on_open) {
            callback([this] {
                call_handler("open", [&] { server_.handlers.on_open(this->shared_from_this()); });
            });
        }
        // Does not wait for on_open to finish; a message that arrives meanwhile lines up behind it
        // in callbacks_.
        read();
    }

    // Queues a callback of this connection; they run one at a time, in order, on the handler
    // threads. `fn` may use `this`: the session is held while they run.
    void callback(std::function<void()> fn) {
        {
            // At most one run_callbacks() is posted or running per session, which keeps the order
            // even with several handler threads. If a message arrives while on_open runs, it is
            // just appended, and the loop already running picks it up.
            std::lock_guard lock(callbacks_mu_);
            callbacks_.push_back(std::move(fn));
            if (callbacks_running_) return;
            callbacks_running_ = true;
        }
        asio::post(callback_ctx_, [self = this->shared_from_this()] { self->run_callbacks(); });
    }

    void run_callbacks() {
        for (;;) {
            std::function<void()> fn;
            {
                // The emptiness check and the clearing of the flag share one lock. Otherwise a
                // callback appended between them would see the flag still set, post nothing and be
                // left waiting.
                std::lock_guard lock(callbacks_mu_);
                if (callbacks_.empty()) {
                    callbacks_running_ = false;
                    return;
                }
                fn = std::move(callbacks_.front());
                callbacks_.pop_front();
            }
            // Called without the lock, so the I/O side can append further callbacks while a slow
            // one runs.
            fn();
        }
    }

    // One message at a time: the next read waits until on_message has returned.
    void read() {
        ws_.async_read(read_buf_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            // Any read error, including the peer's close, leads to ended(), the one place that
            // queues on_close.
            if (ec) return self->ended();
            std::string data = beast::buffers_to_string(self->read_buf_.data());
            self->read_buf_.consume(self->read_buf_.size());
            const bool binary = self->ws_.got_binary();
            // Messages that arrive during a close are discarded, but reading goes on, because the
            // session ends through a failing read.
            if (!self->server_.handlers.on_message || self->closing_) return self->read();
            // Captures a plain pointer, since a shared one stored in the session's own callbacks_
            // would make the session own itself. It is valid when used: the task that runs
            // run_callbacks() holds the session.
            self->callback([s = self.get(), data = std::move(data), binary]() mutable {
                auto self = s->shared_from_this();
                if (!self->closing_)
                    call_handler("message",
                                 [&] { self->server_.handlers.on_message(self, std::move(data), binary); });
                // Back to the connection's executor, because this runs on a handler thread and the
                // stream is not thread-safe. It is posted even when the message was skipped, so
                // that the end of the connection is still read.
                asio::post(self->ws_.get_executor(), [self] { self->read(); });
            });
        });
    }

    bool enqueue(std::string data, bool binary) {
        if (!open_ || closing_) return false;
        const std::size_t n = data.size();
        // Space is reserved before posting, so senders on several threads cannot each pass the
        // check on the same old total. With a limit of 100 and 90 queued, 10 more bytes just fit,
        // but 11 make 101: the reservation is undone and the peer dropped.
        if (queued_bytes_.fetch_add(n) + n > server_.options.max_queued_bytes) {
            queued_bytes_ -= n;
            asio::post(ws_.get_executor(),
                       [self = this->shared_from_this()] { self->drop("does not read (send queue full)"); });
            return false;
        }
        asio::post(ws_.get_executor(),
                   [self = this->shared_from_this(), data = std::move(data), binary]() mutable {
                       // The connection may have begun to close between the reservation and this
                       // handler; the bytes are then given back and the message is lost although
                       // send returned true.
                       if (self->closing_ || self->ended_) {
                           self->queued_bytes_ -= data.size();
                           return;
                       }
                       self->queue_.emplace_back(std::move(data), binary);
                       // A message stays at the front while it is being written, so a size of 1
                       // means that no write is under way. With 2 or more, the completion handler
                       // starts the next one; Beast allows one write at a time.
                       if (self->queue_.size() == 1) self->write_next();
                   });
        return true;
    }

    void write_next() {
        if (queue_.empty() || ended_) return;
        // A peer that stops reading holds its queue no longer than the write deadline.
        write_timer_.expires_after(server_.options.write_timeout);
        // The weak pointer keeps a waiting timer from holding the session. A finished write
        // cancels the wait, which then arrives with an error and does nothing.
        write_timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (!ec && self) self->drop("does not read (write deadline)");
        });
        // Sets the frame type for the next write, so it has to be set again for each message.
        ws_.binary(queue_.front().second);
        // Sends from the queue entry itself without a copy; appending to a std::deque does not
        // move the entries already in it.
        ws_.async_write(asio::buffer(queue_.front().first),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                            self->write_timer_.cancel();
                            // ended() may have emptied the queue and given its bytes back before
                            // this handler runs.
                            if (!self->queue_.empty()) {
                                self->queued_bytes_ -= self->queue_.front().first.size();
                                self->queue_.pop_front();
                            }
                            if (ec) {
                                self->clear_queue();
                                return;  // the read side sees the failure and ends the session
                            }
                            // The close frame goes out after the last message. The queue can only
                            // shrink by now, as closing_ turns new messages away: with three
                            // queued at the close, three writes finish first.
                            if (self->queue_.empty() && self->close_pending_) return self->do_close();
                            self->write_next();
                        });
    }

    void clear_queue() {
        // Subtracts message by message instead of setting zero, because senders whose handlers
        // have not run yet still hold reservations. Those are subtracted later and would wrap the
        // unsigned counter below zero.
        for (const auto& m : queue_) queued_bytes_ -= m.first.size();
        queue_.clear();
    }

    // Cut at once: no closing handshake with a peer that does not read.
    void drop(const char* why) {
        if (ended_) return;
        common::log_throttled(std::string("ws-drop:") + why + peer_address_,
                              "⚠️ WebSocket peer " + peer_address_ + " " + why);
        closing_ = true;
        fail();
    }

    void start_close(std::uint16_t code, const std::string& reason) {
        // The first close wins; the code and reason of a later call are ignored.
        if (closing_ || ended_) return;
        closing_ = true;
        close_reason_.code = code;
        close_reason_.reason = reason;
        // Before the upgrade is accepted there is no WebSocket to send a close frame on, so the
        // socket is simply closed.
        if (!open_) return fail();
        if (!queue_.empty()) {
            close_pending_ = true;  // after the queued messages
            return;
        }
        do_close();
    }

    void do_close() {
        ws_.async_close(close_reason_, [self = this->shared_from_this()](error_code) {
            // The pending read completes with `closed` and ends the session.
        });
    }

    void fail() {
        // open_ is left alone on purpose: ended() reads it when the pending read fails, to know
        // whether on_close is due.
        ended_ = true;
        error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    void ended() {
        // The exchange yields true once, and only for a connection that was accepted, so on_close
        // pairs with a completed open and does not run after a failed handshake.
        bool was_open = open_.exchange(false);
        ended_ = true;
        clear_queue();
        write_timer_.cancel();
        error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
        if (was_open && server_.handlers.on_close) {
            // After any message callback still queued for this connection.
            callback([this] {
                call_handler("close", [&] { server_.handlers.on_close(this->shared_from_this()); });
            });
        }
    }

    WebSocketHub& server_;
    asio::io_context& callback_ctx_;
    std::shared_ptr<WebSocketHub> endpoint_;  // an adopted connection's endpoint, kept alive
    HttpServer::Impl* http_ = nullptr;        // the HTTP server that handed it over
    ListenerInfo listener_;
    // Keeps the TLS context this connection started with while a reload swaps in another. Declared
    // before ws_, so it is destroyed after the stream that uses it.
    std::shared_ptr<void> ctx_;
    websocket::stream<NextLayer> ws_;
    std::uint64_t id_;
    std::string peer_address_;
    std::uint16_t peer_port_ = 0;
    beast::flat_buffer buffer_;
    beast::flat_buffer read_buf_;
    http::request<http::string_body> upgrade_;
    std::string path_;
    std::string subprotocol_;
    Headers headers_;
    // These two are atomic because send and is_open() read them from any thread. ended_,
    // close_pending_ and queue_ are plain, as they are used in code running on the connection's
    // executor.
    std::atomic<bool> open_{false};
    std::atomic<bool> closing_{false};
    bool ended_ = false;
    bool close_pending_ = false;
    websocket::close_reason close_reason_;
    // Text or bytes, with true for binary.
    std::deque<std::pair<std::string, bool>> queue_;
    std::atomic<std::size_t> queued_bytes_{0};
    // Declared after ws_, whose executor the constructor gives it.
    asio::steady_timer write_timer_;
    // Guards callbacks_ and callbacks_running_, which the I/O and handler threads share.
    std::mutex callbacks_mu_;
    std::deque<std::function<void()>> callbacks_;
    bool callbacks_running_ = false;
};

}  // namespace

void WebSocketServer::Impl::accept(const std::shared_ptr<Listener>& l) {
    // Each socket gets a strand of its own, so the handlers of one connection do not overlap even
    // with several I/O threads.
    l->acceptor->async_accept(asio::make_strand(ioc), [this, l](error_code ec, tcp::socket socket) {
        // Ends the accept chain when the listener was closed. Other errors fall through to the
        // accept() at the end, so one failed connection does not stop the listener.
        if (ec == asio::error::operation_aborted || !l->acceptor->is_open()) return;
        if (!ec) {
            error_code pec;
            auto peer = socket.remote_endpoint(pec);
            const std::string name = pec ? std::string() : peer.address().to_string();
            if (!pec) socket.set_option(tcp::no_delay(true), pec);
            if (!pec && !peers.admit(name, detail::is_loopback_peer(peer.address()),
                                     options.max_connections_per_peer)) {
                common::log_throttled("ws-peer-limit", "⚠️ too many WebSocket connections from " + name);
                socket.close(pec);
            } else if (!pec) {
                std::shared_ptr<SessionBase> s;
                if (l->config.tls) {
                    // Asked for at every accept, which is how a reloaded certificate reaches new
                    // connections. While none is loaded, s stays empty and the socket closes when
                    // the handler returns.
                    if (auto ctx = l->config.tls->current()) {
                        auto& sslctx = *detail::ssl_context_of(ctx);
                        using Next = beast::ssl_stream<beast::tcp_stream>;
                        s = std::make_shared<Session<Next>>(
                            *this, callback_ctx, l->info, ctx,
                            Next(beast::tcp_stream(std::move(socket)), sslctx), peer);
                    }
                } else {
                    s = std::make_shared<Session<beast::tcp_stream>>(
                        *this, callback_ctx, l->info, nullptr, beast::tcp_stream(std::move(socket)), peer);
                }
                // Once a session exists, its destructor releases the peer's place; without one it
                // has to be done here. Doing both would count it down twice.
                if (s)
                    s->start();
                else
                    peers.release(name);
            }
        }
        accept(l);
    });
}

WebSocketServer::WebSocketServer(WebSocketOptions options, WebSocketHandlers handlers)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handlers))) {}

WebSocketServer::~WebSocketServer() {
    stop();
}

ListenResult WebSocketServer::listen(const ListenerConfig& config) {
    return detail::add_listener(*impl_, config);
}

void WebSocketServer::start() {
    std::lock_guard lock(impl_->mu);
    // A server runs once: after stop(), start() does nothing.
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
    // The guards come before the threads, since run() on a context without work returns at once.
    impl_->guard.emplace(impl_->ioc.get_executor());
    impl_->callback_guard.emplace(impl_->callback_ctx.get_executor());
    for (auto& l : impl_->listeners) asio::post(impl_->ioc, [impl = impl_.get(), l] { impl->accept(l); });
    // Zero or a negative setting still gives one thread.
    for (int i = 0; i < std::max(1, impl_->options.io_threads); ++i)
        impl_->threads.emplace_back([impl = impl_.get()] {
            common::name_this_thread(impl->options.thread_name + "-io");
            impl->ioc.run();
        });
    for (int i = 0; i < std::max(1, impl_->options.handler_threads); ++i)
        impl_->handler_threads.emplace_back([impl = impl_.get()] {
            common::name_this_thread(impl->options.thread_name + "-cb");
            impl->callback_ctx.run();
        });
}

void WebSocketServer::stop() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped) return;
        impl_->stopped = true;
        for (auto& l : impl_->listeners) {
            // Closed on the I/O loop, where the acceptor is used; the pending accept then
            // completes and is not renewed.
            asio::post(impl_->ioc, [l] {
                error_code ec;
                l->acceptor->close(ec);
            });
        }
    }
    // Comes after the block above because connections() locks mu too.
    for (auto& c : connections()) c->close(1001, "server stopping");
    impl_->guard.reset();
    impl_->callback_guard.reset();
    // Gives the closing handshakes up to 100 × 10 ms, about one second. Sessions leave the map
    // when destroyed, so a WebSocketPtr still held elsewhere uses up the full wait.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(impl_->mu);
            if (impl_->sessions.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    impl_->ioc.stop();
    // Clearing joins the threads, so stop() cannot be called from a thread it joins.
    impl_->threads.clear();
    // The close callbacks of the connections that just ended run before the handlers stop.
    for (int i = 0; i < 100 && !impl_->callback_ctx.stopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached when the context ran out of work, which stops it by itself, or after about another
    // second. A callback still running is waited for by the join below.
    impl_->callback_ctx.stop();
    impl_->handler_threads.clear();
    std::lock_guard lock(impl_->mu);
    impl_->acceptors.clear();
}

std::vector<WebSocketPtr> WebSocketServer::connections() const {
    return impl_->open_connections();
}

void WebSocketServer::post(std::function<void()> fn) {
    // Not tied to a connection's queue, so with several handler threads it may run beside their
    // callbacks.
    asio::post(impl_->callback_ctx, std::move(fn));
}

WebSocketEndpoint::WebSocketEndpoint(WebSocketOptions options, WebSocketHandlers handlers,
                                     std::size_t max_connections)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handlers), max_connections)) {}

WebSocketEndpoint::~WebSocketEndpoint() {
    stop();
}

std::vector<WebSocketPtr> WebSocketEndpoint::connections() const {
    return impl_->open_connections();
}

void WebSocketEndpoint::stop() {
    {
        std::lock_guard lock(impl_->mu);
        // Set before the connections are listed, so that admit() refuses upgrades from here on. A
        // second call does little harm: start_close() ignores connections already closing.
        impl_->stopped = true;
    }
    for (auto& c : connections()) c->close(1001, "server stopping");
}

namespace detail {

namespace {

template <class Stream>
bool adopt(WebSocketEndpoint& endpoint, HttpServer::Impl& http, Stream& stream, UpgradeRequest&& upgrade,
           const ListenerInfo& listener, std::shared_ptr<void> tls_ctx) {
    error_code ec;
    const auto peer = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
    // Both refusals come before the stream is moved from, so on false the caller still has it and
    // can answer over HTTP.
    if (ec) return false;
    const auto& hub = endpoint.impl();
    if (!hub->admit(peer.address().to_string(), is_loopback_peer(peer.address()))) return false;
    // From here the session owns the place that admit() counted and returns it in its destructor,
    // even if the upgrade fails.
    auto s = std::make_shared<Session<Stream>>(std::shared_ptr<WebSocketHub>(hub), http, listener,
                                               std::move(tls_ctx), std::move(stream), peer);
    s->start_adopted(std::move(upgrade));
    return true;
}

}  // namespace

bool adopt_websocket(WebSocketEndpoint& endpoint, HttpServer::Impl& http, beast::tcp_stream& stream,
                     UpgradeRequest&& upgrade, const ListenerInfo& listener, std::shared_ptr<void> tls_ctx) {
    return adopt(endpoint, http, stream, std::move(upgrade), listener, std::move(tls_ctx));
}

bool adopt_websocket(WebSocketEndpoint& endpoint, HttpServer::Impl& http,
                     beast::ssl_stream<beast::tcp_stream>& stream, UpgradeRequest&& upgrade,
                     const ListenerInfo& listener, std::shared_ptr<void> tls_ctx) {
    return adopt(endpoint, http, stream, std::move(upgrade), listener, std::move(tls_ctx));
}

}  // namespace detail

}  // namespace qiv::web::core
