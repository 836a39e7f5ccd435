#pragma once
// A network namespace that looks like a console on a LAN, for showing that programs reach for
// nothing outside the machine: `lo` (up, with 224.0.0.0/4 routed to it) and an interface "lan0"
// (10.99.0.1/24, fd99::1/64) that holds the default routes. Nothing is behind lan0: every
// packet sent there is recorded instead of delivered.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qiv::test {

inline constexpr const char* kLanAddress = "10.99.0.1";

class OutsideWatch {
public:
    ~OutsideWatch();
    // What was sent towards the LAN or the internet, each kind once in the order first seen:
    // "tcp 192.168.1.80:1883", "udp 10.0.0.53:53 (dns example.org)", "ip6 ...", "arp". The
    // kernel's own IPv6 neighbour and listener messages to ff02:: are left out.
    std::vector<std::string> attempts() const;

private:
    friend bool run_in_watched_namespace(const std::function<void(OutsideWatch&)>&, std::string*);
    bool start(std::string* error);  // on the namespace's thread
    void record(std::string what);

    int fd_ = -1;
    mutable std::mutex mu_;
    std::vector<std::string> seen_;
    std::jthread reader_;
};

// Runs `work` on a thread inside a fresh watched namespace (child processes started from it
// live there too, and run_from_second_namespace joins a peer to it). Needs the rights that
// scripts/in-netns gives; false with `error` when the namespace could not be made.
bool run_in_watched_namespace(const std::function<void(OutsideWatch&)>& work, std::string* error);

}  // namespace qiv::test
