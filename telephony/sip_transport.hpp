#pragma once
// The SIP agent's UDP socket and its receive thread. The receive loop waits at most 1 s per
// read so that the agent's timers run without a thread of their own; stop() wakes it at once.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "telephony/sip_message.hpp"

namespace qiv::telephony {

class SipSocket {
public:
    // One datagram (nullopt after a 1 s time-out), called on the receive thread.
    using Handler = std::function<void(std::optional<std::string_view> data, const sip::Endpoint& from)>;

    SipSocket();
    ~SipSocket();
    SipSocket(const SipSocket&) = delete;
    SipSocket& operator=(const SipSocket&) = delete;

    // UDP socket with address (and port) reuse bound to ip:port ("" or "0.0.0.0": all addresses).
    bool open(const std::string& ip, int port, std::string* error);
    bool is_open() const { return fd_.load() >= 0; }
    // Safe from any thread while open; closing is the owner's job once stop() returned.
    bool send_to(std::string_view data, const std::string& ip, int port, std::string* error) const;
    void start(Handler handler, const char* thread_name);
    // Wakes and joins the receive thread (bounded by one poll interval at worst).
    void stop();
    void close();
    bool on_receive_thread() const;

private:
    void loop(std::stop_token st, Handler handler);

    std::atomic<int> fd_{-1};
    int wake_fd_ = -1;
    std::atomic<std::thread::id> thread_id_{};
    std::jthread thread_;
    std::jthread ended_;  // a receive thread stopped from its own handler, still to be joined
};

// Local address the system picks for a UDP socket connected toward ip:port (nothing is sent).
std::optional<std::string> local_address_toward(const std::string& ip, int port);
// IPv4 address of a host name or numeric address; nullopt when it does not resolve.
std::optional<std::string> resolve_ipv4(const std::string& host);
// Whether ip:port can be bound now (a diagnostic of whether the SIP port is taken).
bool udp_port_free(const std::string& ip, int port, std::string* error);

}  // namespace qiv::telephony
