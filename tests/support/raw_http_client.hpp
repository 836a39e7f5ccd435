#pragma once
// A small HTTP/1.1 and WebSocket client over plain TCP or TLS (OpenSSL), for driving the
// console's servers in tests byte by byte. It speaks the real wire format and nothing more.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::test {

using namespace std::chrono_literals;

class TestSocket {
public:
    // `receive_buffer` > 0 keeps the receive window that small (a client that reads slowly);
    // a `source` address sends from that one of this host's addresses.
    static std::unique_ptr<TestSocket> connect(std::uint16_t port, bool tls = false,
                                               const std::string& host = "127.0.0.1", int receive_buffer = 0,
                                               const std::string& source = "");
    ~TestSocket();
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    bool write(std::string_view data);
    // Up to `max` bytes as soon as some arrive; empty on time-out, end or error (see eof()).
    std::string read_some(std::chrono::milliseconds timeout, std::size_t max = 65536);
    // Reads until `delim` is in the buffer; returns everything up to and including it.
    std::optional<std::string> read_until(std::string_view delim, std::chrono::milliseconds timeout);
    std::optional<std::string> read_exact(std::size_t n, std::chrono::milliseconds timeout);
    bool eof() const { return eof_; }
    void shutdown_write();

private:
    TestSocket() = default;
    int fd_ = -1;
    void* ssl_ = nullptr;  // SSL*
    void* ctx_ = nullptr;  // SSL_CTX*
    bool eof_ = false;
    std::string buffer_;
    bool fill(std::chrono::steady_clock::time_point deadline);
};

struct HttpReply {
    bool ok = false;  // a complete answer was read
    int status = 0;
    std::multimap<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& lower_name) const;
};

// Reads one answer (Content-Length, chunked or close-delimited).
HttpReply read_reply(TestSocket& s, std::chrono::milliseconds timeout = 10s, bool head = false);

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "", bool tls = false,
                       std::chrono::milliseconds timeout = 10s);
// The same to `host` (also its Host header).
HttpReply http_request_to(const std::string& host, std::uint16_t port, const std::string& method,
                          const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "", bool tls = false,
                          std::chrono::milliseconds timeout = 10s);

// WebSocket client frames (client side masks, as the protocol requires).
class TestWebSocket {
public:
    struct Frame {
        int opcode = -1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong; -1 nothing
        std::string payload;
    };
    // Connects and upgrades; `reply` gets the handshake answer. `headers` go along (a cookie).
    static std::unique_ptr<TestWebSocket> connect(
        std::uint16_t port, bool tls, const std::string& path, const std::string& protocols, HttpReply* reply,
        const std::string& host = "127.0.0.1",
        const std::vector<std::pair<std::string, std::string>>& headers = {});
    bool send(int opcode, std::string_view payload);
    bool send_text(std::string_view text) { return send(1, text); }
    Frame read_frame(std::chrono::milliseconds timeout = 10s);
    TestSocket& socket() { return *socket_; }

private:
    std::unique_ptr<TestSocket> socket_;
};

}  // namespace qiv::test
