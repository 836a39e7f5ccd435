#pragma once
// The PBX's manager interface for tests, on 127.0.0.1: sends the banner, answers Login (Success
// for the right secret, else Error "Authentication failed" and the connection closed), Ping and
// MessageSend, records every packet it receives, and pushes events to the logged-in client.
// One client at a time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qiv::common {
class Clock;
}

namespace qiv::test {

class AmiServer {
public:
    // `clock`: the times logins are stamped with (real time when null).
    explicit AmiServer(std::string secret, std::shared_ptr<common::Clock> clock = nullptr);
    ~AmiServer();

    int port() const { return port_; }

    using Packet = std::map<std::string, std::string>;  // keys as sent, values trimmed
    std::vector<Packet> packets() const;
    // Packets whose Action is `action` (any case).
    std::vector<Packet> actions(const std::string& action) const;
    // Monotonic seconds of the clock at each Login received.
    std::vector<double> login_times() const;
    bool logged_in() const;
    // Waits until `pred` holds over the received packets or the time is up.
    bool wait_for(const std::function<bool(const AmiServer&)>& pred, std::chrono::milliseconds timeout) const;

    // Sends text to the logged-in client in `pieces` writes (split at even lengths).
    bool push(const std::string& text, int pieces = 1);

private:
    void serve();
    void session(int fd);

    std::string secret_;
    std::shared_ptr<common::Clock> clock_;
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Packet> packets_;
    std::vector<double> login_times_;
    int client_fd_ = -1;
    bool logged_in_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qiv::test
