#pragma once
// Cameras on the LAN: found through the ZORVAN scan (the maker's own cameras answer it like the
// speakers do) and through ONVIF WS-Discovery, merged by address, each with a suggested camera
// family; and RTSP addresses built from a family, an address and credentials.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::telephony {

using ordered_json = nlohmann::ordered_json;

struct CameraType {
    const char* id;
    const char* label;
};

// `CAMERA_TYPES`, in the order the set-up page offers them.
const std::vector<CameraType>& camera_types();
// [{"id", "label"}, ...]
ordered_json camera_types_json();

inline constexpr int kRtspPort = 554;

// The family's RTSP address (`stream` "sub" for the sub stream, else the main one); credentials
// only with a user name, both percent-encoded. A port of 0 or less is 554. Empty for a family
// without a template, or without an address.
std::string build_rtsp(std::string_view cam_type, const std::string& ip, const std::string& user,
                       const std::string& pw, int port = kRtspPort, std::string_view stream = "main");

// Whether a ZORVAN reply comes from a camera (rather than a speaker or recorder).
bool is_camera_reply(const ordered_json& reply);
// "fanvil" when any of oem, device_mode, model, description or scopes names it, else "qiv".
std::string suggested_camera_type(const ordered_json& fields);

// The Probe for network video transmitters, one UTF-8 line with a new message id.
std::string wsd_probe_message();
// One answer to the Probe from `sender`: {ip, xaddr, model, scopes, source "onvif"}; null when
// the text is no probe match.
ordered_json parse_wsd_answer(std::string_view text, const std::string& sender);

// Address -> answer, from one probe per local address to 239.255.255.250:3702. Never fails:
// network trouble only means fewer answers.
ordered_json onvif_wsd_discover(double timeout = 3.0);

struct CameraDiscovery {
    ordered_json devices;    // camera rows sorted by address
    std::string scan_error;  // why the ZORVAN scan could not run (its port held); empty otherwise
};

// Both channels merged; the caller holds zorvan::CLIENT_LOCK. `skip_ips` are left out of the
// ZORVAN scan only.
CameraDiscovery discover_cameras(double timeout = 4.0, int rounds = 2,
                                 const std::vector<std::string>& skip_ips = {});

}  // namespace qiv::telephony
