// Small JSON requests per second over loopback keep-alive connections, idle event streams held
// open (with the server's resident memory per stream), and wrk against this server and against
// nginx serving the same small file in the same run.
#include "web/core/http_server.hpp"
#include "common/fs.hpp"
#include "common/pattern.hpp"
#include "common/proc.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/test_paths.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qiv::web::core;

namespace {

// Built by the first ensure_server call and kept until the process ends, so BM_SmallJsonRequests
// and BM_IdleEventStreamsHeld talk to one server on one port. The wrk benchmarks start servers of
// their own.
std::unique_ptr<HttpServer> g_server;
std::uint16_t g_port = 0;

void ensure_server() {
    if (g_server) return;
    g_server = std::make_unique<HttpServer>();
    g_server->router().get("/api/ping", [](Request& req) {
        return Response::json(nlohmann::json{{"ok", true}, {"path", req.path}});
    });
    // The callback drops its stream at once and sends nothing, so the idle benchmark relies on the
    // server itself to keep each stream open.
    g_server->router().get("/events",
                           [](Request&) { return Response::sse([](std::shared_ptr<SseStream>) {}); });
    // Port 0 lets the system choose a free port. The real number is known only from listen's
    // result, and dial needs it.
    g_port = g_server->listen({"http", "127.0.0.1", 0, nullptr, false, nullptr}).port;
    g_server->start();
}

// The default argument is read at each call, so dial() without a port works only after
// ensure_server has set g_port. The caller must close the socket it gets; a failed connect gives
// -1.
int dial(std::uint16_t port = g_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Nagle's algorithm could hold a small write back until earlier data is acknowledged, and that
    // delay would end up in the measured times.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one answer whose body length is given by Content-Length.
bool read_answer(int fd, std::string& buf) {
    char tmp[4096];
    for (;;) {
        // Looks in buf before receiving, because an earlier recv may already have brought part or
        // all of this answer. Callers therefore keep one buf per connection.
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = buf.find("Content-Length: ");
            // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
            // digits. An answer without the header counts as having no body.
            std::size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
            // The 4 is the blank line's "\r\n\r\n". With end at 100 and a 27-byte body, the answer
            // is complete once buf holds 131 bytes.
            if (buf.size() >= end + 4 + len) {
                // Removes this answer only; bytes after it belong to the next one.
                buf.erase(0, end + 4 + len);
                return true;
            }
        }
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        // 0 means the peer closed and a negative value is an error; either way the answer can't be
        // completed.
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

// Each benchmark thread has its own connection and sends the next request only after the previous
// answer, so the rate counts full round trips and not pipelined requests.
void BM_SmallJsonRequests(benchmark::State& state) {
    ensure_server();
    int fd = dial();
    const std::string req = "GET /api/ping HTTP/1.1\r\nHost: b\r\n\r\n";
    std::string buf;
    for (auto _ : state) {
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            !read_answer(fd, buf)) {
            state.SkipWithError("request failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because a client thread spends much of a round trip blocked in recv, which its
// CPU time would leave out.
BENCHMARK(BM_SmallJsonRequests)->Threads(1)->Threads(4)->UseRealTime();

void BM_IdleEventStreamsHeld(benchmark::State& state) {
    ensure_server();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The baseline is taken before the first stream opens. Server and clients share this
        // process, so the growth also includes client bookkeeping such as fds.
        long before = qiv::test::resident_kib();
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            int fd = dial();
            const std::string req = "GET /events HTTP/1.1\r\nHost: b\r\n\r\n";
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            // The answers to /events are not read here; the server's own count tells when the
            // streams are open.
            fds.push_back(fd);
        }
        // Held once the server counts them all.
        while (g_server->open_event_streams() < static_cast<std::size_t>(n)) usleep(1000);
        state.counters["streams"] = static_cast<double>(g_server->open_event_streams());
        // Growth divided by stream count: from 20000 to 21600 KiB with 100 streams gives 16. Each
        // iteration overwrites the counters, so the last one is reported.
        state.counters["rss_kib_per_stream"] = static_cast<double>(qiv::test::resident_kib() - before) / n;
        // An ordinary request still goes through while they are held.
        int fd = dial();
        std::string buf;
        const std::string req = "GET /api/ping HTTP/1.1\r\nHost: b\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        if (!read_answer(fd, buf)) state.SkipWithError("request while streams held failed");
        ::close(fd);
        // After closing, the loop below waits for the count to reach zero. Otherwise leftover
        // streams would count towards the next iteration's n and raise its memory baseline.
        for (int f : fds) ::close(f);
        while (g_server->open_event_streams() > 0) usleep(1000);
    }
}
BENCHMARK(BM_IdleEventStreamsHeld)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- wrk against this server and nginx

namespace fs = std::filesystem;

// The load of every wrk run: the same threads, connections and duration for both servers.
const std::vector<std::string> kWrkLoad = {"-t4", "-c64", "-d5s", "--latency"};

// Callers check error first: the figures count only while it is empty. A missing p99 line sets no
// error and leaves p99_ms at 0.
struct WrkFigures {
    double requests_per_s = 0;
    double p99_ms = 0;
    std::string error;
};

// wrk picks the unit by magnitude: 850us becomes 0.85, 1.2s becomes 1200, and ms passes through
// unchanged.
double to_ms(const std::string& value, const std::string& unit) {
    const double v = std::stod(value);
    return unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v;
}

WrkFigures run_wrk(const std::string& url, const std::vector<std::string>& load = kWrkLoad) {
    std::vector<std::string> argv = {"wrk"};
    argv.insert(argv.end(), load.begin(), load.end());
    argv.push_back(url);
    qiv::common::RunOptions opts;
    // Far above the 5 seconds the loads here ask for, so it only ends a wrk that hangs.
    opts.timeout = std::chrono::seconds(60);
    auto r = qiv::common::run(argv, opts);
    WrkFigures f;
    static const qiv::common::Pattern rate(R"(Requests/sec:\s+([0-9.]+))");
    // Group 1 is the number and group 2 the unit: "99%   1.85ms" gives "1.85" and "ms" for to_ms.
    static const qiv::common::Pattern p99(R"(99%\s+([0-9.]+)(us|ms|s))");
    const auto m = r.ok() ? rate.search(r.out) : std::nullopt;
    if (!r.ok()) {
        f.error = "wrk failed: " + r.err;
    } else if (!m) {
        f.error = "no rate in wrk's output";
    } else {
        f.requests_per_s = std::stod(m->str(1));
        if (const auto q = p99.search(r.out)) f.p99_ms = to_ms(q->str(1), q->str(2));
        // wrk prints this line when some answers had another status. The rate would then include
        // error answers, so the run is marked failed although its figures are filled in.
        if (r.out.find("Non-2xx") != std::string::npos) f.error = "errors in wrk's answers";
    }
    return f;
}

// The server at `port` answers GET `path` with 200.
bool answers(std::uint16_t port, const std::string& path) {
    const int fd = dial(port);
    if (fd < 0) return false;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    // Exactly the length of "HTTP/1.1 200". MSG_WAITALL makes recv wait for all 12 bytes, so a
    // status line arriving in pieces is still compared whole.
    char head[12] = {};
    const bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 &&
                    ::recv(fd, head, sizeof head, MSG_WAITALL) == sizeof head &&
                    std::string_view(head, sizeof head).ends_with(" 200");
    ::close(fd);
    return ok;
}

// The console's server as the console sets it up, with a route table of the console's size.
std::unique_ptr<HttpServer> console_like_server(const fs::path& root, std::uint16_t& port) {
    ServerOptions o;
    o.worker_threads = 8;
    auto server = std::make_unique<HttpServer>(o);
    auto& r = server->router();
    // Registers 300 routes ahead of the measured ones, so that finding a route happens in a large
    // table.
    for (int i = 0; i < 150; ++i) {
        r.get("/api/area" + std::to_string(i) + "/<id>", [](Request&) { return Response::text("x"); });
        r.post("/api/area" + std::to_string(i) + "/<id>/set", [](Request&) { return Response::text("x"); });
    }
    // root is captured by copy because the handler outlives this call, and with it possibly the
    // caller's path.
    r.get("/static/<path:name>", [root](Request& req) { return Response::file(root / req.param("name")); });
    r.get("/api/ping", [](Request& req) {
        return Response::json(nlohmann::json{{"ok", true}, {"path", req.path}});
    });
    r.get("/events", [](Request&) { return Response::sse([](std::shared_ptr<SseStream>) {}); });
    port = server->listen({"http", "127.0.0.1", 0, nullptr, false, nullptr}).port;
    server->start();
    return server;
}

void BM_WrkAgainstNginx(benchmark::State& state) {
    if (!qiv::common::which("wrk") || !qiv::common::which("nginx")) {
        state.SkipWithError("wrk and nginx are needed (scripts/deps installs them)");
        return;
    }
    qiv::test::TempDir dir("qiv-wrk");
    // nginx's workers run as another user: they read the file through open permissions.
    ::chmod(dir.path().c_str(), 0755);
    std::string page;
    // Stops at the first line that reaches 600 bytes: ten lines of 30 and ten of 31 make 610.
    for (int i = 0; page.size() < 600; ++i) page += "line " + std::to_string(i) + " of a small static file\n";
    qiv::common::write_file(dir.path() / "small.txt", page);
    ::chmod((dir.path() / "small.txt").c_str(), 0644);

    std::uint16_t ours = 0;
    auto server = console_like_server(dir.path(), ours);
    // nginx takes its port from the configuration text, so the number must be known before the
    // server starts, unlike port 0 above.
    const int theirs = qiv::test::free_port();
    const std::string d = dir.path().string();
    // The pid file, error log and temporary directories all point into the test directory, so
    // nginx does not need its system locations for them. 4096 connections per worker leave ample
    // room for wrk's 64.
    qiv::common::write_file(
        dir.path() / "nginx.conf",
        "worker_processes auto;\npid " + d + "/nginx.pid;\nerror_log " + d +
            "/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
            "  client_body_temp_path " +
            d + "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
            "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
            "/scgi;\n  server { listen 127.0.0.1:" + std::to_string(theirs) + "; root " + d + "; }\n}\n");
    // "daemon off;" keeps nginx in the foreground as the spawned child, so terminate and wait
    // below act on its master process. -e covers messages logged before the configuration is read.
    auto nginx = qiv::common::Child::spawn(
        {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log", "-g", "daemon off;"});
    // Polls up to 100 times with 50 ms pauses, about 5 seconds, because nginx needs a moment
    // before it listens.
    for (int i = 0; i < 100 && !answers(static_cast<std::uint16_t>(theirs), "/small.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above also ends when its tries run out, so nginx is asked again, and our server is
    // asked for the same file.
    if (!answers(static_cast<std::uint16_t>(theirs), "/small.txt") || !answers(ours, "/static/small.txt")) {
        state.SkipWithError("a server does not answer");
        return;
    }
    // The two runs follow each other, so the servers do not compete for the processor under load.
    for (auto _ : state) {
        const auto a = run_wrk("http://127.0.0.1:" + std::to_string(ours) + "/static/small.txt");
        const auto b = run_wrk("http://127.0.0.1:" + std::to_string(theirs) + "/small.txt");
        if (!a.error.empty() || !b.error.empty()) {
            state.SkipWithError((a.error + " " + b.error).c_str());
            break;
        }
        state.counters["ours_req_per_s"] = a.requests_per_s;
        state.counters["nginx_req_per_s"] = b.requests_per_s;
        // Above 1 means this server handled more requests: 90000 against 120000 gives 0.75.
        state.counters["ratio"] = a.requests_per_s / b.requests_per_s;
        state.counters["ours_p99_ms"] = a.p99_ms;
        state.counters["nginx_p99_ms"] = b.p99_ms;
    }
    nginx->terminate();
    nginx->wait(std::chrono::seconds(5));
}
// One iteration already holds two 5-second wrk runs, so the library must not repeat it to gain
// precision.
BENCHMARK(BM_WrkAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// p99 of small GETs on an idle server, then with 50 event streams and 50 slow answers open.
void BM_SmallGetP99WithStreamsAndPendingAnswers(benchmark::State& state) {
    if (!qiv::common::which("wrk")) {
        state.SkipWithError("wrk is needed (scripts/deps installs it)");
        return;
    }
    qiv::test::TempDir dir("qiv-wrk-p99");
    std::uint16_t port = 0;
    // Guards held, which the slow handler fills and the benchmark drains. Both are declared before
    // server and so destroyed after it, as the handler captures them by reference.
    std::mutex mu;
    std::vector<Responder> held;
    ServerOptions o;
    o.worker_threads = 8;
    HttpServer server(o);
    server.router().get("/api/ping", [](Request&) { return Response::json(nlohmann::json{{"ok", true}}); });
    server.router().get("/events", [](Request&) { return Response::sse([](std::shared_ptr<SseStream>) {}); });
    // The limit of 64 leaves room for the 50 slow requests opened below.
    server.router().slow("GET", "/slow", SlowRoute{.max_pending = 64}, [&](Request&, Responder answer) {
        std::lock_guard lock(mu);
        // The handler returns without answering; keeping the Responder leaves the request pending
        // until complete is called.
        held.push_back(std::move(answer));
    });
    port = server.listen({"http", "127.0.0.1", 0, nullptr, false, nullptr}).port;
    server.start();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
    const std::vector<std::string> load = {"-t2", "-c16", "-d5s", "--latency"};
    for (auto _ : state) {
        const auto idle = run_wrk(url, load);
        std::vector<int> fds;
        for (const char* path : {"/events", "/slow"}) {
            for (int i = 0; i < 50; ++i) {
                int fd = dial(port);
                const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: b\r\n\r\n";
                ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                fds.push_back(fd);
            }
        }
        while (server.open_event_streams() < 50 || server.pending_answers() < 50) usleep(1000);
        // Runs only after the wait above has seen all 50 streams and 50 pending answers, so the
        // whole run is measured under that load.
        const auto loaded = run_wrk(url, load);
        if (!idle.error.empty() || !loaded.error.empty()) {
            state.SkipWithError((idle.error + " " + loaded.error).c_str());
            break;
        }
        state.counters["idle_p99_ms"] = idle.p99_ms;
        state.counters["loaded_p99_ms"] = loaded.p99_ms;
        state.counters["idle_req_per_s"] = idle.requests_per_s;
        state.counters["loaded_req_per_s"] = loaded.requests_per_s;
        {
            // Pending requests are answered while their clients are still connected; the sockets
            // are closed after that.
            std::lock_guard lock(mu);
            for (auto& h : held) h.complete(Response::text("done"));
            held.clear();
        }
        for (int fd : fds) ::close(fd);
    }
}
BENCHMARK(BM_SmallGetP99WithStreamsAndPendingAnswers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
