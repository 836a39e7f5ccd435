#pragma once

// What the files of the HTTP server share: its state and the base of its connections.

#include "web/core/http_server.hpp"

#include "common/log.hpp"
#include "web/core/detail/net.hpp"
#include "web/core/detail/responder_state.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qiv::web::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ConnectionBase {
public:
    virtual ~ConnectionBase() = default;
    virtual void shutdown() = 0;
};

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

}  // namespace qiv::web::core
