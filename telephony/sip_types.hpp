#pragma once
// Value types of the SIP facade, shared by both engines.
#include <functional>
#include <optional>
#include <string>

namespace qiv::telephony {

enum class CallState {
    NULL_ = 0,
    CALLING = 1,
    INCOMING = 2,
    EARLY = 3,
    CONNECTING = 4,
    CONFIRMED = 5,
    DISCONNECTED = 6
};
enum class MediaState { NONE = 0, ACTIVE = 1, LOCAL_HOLD = 2, REMOTE_HOLD = 3 };
// Only UDP exists; the type is accepted and ignored.
enum class TransportType { UDP = 1, TCP = 2 };

// State text of a call: EARLY reads "RINGING".
const char* call_state_text(CallState state);

struct TransportConfig {
    int port = 5060;
};

// Accepted by both engines and ignored.
struct LogConfig {
    int level = 0;
    std::function<void(int, const std::string&)> callback;
};

struct AccountConfig {
    std::string domain;  // registrar host; empty: peer-to-peer calls only
    std::string username;
    std::string password;
};

struct TransportInfo {
    std::string host;
    int port = 0;
};

struct CallInfo {
    std::string remote_uri;
    CallState state = CallState::NULL_;
    std::string state_text = "NULL";
    int last_code = 0;
    std::string last_reason;
    MediaState media_state = MediaState::NONE;
    int conf_slot = 0;
    std::optional<std::string> alert_info;
    std::string invite_message;
    std::string remote_contact;
    std::string remote_info;
};

struct AccountInfo {
    std::string uri;
    int reg_status = 0;
    std::string reg_reason;
    int reg_expires = 0;
    bool reg_active = false;
};

// Video attributes the backend sets on every engine; only the baresip engine uses them.
struct SipVideoSettings {
    bool enabled = false;
    std::string device;
    std::string size;
    int fps = 0;
    int bitrate = 0;
    std::string display;
    std::string xauthority;
    std::string display_size;
};

}  // namespace qiv::telephony
