#include "web/core/http_server.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/detail/net.hpp"
#include "web/core/detail/responder_state.hpp"
#include "web/core/multipart.hpp"
#include "web/core/session_cookie.hpp"
#include "web/core/tls_context.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qiv::web::core {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string chunk_frame(std::string_view data) {
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size, static_cast<std::size_t>(n));
    out.append(data);
    out.append("\r\n");
    return out;
}

// Every connection is a descriptor: the process takes all it is allowed, not the soft default.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
        common::log_throttled("web-nofile", "⚠️ descriptor limit not raised");
}

class ConnectionBase {
public:
    virtual ~ConnectionBase() = default;
    virtual void shutdown() = 0;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    explicit Impl(ServerOptions o) : options(std::move(o)) {
        if (options.upload_dir.empty()) options.upload_dir = std::filesystem::temp_directory_path();
    }

    struct Listener {
        ListenerConfig config;
        ListenerInfo info;
        tcp::acceptor* acceptor = nullptr;  // owned by `acceptors`
    };

    ServerOptions options;
    Router router;
    std::vector<ResponseHook> hooks;

    mutable std::mutex mu;  // guards listeners, connections, started, pending answers
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // freed in stop(), before the loop
    std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> connections;
    bool started = false;
    bool stopped = false;
    std::atomic<std::size_t> event_streams{0};

    // Pending answers of slow routes, and how many each route has open.
    std::unordered_map<Responder::State*, std::weak_ptr<Responder::State>> pending;
    std::unordered_map<const Route*, std::size_t> pending_per_route;

    std::vector<std::jthread> io_threads;
    std::vector<std::jthread> workers;
    std::vector<std::jthread> slow_workers;
    // Declared last: destroyed first, while the members above still exist for the
    // connections that pending handlers release.
    // One event loop per I/O thread, as a server per core: the first also accepts, and new
    // connections are dealt out in turn. A connection lives on one loop, so it needs no strand.
    // The pending accept of the first loop holds a socket of another: the first goes first.
    std::vector<std::unique_ptr<asio::io_context>> more_loops;  // made by start()
    asio::io_context ioc{1};
    std::atomic<std::size_t> next_loop{0};
    asio::io_context work;  // its pending tasks hold connections: destroyed before the loops
    asio::io_context slow;  // the same
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loop_guards;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> slow_guard;

    void accept(const std::shared_ptr<Listener>& l);
    template <class Stream>
    void spawn(Stream&& stream, const std::shared_ptr<Listener>& l, std::shared_ptr<void> ctx,
               tcp::endpoint peer);

    detail::PeerCounts peers;

    void track(ConnectionBase* c, std::weak_ptr<ConnectionBase> w) {
        std::lock_guard lock(mu);
        connections.emplace(c, std::move(w));
    }
    void untrack(ConnectionBase* c) {
        std::lock_guard lock(mu);
        connections.erase(c);
    }

    // The listener filter and the route's guard, before the body is read: an answer ends the
    // request there.
    std::optional<Response> before_body(Request& req, const Route* route, const ListenerFilter& filter,
                                        const std::string& original_session, bool had_cookie);
    // What ends a request before its handler: the filter's answer, 404 or 405, the guard's
    // refusal (the filter and the guard only when not `checked` before the body).
    std::optional<Response> refusal(Request& req, const Route* route, bool path_known,
                                    const ListenerFilter& filter, bool checked,
                                    const std::string& original_session, bool had_cookie);
    // Filter and guard (unless `checked`), then the handler.
    Response handle(Request& req, const Route* route, bool path_known, const ListenerFilter& filter,
                    bool checked, const std::string& original_session, bool had_cookie);
    asio::io_context& loop_for_next() {
        const std::size_t n = next_loop.fetch_add(1, std::memory_order_relaxed) % (1 + more_loops.size());
        return n == 0 ? ioc : *more_loops[n - 1];
    }

    // Ordinary routes whose answers keep coming within kFastAnswer run on the I/O thread that
    // read the request, skipping two thread hops; one slower answer sends the route back to the
    // workers until it is fast again. Answers without a route (404, 405) are always made there.
    static constexpr auto kFastAnswer = std::chrono::milliseconds(1);
    static constexpr int kFastStreak = 16;  // fast answers in a row before a route runs inline
    struct RouteTiming {
        std::atomic<int> fast_streak{0};
    };
    std::unordered_map<const Route*, std::unique_ptr<RouteTiming>> timings;  // filled by start()
    bool runs_inline(const Route* route) const {
        if (!route) return true;
        auto it = timings.find(route);
        return it != timings.end() && it->second->fast_streak.load(std::memory_order_relaxed) >= kFastStreak;
    }
    void timed(const Route* route, std::chrono::steady_clock::duration took, bool on_io_thread) {
        if (!route) return;
        auto it = timings.find(route);
        if (it == timings.end()) return;
        auto& streak = it->second->fast_streak;
        if (took < kFastAnswer) {
            if (streak.load(std::memory_order_relaxed) < kFastStreak)
                streak.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        streak.store(0, std::memory_order_relaxed);
        if (on_io_thread && took >= std::chrono::milliseconds(50))
            common::log_throttled(
                "web-inline:" + route->pattern,
                "⚠️ " + route->pattern + " held an I/O thread for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                    " ms: it runs on the workers again (a route that waits belongs on slow())");
    }

    // A place among the slow route's pending answers; null when the route is at its limit or
    // the server stops.
    std::shared_ptr<Responder::State> open_pending(const Route* route, std::string what,
                                                   Responder::State::Deliver deliver);
    // Session cookie, Range and response hooks of a routed answer.
    void complete(Request& req, Response& response, const std::string& original_session, bool had_cookie);
};

namespace {

// One open event stream, fed from any thread, written on its connection's loop.
class SseChannel : public SseStream, public std::enable_shared_from_this<SseChannel> {
public:
    using Pump = std::function<void()>;
    SseChannel(SseOptions options, Pump pump) : options_(options), pump_(std::move(pump)) {}

    bool send(std::string_view data) override {
        std::string event;
        for (const auto& line : common::split(data, '\n')) {
            event += "data: ";
            event += line;
            event += "\n";
        }
        event += "\n";
        return enqueue(std::move(event));
    }
    bool send_event(std::string_view name, std::string_view data) override {
        std::string head = "event: " + std::string(name) + "\n";
        std::string event;
        for (const auto& line : common::split(data, '\n')) event += "data: " + line + "\n";
        return enqueue(head + event + "\n");
    }
    bool closed() const override {
        std::lock_guard lock(mu_);
        return closed_;
    }
    void close() override {
        {
            std::lock_guard lock(mu_);
            if (close_requested_ || closed_) return;
            close_requested_ = true;
        }
        pump_();
    }
    void on_close(std::function<void()> callback) override {
        {
            std::lock_guard lock(mu_);
            if (!closed_) {
                callbacks_.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }

    // Loop side.
    std::optional<std::string> next() {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return std::nullopt;
        std::string s = std::move(queue_.front());
        queue_.pop_front();
        return s;
    }
    bool close_requested() const {
        std::lock_guard lock(mu_);
        return close_requested_;
    }
    void heartbeat_if_idle() {
        std::lock_guard lock(mu_);
        if (queue_.empty()) queue_.push_back(": heartbeat\n\n");
    }
    void mark_closed() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            queue_.clear();
            callbacks.swap(callbacks_);
        }
        for (auto& cb : callbacks) {
            try {
                cb();
            } catch (...) {
            }
        }
    }
    const SseOptions& options() const { return options_; }

private:
    bool enqueue(std::string event) {
        {
            std::lock_guard lock(mu_);
            if (closed_ || close_requested_) return false;
            if (options_.queue_limit > 0 && queue_.size() >= options_.queue_limit) queue_.pop_front();
            queue_.push_back(std::move(event));
        }
        pump_();
        return true;
    }

    SseOptions options_;
    Pump pump_;
    mutable std::mutex mu_;
    std::deque<std::string> queue_;
    std::vector<std::function<void()>> callbacks_;
    bool closed_ = false;
    bool close_requested_ = false;
};

template <class Stream>
constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
public:
    using Listener = HttpServer::Impl::Listener;

    Connection(HttpServer::Impl& server, std::shared_ptr<Listener> listener, std::shared_ptr<void> ctx,
               Stream&& stream, tcp::endpoint peer)
        : server_(server), listener_(std::move(listener)), ctx_(std::move(ctx)), stream_(std::move(stream)) {
        peer_address_ = peer.address().to_string();
        peer_port_ = peer.port();
    }
    ~Connection() override {
        if (pending_) pending_->cancel();  // the client is gone
        if (sse_) {
            sse_->mark_closed();
            server_.event_streams--;
        }
        server_.untrack(this);
        server_.peers.release(peer_address_);
    }

    void run() {
        server_.track(this, this->weak_from_this());
        if constexpr (is_tls<Stream>) {
            lowest().expires_after(std::chrono::seconds(30));
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code ec) {
                                        if (ec) return self->close_now();
                                        self->read_header();
                                    });
        } else {
            read_header();
        }
    }

    void shutdown() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->awaiting_) return self->answer_on_stop();
            self->close_now();
        });
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void close_now() {
        error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close();
        if (sse_) sse_->mark_closed();
    }

    void reset_request() {
        req_ = Request{};
        body_.clear();
        multipart_.reset();
        body_bytes_ = 0;
        route_ = nullptr;
        path_known_ = false;
        original_session_.clear();
        had_cookie_ = false;
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        // Limits are ours (per route). boost::none would refuse every body with this Beast.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    void read_header() {
        reset_request();
        lowest().expires_after(server_.options.idle_timeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(error_code ec) {
        if (ec) {
            if (ec == http::error::header_limit) return reply_error(431, "header_too_large");
            bool parse_error = ec.category() == make_error_code(http::error::bad_target).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message;
            if (parse_error) return reply_error(400, "bad_request");
            return close_now();
        }
        auto& msg = parser_->get();
        req_.method = common::to_upper(std::string(msg.method_string()));
        req_.target = std::string(msg.target());
        req_.version = msg.version();
        for (const auto& field : msg)
            req_.headers.add(std::string(field.name_string()), std::string(field.value()));
        auto q = req_.target.find('?');
        req_.path = url_decode(std::string_view(req_.target).substr(0, q), false);
        if (q != std::string::npos) {
            req_.query_string = req_.target.substr(q + 1);
            req_.query = parse_urlencoded(req_.query_string);
        }
        req_.peer_address = peer_address_;
        req_.peer_port = peer_port_;
        req_.listener = listener_->info;

        auto match = server_.router.match(req_.method, req_.path);
        route_ = match.route;
        path_known_ = match.path_known;
        req_.path_params = std::move(match.params);
        keep_alive_ = parser_->keep_alive();
        load_session();

        if (parser_->is_done()) return dispatch(false);
        // A body is read only for a route that takes it, within its limit, and only once the
        // listener filter and the route's guard let the request through.
        if (!route_) {
            keep_alive_ = false;  // the body stays unread
            return dispatch(false);
        }
        limit_ = route_->options.max_body_bytes.value_or(server_.options.max_body_bytes);
        if (auto len = parser_->content_length(); len && *len > limit_)
            return reply_error(413, "payload_too_large");
        if (route_->options.accepts_multipart) {
            if (auto boundary = MultipartReader::boundary_of(req_.headers.value("Content-Type")))
                multipart_ = std::make_unique<MultipartReader>(*boundary, server_.options.upload_dir);
        }
        if (!listener_->config.filter && !route_->options.guard) return start_body();
        asio::post(server_.work, [self = this->shared_from_this()] {
            auto refused = self->server_.before_body(self->req_, self->route_, self->listener_->config.filter,
                                                     self->original_session_, self->had_cookie_);
            asio::post(self->stream_.get_executor(), [self, refused = std::move(refused)]() mutable {
                if (!refused) return self->start_body();
                self->keep_alive_ = false;
                self->multipart_.reset();
                self->write_response(std::move(*refused));
            });
        });
    }

    void load_session() {
        if (!server_.options.sessions) return;
        if (auto c = req_.cookie(server_.options.sessions->options().cookie_name)) {
            had_cookie_ = true;
            if (auto record = server_.options.sessions->decode(*c)) req_.session() = std::move(*record);
        }
        original_session_ = common::dumps(req_.session(), common::JsonStyle::Compact);
    }

    void start_body() {
        if (common::to_lower(req_.headers.value("Expect")) == "100-continue") {
            continue_ = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            lowest().expires_after(server_.options.write_timeout);
            asio::async_write(stream_, asio::buffer(*continue_),
                              [self = this->shared_from_this()](error_code ec, std::size_t) {
                                  if (ec) return self->close_now();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    // Runs the request on a worker, or here for a route that answers at once; `checked`: filter
    // and guard already let it through.
    void dispatch(bool checked) {
        lowest().expires_never();
        const bool slow = route_ && route_->slow;
        // A route that keeps answering at once skips the hop to a worker.
        if (!slow && server_.runs_inline(route_)) return write_response(run_handler(checked, true));
        asio::post(server_.work, [self = this->shared_from_this(), checked, slow] {
            if (slow) return self->start_slow(checked);
            self->reply(self->run_handler(checked, false));
        });
    }

    Response run_handler(bool checked, bool on_io_thread) {
        const auto start = std::chrono::steady_clock::now();
        auto response = server_.handle(req_, route_, path_known_, listener_->config.filter, checked,
                                       original_session_, had_cookie_);
        server_.timed(route_, std::chrono::steady_clock::now() - start, on_io_thread);
        return response;
    }

    // From a worker: the answer goes out on the connection's loop.
    void reply(Response response) {
        asio::post(stream_.get_executor(),
                   [self = this->shared_from_this(), r = std::move(response)]() mutable {
                       self->write_response(std::move(r));
                   });
    }

    // ---- slow routes: answered later through a Responder

    // On a worker.
    void start_slow(bool checked) {
        if (auto early = server_.refusal(req_, route_, path_known_, listener_->config.filter, checked,
                                         original_session_, had_cookie_))
            return reply(std::move(*early));
        std::weak_ptr<Connection> weak = this->shared_from_this();
        const std::string what = req_.method + " " + req_.path;
        auto state = server_.open_pending(route_, what, [weak](Response r) {
            auto self = weak.lock();
            if (!self) return;
            // The hooks may be slow (compression): never on the caller's thread.
            asio::post(self->server_.work, [self, r = std::move(r)]() mutable {
                self->server_.complete(self->req_, r, self->original_session_, self->had_cookie_);
                asio::post(self->stream_.get_executor(),
                           [self, r = std::move(r)]() mutable { self->answer_pending(std::move(r)); });
            });
        });
        if (!state) {
            auto busy = Response::json(nlohmann::ordered_json{{"success", false}, {"error", "busy"}}, 503);
            busy.headers.set("Retry-After", std::to_string(route_->slow->retry_after.count()));
            server_.complete(req_, busy, original_session_, had_cookie_);
            return reply(std::move(busy));
        }
        auto self = this->shared_from_this();
        asio::post(stream_.get_executor(), [self, state] { self->await_answer(state); });
        // Once answered the request may be the next one's: only the handler itself touches it.
        asio::post(server_.slow, [self, route = route_, what, answer = Responder(state)] {
            try {
                route->slow_handler(self->req_, answer);
                return;
            } catch (const std::exception& e) {
                common::log("❌ " + what + " failed: " + e.what());
            } catch (...) {
                common::log("❌ " + what + " failed");
            }
            answer.complete(Response::text("Internal Server Error", 500));
        });
    }

    // While the answer is pending the client is watched: leaving cancels it. What it sends
    // meanwhile (a pipelined request) stays in the buffer for afterwards, within a limit.
    void await_answer(std::shared_ptr<Responder::State> state) {
        pending_ = std::move(state);
        awaiting_ = true;
        watch_pending();
    }

    void watch_pending() {
        watching_ = true;
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                    self->watching_ = false;
                                    self->buffer_.commit(n);
                                    if (!self->awaiting_) {
                                        // Answered meanwhile: the next read waited for this one.
                                        if (self->resume_after_watch_) {
                                            self->resume_after_watch_ = false;
                                            self->finish();
                                        }
                                        return;
                                    }
                                    if (ec || self->buffer_.size() > (64u << 10)) {
                                        self->pending_->cancel();
                                        return self->close_now();
                                    }
                                    self->watch_pending();
                                });
    }

    void answer_pending(Response response) {
        if (!awaiting_) return;  // answered 503 on stop
        awaiting_ = false;
        pending_.reset();
        if (watching_) lowest().cancel();  // nothing else is in flight while awaiting
        write_response(std::move(response));
    }

    // The server stops: 503 and close. The request stays as it is (its hooks may be running).
    void answer_on_stop() {
        awaiting_ = false;
        keep_alive_ = false;
        if (pending_) pending_->cancel();
        auto r = Response::json(nlohmann::ordered_json{{"success", false}, {"error", "stopping"}}, 503);
        out_ = header_block(r, r.body().size(), false) + r.body();
        write_out([](auto self) { self->close_now(); });
    }

    void read_body() {
        if (parser_->is_done()) return body_done();
        auto& body = parser_->get().body();
        body.data = chunk_;
        body.size = sizeof chunk_;
        lowest().expires_after(server_.options.idle_timeout);
        http::async_read_some(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(error_code ec) {
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return close_now();
        std::size_t got = sizeof chunk_ - parser_->get().body().size;
        body_bytes_ += got;
        if (body_bytes_ > limit_) return reply_error(413, "payload_too_large");
        std::string_view data(chunk_, got);
        if (multipart_) {
            if (!multipart_->feed(data)) return reply_error(400, "bad_multipart");
        } else {
            body_.append(data);
        }
        if (parser_->is_done()) return body_done();
        read_body();
    }

    void body_done() {
        if (multipart_) {
            if (!multipart_->complete()) return reply_error(400, "bad_multipart");
            req_.form = multipart_->take_fields();
            req_.files = multipart_->take_files();
            multipart_.reset();
        } else {
            req_.body = std::move(body_);
            body_.clear();
            const std::string type = common::to_lower(req_.headers.value("Content-Type"));
            if (type.rfind("application/x-www-form-urlencoded", 0) == 0)
                req_.form = parse_urlencoded(req_.body);
            if ((type.rfind("application/json", 0) == 0 || type.find("+json") != std::string::npos) &&
                !json_depth_within(req_.body))
                return reply_error(400, "json_too_deep");
        }
        dispatch(true);
    }

    void reply_error(int status, const char* code) {
        keep_alive_ = false;
        multipart_.reset();
        nlohmann::ordered_json body = {{"success", false}, {"error", code}};
        write_response(Response::json(body, status));
    }

    std::string header_block(const Response& r, std::optional<std::uint64_t> length, bool chunked) {
        std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
        for (const auto& [name, value] : r.headers.all()) {
            if (common::contains_control(name) || common::contains_control(value))
                continue;  // no header injection
            auto lower = common::to_lower(name);
            if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") continue;
            h += name + ": " + value + "\r\n";
        }
        if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
        if (chunked) h += "Transfer-Encoding: chunked\r\n";
        h += keep_alive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        h += "\r\n";
        return h;
    }

    void write_response(Response r) {
        response_ = std::move(r);
        const bool head = req_.method == "HEAD";
        const int version = req_.version;
        req_ = Request{};  // the handler is done: its upload files go now
        const bool no_body =
            head || response_.status == 204 || response_.status == 304 || response_.status < 200;
        switch (response_.kind()) {
            case Response::Kind::Complete: {
                std::optional<std::uint64_t> len;
                if (response_.status != 204 && response_.status != 304) len = response_.body().size();
                out_ = header_block(response_, len, false);
                if (!no_body) out_ += response_.body();
                return write_out([](auto self) { self->finish(); });
            }
            case Response::Kind::File: {
                if (response_.file_descriptor() < 0) return write_response(Response::text("Not Found", 404));
                file_pos_ = response_.file_offset();
                remaining_ = response_.file_length();
                out_ = header_block(response_, response_.file_length(), false);
                if (no_body) remaining_ = 0;
                // The head and the first piece go out in one write: a small file is one packet.
                if (!append_file_chunk()) return close_now();
                return write_out([](auto self) { self->write_file_chunk(); });
            }
            case Response::Kind::Stream: {
                chunked_ = version >= 11;
                if (!chunked_) keep_alive_ = false;
                out_ = header_block(response_, std::nullopt, chunked_);
                if (no_body) {
                    if (chunked_) out_ += "0\r\n\r\n";
                    return write_out([](auto self) { self->finish(); });
                }
                return write_out([](auto self) { self->pull_chunk(); });
            }
            case Response::Kind::Sse: {
                keep_alive_ = false;
                chunked_ = version >= 11;
                out_ = header_block(response_, std::nullopt, chunked_);
                return write_out([](auto self) { self->open_sse(); });
            }
        }
    }

    // A client that stops reading holds the connection no longer than the write deadline.
    template <class Next>
    void write_out(Next next) {
        lowest().expires_after(server_.options.write_timeout);
        asio::async_write(stream_, asio::buffer(out_),
                          [self = this->shared_from_this(), next](error_code ec, std::size_t) {
                              if (ec) return self->close_now();
                              self->lowest().expires_never();
                              next(self);
                          });
    }

    void write_file_chunk() {
        if (remaining_ == 0) {
            response_ = Response{};  // closes the file
            return finish();
        }
        out_.clear();
        if (!append_file_chunk()) return close_now();
        write_out([](auto self) { self->write_file_chunk(); });
    }

    // The next piece of the file after what `out_` holds; false when the file shrank under us.
    bool append_file_chunk() {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kChunk));
        if (n == 0) return true;
        const std::size_t at = out_.size();
        out_.resize(at + n);
        std::size_t got = 0;
        while (got < n) {
            const auto r = ::pread(response_.file_descriptor(), out_.data() + at + got, n - got,
                                   static_cast<off_t>(file_pos_ + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        file_pos_ += n;
        remaining_ -= n;
        return true;
    }

    void pull_chunk() {
        asio::post(server_.work, [self = this->shared_from_this()] {
            std::optional<std::string> chunk;
            bool failed = false;
            try {
                chunk = self->response_.chunk_source()();
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ stream body failed: ") + e.what());
                failed = true;
            }
            asio::post(self->stream_.get_executor(), [self, chunk = std::move(chunk), failed]() mutable {
                if (failed) return self->close_now();  // the client sees a cut body
                if (!chunk) {
                    if (!self->chunked_) return self->finish();
                    self->out_ = "0\r\n\r\n";
                    return self->write_out([](auto s) { s->finish(); });
                }
                if (chunk->empty()) return self->pull_chunk();
                self->out_ = self->chunked_ ? chunk_frame(*chunk) : std::move(*chunk);
                self->write_out([](auto s) { s->pull_chunk(); });
            });
        });
    }

    // ---- event streams

    void open_sse() {
        std::weak_ptr<Connection> weak = this->shared_from_this();
        auto executor = stream_.get_executor();
        sse_ = std::make_shared<SseChannel>(response_.sse_options(), [weak, executor] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->sse_pump();
            });
        });
        server_.event_streams++;
        heartbeat_ = std::make_unique<asio::steady_timer>(executor);
        arm_heartbeat();
        watch_client();
        auto on_open = response_.sse_open();
        std::shared_ptr<SseStream> stream = sse_;
        if (on_open) {
            asio::post(server_.work, [on_open, stream] {
                try {
                    on_open(stream);
                } catch (const std::exception& e) {
                    common::log(std::string("⚠️ event stream open failed: ") + e.what());
                    stream->close();
                }
            });
        }
    }

    void arm_heartbeat() {
        heartbeat_->expires_after(sse_->options().heartbeat);
        heartbeat_->async_wait([weak = this->weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (!self || ec || self->sse_->closed()) return;
            self->sse_->heartbeat_if_idle();
            self->sse_pump();
            self->arm_heartbeat();
        });
    }

    // Anything the client sends, or its going away, ends the read: the stream then closes.
    void watch_client() {
        stream_.async_read_some(asio::buffer(watch_buf_),
                                [self = this->shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) return self->end_sse();
                                    self->watch_client();
                                });
    }

    void end_sse() {
        if (!sse_) return;
        sse_->mark_closed();
        if (heartbeat_) heartbeat_->cancel();
        close_now();
    }

    void sse_pump() {
        if (!sse_ || sse_->closed()) return;
        if (sse_writing_) return;
        auto next = sse_->next();
        if (!next) {
            if (sse_->close_requested()) {
                sse_writing_ = true;
                out_ = chunked_ ? "0\r\n\r\n" : "";
                return write_out([](auto self) { self->end_sse(); });
            }
            return;
        }
        sse_writing_ = true;
        out_ = chunked_ ? chunk_frame(*next) : std::move(*next);
        // Events count as activity: the heartbeat only fills silences.
        heartbeat_->cancel();
        arm_heartbeat();
        lowest().expires_after(server_.options.write_timeout);
        asio::async_write(stream_, asio::buffer(out_),
                          [self = this->shared_from_this()](error_code ec, std::size_t) {
                              self->sse_writing_ = false;
                              if (ec) return self->end_sse();
                              self->lowest().expires_never();
                              self->sse_pump();
                          });
    }

    // ---- end of a response

    void finish() {
        if (watching_) {
            // The watch of a pending answer ends first; it calls back here.
            resume_after_watch_ = true;
            return;
        }
        if (keep_alive_) return read_header();
        if constexpr (is_tls<Stream>) {
            lowest().expires_after(std::chrono::seconds(5));
            stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->close_now(); });
        } else {
            error_code ec;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
            // Read what the client still sends (an unread body) so that closing does not reset
            // the connection before it has read the answer.
            lowest().expires_after(std::chrono::seconds(5));
            drain();
        }
    }

    void drain() {
        stream_.async_read_some(asio::buffer(chunk_),
                                [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > (64u << 20)) return self->close_now();
                                    self->drain();
                                });
    }

    HttpServer::Impl& server_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<void> ctx_;  // keeps the TLS context of this connection alive
    Stream stream_;
    std::string peer_address_;
    std::uint16_t peer_port_ = 0;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    char chunk_[kChunk];
    char watch_buf_[512];
    Request req_;
    const Route* route_ = nullptr;
    bool path_known_ = false;
    std::uint64_t limit_ = 0;
    std::uint64_t body_bytes_ = 0;
    std::string original_session_;  // the session as the cookie gave it, compact JSON
    bool had_cookie_ = false;
    std::string body_;
    std::unique_ptr<MultipartReader> multipart_;
    std::shared_ptr<std::string> continue_;
    bool keep_alive_ = false;
    bool chunked_ = false;
    Response response_;
    std::string out_;
    std::uint64_t file_pos_ = 0;
    std::uint64_t remaining_ = 0;
    std::shared_ptr<SseChannel> sse_;
    std::unique_ptr<asio::steady_timer> heartbeat_;
    bool sse_writing_ = false;
    std::uint64_t drained_ = 0;
    std::shared_ptr<Responder::State> pending_;  // a slow route's answer, while awaited
    bool awaiting_ = false;
    bool watching_ = false;
    bool resume_after_watch_ = false;
};

}  // namespace

namespace {

std::optional<Response> run_filter(const ListenerFilter& filter, const Request& req) {
    if (!filter) return std::nullopt;
    try {
        return filter(req);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ listener filter failed: ") + e.what());
    }
    return std::nullopt;
}

std::optional<Response> run_guard(const Route& route, Request& req) {
    if (!route.options.guard) return std::nullopt;
    try {
        return route.options.guard(req);
    } catch (const std::exception& e) {
        common::log("❌ " + req.method + " " + req.path + " guard failed: " + e.what());
    } catch (...) {
        common::log("❌ " + req.method + " " + req.path + " guard failed");
    }
    // A guard that could not decide lets nothing through.
    return Response::text("Internal Server Error", 500);
}

}  // namespace

std::optional<Response> HttpServer::Impl::before_body(Request& req, const Route* route,
                                                      const ListenerFilter& filter,
                                                      const std::string& original_session, bool had_cookie) {
    if (auto early = run_filter(filter, req)) return early;
    if (!route) return std::nullopt;
    auto refused = run_guard(*route, req);
    if (refused) complete(req, *refused, original_session, had_cookie);
    return refused;
}

std::optional<Response> HttpServer::Impl::refusal(Request& req, const Route* route, bool path_known,
                                                  const ListenerFilter& filter, bool checked,
                                                  const std::string& original_session, bool had_cookie) {
    if (!checked) {
        if (auto early = run_filter(filter, req)) return early;
    }
    std::optional<Response> refused;
    if (!route)
        refused = path_known ? Response::text("Method Not Allowed", 405) : Response::text("Not Found", 404);
    else if (!checked)
        refused = run_guard(*route, req);
    if (refused) complete(req, *refused, original_session, had_cookie);
    return refused;
}

Response HttpServer::Impl::handle(Request& req, const Route* route, bool path_known,
                                  const ListenerFilter& filter, bool checked,
                                  const std::string& original_session, bool had_cookie) {
    if (auto refused = refusal(req, route, path_known, filter, checked, original_session, had_cookie))
        return std::move(*refused);
    Response response;
    try {
        response = route->handler(req);
    } catch (const std::exception& e) {
        common::log("❌ " + req.method + " " + req.path + " failed: " + e.what());
        response = Response::text("Internal Server Error", 500);
    } catch (...) {
        common::log("❌ " + req.method + " " + req.path + " failed");
        response = Response::text("Internal Server Error", 500);
    }
    complete(req, response, original_session, had_cookie);
    return response;
}

std::shared_ptr<Responder::State> HttpServer::Impl::open_pending(const Route* route, std::string what,
                                                                 Responder::State::Deliver deliver) {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto settled = [weak, route](Responder::State* s) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mu);
        self->pending.erase(s);
        auto it = self->pending_per_route.find(route);
        if (it != self->pending_per_route.end() && --it->second == 0) self->pending_per_route.erase(it);
    };
    std::lock_guard lock(mu);
    if (stopped) return nullptr;
    auto& open = pending_per_route[route];
    if (open >= route->slow->max_pending) {
        if (open == 0) pending_per_route.erase(route);
        common::log_throttled("web-busy:" + route->pattern, "⚠️ " + what + ": too many pending answers");
        return nullptr;
    }
    ++open;
    auto state = std::make_shared<Responder::State>(std::move(what), std::move(deliver), std::move(settled));
    pending.emplace(state.get(), state);
    return state;
}

void HttpServer::Impl::complete(Request& req, Response& response, const std::string& original_session,
                                bool had_cookie) {
    if (options.sessions) {
        std::string now = common::dumps(req.session(), common::JsonStyle::Compact);
        if (now != original_session) {
            bool empty = req.session().is_null() || req.session().empty();
            // A cookie set over HTTPS is never sent back over plain HTTP.
            if (empty) {
                if (had_cookie)
                    response.headers.add("Set-Cookie", options.sessions->clear_cookie(req.is_secure()));
            } else {
                response.headers.add("Set-Cookie",
                                     options.sessions->set_cookie(req.session(), req.is_secure()));
            }
            response.headers.add("Vary", "Cookie");
        }
    }
    if (response.kind() == Response::Kind::File && (req.method == "GET" || req.method == "HEAD")) {
        if (auto range = req.headers.get("Range")) response.apply_range(*range);
    }
    for (const auto& hook : hooks) {
        try {
            hook(req, response);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ response hook failed: ") + e.what());
        }
    }
}

template <class Stream>
void HttpServer::Impl::spawn(Stream&& stream, const std::shared_ptr<Listener>& l, std::shared_ptr<void> ctx,
                             tcp::endpoint peer) {
    auto c =
        std::make_shared<Connection<std::decay_t<Stream>>>(*this, l, std::move(ctx), std::move(stream), peer);
    c->run();
}

void HttpServer::Impl::accept(const std::shared_ptr<Listener>& l) {
    l->acceptor->async_accept(loop_for_next(), [this, l](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !l->acceptor->is_open()) return;
        if (!ec) {
            error_code pec;
            auto peer = socket.remote_endpoint(pec);
            const std::string name = peer.address().to_string();
            // Answers go out whole: waiting to coalesce small writes only adds latency.
            if (!pec) socket.set_option(tcp::no_delay(true), pec);
            if (pec) {
                // gone already
            } else if (!peers.admit(name, detail::is_loopback_peer(peer.address()),
                                    options.max_connections_per_peer)) {
                common::log_throttled("web-peer-limit", "⚠️ too many connections from " + name);
                socket.close(pec);
            } else if (!l->config.tls) {
                spawn(beast::tcp_stream(std::move(socket)), l, nullptr, peer);
            } else if (auto ctx = l->config.tls->current()) {
                auto& sslctx = *detail::ssl_context_of(ctx);
                spawn(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), sslctx), l,
                      ctx, peer);
            } else {
                peers.release(name);
            }
        } else {
            common::log_throttled("web-accept", "⚠️ accept failed: " + ec.message());
            // Out of descriptors the same connection fails again at once: wait a little.
            auto pause = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
            pause->async_wait([this, l, pause](error_code) {
                if (l->acceptor->is_open()) accept(l);
            });
            return;
        }
        accept(l);
    });
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
    stop();
}

Router& HttpServer::router() {
    return impl_->router;
}

void HttpServer::add_response_hook(ResponseHook hook) {
    impl_->hooks.push_back(std::move(hook));
}

ListenResult HttpServer::listen(const ListenerConfig& config) {
    return detail::add_listener(*impl_, config);
}

void HttpServer::start() {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
    raise_descriptor_limit();
    int io = impl_->options.io_threads;
    if (io <= 0) io = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
    for (int i = 1; i < io; ++i) impl_->more_loops.push_back(std::make_unique<asio::io_context>(1));
    impl_->loop_guards.emplace_back(impl_->ioc.get_executor());
    for (auto& loop : impl_->more_loops) impl_->loop_guards.emplace_back(loop->get_executor());
    impl_->work_guard.emplace(impl_->work.get_executor());
    impl_->slow_guard.emplace(impl_->slow.get_executor());
    for (const auto* route : impl_->router.all())
        impl_->timings.emplace(route, std::make_unique<Impl::RouteTiming>());
    for (auto& l : impl_->listeners) asio::post(impl_->ioc, [impl = impl_.get(), l] { impl->accept(l); });
    impl_->io_threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
    for (auto& loop : impl_->more_loops) impl_->io_threads.emplace_back([ctx = loop.get()] { ctx->run(); });
    for (int i = 0; i < std::max(1, impl_->options.worker_threads); ++i)
        impl_->workers.emplace_back([impl = impl_.get()] { impl->work.run(); });
    for (int i = 0; i < std::max(1, impl_->options.slow_threads); ++i)
        impl_->slow_workers.emplace_back([impl = impl_.get()] { impl->slow.run(); });
}

void HttpServer::stop() {
    std::vector<std::shared_ptr<ConnectionBase>> open;
    std::vector<std::shared_ptr<Responder::State>> waiting;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped) return;
        impl_->stopped = true;
        for (auto& l : impl_->listeners) {
            asio::post(impl_->ioc, [l] {
                error_code ec;
                l->acceptor->close(ec);
            });
        }
        for (auto& [ptr, weak] : impl_->connections)
            if (auto c = weak.lock()) open.push_back(std::move(c));
        for (auto& [ptr, weak] : impl_->pending)
            if (auto s = weak.lock()) waiting.push_back(std::move(s));
    }
    // Work still running for a pending answer is told to end; its answer goes nowhere.
    for (auto& s : waiting) s->cancel();
    waiting.clear();
    for (auto& c : open) c->shutdown();
    open.clear();
    impl_->loop_guards.clear();
    impl_->work_guard.reset();
    impl_->slow_guard.reset();
    // Connections close within their own handlers; stop the loops after a short grace.
    for (int i = 0; i < 100 && open_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    impl_->ioc.stop();
    for (auto& loop : impl_->more_loops) loop->stop();
    impl_->work.stop();
    impl_->slow.stop();
    impl_->io_threads.clear();
    impl_->workers.clear();
    impl_->slow_workers.clear();
    std::lock_guard lock(impl_->mu);
    impl_->acceptors.clear();
}

std::size_t HttpServer::open_connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connections.size();
}

std::size_t HttpServer::open_event_streams() const {
    return impl_->event_streams.load();
}

std::size_t HttpServer::pending_answers() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pending.size();
}

}  // namespace qiv::web::core
