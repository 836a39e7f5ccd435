/*
 * Serves one accepted HTTP/1.x connection, over plain TCP or TLS, from the first request to the
 * close. Control passes from handler to handler: read a header, match a route, run the listener
 * filter and the route's guard, read a body if there is one, run the handler, write the response,
 * then read the next header or close. Socket work stays on the stream's executor, while blocking
 * work goes to server pools and posts its result back. Handlers hold a shared pointer to the
 * connection, so it lives as long as an operation is outstanding. The server-side functions at the
 * end decide refusals, call handlers, count pending answers, and apply sessions, ranges and hooks
 * to a response.
 */
#include "web/core/http_server.hpp"

#include "common/exception_text.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/detail/net.hpp"
#include "web/core/detail/responder_state.hpp"
#include "web/core/detail/websocket_adopt.hpp"
#include "web/core/http_server_internal.hpp"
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
#include <boost/beast/websocket/rfc6455.hpp>

#include <nlohmann/json.hpp>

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

// Size of the request body buffer and the largest piece of a file read for one write, 65536 bytes.
constexpr std::size_t kChunk = 64 * 1024;

// Frames data as one HTTP/1.1 chunk: the length in hex, CRLF, the data, CRLF, so "hello" becomes
// "5\r\nhello\r\n". Empty data would give "0\r\n\r\n", which is the end marker of the whole body,
// so callers must not pass an empty piece in mid-stream.
std::string chunk_frame(std::string_view data) {
    // Room for 16 hex digits of a 64-bit size, CRLF and the terminating zero, 19 characters in
    // all.
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size, static_cast<std::size_t>(n));
    out.append(data);
    out.append("\r\n");
    return out;
}

}  // namespace

namespace {

// One open event stream, fed from any thread, written on its connection's loop.
class SseChannel : public SseStream, public std::enable_shared_from_this<SseChannel> {
public:
    using Pump = std::function<void()>;
    SseChannel(SseOptions options, Pump pump) : options_(options), pump_(std::move(pump)) {}

    // A line break would end the field in the event stream format, so each line gets its own
    // "data: " prefix: "a\nb" is queued as "data: a\ndata: b\n\n", and the blank line ends the
    // event. Returns false once the stream is closed or asked to close.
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
    // Asks for an orderly end. New events are refused from here on, but those already queued still
    // go out: sse_pump ends the stream only when next() has nothing left. closed() stays false
    // until mark_closed runs.
    void close() override {
        {
            std::lock_guard lock(mu_);
            if (close_requested_ || closed_) return;
            close_requested_ = true;
        }
        pump_();
    }
    // A callback registered after the close runs at once on the caller's thread, so a late
    // subscriber still hears of it. It runs outside the lock because it may call back into this
    // channel, and the mutex is not recursive.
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
    // A line that starts with a colon is a comment in the event stream format, which clients
    // ignore. With events waiting none is needed, since they produce traffic themselves.
    void heartbeat_if_idle() {
        std::lock_guard lock(mu_);
        if (queue_.empty()) queue_.push_back(": heartbeat\n\n");
    }
    // The final state, reached from close_now, end_sse or the connection's destructor, whichever
    // comes first. The early return makes repeats harmless, so the callbacks run once. Unsent
    // events are dropped.
    void mark_closed() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            queue_.clear();
            // Taken out under the lock and run after it is released, so a callback may use the
            // channel without deadlock.
            callbacks.swap(callbacks_);
        }
        for (auto& cb : callbacks) {
            try {
                cb();
            } catch (...) {
                common::log("⚠️ HTTP connection close callback failed: " +
                            common::current_exception_text());
            }
        }
    }
    const SseOptions& options() const { return options_; }

private:
    // When the queue is full the oldest event makes room for the new one: with a limit of 3 and
    // three events waiting, a fourth drops the first and still returns true. A limit of 0 means no
    // limit. The pump is called after the lock is released, since it leads to next(), which takes
    // the same lock.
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

// Any stream other than the plain one counts as TLS, so a further stream type must offer
// async_handshake and async_shutdown or be handled here.
template <class Stream>
constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

// State is kept free of locks by handing it over: while a worker holds the request for a filter,
// guard or ordinary handler, the loop does not touch it, and the worker posts back when done. One
// write at a time uses out_, and the next step starts from that write's completion.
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
    // Runs when the last handler lets go of the connection. sse_ is set in the same step that
    // raises event_streams, so a non-null sse_ is what tells that the count has to be lowered
    // again. The server must still exist here.
    ~Connection() override {
        if (pending_) pending_->cancel();  // the client is gone
        if (sse_) {
            sse_->mark_closed();
            server_.event_streams--;
        }
        server_.untrack(this);
        server_.peers.release(peer_address_);
    }

    // Cannot be part of the constructor, because shared_from_this works only once a shared pointer
    // owns the object. The 30 seconds bound the TLS handshake; read_header then sets its own
    // deadline.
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

    // May be called from another thread, so the work is posted to the loop. A client waiting for a
    // slow answer gets a 503 first; any other state is cut off where it stands.
    void shutdown() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->awaiting_) return self->answer_on_stop();
            self->close_now();
        });
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // Closing makes outstanding operations finish with an error, and their handlers then release
    // the connection. Errors of the shutdown are ignored since the socket is closed right after.
    // Event stream subscribers are told here as well.
    void close_now() {
        error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close();
        if (sse_) sse_->mark_closed();
    }

    // Clears what belongs to one request. buffer_ is left alone on purpose: it may already hold
    // the start of the next request, which would be lost. The parser is rebuilt because a Beast
    // parser handles a single message.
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

    // The idle timeout covers both the wait for a request on a kept connection and the arrival of
    // its complete header. Bytes left in buffer_ are parsed before the socket is read.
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
            // Beast reports a client leaving through the same error category as malformed input,
            // so those two codes are excluded by name. A clean end between requests, a cut header,
            // a timeout or a socket error closes without an answer; only bad syntax gets a 400.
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
        // The target is split before decoding, so an encoded question mark stays in the path:
        // "/a%3Fb?x=1" splits into "/a%3Fb" and "x=1". Without a query q is npos, and substr then
        // takes the whole target.
        auto q = req_.target.find('?');
        req_.path = url_decode(std::string_view(req_.target).substr(0, q), false);
        if (q != std::string::npos) {
            req_.query_string = req_.target.substr(q + 1);
            req_.query = parse_urlencoded(req_.query_string);
        }
        req_.peer_address = peer_address_;
        req_.peer_port = peer_port_;
        req_.listener = listener_->info;

        // A null route with path_known_ set becomes 405 later in refusal(), and without it 404.
        auto match = server_.router.match(req_.method, req_.path);
        route_ = match.route;
        path_known_ = match.path_known;
        req_.path_params = std::move(match.params);
        keep_alive_ = parser_->keep_alive();
        load_session();

        // An ordinary request to a WebSocket route is not an upgrade and goes on like any other
        // request.
        if (route_ && route_->websocket && beast::websocket::is_upgrade(parser_->get())) return upgrade();
        // There is no body to read. The false says that filter and guard have not run yet, so the
        // dispatch runs them.
        if (parser_->is_done()) return dispatch(false);
        // A body is read only for a route that takes it, within its limit, and only once the
        // listener filter and the route's guard let the request through.
        if (!route_) {
            keep_alive_ = false;  // the body stays unread
            return dispatch(false);
        }
        // The limit is applied twice. Here a declared length is refused before a byte of body is
        // read: with a limit of 1000, a Content-Length of 1001 gets 413 and 1000 passes. A chunked
        // body declares no length, so on_body counts what arrives.
        limit_ = route_->options.max_body_bytes.value_or(server_.options.max_body_bytes);
        if (auto len = parser_->content_length(); len && *len > limit_)
            return reply_error(413, "payload_too_large");
        // Without a boundary in the Content-Type no reader is made, and the body is collected as
        // plain bytes.
        if (route_->options.accepts_multipart) {
            if (auto boundary = MultipartReader::boundary_of(req_.headers.value("Content-Type")))
                multipart_ = std::make_unique<MultipartReader>(*boundary, server_.options.upload_dir);
        }
        // With nothing to ask, the trip to a worker and back is saved.
        if (!listener_->config.filter && !route_->options.guard) return start_body();
        // Filter and guard run on a worker, so a check that blocks does not stall the loop. No
        // read is in flight meanwhile, which leaves req_ to the worker alone.
        asio::post(server_.work, [self = this->shared_from_this()] {
            auto refused = self->server_.before_body(self->req_, self->route_, self->listener_->config.filter,
                                                     self->original_session_, self->had_cookie_);
            asio::post(self->stream_.get_executor(), [self, refused = std::move(refused)]() mutable {
                if (!refused) return self->start_body();
                // The body has not been read, so its bytes would be taken for the next request if
                // the connection stayed open.
                self->keep_alive_ = false;
                self->multipart_.reset();
                self->write_response(std::move(*refused));
            });
        });
    }

    // A WebSocket route: the filter and the guard decide on a worker, then the stream goes to
    // the route's endpoint, or the refusal is answered here.
    void upgrade() {
        // A refusal or a busy answer therefore ends the connection instead of waiting for another
        // request on it.
        keep_alive_ = false;
        lowest().expires_never();
        asio::post(server_.work, [self = this->shared_from_this()] {
            auto refused = self->server_.before_body(self->req_, self->route_, self->listener_->config.filter,
                                                     self->original_session_, self->had_cookie_);
            asio::post(self->stream_.get_executor(), [self, refused = std::move(refused)]() mutable {
                if (refused) return self->write_response(std::move(*refused));
                self->hand_over();
            });
        });
    }

    // Copies the parsed request line and headers into a request of their own, which is moved to
    // the WebSocket side together with the stream. If the stream is not adopted it is still usable
    // here, and the client gets a 503.
    void hand_over() {
        const auto& msg = parser_->get();
        detail::UpgradeRequest upgrade;
        upgrade.method_string(msg.method_string());
        upgrade.target(msg.target());
        upgrade.version(msg.version());
        for (const auto& field : msg) upgrade.insert(field.name_string(), field.value());
        // On success the stream is the WebSocket's and this connection ends with this call.
        if (detail::adopt_websocket(*route_->websocket, server_, stream_, std::move(upgrade), listener_->info,
                                    ctx_))
            return;
        auto busy = Response::json(nlohmann::ordered_json{{"success", false}, {"error", "busy"}}, 503);
        // Must come before write_response, which clears the request that the session and the hooks
        // need.
        server_.complete(req_, busy, original_session_, had_cookie_);
        write_response(std::move(busy));
    }

    // Keeps the session as it was before the handler, in the same compact form that complete()
    // compares with later. The snapshot is taken even without a cookie, so an untouched session
    // causes no Set-Cookie. A cookie that fails to decode still counts as present, which lets
    // complete() clear it.
    void load_session() {
        if (!server_.options.sessions) return;
        if (auto c = req_.cookie(server_.options.sessions->options().cookie_name)) {
            had_cookie_ = true;
            if (auto record = server_.options.sessions->decode(*c)) req_.session() = std::move(*record);
        }
        original_session_ = common::dumps(req_.session(), common::JsonStyle::Compact);
    }

    // Reached only after filter and guard have agreed, so a refused client is not invited to send
    // its body. The interim line is held in a member because the buffer must outlive the
    // asynchronous write.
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
        // A handler may take longer than the idle timeout that was set for reading.
        lowest().expires_never();
        const bool slow = route_ && route_->slow;
        // A route that keeps answering at once skips the hop to a worker.
        if (!slow && server_.runs_inline(route_)) return write_response(run_handler(checked, true));
        asio::post(server_.work, [self = this->shared_from_this(), checked, slow] {
            if (slow) return self->start_slow(checked);
            self->reply(self->run_handler(checked, false));
        });
    }

    // The time measured covers refusal checks, the handler and the completion hooks, since
    // handle() runs them together. It is reported with a flag for whether it was spent on the I/O
    // thread. route_ may be null here, for a 404 or 405.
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
        // Weak, because the connection holds the state in pending_ and the state holds this
        // callback; a strong pointer would make a cycle. If the connection is gone the answer is
        // dropped.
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
        // Either the route has as many open answers as it allows or the server is stopping.
        // Retry-After tells the client how long to wait before another try.
        if (!state) {
            auto busy = Response::json(nlohmann::ordered_json{{"success", false}, {"error", "busy"}}, 503);
            busy.headers.set("Retry-After", std::to_string(route_->slow->retry_after.count()));
            server_.complete(req_, busy, original_session_, had_cookie_);
            return reply(std::move(busy));
        }
        auto self = this->shared_from_this();
        // Queued before the handler, so that awaiting_ is set by the time an answer arrives:
        // answer_pending drops an answer that finds it false.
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

    // Keeps one read open during the wait, as a closed connection shows up only through a read.
    // Two reads on a stream must not overlap, so watching_ tells finish() to hold back the next
    // header until this one has ended.
    void watch_pending() {
        watching_ = true;
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                    self->watching_ = false;
                                    // Done before any check: bytes that came in just as the answer
                                    // was ready belong to the next request and must stay in the
                                    // buffer.
                                    self->buffer_.commit(n);
                                    if (!self->awaiting_) {
                                        // Answered meanwhile: the next read waited for this one.
                                        if (self->resume_after_watch_) {
                                            self->resume_after_watch_ = false;
                                            self->finish();
                                        }
                                        return;
                                    }
                                    // More than 65536 buffered bytes are treated like a client
                                    // that left: the answer is cancelled and the connection
                                    // closed.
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
        // The write of the answer has not started yet, so the cancel reaches just the watching
        // read. Its handler may still run after the write begins, a case that finish() covers.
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

    // The parser writes into the memory given here and lowers body.size by what it used, so
    // pointer and size must be set again before each read. The idle timeout starts anew for every
    // piece, not once for the whole body.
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
        // Means that the buffer is full while more body follows, which is the normal case for a
        // large upload.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return close_now();
        // body.size now holds the free space left: with 60000 of 65536 bytes free, 5536 arrived.
        std::size_t got = sizeof chunk_ - parser_->get().body().size;
        body_bytes_ += got;
        // Checked before the piece is stored, so neither body_ nor the multipart reader takes in
        // more than the limit.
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

    // A multipart body has been parsed piece by piece and is kept as fields and files, while any
    // other body is moved into the request whole. A multipart body that stops before its end is
    // refused.
    void body_done() {
        if (multipart_) {
            if (!multipart_->complete()) return reply_error(400, "bad_multipart");
            req_.form = multipart_->take_fields();
            req_.files = multipart_->take_files();
            multipart_.reset();
        } else {
            req_.body = std::move(body_);
            body_.clear();
            // The type is compared as a prefix, so parameters such as "; charset=utf-8" do not
            // matter. A form is parsed into req_.form and its raw text stays in req_.body. JSON
            // nested too deeply is refused before a handler can parse it.
            const std::string type = common::to_lower(req_.headers.value("Content-Type"));
            if (type.rfind("application/x-www-form-urlencoded", 0) == 0)
                req_.form = parse_urlencoded(req_.body);
            if ((type.rfind("application/json", 0) == 0 || type.find("+json") != std::string::npos) &&
                !json_depth_within(req_.body))
                return reply_error(400, "json_too_deep");
        }
        // The route takes a body, so filter and guard were either asked before it was read or not
        // configured; true avoids running them a second time.
        dispatch(true);
    }

    // For failures found while reading. The connection closes afterwards because the rest of the
    // request may still be unread and the next header could not be located. These answers go
    // straight to write_response, without session cookie or response hooks.
    void reply_error(int status, const char* code) {
        keep_alive_ = false;
        multipart_.reset();
        nlohmann::ordered_json body = {{"success", false}, {"error", code}};
        write_response(Response::json(body, status));
    }

    // The connection alone decides the framing, so Content-Length, Transfer-Encoding and
    // Connection set on the response are dropped; a second, differing value would leave the client
    // unsure where the body ends. keep_alive_ must have its final value before this is called.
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
        // Method and version are saved first because the request is cleared two lines below, and
        // the choice of body and framing depends on them.
        const bool head = req_.method == "HEAD";
        const int version = req_.version;
        req_ = Request{};  // the handler is done: its upload files go now
        const bool no_body =
            head || response_.status == 204 || response_.status == 304 || response_.status < 200;
        switch (response_.kind()) {
            case Response::Kind::Complete: {
                std::optional<std::uint64_t> len;
                // A HEAD answer still states the length that the body would have; 204 and 304
                // carry none.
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
                // Nothing to send after the header: append_file_chunk then adds nothing and
                // write_file_chunk goes straight to the end.
                if (no_body) remaining_ = 0;
                // The head and the first piece go out in one write: a small file is one packet.
                if (!append_file_chunk()) return close_now();
                return write_out([](auto self) { self->write_file_chunk(); });
            }
            case Response::Kind::Stream: {
                // HTTP/1.0 has no chunked encoding. There the end of the body is marked by closing
                // the connection, so it cannot be kept.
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
                // An event stream has no length known in advance and uses the connection until it
                // ends.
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
        // out_ is a member because the buffer must stay valid until the write completes. It must
        // not be changed before then; next runs after that and may refill it.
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
        // The header has already promised the full length, so closing early is the one way left to
        // show the client that the body is incomplete.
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

    // The next piece is requested only after the previous one has been written, so a slow client
    // slows the source down instead of filling memory. The source runs on a worker because
    // producing a piece may block.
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
                // No value means the end of the body. An HTTP/1.0 body simply ends with the
                // connection, while a chunked one needs the zero chunk.
                if (!chunk) {
                    if (!self->chunked_) return self->finish();
                    self->out_ = "0\r\n\r\n";
                    return self->write_out([](auto s) { s->finish(); });
                }
                // An empty piece is skipped, since framed as a chunk it would be read as the end
                // of the body.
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
        // Lowered again in the destructor, so the count covers the stream until the connection
        // object is gone.
        server_.event_streams++;
        heartbeat_ = std::make_unique<asio::steady_timer>(executor);
        arm_heartbeat();
        watch_client();
        auto on_open = response_.sse_open();
        std::shared_ptr<SseStream> stream = sse_;
        if (on_open) {
            // The opening callback runs on a worker and may send events at once: they are queued
            // and pumped on the loop. If it throws, the stream is closed in the orderly way.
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

    // Setting a new expiry cancels the wait before it, whose handler then gets an error and stops.
    // So although sse_pump may arm the timer again on its own, a single wait stays active. The
    // weak pointer keeps the timer from holding the connection alive.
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
        // Received bytes are discarded and the read starts again; an error or the end of the
        // connection is what leads to end_sse.
        stream_.async_read_some(asio::buffer(watch_buf_),
                                [self = this->shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) return self->end_sse();
                                    self->watch_client();
                                });
    }

    // Both the watching read and a failed write may end up here. Repeats do no harm, as marking
    // closed, cancelling the timer and closing the socket can be done more than once.
    void end_sse() {
        if (!sse_) return;
        sse_->mark_closed();
        if (heartbeat_) heartbeat_->cancel();
        close_now();
    }

    // Runs on the loop and sends one event at a time. A call during a write returns at once, since
    // out_ is in use; the write's completion calls back here, and so the queue is worked off in
    // order.
    void sse_pump() {
        if (!sse_ || sse_->closed()) return;
        if (sse_writing_) return;
        auto next = sse_->next();
        if (!next) {
            if (sse_->close_requested()) {
                // Stays set through this last write, so a pump that arrives meanwhile cannot touch
                // out_.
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
        // Does not use write_out, because a failure has to go through end_sse, which stops the
        // heartbeat too, and sse_writing_ must be cleared before the next pump.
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
        // The next request may already be waiting in buffer_, if the client sent it early.
        if (keep_alive_) return read_header();
        if constexpr (is_tls<Stream>) {
            lowest().expires_after(std::chrono::seconds(5));
            // Says goodbye at the TLS level, for at most 5 seconds. The result does not matter, as
            // the socket is closed either way.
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

    // Discards input until the client closes, more than 64 MiB have come in, or the 5 seconds set
    // by finish() are over. The deadline is not renewed per read, so a client that keeps sending
    // cannot extend it. The body buffer is free for this use by now.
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
    // Declared after ctx_, so it is destroyed first and the TLS context outlives the stream that
    // uses it.
    Stream stream_;
    std::string peer_address_;
    std::uint16_t peer_port_ = 0;
    // Bytes received but not yet parsed. Kept from one request to the next.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    // Holds a piece of the request body while it is read, and later the input thrown away by
    // drain().
    char chunk_[kChunk];
    char watch_buf_[512];
    Request req_;
    // Not owned; null when no route matched.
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
    // The bytes of the write in progress; refilled only after that write has completed.
    std::string out_;
    std::uint64_t file_pos_ = 0;
    // File bytes still to be read; file_pos_ moves forward by the same amount as this goes down.
    std::uint64_t remaining_ = 0;
    std::shared_ptr<SseChannel> sse_;
    std::unique_ptr<asio::steady_timer> heartbeat_;
    bool sse_writing_ = false;
    std::uint64_t drained_ = 0;
    std::shared_ptr<Responder::State> pending_;  // a slow route's answer, while awaited
    bool awaiting_ = false;
    bool watching_ = false;
    // Set by finish() when the response is out but the watching read has not ended; that read's
    // handler then calls finish() again.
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

// No value means the request may go on. The guard gets a request that it may change, for instance
// its session, and complete() stores such a change when the guard refuses.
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

// The checks for requests whose body is still unread and for WebSocket upgrades. A refusal by the
// guard passes through complete() and so gets cookie and hooks; an answer of the filter is
// returned as it is.
std::optional<Response> HttpServer::Impl::before_body(Request& req, const Route* route,
                                                      const ListenerFilter& filter,
                                                      const std::string& original_session, bool had_cookie) {
    if (auto early = run_filter(filter, req)) return early;
    if (!route) return std::nullopt;
    auto refused = run_guard(*route, req);
    if (refused) complete(req, *refused, original_session, had_cookie);
    return refused;
}

// The order matters: the filter comes first and so also covers paths without a route, then a
// missing route gives 405 or 404, and the guard is asked last. With checked set, filter and guard
// are skipped, but the test for a missing route remains.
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
        // route cannot be null here, because refusal() has returned an answer for that case.
        response = route->handler(req);
    } catch (const std::exception& e) {
        common::log("❌ " + req.method + " " + req.path + " failed: " + e.what());
        response = Response::text("Internal Server Error", 500);
    } catch (...) {
        common::log("❌ " + req.method + " " + req.path + " failed");
        response = Response::text("Internal Server Error", 500);
    }
    // A refusal left above was completed by refusal() where needed, so hooks do not run twice on
    // one response.
    complete(req, response, original_session, had_cookie);
    return response;
}

std::shared_ptr<Responder::State> HttpServer::Impl::open_pending(const Route* route, std::string what,
                                                                 Responder::State::Deliver deliver) {
    std::weak_ptr<Impl> weak = weak_from_this();
    // Called when the pending answer is over; gives the route's slot back. The weak pointer covers
    // a server that is already gone. An entry that reaches zero is removed, so the map holds just
    // the routes with open answers.
    auto settled = [weak, route](Responder::State* s) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mu);
        self->pending.erase(s);
        auto it = self->pending_per_route.find(route);
        if (it != self->pending_per_route.end() && --it->second == 0) self->pending_per_route.erase(it);
    };
    // Held from the check to the increment, so two requests cannot both take the last slot, and
    // none is added once stopped is set.
    std::lock_guard lock(mu);
    if (stopped) return nullptr;
    // The lookup creates a zero entry for a new route. With max_pending at 2 a third open answer
    // is refused; with 0 even the first is, and then the fresh entry is removed again.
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

// Finishes a response while the request still exists: session cookie first, then the range, then
// the hooks, which therefore see the final headers and the chosen part of a file.
void HttpServer::Impl::complete(Request& req, Response& response, const std::string& original_session,
                                bool had_cookie) {
    if (options.sessions) {
        std::string now = common::dumps(req.session(), common::JsonStyle::Compact);
        // Only a changed session writes a cookie. If it became empty, the cookie is cleared, but
        // just for a client that sent one.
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
    // Hooks run in list order, and one that throws a standard exception is logged without stopping
    // those after it.
    for (const auto& hook : hooks) {
        try {
            hook(req, response);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ response hook failed: ") + e.what());
        }
    }
}

// The local pointer may go away at the end: run() starts an operation whose handler holds the
// connection from then on.
template <class Stream>
void HttpServer::Impl::spawn(Stream&& stream, const std::shared_ptr<Listener>& l, std::shared_ptr<void> ctx,
                             tcp::endpoint peer) {
    auto c =
        std::make_shared<Connection<std::decay_t<Stream>>>(*this, l, std::move(ctx), std::move(stream), peer);
    c->run();
}

// The listeners (http_server.cpp) hand over accepted streams of these two kinds.
template void HttpServer::Impl::spawn<beast::tcp_stream>(beast::tcp_stream&&,
                                                         const std::shared_ptr<Listener>&,
                                                         std::shared_ptr<void>, tcp::endpoint);
// A template defined in a .cpp file can be linked from elsewhere only for the types instantiated
// here, so a new stream type needs its own entry.
template void HttpServer::Impl::spawn<beast::ssl_stream<beast::tcp_stream>>(
    beast::ssl_stream<beast::tcp_stream>&&, const std::shared_ptr<Listener>&, std::shared_ptr<void>,
    tcp::endpoint);

}  // namespace qiv::web::core
