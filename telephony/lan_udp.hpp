#pragma once
// UDP sockets for the LAN device protocols: bound to one address (or all), broadcast allowed,
// and a wait on several of them at once until a deadline.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::telephony {

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Bound to address:port ("0.0.0.0" for all, port 0 for any) with broadcast allowed; nullopt
    // with the errno value in `error` when it cannot be made or bound.
    static std::optional<UdpSocket> open(const std::string& address, int port, int* error = nullptr);

    // Errors are the caller's to ignore: false when the datagram did not go out.
    bool send_to(const std::string& ip, int port, std::string_view data) const;
    int fd() const { return fd_; }
    int port() const;
    void close();

private:
    int fd_ = -1;
};

struct Datagram {
    std::string data;
    std::string sender;  // dotted IPv4
};

// Waits on every socket until `deadline` and reads one datagram (at most `buffer` bytes);
// nullopt when the wait ended with nothing to read.
std::optional<Datagram> receive_any(const std::vector<UdpSocket>& sockets,
                                    std::chrono::steady_clock::time_point deadline, std::size_t buffer);

}  // namespace qiv::telephony
