/*
 * Moves SIP datagrams over one UDP socket and answers questions about local addresses and ports.
 * open() binds the socket, start() runs a receive thread that hands each datagram to the handler,
 * and send_to() may be called from other threads, as the descriptor is atomic. Open the socket
 * before starting, because the loop ends at once without one. An eventfd polled next to the socket
 * lets stop() wake the thread.
 */
#include "telephony/sip_transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.hpp"

namespace qiv::telephony {

namespace {

// Takes numeric IPv4 only and returns false for a host name; an empty ip means all local
// interfaces.
bool make_addr(const std::string& ip, int port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    const std::string a = ip.empty() ? "0.0.0.0" : ip;
    return ::inet_pton(AF_INET, a.c_str(), &out.sin_addr) == 1;
}

std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace

SipSocket::SipSocket() {
    // Non-blocking, so that draining it in stop() returns at once even when nothing was written.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SipSocket::~SipSocket() {
    // The loop is stopped before its descriptors are closed, since it polls both of them.
    stop();
    // Destroyed from its own handler: no other thread is left to join it.
    if (ended_.joinable() && ended_.get_id() == std::this_thread::get_id()) ended_.detach();
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Replaces a socket that is already open. fd_ is set only after a successful bind, so after a
// failure there is no socket.
bool SipSocket::open(const std::string& ip, int port, std::string* error) {
    close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = errno_text();
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
    sockaddr_in addr{};
    if (!make_addr(ip, port, addr) || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (error) *error = errno ? errno_text() : "bad address";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool SipSocket::send_to(std::string_view data, const std::string& ip, int port, std::string* error) const {
    // Read once, so the check and the send use the same descriptor value.
    const int fd = fd_.load();
    if (fd < 0) {
        if (error) *error = "no socket";
        return false;
    }
    sockaddr_in addr{};
    if (!make_addr(ip, port, addr)) {
        if (error) *error = "bad address " + ip;
        return false;
    }
    const ssize_t n =
        ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (n < 0) {
        if (error) *error = errno_text();
        return false;
    }
    return true;
}

// Ends a running loop first. The handler runs on the new thread and gets a datagram with its
// sender, or nullopt after an idle second.
void SipSocket::start(Handler handler, const char* thread_name) {
    stop();
    std::string name = thread_name;
    thread_ = std::jthread([this, h = std::move(handler), name](std::stop_token st) {
        ::prctl(PR_SET_NAME, name.c_str());
        // Set before the loop starts, so a handler that calls stop() is recognised as running on
        // this thread.
        thread_id_ = std::this_thread::get_id();
        loop(st, h);
    });
}

void SipSocket::stop() {
    // Joins a thread left over from an earlier stop() inside a handler, but not from that thread
    // itself, which would wait for its own end.
    if (ended_.joinable() && ended_.get_id() != std::this_thread::get_id()) ended_.join();
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (on_receive_thread()) {
        // Called from a handler: the loop ends when the handler returns; the next stop() from
        // another thread (or the destructor) joins it.
        ended_ = std::move(thread_);
        return;
    }
    // Makes poll return at once; without it the join could take up to the full second of the poll
    // timeout.
    const uint64_t one = 1;
    if (wake_fd_ >= 0) {
        [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
    }
    thread_.join();
    thread_ = std::jthread();
    thread_id_ = std::thread::id{};
    // Resets the counter. Otherwise the eventfd would stay readable and the next loop would spin
    // without waiting.
    uint64_t drain = 0;
    if (wake_fd_ >= 0) {
        [[maybe_unused]] auto r = ::read(wake_fd_, &drain, sizeof drain);
    }
}

void SipSocket::close() {
    // The exchange hands the descriptor to one caller only, so it is not closed twice.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool SipSocket::on_receive_thread() const {
    return thread_id_.load() == std::this_thread::get_id();
}

void SipSocket::loop(std::stop_token st, Handler handler) {
    // The handler gets a view into this buffer, valid only during the call. A longer datagram is
    // cut to 4096 bytes.
    char buf[4096];
    while (!st.stop_requested()) {
        const int fd = fd_.load();
        if (fd < 0) return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, 1000);
        if (st.stop_requested()) return;
        if (r < 0) {
            if (errno == EINTR) continue;
            common::log(std::string("❌ SIP receive error: ") + errno_text());
            continue;
        }
        if (r == 0) {
            // Idle tick: comes only when a whole second passed without a datagram, so steady
            // traffic holds it off.
            handler(std::nullopt, {});
            continue;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno == EBADF || errno == ENOTSOCK) return;
            if (errno != EAGAIN && errno != EINTR)
                common::log(std::string("❌ SIP receive error: ") + errno_text());
            continue;
        }
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        handler(std::string_view(buf, static_cast<std::size_t>(n)), sip::Endpoint{ip, ntohs(from.sin_port)});
    }
}

// Connecting a UDP socket sends nothing; it only makes the kernel choose a route, and getsockname
// then shows the local address that route uses.
std::optional<std::string> local_address_toward(const std::string& ip, int port) {
    sockaddr_in to{};
    if (!make_addr(ip, port, to)) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            char buf[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
            out = buf;
        }
    }
    ::close(fd);
    return out;
}

// Returns a numeric address without a lookup, otherwise the first IPv4 result. The lookup can
// block on the resolver.
std::optional<std::string> resolve_ipv4(const std::string& host) {
    if (host.empty()) return std::nullopt;
    if (sip::is_ipv4(host)) return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
    ::freeaddrinfo(res);
    return std::string(buf);
}

// Tries a bind without the reuse options that open() sets, so any socket already holding the port
// makes it fail. The result holds only for that moment, as the test socket is closed again.
bool udp_port_free(const std::string& ip, int port, std::string* error) {
    sockaddr_in addr{};
    if (!make_addr(ip, port, addr)) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok && error) *error = errno_text();
    ::close(fd);
    return ok;
}

}  // namespace qiv::telephony
