// Small JSON requests per second over loopback keep-alive connections, and idle event streams
// held open (with the server's resident memory per stream).
#include "web/core/http_server.hpp"
#include "tests/support/process_memory.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace qiv::web::core;

namespace {

std::unique_ptr<HttpServer> g_server;
std::uint16_t g_port = 0;

void ensure_server() {
    if (g_server) return;
    g_server = std::make_unique<HttpServer>();
    g_server->router().get("/api/ping", [](Request& req) {
        return Response::json(nlohmann::json{{"ok", true}, {"path", req.path}});
    });
    g_server->router().get("/events",
                           [](Request&) { return Response::sse([](std::shared_ptr<SseStream>) {}); });
    g_port = g_server->listen({"http", "127.0.0.1", 0, nullptr, false, nullptr}).port;
    g_server->start();
}

int dial() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one answer whose body length is given by Content-Length.
bool read_answer(int fd, std::string& buf) {
    char tmp[4096];
    for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = buf.find("Content-Length: ");
            std::size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
            if (buf.size() >= end + 4 + len) {
                buf.erase(0, end + 4 + len);
                return true;
            }
        }
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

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
BENCHMARK(BM_SmallJsonRequests)->Threads(1)->Threads(4)->UseRealTime();

void BM_IdleEventStreamsHeld(benchmark::State& state) {
    ensure_server();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        long before = qiv::test::resident_kib();
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            int fd = dial();
            const std::string req = "GET /events HTTP/1.1\r\nHost: b\r\n\r\n";
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        // Held once the server counts them all.
        while (g_server->open_event_streams() < static_cast<std::size_t>(n)) usleep(1000);
        state.counters["streams"] = static_cast<double>(g_server->open_event_streams());
        state.counters["rss_kib_per_stream"] = static_cast<double>(qiv::test::resident_kib() - before) / n;
        // An ordinary request still goes through while they are held.
        int fd = dial();
        std::string buf;
        const std::string req = "GET /api/ping HTTP/1.1\r\nHost: b\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        if (!read_answer(fd, buf)) state.SkipWithError("request while streams held failed");
        ::close(fd);
        for (int f : fds) ::close(f);
        while (g_server->open_event_streams() > 0) usleep(1000);
    }
}
BENCHMARK(BM_IdleEventStreamsHeld)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
