/*
 * Opens TCP connections under one deadline. tcp_connect() resolves the host and tries its
 * addresses in turn through connect_one(), which starts a non-blocking connect and polls for its
 * end. The first socket to connect goes to the caller, who owns it; tcp_probe() closes it at once.
 * The deadline is fixed before the name lookup, so time spent there is taken from the connects.
 */
#include "common/tcp_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qiv::common {

namespace {

int connect_one(const addrinfo* ai, std::chrono::steady_clock::time_point deadline, std::string& error) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    error = "timed out";
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond counts as none. This also keeps a negative timeout from
        // poll(), which would wait without limit.
        if (left.count() <= 0) break;
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // The next turn works out the time left anew, so signals do not stretch the deadline.
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writable means just that the connect has ended, well or not; SO_ERROR tells which,
            // for example ECONNREFUSED.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
            error = std::strerror(err ? err : errno);
        }
        break;
    }
    ::close(fd);
    return -1;
}

}  // namespace

int tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout, std::string* error) {
    std::string why = "no address";
    const auto fail = [&] {
        if (error) *error = why;
        return -1;
    };
    if (host.empty() || port <= 0 || port > 65535) return fail();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
        rc != 0 || !res) {
        if (rc != 0) why = ::gai_strerror(rc);
        return fail();
    }
    int fd = -1;
    for (const addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        if (std::chrono::steady_clock::now() >= deadline) {
            why = "timed out";
            break;
        }
        // `why` is overwritten by each failure, so the caller sees the reason of the last address
        // tried.
        fd = connect_one(ai, deadline, why);
    }
    ::freeaddrinfo(res);
    return fd >= 0 ? fd : fail();
}

bool tcp_probe(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const int fd = tcp_connect(host, port, timeout);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace qiv::common
