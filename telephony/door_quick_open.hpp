#pragma once
// The door quick open: call a door station, send the opening digits once it answers, hang up.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace qiv::common {
class Clock;
}

namespace qiv::telephony {

class SIPClient;

// What the sequence needs of the SIP client.
struct QuickOpenCall {
    // Places the call; false or an exception: not placed.
    std::function<bool(const std::string& uri)> make_call;
    // nullopt: the client has no current call any more; else whether it is connected.
    std::function<std::optional<bool>()> connected;
    std::function<bool(const std::string& code)> send_dtmf;
    std::function<void()> hangup;
};

// The sequence over a real client.
QuickOpenCall quick_open_call(std::shared_ptr<SIPClient> client);

// Runs the sequence: up to 40 polls 0.2 s apart for the answer, then the digits 0.5 s after it
// and the hang-up 1.2 s later (or the hang-up at once when unanswered). Returns whether the call
// was answered, or nullopt when it could not be placed (nothing to report then).
std::optional<bool> run_quick_open(const QuickOpenCall& call, common::Clock& clock, const std::string& uri,
                                   const std::string& dtmf, std::stop_token st = {});

}  // namespace qiv::telephony
