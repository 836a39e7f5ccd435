#pragma once
// A speaker's side of the clock exchange: one UDP request to a console port on loopback and
// its reply, if any arrives within the wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace qiv::test {

inline std::optional<std::string> zsync_request(
    int port, const std::string& request, std::chrono::milliseconds wait = std::chrono::milliseconds(700)) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::nullopt;
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> out;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n >= 0) out = std::string(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// "k=v" tokens of a reply (the first token under "proto").
inline std::map<std::string, std::string> zsync_fields(const std::string& reply) {
    std::map<std::string, std::string> f;
    std::istringstream in(reply);
    std::string tok;
    in >> f["proto"];
    while (in >> tok)
        if (auto eq = tok.find('='); eq != std::string::npos) f[tok.substr(0, eq)] = tok.substr(eq + 1);
    return f;
}

}  // namespace qiv::test
