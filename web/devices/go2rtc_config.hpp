#pragma once
// The camera relay's managed configuration file (Support/go2rtc.yaml): which streams it relays
// (cameras in live view, door stations with an RTSP address, the SIP video window's grabs), the
// WebRTC candidates, and the API paths it serves. The rules here decide what may become a
// source of the relay: it runs `exec:` sources as commands, so only our own grabs are exec.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::devices {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* kGo2rtcManagedMarker = "Managed by QIV Console";
inline constexpr const char* kSipVideoDisplay = ":21";   // `_SIP_VIDEO_DISPLAY`
inline constexpr const char* kSipVideoSize = "640x480";  // `_SIP_VIDEO_SIZE`
inline constexpr const char* kSipSelfSize = "480x640";

// `_normalize_rtsp_url`: trimmed; "rtsp://host:port:/path" becomes "rtsp://host:port/path".
std::string normalize_rtsp_url(std::string_view value);
// An address the relay may pull: rtsp:// or rtsps:// (any case) with no blank or control character.
bool is_relay_source_url(std::string_view url);
// The address with the password of its user part shown as "***".
std::string mask_rtsp_password(std::string_view url);
// `_go2rtc_stream_key(prefix, id)`.
std::string go2rtc_stream_key(std::string_view prefix, std::string_view id);
// A stream name that is safe as a key of the file: letters, digits, "_" and "-", at most 64.
bool is_stream_name(std::string_view name);

// The display of a "x11grab,<display>" device when it is ":N" or ":N.N"; nullopt otherwise.
std::optional<std::string> x11grab_display(std::string_view sip_video_device);
// "WxH" of digits; nullopt otherwise.
std::optional<std::string> video_size(std::string_view text);

struct SipVideoOffer {
    std::string display = kSipVideoDisplay;
    std::string size = kSipVideoSize;
};

struct Go2rtcStreamInputs {
    const ordered_json* cameras = nullptr;  // camera entries
    const ordered_json* doors = nullptr;    // door stations as stored
    std::optional<SipVideoOffer> sip_video;
    std::string sip_video_device;  // console setting
    std::string sip_video_size;    // console setting (self-view), may be empty
};

// (name, source) in file order. Entries that cannot be relayed are left out, each logged.
std::vector<std::pair<std::string, std::string>> go2rtc_streams(const Go2rtcStreamInputs& in);

// "<lan>:8555" and "<host>:8555" unless loopback or empty (no repeats), then "stun:8555".
std::vector<std::string> go2rtc_candidates(const std::string& lan_address, const std::string& host_address);

// The whole managed file.
std::string render_go2rtc_config(const std::vector<std::pair<std::string, std::string>>& streams,
                                 const std::vector<std::string>& candidates);
// The file written when none exists as the relay starts.
std::string minimal_go2rtc_config();

}  // namespace qiv::web::devices
