/*
 * Opens TCP or TLS connections and speaks HTTP/1.1 and WebSocket over them by hand. Reading goes
 * through one buffer per socket: fill() appends whatever arrives, and the read methods cut their
 * part off the front and leave the rest for the next call. That is why a reply's body, or
 * WebSocket frames that arrive together with the handshake answer, are not lost. read_reply()
 * builds on those reads, and the request helpers and TestWebSocket::connect() build on it.
 * Failures come back as null, false, an empty optional or a reply whose ok is false.
 */
#include "tests/support/raw_http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

namespace qiv::test {

namespace {

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char may hold
    // for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    // Text of blanks alone has no first character to keep, and npos must not reach the substr
    // below.
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::unique_ptr<TestSocket> TestSocket::connect(std::uint16_t port, bool tls, const std::string& host,
                                                int receive_buffer, const std::string& source) {
    // The constructor is private, so make_unique cannot be used. From here on the destructor
    // releases whatever has been opened on each early return.
    std::unique_ptr<TestSocket> s(new TestSocket());
    s->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s->fd_ < 0) return nullptr;
    // Set before connecting, because TCP agrees on its window scaling during the handshake.
    if (receive_buffer > 0) setsockopt(s->fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!source.empty()) {
        // The port stays 0, so the system picks a free one on the given address.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(s->fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(s->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    int one = 1;
    // Turns off Nagle's algorithm, so small writes go out at once instead of being held back to be
    // joined.
    setsockopt(s->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // certificates made at test time
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s->fd_);
        // Stored before the handshake, so that the destructor frees both when SSL_connect fails.
        s->ctx_ = ctx;
        s->ssl_ = ssl;
        if (SSL_connect(ssl) != 1) return nullptr;
    }
    return s;
}

TestSocket::~TestSocket() {
    if (ssl_) {
        // The shutdown notice still travels over the descriptor, so the descriptor is closed last.
        // SSL_set_fd does not hand over ownership, which is why close() is needed here as well.
        SSL_shutdown(static_cast<SSL*>(ssl_));
        SSL_free(static_cast<SSL*>(ssl_));
    }
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    if (fd_ >= 0) ::close(fd_);
}

// Loops because send() may accept only part of the data. Empty data makes no call and counts as
// success, which http_request_to() relies on for requests without a body.
bool TestSocket::write(std::string_view data) {
    while (!data.empty()) {
        long n = ssl_ ? SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size()))
                      : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Half-closes the TCP connection: the peer sees the end of our data, while its answer can still be
// read.
void TestSocket::shutdown_write() {
    ::shutdown(fd_, SHUT_WR);
}

// Adds one batch of bytes to buffer_ and returns true, or false on time-out, end or error. The
// deadline is a point in time, so callers can loop over fill() without stretching their total
// wait.
bool TestSocket::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    char buf[65536];
    for (;;) {
        // OpenSSL may already hold decrypted bytes from an earlier record. poll() sees only the
        // descriptor and could wait in vain for them, so they are read without polling.
        if (!(ssl_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A negative time-out would make poll() wait without limit, so a passed deadline
            // returns first. With 0 ms left the socket is still checked once.
            if (left.count() < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        }
        long n = ssl_ ? SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            buffer_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        // The bytes that came held no application data yet, which is not the end of the stream;
        // wait again under the same deadline.
        if (ssl_ && SSL_get_error(static_cast<SSL*>(ssl_), static_cast<int>(n)) == SSL_ERROR_WANT_READ)
            continue;
        // An orderly close and a read error both end here, and every later fill() fails at once. A
        // time-out leaves eof_ false, so the two can be told apart.
        eof_ = true;
        return false;
    }
}

std::string TestSocket::read_some(std::chrono::milliseconds timeout, std::size_t max) {
    // Waits only when nothing is buffered; bytes left by an earlier call are handed out first.
    if (buffer_.empty()) fill(std::chrono::steady_clock::now() + timeout);
    std::string out = buffer_.substr(0, max);
    buffer_.erase(0, out.size());
    return out;
}

std::optional<std::string> TestSocket::read_until(std::string_view delim, std::chrono::milliseconds timeout) {
    // One deadline covers all fills. On failure the bytes received so far stay in buffer_ for a
    // later call.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto pos = buffer_.find(delim);
        if (pos != std::string::npos) {
            // With "5\r\nhello\r\n" buffered and "\r\n" as delimiter, this returns "5\r\n" and
            // leaves "hello\r\n".
            std::string out = buffer_.substr(0, pos + delim.size());
            buffer_.erase(0, out.size());
            return out;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<std::string> TestSocket::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // For n = 0 the loop is skipped and an empty string, not nullopt, comes back, as an empty body
    // or frame needs.
    while (buffer_.size() < n)
        if (!fill(deadline)) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

// The name must be given in lower case, as read_reply() stores it. One value is returned; for
// repeated headers look in the multimap itself.
std::string HttpReply::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
}

// The time-out applies to each read, not to the whole reply. An early return leaves ok false but
// keeps the status, headers and body parts read so far.
HttpReply read_reply(TestSocket& s, std::chrono::milliseconds timeout, bool head) {
    HttpReply r;
    auto head_text = s.read_until("\r\n\r\n", timeout);
    if (!head_text) return r;
    std::size_t line_end = head_text->find("\r\n");
    std::string status_line = head_text->substr(0, line_end);
    auto sp = status_line.find(' ');
    if (sp == std::string::npos) return r;
    // atoi stops at the first non-digit: in "HTTP/1.1 200 OK" the space is at 8, and "200 OK"
    // gives 200.
    r.status = std::atoi(status_line.c_str() + sp + 1);
    std::size_t pos = line_end + 2;
    while (pos < head_text->size()) {
        auto end = head_text->find("\r\n", pos);
        std::string line = head_text->substr(pos, end - pos);
        pos = end + 2;
        auto colon = line.find(':');
        // The blank line that ends the head also comes through here as an empty string and is
        // skipped.
        if (colon == std::string::npos) continue;
        r.headers.emplace(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    // These replies carry no body whatever their headers say, so waiting for one would run into
    // the time-out. Callers set head for HEAD requests and for the WebSocket handshake.
    if (head || r.status == 204 || r.status == 304) {
        r.ok = true;
        return r;
    }
    if (lower(r.header("transfer-encoding")) == "chunked") {
        for (;;) {
            auto size_line = s.read_until("\r\n", timeout);
            if (!size_line) return r;
            // The size is hexadecimal and parsing stops at the line end: "1a\r\n" gives 26.
            std::size_t n = std::stoul(*size_line, nullptr, 16);
            if (n == 0) {
                // Takes the empty line that closes the body after the zero chunk.
                s.read_until("\r\n", timeout);
                break;
            }
            // Each chunk is followed by its own line end, 2 bytes that are read along but kept out
            // of the body.
            auto data = s.read_exact(n + 2, timeout);
            if (!data) return r;
            r.body += data->substr(0, n);
        }
    } else if (auto len = r.header("content-length"); !len.empty()) {
        auto data = s.read_exact(std::stoull(len), timeout);
        if (!data) return r;
        r.body = *data;
    } else {
        // With neither length nor chunks the body runs until a read brings nothing.
        for (;;) {
            std::string chunk = s.read_some(timeout);
            if (chunk.empty()) break;
            r.body += chunk;
        }
    }
    r.ok = true;
    return r;
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body, bool tls, std::chrono::milliseconds timeout) {
    return http_request_to("127.0.0.1", port, method, target, headers, body, tls, timeout);
}

HttpReply http_request_to(const std::string& host, std::uint16_t port, const std::string& method,
                          const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body, bool tls, std::chrono::milliseconds timeout) {
    auto s = TestSocket::connect(port, tls, host);
    if (!s) return {};
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // A POST without a body still announces a length of 0, so the server need not guess whether
    // one follows.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Each request has its own connection, and asking for the close lets a reply without a length
    // come to an end.
    req += "Connection: close\r\n\r\n";
    if (!s->write(req) || !s->write(body)) return {};
    return read_reply(*s, timeout, method == "HEAD");
}

std::unique_ptr<TestWebSocket> TestWebSocket::connect(
    std::uint16_t port, bool tls, const std::string& path, const std::string& protocols, HttpReply* reply,
    const std::string& host, const std::vector<std::pair<std::string, std::string>>& headers) {
    auto ws = std::make_unique<TestWebSocket>();
    ws->socket_ = TestSocket::connect(port, tls, host);
    if (!ws->socket_) return nullptr;
    // A Host of the caller's own (with the port, as browsers send it) replaces the bare one.
    const bool own_host =
        std::any_of(headers.begin(), headers.end(), [](const auto& h) { return lower(h.first) == "host"; });
    std::string req = "GET " + path + " HTTP/1.1\r\n" + (own_host ? "" : "Host: " + host + "\r\n") +
                      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!protocols.empty()) req += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
    for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
    req += "\r\n";
    if (!ws->socket_->write(req)) return nullptr;
    // Read as a reply without body, so bytes after the blank line stay in the socket's buffer for
    // read_frame().
    HttpReply r = read_reply(*ws->socket_, 10s, true);
    // Copied before the status check, so a test can look at the answer that refused the upgrade.
    if (reply) *reply = r;
    if (r.status != 101) return nullptr;
    return ws;
}

bool TestWebSocket::send(int opcode, std::string_view payload) {
    std::string frame;
    // The top bit marks a final frame: each call sends one whole message, never fragments.
    frame.push_back(static_cast<char>(0x80 | opcode));
    std::size_t n = payload.size();
    // Lengths below 126 fit in the second byte; 126 announces a 2-byte length and 127 an 8-byte
    // one, high byte first. A payload of 300 is sent as 126, 0x01, 0x2c. The 0x80 in that byte
    // says that a mask follows.
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    std::random_device rd;
    unsigned char mask[4];
    for (auto& m : mask) m = static_cast<unsigned char>(rd());
    frame.append(reinterpret_cast<char*>(mask), 4);
    // The 4 mask bytes repeat over the payload, so byte 5 is combined with mask[1].
    for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return socket_->write(frame);
}

TestWebSocket::Frame TestWebSocket::read_frame(std::chrono::milliseconds timeout) {
    // Assembles a fragmented message; control frames come back on their own.
    Frame f;
    for (;;) {
        auto head = socket_->read_exact(2, timeout);
        if (!head) return Frame{};
        bool fin = (*head)[0] & 0x80;
        int opcode = (*head)[0] & 0x0f;
        // The cast keeps the byte from being sign-extended, and 0x7f drops the mask bit. No mask
        // is read, since servers send their frames unmasked.
        std::uint64_t n = static_cast<unsigned char>((*head)[1]) & 0x7f;
        if (n == 126) {
            auto ext = socket_->read_exact(2, timeout);
            if (!ext) return Frame{};
            // The bytes 0x01 and 0x2c give 256 + 44 = 300.
            n = (static_cast<unsigned char>((*ext)[0]) << 8) | static_cast<unsigned char>((*ext)[1]);
        } else if (n == 127) {
            auto ext = socket_->read_exact(8, timeout);
            if (!ext) return Frame{};
            n = 0;
            for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>((*ext)[i]);
        }
        auto payload = socket_->read_exact(n, timeout);
        if (!payload) return Frame{};
        if (opcode >= 8) return Frame{opcode, *payload};
        // Continuation frames have opcode 0 and must not overwrite the message's type: text "he"
        // without the final bit, then a final continuation "llo", gives opcode 1 and "hello".
        if (opcode != 0) f.opcode = opcode;
        f.payload += *payload;
        if (fin) return f;
    }
}

}  // namespace qiv::test
