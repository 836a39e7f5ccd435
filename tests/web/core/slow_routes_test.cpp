// Slow routes: answers completed later from other threads, with no request worker held meanwhile.
#include "web/core/http_server.hpp"

#include "tests/support/message_log.hpp"
#include "tests/support/raw_http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace qiv::web::core;
using namespace qiv::test;

namespace {

// Open sockets of this process.
std::size_t open_sockets() {
    std::size_t n = 0;
    std::error_code ec;
    // Descriptor links of sockets read like "socket:[123]". Another thread may close a descriptor
    // between the listing and the read; the error_code overload then gives an empty path, which is
    // not counted.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
    return n;
}

// Builds the whole request, not just its first line. There is no Connection header, so under
// HTTP/1.1 the connection stays open for the next request.
std::string get_line(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Starts a real server whose slow routes each end their answer differently: by the completer
// thread, by the test itself, on cancellation, by return value, by exception or not at all.
// Handlers run on server threads and hand their Responder over through queue or held, both guarded
// by mu.
class SlowRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions opt;
        // Together with the slow pool that makes 12 threads, far fewer than the 200 answers held
        // open below, so a pending answer cannot be occupying a thread.
        opt.worker_threads = 8;
        opt.slow_threads = 4;
        server = std::make_unique<HttpServer>(opt);
        auto& r = server->router();
        r.get("/ping", [](Request&) { return Response::text("pong"); });
        // Answered 3 s after arrival, once the test opens the gate, by a thread of its own.
        r.slow("GET", "/slow/<n>", SlowRoute{.max_pending = 200, .retry_after = std::chrono::seconds(7)},
               [this](Request& req, Responder answer) {
                   std::lock_guard lock(mu);
                   // The due time is taken under mu, so the queue is ordered by it and the
                   // completer needs to look only at the front. The handler then returns and frees
                   // its slow-pool thread.
                   queue.push_back({std::chrono::steady_clock::now() + 3s, "slow-" + req.param("n"), answer});
                   cv.notify_all();
               });
        // Kept by the test, which answers or drops it.
        r.slow("GET", "/held", SlowRoute{}, [this](Request&, Responder answer) {
            std::lock_guard lock(mu);
            held.push_back(answer);
            cv.notify_all();
        });
        // Blocks its slow-pool thread until the answer is no longer wanted.
        r.slow("GET", "/blocking", SlowRoute{}, [this](Request&, Responder answer) {
            std::mutex m;
            std::condition_variable c;
            // Created before m is locked: if the stop has already been requested, the callback
            // runs inside this constructor and takes m itself.
            std::stop_callback wake(answer.stop_token(), [&] {
                // Taking m here closes the gap between the waiter's check of cancelled() and its
                // going to sleep; without it the notification could fall in that gap and be lost.
                std::lock_guard lock(m);
                c.notify_all();
            });
            std::unique_lock lock(m);
            c.wait_for(lock, 30s, [&] { return answer.cancelled(); });
            // Stays false if the 30 s ran out without a stop, so the test can tell a wake-up from
            // a timeout.
            blocking_saw_stop = answer.stop_token().stop_requested();
        });
        // The Responder is destroyed unanswered when the handler returns, and the server must turn
        // that into a 500.
        r.slow("GET", "/forgot", SlowRoute{}, [](Request&, Responder) {});
        // The blocking form: the answer is what the handler returns.
        r.slow("GET", "/returns", SlowRoute{},
               [](Request& req) { return Response::text("returned " + req.path); });
        // The return type has to be written out, since a body that only throws would be deduced as
        // void and not fit the blocking form.
        r.slow("GET", "/throws", SlowRoute{}, [](Request&) -> Response { throw std::runtime_error("boom"); });
        // Marks each answer that passes the hooks, so the tests can check that refusals and
        // deferred answers go through them as well.
        server->add_response_hook([](const Request&, Response& res) { res.headers.set("X-Hooked", "1"); });
        auto l = server->listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
        ASSERT_TRUE(l.ok) << l.error;
        port = l.port;
        server->start();
        completer = std::jthread([this](std::stop_token stop) {
            std::unique_lock lock(mu);
            while (!stop.stop_requested()) {
                if (!gate_open || queue.empty()) {
                    // A stop request does not notify cv, so the wait is kept short and the loop
                    // looks at the token again every 20 ms.
                    cv.wait_for(lock, 20ms);
                    continue;
                }
                auto& [due, body, answer] = queue.front();
                if (std::chrono::steady_clock::now() < due) {
                    cv.wait_until(lock, due);
                    continue;
                }
                // Copied because the names above are references into the front element, which
                // pop_front destroys.
                auto a = answer;
                std::string b = body;
                queue.pop_front();
                // Completing runs server code, so mu is released first and handlers can go on
                // queueing meanwhile.
                lock.unlock();
                // Set before the answer goes out: a test that still reads false knows that no
                // queued answer has been sent.
                first_completion.store(true);
                a.complete(Response::text(b));
                lock.lock();
            }
        });
    }
    void TearDown() override {
        // Assigning an empty jthread requests a stop and joins, so the completer is finished
        // before the server goes. Entries left in held are destroyed later, with the fixture.
        completer = {};
        server.reset();
    }

    std::size_t held_count() {
        std::lock_guard lock(mu);
        return held.size();
    }

    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
    // Guards queue, held and gate_open. The two flags that tests read without it are atomic.
    std::mutex mu;
    std::condition_variable cv;
    struct Due {
        std::chrono::steady_clock::time_point due;
        std::string body;
        Responder answer;
    };
    std::deque<Due> queue;
    std::vector<Responder> held;
    bool gate_open = false;
    std::atomic<bool> first_completion{false};
    std::atomic<bool> blocking_saw_stop{false};
    // Declared last so that it is destroyed first and joined while the members its loop uses still
    // exist.
    std::jthread completer;
};

TEST_F(SlowRoutesTest, TwoHundredPendingAnswersLeaveTheWorkersFreeAndTheRouteLimitAnswers503AtOnce) {
    std::vector<std::unique_ptr<TestSocket>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(TestSocket::connect(port));
        ASSERT_TRUE(slow.back());
        ASSERT_TRUE(slow.back()->write(get_line("/slow/" + std::to_string(i))));
    }
    // The next checks mean something only once the route is exactly at its max_pending of 200.
    ASSERT_TRUE(wait_until([&] { return server->pending_answers() == 200; }, 30s))
        << server->pending_answers();

    // Eight workers, two hundred answers open: a plain request still goes straight through.
    auto ping = http_request(port, "GET", "/ping", {}, "", false, 5s);
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "pong");
    // One past the route's limit is refused at once, and says when to come back.
    auto refused = http_request(port, "GET", "/slow/extra", {}, "", false, 5s);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("retry-after"), "7");
    EXPECT_EQ(refused.header("x-hooked"), "1");
    // Shows that the ping and the refusal both came back while all 200 answers were still waiting.
    EXPECT_FALSE(first_completion.load());

    {
        std::lock_guard lock(mu);
        gate_open = true;
        cv.notify_all();
    }
    for (int i = 0; i < 200; ++i) {
        // Completion order does not matter here: each reply waits in its own socket, and the body
        // proves that it reached the client that asked for that number.
        auto r = read_reply(*slow[i], 30s);
        ASSERT_TRUE(r.ok) << i;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "slow-" + std::to_string(i));
        EXPECT_EQ(r.header("x-hooked"), "1");  // deferred answers pass the hooks too
    }
    EXPECT_EQ(server->pending_answers(), 0u);
}

TEST_F(SlowRoutesTest, AnswersWithoutAHandlerAnswerAre500AndKeepAliveGoesOn) {
    auto s = TestSocket::connect(port);
    ASSERT_TRUE(s);
    // A request sent behind the slow one waits in line for it.
    ASSERT_TRUE(s->write(get_line("/held") + get_line("/ping")));
    ASSERT_TRUE(wait_until([&] { return held_count() == 1; }));
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(held[0].complete(Response::text("late")));
        // The first answer wins; a second complete() reports false and must not put another reply
        // on the connection, which would be read as the answer to /ping.
        EXPECT_FALSE(held[0].complete(Response::text("twice")));
    }
    auto first = read_reply(*s);
    EXPECT_EQ(first.body, "late");
    auto second = read_reply(*s);
    EXPECT_EQ(second.body, "pong");
    // The same connection takes another slow request after a plain one.
    ASSERT_TRUE(s->write(get_line("/forgot")));
    auto forgot = read_reply(*s);
    EXPECT_EQ(forgot.status, 500);
    ASSERT_TRUE(s->write(get_line("/returns")));
    EXPECT_EQ(read_reply(*s).body, "returned /returns");
    ASSERT_TRUE(s->write(get_line("/throws")));
    EXPECT_EQ(read_reply(*s).status, 500);
    ASSERT_TRUE(s->write(get_line("/held")));
    // The count is 2 because the Responder answered earlier is still in held[0].
    ASSERT_TRUE(wait_until([&] { return held_count() == 2; }));
    {
        std::lock_guard lock(mu);
        held.pop_back();  // dropped unanswered
    }
    EXPECT_EQ(read_reply(*s).status, 500);
    EXPECT_EQ(server->pending_answers(), 0u);
}

TEST_F(SlowRoutesTest, AClientThatLeavesCancelsItsAnswerAndLeavesNothingBehind) {
    // Client and server live in this process, so the count covers both ends of a connection. It is
    // taken with the listener already open and no client yet.
    const std::size_t before = open_sockets();
    {
        auto s = TestSocket::connect(port);
        ASSERT_TRUE(s->write(get_line("/held")));
        ASSERT_TRUE(wait_until([&] { return held_count() == 1; }));
    }
    // The connection goes with the client, though the answer is still held.
    ASSERT_TRUE(wait_until([&] { return server->open_connections() == 0; }));
    std::unique_lock lock(mu);
    EXPECT_TRUE(held[0].cancelled());
    EXPECT_TRUE(held[0].stop_token().stop_requested());
    // An answer to a client that has left is refused with false, so a late handler learns that
    // nobody got it.
    EXPECT_FALSE(held[0].complete(Response::text("nobody")));
    held.clear();
    lock.unlock();
    EXPECT_EQ(server->pending_answers(), 0u);
    EXPECT_EQ(open_sockets(), before);
}

TEST_F(SlowRoutesTest, StopAnswersPendingRequests503AndEndsBlockedHandlers) {
    auto a = TestSocket::connect(port);
    auto b = TestSocket::connect(port);
    ASSERT_TRUE(a->write(get_line("/held")));
    ASSERT_TRUE(b->write(get_line("/blocking")));
    // Both kinds of pending answer must exist before the stop: one kept with no thread behind it,
    // one with a handler blocked on its thread.
    ASSERT_TRUE(wait_until([&] { return server->pending_answers() == 2 && held_count() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    server->stop();
    // Far below the 30 s that /blocking would wait by itself, so the handler must have been woken
    // by the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(blocking_saw_stop.load());
    for (auto* s : {a.get(), b.get()}) {
        auto r = read_reply(*s, 5s);
        // 503, or at worst the connection closed: never left open.
        EXPECT_EQ(r.status, 503);
    }
    std::lock_guard lock(mu);
    EXPECT_FALSE(held[0].complete(Response::text("after stop")));
}

}  // namespace
