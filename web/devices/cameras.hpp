#pragma once
// The camera registry of the web console: its routes over Support/cameras.json, the snapshot
// proxy, the camera set-up routes (families, LAN discovery) and the stream relay they keep up to
// date.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "web/devices/camera_snapshot.hpp"
#include "web/devices/go2rtc_relay.hpp"

namespace qiv::web::core {
class Request;
class Router;
struct RouteOptions;
}  // namespace qiv::web::core

namespace qiv::web::devices {

// What the web application lends the camera registry.
struct CamerasContext {
    std::filesystem::path support_dir;   // cameras.json, fanvil_devices.json, go2rtc.yaml
    std::filesystem::path install_root;  // the relay's working directory and binary candidates
    // Guards; refusals answer 401 not_logged_in and 403 forbidden.
    std::function<bool(core::Request&)> require_login;
    std::function<bool(core::Request&, std::string_view resource)> require_permission;
    std::function<std::optional<RelaySipSettings>()> sip_settings;
    std::function<std::string()> lan_address;
    std::function<std::string()> host_address;
    // How snapshots are fetched; empty: common::http_get.
    SnapshotGet snapshot_get;
    // The web's shared publisher, never waiting, for the alarm notices to the wall panels.
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish_async;
};

class CameraAlarms;

class Cameras {
public:
    explicit Cameras(CamerasContext ctx);
    ~Cameras();
    Cameras(const Cameras&) = delete;
    Cameras& operator=(const Cameras&) = delete;

    // /api/cameras..., /api/camera_setup/...
    void register_routes(core::Router& router);
    Go2rtcRelay& relay() { return *relay_; }
    CameraAlarms& alarms() { return *alarms_; }
    // At web start.
    void _init_go2rtc_runtime() { relay_->_init_go2rtc_runtime(); }
    void _init_camera_polling();
    // Ends the alarm polling workers and the relay this process started.
    void stop();

    // `_build_rtsp_for_type`: the family's address on the RTSP port (554); empty for manual,
    // ONVIF or unknown families and on failure (logged).
    static std::string _build_rtsp_for_type(const std::string& cam_type, const std::string& ip,
                                            const std::string& user, const std::string& password);
    // An entry as pages see it: the password, also inside `rtsp_url`, as "***".
    static nlohmann::ordered_json public_camera(nlohmann::ordered_json camera);

    // What the routes share (defined with them).
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Go2rtcRelay> relay_;
    std::unique_ptr<CameraAlarms> alarms_;
};

// /api/camera_setup/defaults (behind `login`) and /api/camera_setup/discover (behind `manage`).
void register_camera_setup_routes(core::Router& router, const CamerasContext& ctx,
                                  const core::RouteOptions& login, const core::RouteOptions& manage);

}  // namespace qiv::web::devices
