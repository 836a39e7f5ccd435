#include "web/core/http_server.hpp"

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "web/core/session_cookie.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace qiv::web::core;
using namespace qiv::test;
using nlohmann::json;

namespace {

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions opt;
        opt.upload_dir = tmp.path() / "uploads";
        opt.worker_threads = 4;
        opt.sessions = std::make_shared<SessionCodec>("k" + std::string(31, 'x'));
        server = std::make_unique<HttpServer>(opt);
        auto& r = server->router();
        r.get("/api/where/<name>", [](Request& req) {
            return Response::json(json{{"listener", req.listener.name},
                                       {"port", req.listener.port},
                                       {"name", req.param("name")},
                                       {"q", req.query_param("q").value_or("")},
                                       {"peer_loopback", req.peer_is_loopback()}});
        });
        r.add("GET,POST", "/page", [](Request&) { return Response::html("<p>page</p>"); });
        r.post(
            "/upload",
            [this](Request& req) {
                const UploadedFile* f = req.file("file");
                if (!f) return Response::json(json{{"error", "no file"}}, 400);
                seen_upload_path = f->path;
                bool in_upload_dir = f->path.parent_path() == tmp.path() / "uploads";
                auto hash = qiv::common::sha256_file_hex(f->path).value_or("");
                return Response::json(json{{"size", f->size},
                                           {"name", f->filename},
                                           {"note", req.form_field("note").value_or("")},
                                           {"body_in_memory", req.body.size()},
                                           {"in_upload_dir", in_upload_dir},
                                           {"sha256", hash}});
            },
            RouteOptions{.max_body_bytes = 12u << 20, .accepts_multipart = true});
        // Takes uploads, but only with the right header: decided before the body is read.
        r.post(
            "/guarded",
            [this](Request& req) {
                handled++;
                return Response::json(json{{"files", req.files.size()}});
            },
            RouteOptions{.max_body_bytes = 400u << 20,
                         .accepts_multipart = true,
                         .guard = [](Request& req) -> std::optional<Response> {
                             if (req.headers.value("X-Key") == "k") return std::nullopt;
                             return Response::text("no", 401);
                         }});
        r.post("/echo", [](Request& req) {
            return Response::json(json{{"body", req.body.size()},
                                       {"files", req.files.size()},
                                       {"json", req.json_body().has_value()}});
        });
        r.get("/file", [this](Request&) { return Response::file(tmp.path() / "data.bin"); });
        r.get("/login", [](Request& req) {
            req.session()["user"] = "admin";
            return Response::json(json{{"ok", true}});
        });
        r.get("/me", [](Request& req) {
            return Response::json(json{{"user", req.session().value("user", "")}});
        });
        r.get("/logout", [](Request& req) {
            req.session() = json::object();
            return Response::json(json{{"ok", true}});
        });
        r.get("/events", [this](Request&) {
            SseOptions o;
            o.heartbeat = std::chrono::milliseconds(200);
            return Response::sse(
                [this](std::shared_ptr<SseStream> s) {
                    s->send("hello");
                    s->on_close([this] {
                        std::lock_guard lock(mu);
                        closed_streams++;
                        cv.notify_all();
                    });
                },
                o);
        });
        r.get("/stream", [](Request&) {
            auto n = std::make_shared<int>(0);
            return Response::stream([n]() -> std::optional<std::string> {
                if (*n == 3) return std::nullopt;
                return "part" + std::to_string((*n)++) + ";";
            });
        });
        server->add_response_hook([](const Request& req, Response& res) {
            if (req.path.rfind("/api/", 0) == 0 && !res.headers.has("Cache-Control"))
                res.headers.set("Cache-Control", "no-store");
        });

        auto a = server->listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
        ListenerConfig legacy{"http-legacy", "127.0.0.1", 0, nullptr, true, nullptr};
        legacy.filter = [this](const Request& req) -> std::optional<Response> {
            if (req.path == "/page")
                return Response::redirect("http://127.0.0.1:" + std::to_string(port) + "/page");
            return std::nullopt;
        };
        auto b = server->listen(legacy);
        ASSERT_TRUE(a.ok) << a.error;
        ASSERT_TRUE(b.ok) << b.error;
        port = a.port;
        legacy_port = b.port;
        server->start();
    }
    // The server's threads call back into the members below: it goes first.
    void TearDown() override { server.reset(); }

    TempDir tmp{"web-core"};
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
    std::uint16_t legacy_port = 0;
    std::filesystem::path seen_upload_path;
    std::atomic<int> handled{0};
    std::mutex mu;
    std::condition_variable cv;
    int closed_streams = 0;
};

TEST_F(HttpServerTest, TwoListenersServeTheSameRoutesWithTheirOwnIdentity) {
    for (auto [p, name] : {std::pair{port, "http"}, std::pair{legacy_port, "http-legacy"}}) {
        auto r = http_request(p, "GET", "/api/where/k%C3%BCche?q=a+b%26c");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        auto j = json::parse(r.body);
        EXPECT_EQ(j["listener"], name);
        EXPECT_EQ(j["port"], p);
        EXPECT_EQ(j["name"],
                  "k\xc3\xbc"
                  "che");
        EXPECT_EQ(j["q"], "a b&c");
        EXPECT_EQ(j["peer_loopback"], true);
        EXPECT_EQ(r.header("cache-control"), "no-store");  // the hook ran
    }
    // The listener filter (a legacy redirect) acts on its own listener only, and hooks skip it.
    auto legacy = http_request(legacy_port, "GET", "/page");
    EXPECT_EQ(legacy.status, 302);
    EXPECT_EQ(legacy.header("location"), "http://127.0.0.1:" + std::to_string(port) + "/page");
    EXPECT_EQ(http_request(port, "GET", "/page").status, 200);
    // A forged header never makes a peer local or changes the peer address.
    auto forged = http_request(port, "GET", "/api/where/x", {{"X-Forwarded-For", "10.0.0.9"}});
    EXPECT_EQ(json::parse(forged.body)["peer_loopback"], true);
}

TEST_F(HttpServerTest, UnknownPathIs404AndWrongMethodIs405AndHeadHasNoBody) {
    EXPECT_EQ(http_request(port, "GET", "/nope").status, 404);
    EXPECT_EQ(http_request(port, "DELETE", "/page").status, 405);
    auto head = http_request(port, "HEAD", "/page");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "11");
    EXPECT_TRUE(head.body.empty());
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    auto s = TestSocket::connect(port);
    ASSERT_TRUE(s);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(s->write("GET /api/where/n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = read_reply(*s);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(json::parse(r.body)["name"], "n" + std::to_string(i));
    }
}

TEST_F(HttpServerTest, TenMegabyteUploadStreamsToATemporaryFileThatGoesAwayAfterwards) {
    std::string content(10u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    const std::string boundary = "----qivBoundary7MA4YWxkTrZu0gW";
    std::string head = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi there\r\n"
                       "--" +
                       boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"song.mp3\"\r\n"
                       "Content-Type: audio/mpeg\r\n\r\n";
    std::string tail = "\r\n--" + boundary + "--\r\n";
    auto s = TestSocket::connect(port);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
        "\r\nContent-Length: " + std::to_string(head.size() + content.size() + tail.size()) +
        "\r\nExpect: 100-continue\r\n\r\n"));
    auto cont = s->read_until("\r\n\r\n", 5s);
    ASSERT_TRUE(cont);
    EXPECT_NE(cont->find("100 Continue"), std::string::npos) << *cont;
    ASSERT_TRUE(s->write(head));
    for (std::size_t off = 0; off < content.size(); off += 100000)  // odd pieces cut the boundary search
        ASSERT_TRUE(s->write(std::string_view(content).substr(off, 100000)));
    ASSERT_TRUE(s->write(tail));
    auto r = read_reply(*s, 30s);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["size"], content.size());
    EXPECT_EQ(j["sha256"], qiv::common::sha256_hex(content));
    EXPECT_EQ(j["name"], "song.mp3");
    EXPECT_EQ(j["note"], "hi there");
    EXPECT_EQ(j["body_in_memory"], 0);
    EXPECT_EQ(j["in_upload_dir"], true);
    EXPECT_FALSE(std::filesystem::exists(seen_upload_path));
}

TEST_F(HttpServerTest, BodiesOverTheLimitAre413) {
    std::string big(13u << 20, 'a');  // the upload route allows 12 MiB
    auto r =
        http_request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=b"}}, big);
    EXPECT_EQ(r.status, 413) << r.body;
    // A chunked body without a length is cut off once it passes the limit.
    auto s = TestSocket::connect(port);
    ASSERT_TRUE(
        s->write("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n"));
    std::string chunk(1u << 20, 'z');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    for (int i = 0; i < 14; ++i)
        if (!s->write(size + chunk + "\r\n")) break;
    auto reply = read_reply(*s, 10s);
    EXPECT_EQ(reply.status, 413);
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(tmp.path() / "uploads") ||
                std::filesystem::is_empty(tmp.path() / "uploads"));
}

// The head of a request is answered before its body is read: no route, a guard that refuses, a
// length past the route's limit. A body is never streamed to disk for any of them.
TEST_F(HttpServerTest, BodiesAreReadOnlyForARouteThatLetsThemIn) {
    const std::string type = "Content-Type: multipart/form-data; boundary=b\r\n";
    const std::string part = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n";
    struct Case {
        std::string head;  // request line and headers
        int status;
    };
    const Case cases[] = {
        {"POST /nowhere HTTP/1.1\r\nHost: x\r\n" + type + "Content-Length: 314572800\r\n", 404},
        {"PUT /echo HTTP/1.1\r\nHost: x\r\n" + type + "Content-Length: 314572800\r\n", 405},
        {"POST /guarded HTTP/1.1\r\nHost: x\r\n" + type + "Content-Length: 314572800\r\n", 401},
        {"POST /guarded HTTP/1.1\r\nHost: x\r\n" + type + "Transfer-Encoding: chunked\r\n", 401},
        {"POST /echo HTTP/1.1\r\nHost: x\r\n" + type + "Content-Length: 2097152\r\n", 413},
    };
    for (const auto& c : cases) {
        auto s = TestSocket::connect(port);
        ASSERT_TRUE(s);
        // The start of the body goes out too; the rest never does, so a server that waited for
        // it would not answer.
        ASSERT_TRUE(s->write(c.head + "\r\n" + part + std::string(4u << 20, 'z')));
        auto r = read_reply(*s, 10s);
        EXPECT_TRUE(r.ok) << c.head;
        EXPECT_EQ(r.status, c.status) << c.head;
    }
    EXPECT_EQ(handled.load(), 0);
    EXPECT_TRUE(!std::filesystem::exists(tmp.path() / "uploads") ||
                std::filesystem::is_empty(tmp.path() / "uploads"));

    // Through the guard the upload is read; a route that takes no uploads gets the bytes as they are.
    const std::string body = part + "abc\r\n--b--\r\n";
    auto in = http_request(port, "POST", "/guarded",
                           {{"X-Key", "k"}, {"Content-Type", "multipart/form-data; boundary=b"}}, body);
    EXPECT_EQ(in.status, 200);
    EXPECT_EQ(json::parse(in.body)["files"], 1);
    auto raw =
        http_request(port, "POST", "/echo", {{"Content-Type", "multipart/form-data; boundary=b"}}, body);
    EXPECT_EQ(json::parse(raw.body), (json{{"body", body.size()}, {"files", 0}, {"json", false}}));
}

TEST_F(HttpServerTest, JsonNestedTooDeepIsRefused) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto ok = http_request(port, "POST", "/echo", {{"Content-Type", "application/json"}}, nested(64));
    EXPECT_EQ(json::parse(ok.body)["json"], true);
    auto deep = http_request(port, "POST", "/echo", {{"Content-Type", "application/json"}}, nested(65));
    EXPECT_EQ(deep.status, 400);
    // Sent as another type it reaches the route, whose parse refuses it.
    auto plain = http_request(port, "POST", "/echo", {{"Content-Type", "text/plain"}}, nested(65));
    EXPECT_EQ(json::parse(plain.body)["json"], false);
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(json_depth_within("[\"" + std::string(100, '[') + "\\\"\"]"));
    EXPECT_FALSE(json_depth_within(R"({"a":{"b":[1]}})", 2));
}

// A client that stops reading is cut off once a write has made no progress for the deadline.
TEST(HttpServerWrites, StalledDownloadsEndAtTheWriteDeadline) {
    TempDir tmp("web-core-stall");
    std::string data(8u << 20, 'd');
    qiv::common::write_file(tmp.path() / "big.bin", data);
    ServerOptions opt;
    opt.write_timeout = std::chrono::seconds(2);
    HttpServer server(opt);
    server.router().get("/big", [&](Request&) { return Response::file(tmp.path() / "big.bin"); });
    server.router().get("/ping", [](Request&) { return Response::text("pong"); });
    auto l = server.listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
    ASSERT_TRUE(l.ok);
    server.start();
    std::vector<std::unique_ptr<TestSocket>> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(TestSocket::connect(l.port, false, "127.0.0.1", 4096));
        ASSERT_TRUE(stalled.back());
        ASSERT_TRUE(stalled.back()->write("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Accepting takes its time on a busy machine: the most seen open at once.
    std::size_t most = 0;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         most < 20 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
        most = std::max(most, server.open_connections());
    EXPECT_GE(most, 10u);
    EXPECT_EQ(http_request(l.port, "GET", "/ping").body, "pong");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.open_connections(), 0u);
}

// A route that keeps answering at once runs on the I/O thread; once it takes its time it goes
// back to the workers, so a second wait no longer holds up the other connections.
TEST(HttpServerFastPath, ARouteThatTurnsSlowGoesBackToTheWorkers) {
    TempDir tmp("web-core-fast");
    LogCapture log(tmp.path());
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    ServerOptions opt;
    opt.io_threads = 1;  // one loop: a handler that held it would hold up every connection
    HttpServer server(opt);
    server.router().get("/work", [&](Request& req) {
        if (auto ms = req.query_param("sleep_ms"))  // the time taken is what the server goes by
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*ms)));
        if (req.query_param("wait")) {
            std::unique_lock lock(mu);
            entered = true;
            cv.notify_all();
            cv.wait_for(lock, 20s, [&] { return released; });
        }
        return Response::text("done");
    });
    server.router().get("/ping", [](Request&) { return Response::text("pong"); });
    auto l = server.listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
    ASSERT_TRUE(l.ok);
    server.start();
    auto a = TestSocket::connect(l.port);
    auto b = TestSocket::connect(l.port);
    ASSERT_TRUE(a && b);
    // Shorter than the handler's wait: an answer held up behind it does not come in time.
    const auto ask = [](TestSocket& s, const std::string& target) {
        if (!s.write("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return std::string("write failed");
        return read_reply(s, 5s).body;
    };
    // Fast so far, so the slow one holds the loop; it is noticed and said (the line is written
    // after the answer went out). On a loaded machine an answer now and then misses the fast
    // mark and the route stays on the workers: then the round is played again.
    bool held = false;
    for (int round = 0; round < 20 && !held; ++round) {
        for (int i = 0; i < 20; ++i) ASSERT_EQ(ask(*a, "/work"), "done");
        EXPECT_EQ(ask(*a, "/work?sleep_ms=60"), "done");
        held = wait_until([&] { return log.has("/work held an I/O thread"); }, 1s);
    }
    EXPECT_TRUE(held) << log.text();
    ASSERT_TRUE(a->write("GET /work?wait=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    EXPECT_EQ(ask(*b, "/ping"), "pong");
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    EXPECT_EQ(read_reply(*a, 10s).body, "done");
}

TEST_F(HttpServerTest, RangeRequestsGetTheRightBytes) {
    std::string data;
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i % 251));
    qiv::common::write_file(tmp.path() / "data.bin", data);
    struct Case {
        const char* range;
        int status;
        std::string body;
        const char* content_range;
    };
    const Case cases[] = {
        {"bytes=100-199", 206, data.substr(100, 100), "bytes 100-199/1000"},
        {"bytes=990-", 206, data.substr(990), "bytes 990-999/1000"},
        {"bytes=-5", 206, data.substr(995), "bytes 995-999/1000"},
        {"bytes=900-5000", 206, data.substr(900), "bytes 900-999/1000"},
        {"bytes=1000-", 416, "", "bytes */1000"},
        {"items=1-2", 200, data, ""},
    };
    for (const auto& c : cases) {
        auto r = http_request(port, "GET", "/file", {{"Range", c.range}});
        ASSERT_TRUE(r.ok) << c.range;
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    }
}

TEST_F(HttpServerTest, StreamedBodyArrivesChunked) {
    auto r = http_request(port, "GET", "/stream");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    EXPECT_EQ(r.body, "part0;part1;part2;");
}

TEST_F(HttpServerTest, FiftyOpenEventStreamsDoNotDelayAJsonRequest) {
    std::vector<std::unique_ptr<TestSocket>> streams;
    for (int i = 0; i < 50; ++i) {
        auto s = TestSocket::connect(port);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto head = s->read_until("\r\n\r\n", 5s);
        ASSERT_TRUE(head) << "stream " << i;
        EXPECT_NE(head->find("text/event-stream"), std::string::npos);
        auto first = s->read_until("data: hello\n\n", 5s);
        ASSERT_TRUE(first) << "stream " << i;
        streams.push_back(std::move(s));
    }
    EXPECT_EQ(server->open_event_streams(), 50u);
    // With 4 workers, streams that held a worker each would leave none for this request.
    auto start = std::chrono::steady_clock::now();
    auto r = http_request(port, "GET", "/api/where/x", {}, "", false, 3s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(took, 2s);
    // Idle streams get the heartbeat comment.
    auto beat = streams[0]->read_until(": heartbeat", 3s);
    EXPECT_TRUE(beat);
    // Clients that leave end their streams and run the close callbacks.
    streams.resize(10);
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return closed_streams == 40; }));
}

TEST_F(HttpServerTest, SessionCookieIsSentOnChangeOnlyAndTamperingIsRefused) {
    auto login = http_request(port, "GET", "/login");
    std::string cookie = login.header("set-cookie");
    ASSERT_FALSE(cookie.empty());
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
    std::string value = cookie.substr(0, cookie.find(';'));  // "session=..."

    auto me = http_request(port, "GET", "/me", {{"Cookie", "theme=dark; " + value}});
    EXPECT_EQ(json::parse(me.body)["user"], "admin");
    EXPECT_EQ(me.header("set-cookie"), "");  // unchanged: not re-sent

    // Same length, one character of the payload changed.
    std::string tampered = value;
    std::size_t at = tampered.find('=') + 3;
    tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
    auto bad = http_request(port, "GET", "/me", {{"Cookie", tampered}});
    EXPECT_EQ(json::parse(bad.body)["user"], "");

    auto out = http_request(port, "GET", "/logout", {{"Cookie", value}});
    EXPECT_NE(out.header("set-cookie").find("Max-Age=0"), std::string::npos);
}

TEST(SessionCodec, RefusesForgedAlteredAndExpiredCookies) {
    auto clock = std::make_shared<qiv::common::FakeClock>();
    SessionCodec codec("secret-key-0123456789abcdef0123", {}, clock);
    json record = {{"user_id", "admin"}, {"logged_in", true}};
    std::string v = codec.encode(record);
    ASSERT_EQ(codec.decode(v), record);

    SessionCodec other("another-key-0123456789abcdef012", {}, clock);
    auto dot = v.find('.');
    std::string forged_payload = qiv::common::base64url_encode(R"({"user_id":"admin","is_admin":true})");
    const std::string bad[] = {
        other.encode(record),            // signed with another key
        forged_payload + v.substr(dot),  // payload swapped, old signature
        v.substr(0, v.size() - 2),       // signature cut
        v + "x",                         // signature extended
        "",                              // nothing
        "garbage",                       // no parts
    };
    for (const auto& b : bad) EXPECT_FALSE(codec.decode(b).has_value()) << b;

    clock->advance(std::chrono::hours(24 * 31) - std::chrono::seconds(1));
    EXPECT_TRUE(codec.decode(v).has_value());
    clock->advance(std::chrono::seconds(2));
    EXPECT_FALSE(codec.decode(v).has_value());
}

}  // namespace

// A console stopped while its web side was still starting binds nothing afterwards, and the
// server goes away cleanly (an acceptor kept past the stop would outlive its loop).
TEST(HttpServerStop, AListenerAskedForAfterTheStopIsRefused) {
    auto server = std::make_unique<HttpServer>(ServerOptions{});
    server->stop();
    const auto l = server->listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.error, "server stopped");
    server.reset();
}
