#pragma once
// A minimal client of the local PBX's manager interface: logs in, hears the user events the
// generated dialplan raises for SIP text messages, and sends texts with MessageSend. It speaks
// nothing else of the interface.
//
// The secret crosses the connection in clear, so only a loopback host is accepted.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace qiv::common {
class Clock;
}

namespace qiv::telephony {

// One text heard from the PBX.
struct AmiMessage {
    std::string from;   // the sender's SIP user part
    std::string to;     // the destination extension
    std::string body;
    std::string epoch;  // whole seconds as text
};

// True for "localhost" and loopback addresses (127.0.0.0/8, ::1).
bool ami_host_is_loopback(const std::string& host);

class AsteriskAMI {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 5038;
        std::string username = "qivconsole";
        std::string secret;
        std::function<void(const AmiMessage&)> on_message;
        std::shared_ptr<common::Clock> clock;  // the waits between attempts; real time when null
        std::chrono::milliseconds idle = std::chrono::seconds(30);  // silence before a keep-alive
    };

    explicit AsteriskAMI(Options options);
    ~AsteriskAMI();
    AsteriskAMI(const AsteriskAMI&) = delete;
    AsteriskAMI& operator=(const AsteriskAMI&) = delete;

    // False (with last_error) without a secret or with a host off this machine; true once the
    // reader thread runs.
    bool start();
    void stop();
    // (ok, detail): (true, "sent") or the reason.
    std::pair<bool, std::string> send_message(const std::string& to_ext, const std::string& body,
                                              const std::string& from_ext = "");

    bool connected() const;
    std::string last_error() const;

private:
    void run(std::stop_token st);
    // One connection until it fails; the reason. `logged_in` tells whether the login succeeded.
    std::string session(std::stop_token st, bool& logged_in);
    void dispatch(const std::string& packet);
    bool send_raw(const std::string& data);

    Options o_;
    mutable std::mutex mu_;  // fd_, connected_, last_error_
    std::mutex send_mu_;
    int fd_ = -1;
    bool connected_ = false;
    std::string last_error_;
    std::jthread thread_;
};

}  // namespace qiv::telephony
