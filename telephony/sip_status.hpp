#pragma once
// The call-status record (`sip_status`), the incoming-call notice and the door-station match.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qiv::common {
class Clock;
}

namespace qiv::telephony {

inline constexpr const char* kSipStatusTopic = "qiv/sip/status";
inline constexpr const char* kSipIncomingTopic = "qiv/sip/incoming";

struct SipStatus {
    std::string console_name;  // already resolved: the console name, else the SIP user name
    std::string sip_ext;
    bool registered = false;
    bool in_call = false;
    std::string call_info;
    std::string peer_ip;
    std::string codec;
    bool music_playing = false;
    std::string fanvil_id;
};

// The record as JSON text, keys in their fixed order; is_hd follows the codec.
std::string sip_status_json(const SipStatus& s);

struct IncomingCallNotice {
    std::string console_name;
    std::string sip_ext;
    std::string caller;  // "Unknown" when empty
    std::string peer_ip;
    std::string registrar;  // used for peer_ip and from when there is no peer address
};
std::string incoming_call_notice_json(const IncomingCallNotice& n);

// Door station that a call belongs to: its id, else its ip; empty when none matches.
// `devices` is the door list (objects with id, ip, sip_ext); list order decides.
std::string match_fanvil_id(const nlohmann::ordered_json& devices, std::string_view call_info,
                            std::string_view peer_ip);

// The door list of `fanvil_devices.json`, re-read at most every 5 s.
class DoorListCache {
public:
    explicit DoorListCache(std::shared_ptr<common::Clock> clock);
    ~DoorListCache();
    std::string match(const std::filesystem::path& file, std::string_view call_info,
                      std::string_view peer_ip);

private:
    std::shared_ptr<common::Clock> clock_;
    std::mutex mu_;
    bool loaded_ = false;
    std::filesystem::path file_;
    std::chrono::steady_clock::time_point read_at_{};
    std::unique_ptr<nlohmann::ordered_json> devices_;
};

}  // namespace qiv::telephony
