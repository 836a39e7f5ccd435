/*
 * Calls a door station, waits for the answer, sends the opening digits and hangs up, all in the
 * calling thread. The sequence reaches the SIP client only through four callbacks and takes its
 * pauses from the clock it is given, so both can be replaced. The callbacks built over a real
 * client each hold a shared pointer to it, which keeps the client alive as long as they exist.
 */
#include "telephony/door_quick_open.hpp"

#include <chrono>
#include <exception>

#include "common/clock.hpp"
#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "telephony/sip_client.hpp"

namespace qiv::telephony {

using namespace std::chrono_literals;

QuickOpenCall quick_open_call(std::shared_ptr<SIPClient> client) {
    QuickOpenCall c;
    c.make_call = [client](const std::string& uri) { return client->_make_call(uri) != nullptr; };
    c.connected = [client]() -> std::optional<bool> {
        auto call = client->current_call();
        if (!call) return std::nullopt;
        const CallInfo info = call->info();
        if (info.state == CallState::DISCONNECTED) return std::nullopt;
        // The text is compared besides the enum, so a call reported as "established" counts as
        // answered whatever its state value.
        const std::string text = common::to_upper(info.state_text);
        return info.state == CallState::CONFIRMED || text == "CONFIRMED" || text == "ESTABLISHED" ||
               text == "CONNECTED";
    };
    c.send_dtmf = [client](const std::string& code) { return client->send_dtmf_info(code); };
    c.hangup = [client] { client->_hangup(); };
    return c;
}

std::optional<bool> run_quick_open(const QuickOpenCall& call, common::Clock& clock, const std::string& uri,
                                   const std::string& dtmf, std::stop_token st) {
    common::log("🚪 Quick-open: calling " + uri);
    try {
        if (!call.make_call(uri)) {
            common::log("⚠️ quick-open make_call error: call not placed");
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ quick-open make_call error: ") + e.what());
        return std::nullopt;
    }
    bool connected = false;
    for (int i = 0; i < 40 && !st.stop_requested(); ++i) {
        const auto state = call.connected();
        // A call that is gone ends the wait at once; otherwise the polls add up to about 8 s (40
        // times 200 ms).
        if (!state) break;
        if (*state) {
            connected = true;
            break;
        }
        clock.sleep_for(200ms, st);
    }
    if (connected) {
        clock.sleep_for(500ms, st);
        try {
            call.send_dtmf(dtmf);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ quick-open dtmf error: ") + e.what());
        }
        clock.sleep_for(1200ms, st);
    } else {
        common::log("⚠️ quick-open: call not answered");
    }
    // Reached after an answer, a timeout or a stop request alike, so a placed call is not left up.
    try {
        call.hangup();
    } catch (...) {
        // The call may already be gone.
        common::log("ℹ️ quick-open hang-up: " + common::current_exception_text());
    }
    return connected;
}

}  // namespace qiv::telephony
