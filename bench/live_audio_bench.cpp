// Live voice to speakers: how long a standard-quality Cast frame takes from the page's socket to
// the speaker's multicast port, next to a bare WebSocket echo round trip in the same run; and how
// evenly cloud paging paces its 20 ms frames, next to a plain sleep_until sender.
// Needs the multicast route on lo (run inside scripts/in-netns).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "tests/support/media_hook_fns.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "web/core/websocket_server.hpp"
#include "web/media/cast_socket.hpp"
#include "web/media/cloud_paging.hpp"
#include "web/media/web_media.hpp"

using namespace qiv;
using Clock = std::chrono::steady_clock;

namespace {

// A minimal WebSocket client: the handshake, masked frames out, unmasked frames in.
class WsClient {
public:
    // Connects to loopback and completes the upgrade. On failure ok() stays false and the
    // destructor still closes the socket; there is no second attempt, so a caller that retries
    // makes a new object.
    explicit WsClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        // Without TCP_NODELAY the kernel may hold a small frame back until earlier data is
        // acknowledged, and that wait would be measured as latency.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string req =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd_, req.data(), req.size(), 0);
        // Reads one byte at a time to stop exactly at the blank line: anything after it already
        // belongs to the first frame, which receive() takes from the socket.
        std::string got;
        char c;
        while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) got.push_back(c);
        ok_ = got.starts_with("HTTP/1.1 101");
    }
    ~WsClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Builds one complete, unfragmented frame and hands it over in a single call.
    void send(const std::string& payload, bool binary) {
        std::string f;
        // The high bit marks the final fragment and the low bits the kind: 0x82 for binary, 0x81
        // for text.
        f.push_back(static_cast<char>(0x80 | (binary ? 2 : 1)));
        // The high bit of the length byte says that the payload is masked. Lengths up to 125 fit
        // beside it.
        if (payload.size() < 126) {
            f.push_back(static_cast<char>(0x80 | payload.size()));
        } else {
            // From 126 bytes on, the value 126 announces a two-byte length, high byte first: a
            // 160-byte payload gives FE 00 A0. This form reaches 65,535 bytes.
            f.push_back(static_cast<char>(0x80 | 126));
            f.push_back(static_cast<char>(payload.size() >> 8));
            f.push_back(static_cast<char>(payload.size() & 0xFF));
        }
        // The protocol requires clients to mask their payload. A fixed mask meets the framing rule
        // and keeps the work per frame constant.
        const char mask[4] = {1, 2, 3, 4};
        f.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        ::send(fd_, f.data(), f.size(), 0);
    }
    // The next frame's payload (frames under 64 KiB).
    std::string receive() {
        // The kind of frame in h[0] is not examined. An empty result means either an empty payload
        // or a connection that closed or failed.
        unsigned char h[2];
        if (!read_all(h, 2)) return {};
        std::size_t n = h[1] & 0x7F;
        if (n == 126) {
            unsigned char l[2];
            if (!read_all(l, 2)) return {};
            n = (l[0] << 8) | l[1];
        }
        std::string out(n, '\0');
        if (n && !read_all(out.data(), n)) return {};
        return out;
    }

private:
    // TCP may deliver a frame in pieces, so this loops until all n bytes are there. It returns
    // false when the peer closes or an error occurs first.
    bool read_all(void* p, std::size_t n) {
        auto* b = static_cast<char*>(p);
        while (n) {
            const ssize_t r = ::recv(fd_, b, n, 0);
            if (r <= 0) return false;
            b += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
};

int free_port() {
    return test::free_loopback_port();
}

// A multicast receiver read in the calling thread, so its own wake-up adds nothing.
int join_group(int port) {
    // The caller owns the returned descriptor and closes it. Address reuse has to be set before
    // the bind to have effect on it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr(test::kTestMulticastGroup);
    // Joins on the loopback interface, where the benchmarks expect the multicast route to lead.
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    return fd;
}

// A datagram that is already queued returns at once. Timeout and poll error both give false, as
// does an empty datagram.
bool receive_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char buf[2048];
    return ::recv(fd, buf, sizeof buf, 0) > 0;
}

web::media::MediaContext quiet_media() {
    // Built on the first call and kept until the process ends, so the hooks outlive each context
    // they are added to. Publishing does nothing here, which keeps a broker out of the
    // measurement.
    static const auto hooks = [] {
        auto h = std::make_unique<test::MediaHookFns>();
        h->publish_fn = [](const std::string&, const std::string&, bool) {};
        h->console_name_fn = [] { return std::string("Bench"); };
        return h;
    }();
    web::media::MediaContext ctx;
    ctx.install_root = std::filesystem::temp_directory_path();
    hooks->add_to(ctx);
    return ctx;
}

void BM_WebSocketEchoRoundTrip(benchmark::State& state) {
    web::core::WebSocketHandlers h;
    // Answers in the kind it received, so the binary test frame comes back as binary.
    h.on_message = [](const web::core::WebSocketPtr& c, std::string data, bool binary) {
        binary ? c->send_binary(std::move(data)) : c->send_text(std::move(data));
    };
    web::core::WebSocketServer server({}, h);
    const int port = free_port();
    web::core::ListenerConfig cfg;
    cfg.port = static_cast<std::uint16_t>(port);
    server.listen(cfg);
    server.start();
    WsClient ws(port);
    if (!ws.ok()) {
        state.SkipWithError("no WebSocket");
        return;
    }
    // The same size and content as the Cast frame below, so the two results can be compared
    // directly.
    const std::string frame(160, '\x55');
    for (auto _ : state) {
        ws.send(frame, true);
        benchmark::DoNotOptimize(ws.receive());
    }
}
// The thread mostly waits for the reply, so the result is based on wall time instead of its CPU
// time.
BENCHMARK(BM_WebSocketEchoRoundTrip)->UseRealTime();

void BM_CastFrameToRtp(benchmark::State& state) {
    std::string route;
    if (!test::multicast_routed_to_lo(&route)) {
        state.SkipWithError(("multicast is not on lo: " + route).c_str());
        return;
    }
    web::media::WebMedia media(quiet_media());
    web::media::CastContext c;
    c.media = &media;
    c.support_dir = std::filesystem::temp_directory_path();
    c.tls_port = free_port();
    c.read_console_settings = [] { return nlohmann::ordered_json{{"Cast_WS_Auth", false}}; };
    web::media::CastSocket cast(std::move(c));
    cast.start_websocket_server(nullptr);
    // Each benchmark draws from its own range of 1,000 ports (40000, 41000 and 42000 upwards), so
    // one cannot receive packets meant for another.
    const int speaker = 40000 + static_cast<int>(std::random_device{}() % 1000);
    const int rx = join_group(speaker);
    std::unique_ptr<WsClient> ws;
    // The server may not accept connections yet, so a fresh client is tried up to 100 times, 20 ms
    // apart, about 2 s in all.
    for (int i = 0; i < 100 && !(ws && ws->ok()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ws = std::make_unique<WsClient>(cast.tls_port());
    }
    if (!ws || !ws->ok()) {
        state.SkipWithError("no Cast WebSocket");
        return;
    }
    // The group was joined before this, so no early packet is missed. The text message names the
    // speaker port; audio then follows in binary frames.
    ws->send(R"({"type":"start","port":)" + std::to_string(speaker) + "}", false);
    ws->receive();  // started
    const std::string frame(160, '\x55');
    for (auto _ : state) {
        // One frame is in flight at a time, so an iteration spans a single frame's way from socket
        // to multicast port. The limit turns a lost packet into an error instead of a hang.
        ws->send(frame, true);
        if (!receive_within(rx, 1000)) {
            state.SkipWithError("no RTP");
            break;
        }
    }
    ::close(rx);
}
BENCHMARK(BM_CastFrameToRtp)->UseRealTime();

// The spread of arrival intervals of `n` frames on `fd`, as counters in ms.
void report_intervals(benchmark::State& state, int fd, int n) {
    // Each gap needs two arrivals, so 100 frames give 99 gaps. A silent second ends the collection
    // early, and with fewer than two frames no counters are set.
    std::vector<double> gaps;
    auto last = Clock::time_point{};
    for (int i = 0; i < n && receive_within(fd, 1000); ++i) {
        const auto now = Clock::now();
        if (last != Clock::time_point{})
            gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
    if (gaps.empty()) return;
    // Jitter is the standard deviation around the measured mean, not around the nominal 20 ms:
    // gaps of 19, 20 and 21 ms give a mean of 20 and a jitter of about 0.82.
    double mean = 0, sq = 0;
    for (double g : gaps) mean += g;
    mean /= static_cast<double>(gaps.size());
    for (double g : gaps) sq += (g - mean) * (g - mean);
    state.counters["interval_ms"] = mean;
    state.counters["jitter_ms"] = std::sqrt(sq / static_cast<double>(gaps.size()));
}

void BM_PlainSleepUntilSender(benchmark::State& state) {
    const int port = 41000 + static_cast<int>(std::random_device{}() % 1000);
    const int rx = join_group(port);
    for (auto _ : state) {
        // Leaving the iteration requests a stop and joins the thread, so the sender is gone before
        // the receiving socket is closed.
        std::jthread tx([port](std::stop_token st) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = inet_addr(test::kTestMulticastGroup);
            // The receiver only times arrivals, so the content does not matter.
            const std::string pkt(172, '\xD5');
            auto next = Clock::now();
            while (!st.stop_requested()) {
                ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
                // The deadline moves on from the previous deadline, not from the current time, so
                // delays do not add up: after waking 3 ms late, the next wait is about 17 ms.
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
            ::close(fd);
        });
        report_intervals(state, rx, 100);
    }
    ::close(rx);
}
BENCHMARK(BM_PlainSleepUntilSender)->Iterations(1)->UseRealTime();

void BM_PagingPacing(benchmark::State& state) {
    std::string route;
    if (!test::multicast_routed_to_lo(&route)) {
        state.SkipWithError(("multicast is not on lo: " + route).c_str());
        return;
    }
    web::media::WebMedia media(quiet_media());
    const int port = 42000 + static_cast<int>(std::random_device{}() % 1000);
    const int rx = join_group(port);
    for (auto _ : state) {
        // Declared before the feeding thread, so that thread is joined before the paging object it
        // uses is destroyed.
        web::media::CloudPaging paging(media);
        paging._paging_mic_start("bench", R"({"port":)" + std::to_string(port) + "}");
        // Bursty cloud audio: 200 ms chunks, kept ahead of the sender.
        std::jthread feed([&](std::stop_token st) {
            // 1,600 bytes for 200 ms is 160 bytes per 20 ms, so one chunk holds ten frames. It is
            // encoded once, outside the loop, to keep that work out of the feed.
            const std::string chunk = common::base64_encode(std::string(1600, '\x55'));
            auto next = Clock::now();
            while (!st.stop_requested()) {
                paging._paging_mic_data("bench", chunk);
                next += std::chrono::milliseconds(200);
                std::this_thread::sleep_until(next);
            }
        });
        // Passing chunks straight through would show nine gaps near zero and then one near 200 ms;
        // even pacing shows as an interval near 20 ms with low jitter.
        report_intervals(state, rx, 100);
    }
    ::close(rx);
}
BENCHMARK(BM_PagingPacing)->Iterations(1)->UseRealTime();

}  // namespace
