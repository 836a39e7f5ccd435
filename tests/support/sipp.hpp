#pragma once
// SIPp (Debian's sip-tester) running one scenario as a registrar or door station (UAS) or as a
// caller (UAC) on ip:port, with every message it sends and receives traced to a file.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qiv::common {
class Child;
}

namespace qiv::test {

class Sipp {
public:
    // `body` is the scenario between <scenario> and its end label "end". With `extra_args`
    // (a caller's remote address) SIPp just runs; without, it is ready once it listens.
    Sipp(const std::filesystem::path& dir, const std::string& ip, const std::string& body,
         std::vector<std::string> extra_args = {}, int port = 5060);
    ~Sipp();
    bool ready() const { return ready_; }
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The messages SIPp received, in order.
    std::vector<std::string> received() const;
    // What SIPp found wrong (unexpected messages, time-outs).
    std::string errors() const;

private:
    std::filesystem::path log_, err_;
    std::unique_ptr<common::Child> child_;
    bool ready_ = false;
};

// Whether nothing is bound to UDP ip:port yet.
bool udp_port_unbound(const std::string& ip, int port);

}  // namespace qiv::test
