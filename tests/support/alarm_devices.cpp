/*
 * Accepts TCP connections on a background thread, hands each one to the derived class's serve()
 * and records the string that returns. Connections are served one after another, so a serve() that
 * waits holds up the next client. The records are shared between that thread and the test under
 * mu_, and cv_ wakes wait_count() after each entry. A derived constructor calls start() once its
 * own members are set, and its destructor calls stop() while they still exist.
 */
#include "tests/support/alarm_devices.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qiv::test {

namespace {

// Reads until `done` says the bytes are complete, the peer closes or `limit` passes.
template <class Done>
std::string read_until_done(int fd, Done done, std::chrono::seconds limit = std::chrono::seconds(2)) {
    std::string data;
    char buf[4096];
    // The limit covers the whole read, not each chunk; polling in 50 ms slices lets the loop
    // notice the deadline on a quiet connection.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(data) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A close or an error ends the read with whatever has arrived, so callers must cope with
        // incomplete data.
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

}  // namespace

TcpStandIn::TcpStandIn(const std::string& address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        // With -1, listening() turns false and start() does nothing; port_ stays 0.
        fd_ = -1;
        return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // For port 0 the kernel picks a free port at bind, so the real number has to be read back from
    // the socket.
    port_ = ntohs(a.sin_port);
}

TcpStandIn::~TcpStandIn() {
    if (fd_ >= 0) ::close(fd_);
}

void TcpStandIn::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void TcpStandIn::start() {
    if (fd_ >= 0) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void TcpStandIn::loop(std::stop_token st) {
    while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The short time-out lets the loop see a stop request while no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // The entry is added only after serve() returns and the connection is closed, so a request
        // to a silent speaker shows up once its client has given up or the hold has run out.
        std::string got = serve(c);
        ::close(c);
        {
            std::lock_guard lk(mu_);
            received_.push_back(std::move(got));
        }
        cv_.notify_all();
    }
}

std::vector<std::string> TcpStandIn::received() const {
    std::lock_guard lk(mu_);
    return received_;
}

bool TcpStandIn::wait_count(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    // Counts the entries held now, so those removed by clear() no longer count; returns at once if
    // there are already enough, false on time-out.
    return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
}

void TcpStandIn::clear() {
    std::lock_guard lk(mu_);
    received_.clear();
}

SpeakerStandIn::SpeakerStandIn(bool silent, const std::string& address, int port, std::string body)
    : TcpStandIn(address, port), silent_(silent), body_(std::move(body)) {
    start();
}

SpeakerStandIn::~SpeakerStandIn() {
    stop();
}

std::string SpeakerStandIn::serve(int fd) {
    const std::string request =
        read_until_done(fd, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
    const std::string line = request.substr(0, request.find("\r\n"));
    if (silent_) {
        // Holds the line open past any sane client time-out, until the client gives up.
        read_until_done(
            fd, [](const std::string&) { return false; }, std::chrono::seconds(30));
    } else {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body_;
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    // Drops the protocol version after the last space: "GET /a?b=1 HTTP/1.1" is recorded as "GET
    // /a?b=1".
    return line.substr(0, line.rfind(' '));
}

RelayStandIn::RelayStandIn(std::string answer, const std::string& address, int port)
    : TcpStandIn(address, port), answer_(std::move(answer)) {
    start();
}

RelayStandIn::~RelayStandIn() {
    stop();
}

std::string RelayStandIn::serve(int fd) {
    // Two bytes make a full command: "11" is recorded and gets the answer, while "21" is recorded
    // without one.
    const std::string command = read_until_done(fd, [](const std::string& d) { return d.size() >= 2; });
    if (command.size() >= 2 && command[0] == '1') ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    // The console closes first; a short wait keeps the answer from being cut by our close.
    read_until_done(fd, [](const std::string&) { return false; });
    return command;
}

}  // namespace qiv::test
