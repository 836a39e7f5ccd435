/*
 * Plays the server side of the manager protocol on one thread: serve() accepts a client and
 * session() talks to it until it leaves, so a second client waits in the listen queue meanwhile.
 * Incoming bytes are cut into packets at blank lines, recorded and answered. Tests read the
 * records, wait on them or push text from their own threads, with mu_ guarding the shared state
 * and cv_ announcing changes.
 */
#include "tests/support/ami_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/text.hpp"

namespace qiv::test {

namespace {

// One send may take only part of the data, so it repeats until all is written. MSG_NOSIGNAL turns
// a closed peer into a false return instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Splits each line at its first colon, so "Variable: a:b" gives key "Variable" and value "a:b".
// Lines without a colon are skipped, and a repeated key keeps its last value.
AmiServer::Packet parse(const std::string& text) {
    AmiServer::Packet p;
    for (std::string line : common::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        p[common::trim(line.substr(0, colon))] = common::trim(line.substr(colon + 1));
    }
    return p;
}

// Keys are stored as the client wrote them, so the search ignores case. A missing key gives an
// empty string, the same as a key sent without a value.
std::string value(const AmiServer::Packet& p, const std::string& key) {
    for (const auto& [k, v] : p)
        if (common::to_lower(k) == common::to_lower(key)) return v;
    return {};
}

}  // namespace

AmiServer::AmiServer(std::string secret, std::shared_ptr<common::Clock> clock)
    : secret_(std::move(secret)), clock_(clock ? std::move(clock) : common::system_clock()) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel chooses a free one; port_ stays 0 if any
    // of these calls fails.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listen_fd_, 4) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

AmiServer::~AmiServer() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
        // Wakes a session that is waiting for input. session() clears and closes the descriptor
        // under the same lock, so this never hits a number that has since been reused.
        if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
    }
    // The thread polls listen_fd_, so it must end before that descriptor is closed.
    thread_.join();
    ::close(listen_fd_);
}

void AmiServer::serve() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        session(fd);
    }
}

void AmiServer::session(int fd) {
    {
        std::lock_guard lk(mu_);
        // Makes the connection reachable for push() and the destructor; push() still refuses until
        // a Login succeeds.
        client_fd_ = fd;
        logged_in_ = false;
    }
    std::string buffer;
    bool open = send_all(fd, "Asterisk Call Manager/9.0.0\r\n");
    while (open) {
        {
            std::lock_guard lk(mu_);
            if (stop_) break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // One read may bring several packets or only part of one: each complete packet is handled
        // in turn, and an unfinished tail stays in the buffer for the next read.
        for (auto end = buffer.find("\r\n\r\n"); open && end != std::string::npos; end = buffer.find("\r\n\r\n")) {
            const Packet packet = parse(buffer.substr(0, end));
            buffer.erase(0, end + 4);
            const std::string action = common::to_lower(value(packet, "Action"));
            // Actions not named below get this bare Success.
            std::string answer = "Response: Success\r\n";
            std::unique_lock lk(mu_);
            packets_.push_back(packet);
            if (action == "login") {
                // Stamped before the secret is checked, so refused logins are listed too.
                login_times_.push_back(clock_->monotonic_seconds());
                if (value(packet, "Secret") == secret_) {
                    logged_in_ = true;
                    answer += "Message: Authentication accepted\r\n";
                } else {
                    answer = "Response: Error\r\nMessage: Authentication failed\r\n";
                    open = false;
                }
            } else if (action == "ping") {
                answer += "Ping: Pong\r\n";
            } else if (action == "messagesend") {
                answer += "Message: Message successfully sent\r\n";
            }
            cv_.notify_all();
            // Sending happens without the lock, so a slow client does not block the accessors. A
            // waiter can therefore see a packet before its answer has gone out.
            lk.unlock();
            // Adds the blank line that ends the packet. The "&& open" keeps a refused login
            // closing the session even though its error answer was sent successfully.
            open = send_all(fd, answer + "\r\n") && open;
        }
    }
    std::lock_guard lk(mu_);
    client_fd_ = -1;
    logged_in_ = false;
    ::close(fd);
    cv_.notify_all();
}

std::vector<AmiServer::Packet> AmiServer::packets() const {
    std::lock_guard lk(mu_);
    return packets_;
}

// Works on the copy that packets() makes under the lock, so it takes no lock of its own.
std::vector<AmiServer::Packet> AmiServer::actions(const std::string& action) const {
    std::vector<Packet> out;
    for (auto& p : packets())
        if (common::to_lower(value(p, "Action")) == common::to_lower(action)) out.push_back(p);
    return out;
}

std::vector<double> AmiServer::login_times() const {
    std::lock_guard lk(mu_);
    return login_times_;
}

bool AmiServer::logged_in() const {
    std::lock_guard lk(mu_);
    return logged_in_;
}

bool AmiServer::wait_for(const std::function<bool(const AmiServer&)>& pred,
                         std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred(*this)) {
        std::unique_lock lk(mu_);
        // A notification that comes between the check and this wait is missed, so one wait lasts
        // at most 50 ms.
        if (cv_.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= until)
            return pred(*this);
    }
    return true;
}

// Sends the text unchanged, so the caller supplies the line ends and the blank line that closes an
// event. Returns false when no client is logged in or a write fails.
bool AmiServer::push(const std::string& text, int pieces) {
    int fd;
    {
        std::lock_guard lk(mu_);
        if (!logged_in_) return false;
        fd = client_fd_;
    }
    // Rounds up, so the last piece may be shorter: 10 bytes in 3 pieces gives (10 + 2) / 3 = 4,
    // sent as 4, 4 and 2. Short texts can take fewer writes: 5 bytes in 4 pieces go as 2, 2 and 1.
    const std::size_t step = (text.size() + pieces - 1) / std::max(pieces, 1);
    for (std::size_t at = 0; at < text.size(); at += step) {
        if (!send_all(fd, text.substr(at, step))) return false;
        // Separate reads on the other side, as when the network splits a packet.
        if (at + step < text.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace qiv::test
