#pragma once
// Stand-ins for the red-status devices: an HTTP speaker that records its request lines (or
// never answers), and a network relay on TCP 6722 that records each connection's bytes and
// answers a close with its state characters.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qiv::test {

class TcpStandIn {
public:
    ~TcpStandIn();
    TcpStandIn(const TcpStandIn&) = delete;
    TcpStandIn& operator=(const TcpStandIn&) = delete;

    int port() const { return port_; }
    bool listening() const { return fd_ >= 0; }
    // What each connection brought (a request line, a relay command), in order.
    std::vector<std::string> received() const;
    // Waits until `n` connections have been recorded.
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear();

protected:
    TcpStandIn(const std::string& address, int port);
    // Called per connection; returns what to record.
    virtual std::string serve(int fd) = 0;
    void start();
    // Ends the thread; derived classes call it first, since the thread calls serve().
    void stop();

private:
    void loop(std::stop_token st);
    int fd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> received_;
    std::jthread thread_;
};

// Records "GET /path?query" of each request; answers 200 with `body` unless silent (then holds
// the connection without a word).
class SpeakerStandIn : public TcpStandIn {
public:
    explicit SpeakerStandIn(bool silent = false, const std::string& address = "127.0.0.1", int port = 0,
                            std::string body = "OK");
    ~SpeakerStandIn();

private:
    std::string serve(int fd) override;
    bool silent_;
    std::string body_;
};

// Records the command bytes; after a close ("1" then the relay) it sends `answer`.
class RelayStandIn : public TcpStandIn {
public:
    explicit RelayStandIn(std::string answer = "01010101", const std::string& address = "127.0.0.2",
                          int port = 6722);
    ~RelayStandIn();

private:
    std::string serve(int fd) override;
    std::string answer_;
};

}  // namespace qiv::test
