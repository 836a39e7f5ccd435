#pragma once
// The door-station routes of the web console: the registry in Support/fanvil_devices.json (read
// and written through the door client's file functions), the connection test, LAN discovery,
// the door picture and door opening. The device protocol is the door client's
// (telephony/fanvil.hpp); these routes only check, store, signal and proxy.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::telephony {
class FanvilController;
}

namespace qiv::web::core {
class Request;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::devices {

struct DoorRoutesContext {
    std::filesystem::path support_dir;   // fanvil_devices.json
    std::filesystem::path install_root;  // ffmpeg candidates
    // Guards; refusals answer 401 not_logged_in and 403 forbidden.
    std::function<bool(core::Request&)> require_login;
    std::function<bool(core::Request&, std::string_view resource)> require_permission;
    // The web's queued publisher (`MQTT_PUB_ASYNC`); throws when it cannot queue.
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish_async;
    // Rewrites the relay's file from the stored cameras and doors and restarts it:
    // {success, ...} or {success false, error}.
    std::function<nlohmann::ordered_json()> refresh_relay;
    // The console's LAN address; empty when there is none.
    std::function<std::string()> lan_address;
    // The console's name, for commands on shared topics.
    std::function<std::string()> console_name;
};

// `_fanvil_raw_list`: the registry as stored (passwords in Base64).
nlohmann::ordered_json _fanvil_raw_list(const std::filesystem::path& support_dir);
// `_fanvil_public_list`: the entries as pages see them: password "***" (or empty), and the
// relay stream and base URL filled in for stations with an RTSP address.
nlohmann::ordered_json _fanvil_public_list(const std::filesystem::path& support_dir);
// `_fanvil_controller`: a door client for the entry whose id or IP is `id_or_ip`, or null.
std::shared_ptr<telephony::FanvilController> _fanvil_controller(const std::filesystem::path& support_dir,
                                                                const std::string& id_or_ip);

// A door's RTSP address as it may be stored: rtsp:// or rtsps:// without quotes, blanks or
// control characters (ffmpeg would open files and other protocols).
bool is_door_rtsp_url(std::string_view url);
// The ffmpeg arguments of one frame grab from `url`, program first.
std::vector<std::string> door_frame_grab_argv(const std::string& ffmpeg, const std::string& url);

// /api/fanvil/*, /api/sip/door_unlock
void register_door_routes(core::Router& router, std::shared_ptr<const DoorRoutesContext> ctx);

}  // namespace qiv::web::devices
