// The camera set-up routes: the camera families for the set-up page, and the LAN scan for
// cameras (ZORVAN and ONVIF) that skips the addresses already registered.
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include "common/text.hpp"
#include "telephony/camera_provision.hpp"
#include "telephony/door_devices_file.hpp"
#include "telephony/zorvan_scan.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/cameras.hpp"
#include "web/devices/cameras_file.hpp"
#include "web/devices/lan_setup.hpp"

namespace qiv::web::devices {

namespace {

using core::Request;
using core::Response;
using nlohmann::ordered_json;

void add_addresses(std::set<std::string>& known, const ordered_json& entries) {
    if (!entries.is_array()) return;
    for (const auto& e : entries) {
        const auto ip = e.is_object() ? e.value("ip", ordered_json()) : ordered_json();
        if (ip.is_string() && !common::trim(ip.get<std::string>()).empty())
            known.insert(common::trim(ip.get<std::string>()));
    }
}

Response discover(const std::filesystem::path& support_dir) {
    std::set<std::string> known;
    add_addresses(known, read_cameras(cameras_file(support_dir)).value_or(ordered_json::array()));
    add_addresses(known, telephony::read_devices_file(support_dir / "fanvil_devices.json"));
    telephony::CameraDiscovery found;
    {
        std::lock_guard lock(telephony::zorvan::CLIENT_LOCK);
        found = telephony::discover_cameras(4.0, 2, {known.begin(), known.end()});
    }
    if (!found.scan_error.empty()) return lan_error(503, "scan_busy: " + found.scan_error);
    for (auto& row : found.devices) row["already_added"] = known.count(row["ip"].get<std::string>()) > 0;
    return Response::json(
        ordered_json{{"success", true}, {"devices", found.devices}, {"total_seen", found.devices.size()}});
}

}  // namespace

void register_camera_setup_routes(core::Router& router, const CamerasContext& ctx,
                                  const core::RouteOptions& login, const core::RouteOptions& manage) {
    router.add(
        "GET", "/api/camera_setup/defaults",
        [](Request&) {
            return Response::json(
                ordered_json{{"success", true}, {"camera_types", telephony::camera_types_json()}});
        },
        login);
    router.slow(
        "POST", "/api/camera_setup/discover", core::SlowRoute{.max_pending = 4},
        [support = ctx.support_dir](Request& req) {
            // The scan takes no arguments: a body that is not a JSON object is a broken request,
            // answered at once rather than after a scan of the LAN.
            if (!common::trim(req.body).empty()) {
                const auto body = req.json_body();
                if (!body || !body->is_object()) return lan_error(400, "invalid_request");
            }
            return discover(support);
        },
        manage);
}

}  // namespace qiv::web::devices
