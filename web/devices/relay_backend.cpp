/*
 * Switches one relay, or X, of a network device over a short-lived TCP connection and reports the
 * outcome as text. control_relay_backend checks its arguments, connects, drains stale input, sends
 * two characters and, for a close, reads the states the device answers with. Sending and reading
 * share one deadline, set after the drain, so together they take at most one timeout on top of the
 * connect. The helpers hand their failure reason back through `error`, which the caller puts
 * behind "Relay Error: ".
 */
#include "web/devices/relay_backend.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/tcp_probe.hpp"
#include "common/text.hpp"

namespace qiv::web::devices {

namespace {

// Closes the socket on each way out of the function; a negative descriptor from a failed connect
// is left alone.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Whatever the device sent before our command (a greeting, stale state) is not its answer.
void drain(int fd) {
    char buf[4096];
    // Only the first poll waits, 1 ms for a late greeting; later rounds take what is already
    // there.
    int wait_ms = 1;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0 || !(p.revents & POLLIN)) return;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        wait_ms = 0;
    }
}

bool send_all(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline,
              std::string& error) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
        // Recomputed each round, so repeated waits cannot stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            error = "timed out";
            return false;
        }
    }
    return true;
}

// Up to 4096 bytes of the answer: reads until it holds one character per relay, the device
// closes, or the time is up. nullopt (with `error`) when nothing came before a failure.
std::optional<std::string> read_answer(int fd, std::chrono::steady_clock::time_point deadline,
                                       std::string& error) {
    std::string answer;
    char buf[4096];
    while (answer.size() < 8) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (answer.empty()) {
                error = n == 0 ? "timed out" : std::strerror(errno);
                return std::nullopt;
            }
            // A partial answer is still returned; the caller rejects it as too short and shows its
            // text.
            break;
        }
        const ssize_t got = ::recv(fd, buf, sizeof buf - answer.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0) {
            error = std::strerror(errno);
            return std::nullopt;
        }
        // A device that closes without a byte gives an empty string, not nullopt.
        if (got == 0) break;
        answer.append(buf, static_cast<std::size_t>(got));
    }
    return answer;
}

}  // namespace

std::string control_relay_backend(const std::string& ip, const std::string& command,
                                  const std::string& relay_in, int port, std::chrono::milliseconds timeout) {
    if (command != "open" && command != "close") return "Error: Command must be 'open' or 'close'";
    const std::string relay = common::to_upper(relay_in);
    const bool valid_relay = relay.size() == 1 && ((relay[0] >= '1' && relay[0] <= '8') || relay[0] == 'X');
    if (!valid_relay) return "Error: Relay must be 1-8 or X";

    std::string error;
    Fd sock{common::tcp_connect(ip, port, timeout, &error)};
    if (sock.fd < 0) return "Relay Error: " + error;
    drain(sock.fd);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Closing relay 3 sends "13"; opening X sends "2X".
    const std::string message = std::string(command == "open" ? "2" : "1") + relay;
    if (!send_all(sock.fd, message, deadline, error)) return "Relay Error: " + error;
    // An open is not answered in a way anyone reads: waiting for it would only slow the alarm.
    if (command == "open") return "Success: Relay " + relay + " opened";

    const auto answer = read_answer(sock.fd, deadline, error);
    if (!answer) return "Relay Error: " + error;
    if (answer->size() < 8) return "Error: Invalid response: " + *answer;
    // Relay 3 reads index 2, so "00100000" gives "1"; the length check above keeps index 7 in
    // range.
    const std::string previous =
        relay == "X" ? *answer : std::string(1, (*answer)[static_cast<std::size_t>(relay[0] - '1')]);
    return "Success: Relay " + relay + " closed (previous state: " + previous + ")";
}

}  // namespace qiv::web::devices
