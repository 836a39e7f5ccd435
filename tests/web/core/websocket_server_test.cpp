/*
 * Runs WebSocket servers on loopback ports and talks to them with a raw test client that sees
 * single frames, so close codes, pings and refusals can be checked. A listener is opened first, on
 * port 0, and the server started afterwards; the port the system chose comes back from listen().
 * Handlers run on server threads and report to the test through atomics or a mutex, and tests wait
 * for such events with a time limit. The later tests cover misbehaving peers, connection limits,
 * stopping, and WebSockets that share the HTTP server's ports.
 */
#include "web/core/websocket_server.hpp"

#include "common/proc.hpp"
#include "web/core/http_server.hpp"
#include "web/core/tls_context.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/machine_skip.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace qiv::web::core;
using namespace qiv::test;

namespace {

// A self-signed pair made by openssl for this test run.
bool make_cert(const std::filesystem::path& dir, const std::string& cn) {
    // Writes key.pem and cert.pem under fixed names, so a second call in the same folder replaces
    // the pair; the reload test relies on that. -nodes leaves the key unencrypted, and loading it
    // needs no passphrase.
    auto r =
        qiv::common::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir / "key.pem").string(),
                          "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=" + cn});
    return r.ok();
}

// Holds one echo server per test. Its messages also act as commands: "bye" asks for a close with
// code 4000, and other text comes back with an "echo:" prefix.
class WebSocketTest : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, because the options and the use of TLS differ.
    // Without TLS the tls pointer stays null, which makes the listener a plain one.
    void start(WebSocketOptions options, bool tls_on) {
        if (tls_on) {
            ASSERT_TRUE(make_cert(tmp.path(), "first"));
            tls = std::make_shared<TlsContext>();
            std::string error;
            ASSERT_TRUE(tls->load_files(tmp.path() / "cert.pem", tmp.path() / "key.pem", &error)) << error;
        }
        WebSocketHandlers h;
        h.on_open = [this](const WebSocketPtr& c) {
            // This greeting is the first frame on every connection, so a client has to read it
            // before it can expect an echo.
            c->send_text("proto=" + c->subprotocol() + " path=" + c->path());
        };
        h.on_message = [](const WebSocketPtr& c, std::string data, bool binary) {
            if (binary)
                c->send_binary(data);
            else if (data == "bye")
                c->close(4000, "asked");
            else
                c->send_text("echo:" + data);
        };
        h.on_close = [this](const WebSocketPtr&) { closed++; };
        server = std::make_unique<WebSocketServer>(options, h);
        auto r = server->listen({"ws", "127.0.0.1", 0, tls, false, nullptr});
        ASSERT_TRUE(r.ok) << r.error;
        port = r.port;
        server->start();
    }

    TempDir tmp{"web-ws"};
    // Shared with the listener, so a reload through this pointer reaches the running server.
    std::shared_ptr<TlsContext> tls;
    std::unique_ptr<WebSocketServer> server;
    std::uint16_t port = 0;
    std::atomic<int> closed{0};
};

TEST_F(WebSocketTest, EchoWithSubprotocolOverTlsAndReloadedCertificate) {
    WebSocketOptions o;
    o.subprotocols = {"mqtt", "mqttv3.1"};
    start(o, true);
    HttpReply hs;
    // The client lists mqttv3.1 ahead of mqtt, the reverse of the server's order, so the reply
    // shows whose order decides. The unknown "foo" is passed over.
    auto ws = TestWebSocket::connect(port, true, "/cast?x=1", "foo, mqttv3.1, mqtt", &hs);
    ASSERT_TRUE(ws);
    EXPECT_EQ(hs.header("sec-websocket-protocol"), "mqtt");  // our preference among those offered
    auto hello = ws->read_frame();
    EXPECT_EQ(hello.payload, "proto=mqtt path=/cast?x=1");
    ASSERT_TRUE(ws->send_text("ping"));
    EXPECT_EQ(ws->read_frame().payload, "echo:ping");
    // Longer than 65535 bytes, so the frame header has to use the 64-bit length form in both
    // directions.
    std::string blob(70000, '\x01');
    ASSERT_TRUE(ws->send(2, blob));
    auto back = ws->read_frame();
    EXPECT_EQ(back.opcode, 2);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 70000 bytes.
    EXPECT_TRUE(back.payload == blob) << back.payload.size();

    // A new certificate serves new connections without a restart; the open one goes on.
    ASSERT_TRUE(make_cert(tmp.path(), "second"));
    // reload() takes no paths: it reads again the files named in load_files, which make_cert has
    // just overwritten.
    ASSERT_TRUE(tls->reload());
    auto ws2 = TestWebSocket::connect(port, true, "/", "", &hs);
    ASSERT_TRUE(ws2);
    EXPECT_EQ(ws2->read_frame().payload, "proto= path=/");
    ASSERT_TRUE(ws->send_text("still"));
    EXPECT_EQ(ws->read_frame().payload, "echo:still");

    // A server-side close carries its code, and on_close runs once.
    ASSERT_TRUE(ws->send_text("bye"));
    auto close = ws->read_frame();
    EXPECT_EQ(close.opcode, 8);
    ASSERT_GE(close.payload.size(), 2u);
    // The code is the first two payload bytes, high byte first: 0x0F and 0xA0 give 3840 + 160 =
    // 4000. Without the casts, 0xA0 could be sign-extended to a negative number.
    EXPECT_EQ(
        (static_cast<unsigned char>(close.payload[0]) << 8) | static_cast<unsigned char>(close.payload[1]),
        4000);
    // Sends the same code back, the client's half of the closing handshake.
    ws->send(8, close.payload.substr(0, 2));
    ws.reset();  // TLS close_notify ends the server's closing handshake
    // on_close runs on a server thread, so the test polls for up to 2 s (200 times 10 ms).
    for (int i = 0; i < 200 && closed < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(closed.load(), 1);
}

TEST_F(WebSocketTest, OversizedMessageAndSilentPeerAreDropped) {
    WebSocketOptions o;
    o.max_message_bytes = 1000;
    o.ping_interval = std::chrono::milliseconds(150);
    start(o, false);
    HttpReply hs;
    auto ws = TestWebSocket::connect(port, false, "/", "", &hs);
    ASSERT_TRUE(ws);
    ws->read_frame();  // greeting
    // One byte over the limit of 1000. The server must answer with close code 1009, "message too
    // big", and not with an echo.
    ASSERT_TRUE(ws->send_text(std::string(1001, 'a')));
    auto f = ws->read_frame();
    EXPECT_EQ(f.opcode, 8);
    ASSERT_GE(f.payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]),
              1009);

    // This client never answers pings: it gets pings, then the connection ends.
    auto quiet = TestWebSocket::connect(port, false, "/", "", &hs);
    ASSERT_TRUE(quiet);
    quiet->read_frame();
    bool saw_ping = false;
    for (;;) {
        // Waiting 3 s is twenty ping intervals, ample time for a ping and then the end of the
        // connection. Opcode 9 is a ping and 8 a close; -1 means that no frame came.
        auto frame = quiet->read_frame(3s);
        if (frame.opcode == 9) saw_ping = true;
        if (frame.opcode == -1 || frame.opcode == 8) break;
    }
    EXPECT_TRUE(saw_ping);
    // After the last frame nothing more may arrive, whether the loop ended on a close frame or on
    // none.
    EXPECT_TRUE(quiet->socket().read_some(2s).empty());
}

TEST(TlsListener, HttpsServesTheRoutesAndRefusesPlainText) {
    TempDir tmp("web-https");
    ASSERT_TRUE(make_cert(tmp.path(), "console"));
    auto tls = std::make_shared<TlsContext>();
    ASSERT_TRUE(tls->load_files(tmp.path() / "cert.pem", tmp.path() / "key.pem"));
    EXPECT_FALSE(TlsContext().reload());  // nothing loaded yet
    HttpServer server;
    server.router().get("/api/who", [](Request& req) {
        return Response::text(req.listener.name + (req.is_secure() ? " tls" : " plain"));
    });
    // A slow route answered from another thread, on a kept-alive TLS connection.
    std::vector<std::jthread> later;
    server.router().slow("GET", "/api/later", SlowRoute{}, [&later](Request&, Responder answer) {
        // The Responder is captured by copy, since the handler's own one is gone by the time the
        // thread runs.
        later.emplace_back([answer] { answer.complete(Response::text("later")); });
    });
    auto https = server.listen({"https", "127.0.0.1", 0, tls, false, nullptr});
    ASSERT_TRUE(https.ok) << https.error;
    // A TLS listener without a certificate could not complete any handshake, so listen() has to
    // refuse it up front.
    auto no_cert = server.listen({"bad", "127.0.0.1", 0, std::make_shared<TlsContext>(), false, nullptr});
    EXPECT_FALSE(no_cert.ok);
    server.start();
    auto r = http_request(https.port, "GET", "/api/who", {}, "", true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "https tls");
    auto plain = http_request(https.port, "GET", "/api/who", {}, "", false, 3s);
    // How the connection fails is left open; what counts is that a plain request does not get the
    // route's answer.
    EXPECT_FALSE(plain.ok && plain.status == 200);
    auto kept = TestSocket::connect(https.port, true);
    ASSERT_TRUE(kept);
    // Slow, ordinary and slow again on one connection: the TLS stream must stay usable after an
    // answer that came from a foreign thread.
    for (const char* path : {"/api/later", "/api/who", "/api/later"}) {
        ASSERT_TRUE(kept->write(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto reply = read_reply(*kept);
        EXPECT_EQ(reply.body, path == std::string("/api/who") ? "https tls" : "later") << path;
    }
}

TEST(WebSocketListen, BusyPortIsReportedAsAddressInUse) {
    WebSocketServer a({}, {});
    auto first = a.listen({"ws", "127.0.0.1", 0, nullptr, false, nullptr});
    ASSERT_TRUE(first.ok);
    WebSocketServer b({}, {});
    // The first server is still alive and holds the port, so this bind must fail, and the flag
    // lets a caller tell a busy port from other errors.
    auto second = b.listen({"ws", "127.0.0.1", first.port, nullptr, false, nullptr});
    EXPECT_FALSE(second.ok);
    EXPECT_TRUE(second.address_in_use);
}

// Starts `server` on a free port of `host`; 0 when it could not listen.
std::uint16_t serve(WebSocketServer& server, const std::string& host = "127.0.0.1") {
    auto r = server.listen({"ws", host, 0, nullptr, false, nullptr});
    if (!r.ok) return 0;
    server.start();
    return r.port;
}

// A peer that stops reading is cut, never buffered without end: a burst fills its send queue at
// once; a trickle that the queue could hold stalls past the write deadline.
TEST(WebSocketPeers, APeerThatStopsReadingIsClosedWithABoundedQueue) {
    // One way of flooding a peer: chunk bytes are sent, then a pause, against queue_limit; why is
    // the reason expected in the log.
    struct Case {
        const char* name;
        std::size_t chunk;
        std::chrono::milliseconds pause;
        std::size_t queue_limit;
        const char* why;
    };
    // The burst passes 4 MiB after a few chunks. The trickle sends 256 KiB every 20 ms, about 12.5
    // MiB a second, and would need some 5 s to fill 64 MiB, so the 1 s write deadline comes first.
    const Case cases[] = {
        {"burst", 1u << 20, 0ms, 4u << 20, "send queue full"},
        {"trickle", 256u << 10, 20ms, 64u << 20, "write deadline"},
    };
    TempDir tmp("web-ws-flood");
    LogCapture log(tmp.path());
    for (const auto& c : cases) {
        // These are declared before the server so that they outlive it, since its callbacks write
        // to them.
        std::atomic<std::size_t> accepted{0};
        std::atomic<bool> closed{false};
        std::jthread sender;
        WebSocketOptions o;
        o.write_timeout = 1s;
        o.max_queued_bytes = c.queue_limit;
        WebSocketHandlers h;
        // 100 MB offered as fast as the case sends, until the connection is gone.
        h.on_open = [&](const WebSocketPtr& conn) {
            // The connection is captured by value, which keeps it valid for this thread; the
            // case's own variables are used by reference, so the thread must be joined before the
            // round ends.
            sender = std::jthread([&, conn](std::stop_token stop) {
                const std::string chunk(c.chunk, 'x');
                for (std::size_t offered = 0; offered < (100u << 20) && !stop.stop_requested();
                     offered += chunk.size()) {
                    // A refused chunk is no reason to stop while the connection is open; the loop
                    // gives up only once it is gone.
                    if (conn->send_binary(chunk))
                        accepted += chunk.size();
                    else if (!conn->is_open())
                        break;
                    if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
                }
            });
        };
        h.on_close = [&](const WebSocketPtr&) { closed = true; };
        WebSocketServer server(o, h);
        const auto port = serve(server);
        ASSERT_NE(port, 0);
        HttpReply hs;
        auto peer = TestWebSocket::connect(port, false, "/", "", &hs);  // and never reads
        ASSERT_TRUE(peer) << c.name;
        EXPECT_TRUE(wait_until([&] { return closed.load(); }, 30s)) << c.name;
        // Stops and joins the sender, so accepted no longer changes when it is read below.
        sender = {};
        // What the server took is its queue plus what the two sockets' buffers hold.
        EXPECT_LT(accepted.load(), c.queue_limit + (24u << 20)) << c.name;
        EXPECT_TRUE(log.has(std::string("does not read (") + c.why + ")")) << c.name << "\n" << log.text();
        server.stop();
    }
}

TEST(WebSocketPeers, ARemotePeerHoldsSixtyFourConnectionsAndTheConsoleItselfIsNotCapped) {
    WebSocketServer server({}, {});
    // Bound to every address, because the remote clients come in from another network namespace
    // and cannot reach this loopback.
    const auto port = serve(server, "0.0.0.0");
    ASSERT_NE(port, 0);
    HttpReply hs;
    std::vector<std::unique_ptr<TestWebSocket>> local;
    // More than 64, so a cap that also counted loopback clients would fail here.
    for (int i = 0; i < 70; ++i) {
        local.push_back(TestWebSocket::connect(port, false, "/", "", &hs));
        ASSERT_TRUE(local.back()) << "loopback connection " << i;
    }
    // Kept outside the lambda so that the connections stay open, and can be checked, after the run
    // in the other namespace.
    std::vector<std::unique_ptr<TestWebSocket>> remote;
    bool refused = false, again = false;
    std::string error;
    const bool ran = run_from_second_namespace(
        [&] {
            for (int i = 0; i < 64; ++i) {
                remote.push_back(TestWebSocket::connect(port, false, "/", "", &hs, kOurAddress));
                // Leaves the null entry at the back. The checks after the run then fail, either on
                // the size or, if the 63rd connection was the one that failed, on the null
                // pointer.
                if (!remote.back()) return;
            }
            refused = !TestWebSocket::connect(port, false, "/", "", &hs, kOurAddress);
            // A connection that ends gives its place back.
            remote.pop_back();
            // The server notices a departure with some delay. Only when it counts 70 local and 63
            // remote connections is the place known to be free and a new attempt meaningful.
            again = wait_until([&] { return server.connections().size() == 70 + 63; }) &&
                    TestWebSocket::connect(port, false, "/", "", &hs, kOurAddress) != nullptr;
        },
        &error);
    // Setting up a second namespace may not be possible on this machine; that skips the test and
    // does not fail it.
    if (!ran) QIV_SKIP_FOR_MISSING(error);
    ASSERT_EQ(remote.size(), 63u);
    ASSERT_TRUE(std::all_of(remote.begin(), remote.end(), [](const auto& ws) { return ws != nullptr; }));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(again);
}

// Callbacks run off the I/O thread: one that blocks holds up its own connection only.
TEST(WebSocketPeers, ABlockedCallbackHoldsUpOnlyItsOwnConnection) {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    WebSocketOptions o;
    // With a single I/O thread, a callback run on it would stall both connections. Two handler
    // threads leave one free for b while a's is blocked.
    o.io_threads = 1;
    o.handler_threads = 2;
    WebSocketHandlers h;
    h.on_message = [&](const WebSocketPtr& c, std::string data, bool) {
        if (data == "block") {
            std::unique_lock lock(mu);
            // The time limit lets the handler end even if the test fails before it sets released.
            cv.wait_for(lock, 20s, [&] { return released; });
        }
        c->send_text("echo:" + data);
    };
    WebSocketServer server(o, h);
    const auto port = serve(server);
    ASSERT_NE(port, 0);
    HttpReply hs;
    auto a = TestWebSocket::connect(port, false, "/", "", &hs);
    auto b = TestWebSocket::connect(port, false, "/", "", &hs);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->send_text("block"));
    // Queued behind the blocked message. A handler thread is free to take it, but messages of one
    // connection must be handled in order.
    ASSERT_TRUE(a->send_text("after"));
    ASSERT_TRUE(b->send_text("hi"));
    // The 5 s allowed here are shorter than the 20 s block, so this echo cannot simply have waited
    // for a's handler to time out.
    EXPECT_EQ(b->read_frame(5s).payload, "echo:hi");
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    // "block" has to come back before "after"; handling them in parallel would reverse the two.
    EXPECT_EQ(a->read_frame(5s).payload, "echo:block");
    EXPECT_EQ(a->read_frame(5s).payload, "echo:after");
}

}  // namespace

// Stopped before it was started (a console ending while its web side starts): no port is bound.
TEST(WebSocketStop, AListenerAskedForAfterTheStopIsRefused) {
    auto server = std::make_unique<WebSocketServer>(WebSocketOptions{}, WebSocketHandlers{});
    // Nothing is listening yet, so the stop must be remembered for listen() to refuse later.
    server->stop();
    EXPECT_EQ(serve(*server), 0);
    server.reset();
}

// WebSocket connections on the HTTP server's own ports, plain and TLS: the route's guard decides
// before the upgrade, a request that is no upgrade is told so, the endpoint's bound answers 503
// until a place is free, ordinary routes go on beside them and the server's stop closes them.
TEST(WebSocketEndpointTest, UpgradesOnTheHttpPortsWhatTheGuardLetsThrough) {
    TempDir tmp("web-ws-endpoint");
    ASSERT_TRUE(make_cert(tmp.path(), "console"));
    auto tls = std::make_shared<TlsContext>();
    ASSERT_TRUE(tls->load_files(tmp.path() / "cert.pem", tmp.path() / "key.pem"));
    std::atomic<int> closed{0};
    WebSocketHandlers h;
    h.on_open = [](const WebSocketPtr& c) { c->send_text("hello " + c->listener().name + " " + c->path()); };
    h.on_message = [](const WebSocketPtr& c, std::string data, bool) { c->send_text("echo:" + data); };
    h.on_close = [&closed](const WebSocketPtr&) { closed++; };
    WebSocketOptions o;
    o.subprotocols = {"mqtt"};
    // The bound of 2 belongs to the endpoint, so connections from the plain and the TLS port count
    // together.
    auto endpoint = std::make_shared<WebSocketEndpoint>(o, h, 2);

    HttpServer server;
    server.router().get("/api/who", [](Request& req) { return Response::text(req.listener.name); });
    RouteOptions options;
    // An empty result lets the request go on to the upgrade; a Response ends it there and is sent
    // as an ordinary HTTP reply.
    options.guard = [](Request& req) -> std::optional<Response> {
        if (req.headers.value("Cookie") == "pass=1") return std::nullopt;
        return Response::json(nlohmann::ordered_json{{"success", false}, {"error", "not_logged_in"}}, 401);
    };
    server.router().websocket("/ws", endpoint, options);
    const auto plain = server.listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
    const auto secure = server.listen({"https", "127.0.0.1", 0, tls, false, nullptr});
    ASSERT_TRUE(plain.ok && secure.ok);
    server.start();
    const std::vector<std::pair<std::string, std::string>> pass = {{"Cookie", "pass=1"}};

    HttpReply reply;
    // A proper upgrade request but no cookie, so the guard answers. The client returns null and
    // leaves the HTTP reply in reply.
    EXPECT_FALSE(TestWebSocket::connect(plain.port, false, "/ws", "mqtt", &reply));
    EXPECT_EQ(reply.status, 401);
    // Passes the guard but carries no upgrade headers, hence 426, "Upgrade Required".
    EXPECT_EQ(http_request(plain.port, "GET", "/ws", {{"Host", "x"}, {"Cookie", "pass=1"}}).status, 426);

    auto a = TestWebSocket::connect(plain.port, false, "/ws?x=1", "mqtt", &reply, "127.0.0.1", pass);
    ASSERT_TRUE(a) << reply.status;
    EXPECT_EQ(reply.header("sec-websocket-protocol"), "mqtt");
    // Both the listener's name and the query string must survive the handover from the HTTP server
    // to the WebSocket side.
    EXPECT_EQ(a->read_frame().payload, "hello http /ws?x=1");
    ASSERT_TRUE(a->send_text("one"));
    EXPECT_EQ(a->read_frame().payload, "echo:one");
    auto b = TestWebSocket::connect(secure.port, true, "/ws", "mqtt", &reply, "127.0.0.1", pass);
    ASSERT_TRUE(b) << reply.status;
    EXPECT_EQ(b->read_frame().payload, "hello https /ws");
    EXPECT_EQ(endpoint->connections().size(), 2u);

    // Carries the cookie, so the guard lets it through and the refusal can only come from the
    // bound: a and b hold both places.
    EXPECT_FALSE(TestWebSocket::connect(plain.port, false, "/ws", "mqtt", &reply, "127.0.0.1", pass));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(http_request(plain.port, "GET", "/api/who", {{"Host", "x"}}).body, "http");

    // One leaves: its place is free again.
    ASSERT_TRUE(a->send(8, std::string("\x03\xe8", 2)));
    EXPECT_EQ(a->read_frame().opcode, 8);
    a.reset();
    // The place is taken as free once on_close has run, so the next connect waits for that and not
    // just for the close frame.
    ASSERT_TRUE(wait_until([&] { return closed == 1; }, 10s));
    auto c = TestWebSocket::connect(plain.port, false, "/ws", "mqtt", &reply, "127.0.0.1", pass);
    ASSERT_TRUE(c) << reply.status;
    EXPECT_EQ(c->read_frame().payload, "hello http /ws");

    server.stop();
    // Three in total: a, which left earlier, and b and c, which the stop has to close.
    EXPECT_TRUE(wait_until([&] { return closed == 3; }, 10s)) << closed.load();
    for (auto* ws : {b.get(), c.get()}) {
        auto f = ws->read_frame(5s);
        while (f.opcode == 9) f = ws->read_frame(5s);
        // Pings sent before the stop may still be waiting and are skipped. What follows must be a
        // close frame or the end of the connection, not more data.
        EXPECT_TRUE(f.opcode == -1 || f.opcode == 8) << f.opcode;
    }
}
