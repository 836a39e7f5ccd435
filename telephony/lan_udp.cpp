/*
 * Owns non-blocking IPv4 UDP descriptors and reads from a group of them against one shared
 * deadline. An fd of -1 means no socket: moves leave it behind, closing restores it, and sending,
 * port lookup and waiting check for it first. Sockets come out of open already bound; receive_any
 * polls them without taking ownership, so they have to stay open during the wait.
 */
#include "telephony/lan_udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qiv::telephony {

namespace {

// False means `ip` is not dotted IPv4; family and port are filled in either way.
bool make_addr(const std::string& ip, int port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

}  // namespace

UdpSocket::~UdpSocket() {
    close();
}

// Leaving -1 behind keeps a single owner, so the moved-from destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<UdpSocket> UdpSocket::open(const std::string& address, int port, int* error) {
    sockaddr_in a{};
    if (!make_addr(address, port, a)) {
        if (error) *error = EINVAL;
        return std::nullopt;
    }
    UdpSocket s;
    s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd_ < 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    const int one = 1;
    ::setsockopt(s.fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Copied before the return, because the destructor of `s` closes the descriptor and may
        // change errno.
        if (error) *error = errno;
        return std::nullopt;
    }
    return s;
}

bool UdpSocket::send_to(const std::string& ip, int port, std::string_view data) const {
    sockaddr_in to{};
    if (fd_ < 0 || !make_addr(ip, port, to)) return false;
    // The socket does not block, so a full send buffer gives false at once instead of a wait.
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
}

int UdpSocket::port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

std::optional<Datagram> receive_any(const std::vector<UdpSocket>& sockets,
                                    std::chrono::steady_clock::time_point deadline, std::size_t buffer) {
    std::vector<pollfd> fds;
    for (const auto& s : sockets)
        if (s.fd() >= 0) fds.push_back({s.fd(), POLLIN, 0});
    if (fds.empty()) return std::nullopt;
    std::string buf(buffer, '\0');
    for (;;) {
        // Worked out again on each pass, so a signal that interrupts poll does not extend the
        // wait. A deadline already past gives 0, which still picks up a datagram that is waiting.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Rounded up, so a wait never ends just short of its deadline.
        const int ms = left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
        const int n = ::poll(fds.data(), fds.size(), ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        // The first readable socket in list order supplies the datagram; the others keep theirs
        // queued for the next call.
        for (auto& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t got =
                ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got < 0) continue;
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            return Datagram{buf.substr(0, static_cast<std::size_t>(got)), ip};
        }
        // Readable but nothing read (an error was queued): the wait ended with nothing.
        return std::nullopt;
    }
}

}  // namespace qiv::telephony
