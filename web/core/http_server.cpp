/*
 * Runs an HTTP and HTTPS server from the first accept to shutdown: start() builds the event loops
 * and thread pools, accept() deals new sockets out to the loops, and stop() takes it all down in
 * order. The accept handler re-arms itself, so a listener has at most one accept outstanding until
 * its acceptor closes. Connections, pending answers and the started and stopped flags are shared
 * between threads under one mutex. Routes and response hooks go in before start(), and a stopped
 * server does not start again.
 */
#include "web/core/http_server.hpp"

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "web/core/detail/net.hpp"
#include "web/core/detail/responder_state.hpp"
#include "web/core/http_server_internal.hpp"
#include "web/core/tls_context.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace qiv::web::core {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Every connection is a descriptor: the process takes all it is allowed, not the soft default.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
        common::log_throttled("web-nofile", "⚠️ descriptor limit not raised");
}

}  // namespace

void HttpServer::Impl::accept(const std::shared_ptr<Listener>& l) {
    // The new socket belongs to the loop that loop_for_next() picks, while this handler runs where
    // the acceptor lives. With two more loops the turns go ioc, more_loops[0], more_loops[1], then
    // ioc again.
    l->acceptor->async_accept(loop_for_next(), [this, l](error_code ec, tcp::socket socket) {
        // stop() closes the acceptor, which ends the pending accept with operation_aborted;
        // returning without a new accept() ends the chain.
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
                // admit() has already counted this peer and no connection starts, so its place is
                // given back here; the socket closes when the handler returns.
                peers.release(name);
            }
        } else {
            common::log_throttled("web-accept", "⚠️ accept failed: " + ec.message());
            // Out of descriptors the same connection fails again at once: wait a little.
            auto pause = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
            // The handler holds its own timer: freed at the return below, it would cancel the
            // wait, and as the error code is ignored the retry would come at once. That return
            // also avoids a second accept chain.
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
    // hardware_concurrency() may be 0 when unknown, which gives 2 loops; 8 cores give 8 and 64
    // give 16. A positive option is taken as it is.
    if (io <= 0) io = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
    for (int i = 1; i < io; ++i) impl_->more_loops.push_back(std::make_unique<asio::io_context>(1));
    impl_->loop_guards.emplace_back(impl_->ioc.get_executor());
    for (auto& loop : impl_->more_loops) impl_->loop_guards.emplace_back(loop->get_executor());
    impl_->work_guard.emplace(impl_->work.get_executor());
    impl_->slow_guard.emplace(impl_->slow.get_executor());
    // Filled before the threads start and then only looked up, so runs_inline() and timed() need
    // no lock. A route added later is missing here and never runs inline.
    for (const auto* route : impl_->router.all())
        impl_->timings.emplace(route, std::make_unique<Impl::RouteTiming>());
    for (auto& l : impl_->listeners) asio::post(impl_->ioc, [impl = impl_.get(), l] { impl->accept(l); });
    impl_->io_threads.emplace_back([impl = impl_.get()] {
        common::name_this_thread("web-io");
        impl->ioc.run();
    });
    for (auto& loop : impl_->more_loops)
        impl_->io_threads.emplace_back([ctx = loop.get()] {
            common::name_this_thread("web-io");
            ctx->run();
        });
    for (int i = 0; i < std::max(1, impl_->options.worker_threads); ++i)
        impl_->workers.emplace_back([impl = impl_.get()] {
            common::name_this_thread("web-worker");
            impl->work.run();
        });
    for (int i = 0; i < std::max(1, impl_->options.slow_threads); ++i)
        impl_->slow_workers.emplace_back([impl = impl_.get()] {
            common::name_this_thread("web-slow");
            impl->slow.run();
        });
}

void HttpServer::stop() {
    // Filled under the lock but used after it: untrack() takes the same mutex, so a connection
    // that ends inside shutdown() would otherwise deadlock.
    std::vector<std::shared_ptr<ConnectionBase>> open;
    std::vector<std::shared_ptr<Responder::State>> waiting;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped) return;
        impl_->stopped = true;
        for (auto& l : impl_->listeners) {
            // The acceptor is used on the first loop, so it is closed there too. If the server
            // never started, this does not run and clearing acceptors below frees the port.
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
    impl_->slow_guard.reset();
    // Connections close within their own handlers; stop the loops after a short grace. The
    // workers stay meanwhile: the close callbacks of WebSocket connections run there.
    for (int i = 0; i < 100 && open_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    impl_->work_guard.reset();
    impl_->ioc.stop();
    for (auto& loop : impl_->more_loops) loop->stop();
    impl_->work.stop();
    impl_->slow.stop();
    // Clearing a vector of jthreads joins them, so a handler still running is waited for, and
    // stop() must not be called from these threads. The acceptors go last because a Listener
    // points to its acceptor without owning it.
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
