#pragma once
// The device data routes of the web console: the daily device logs and their statistics,
// forgetting one device (its log entries, name and retained topics) and the smart keys'
// firmware slot.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qiv::web::core {
class Router;
}
namespace qiv::web::devices {
class AirQuality;
}

namespace qiv::web::shell {

class RouteGuards;
struct BackendView;

struct DeviceDataContext {
    RouteGuards& guards;
    std::filesystem::path support_dir;
    std::filesystem::path install_root;
    // The device log directory; empty: the installation's.
    std::string log_dir;
    // The backend's part when it runs in this process (each may be empty): the empty retained
    // messages on its cloud link (the number published), and forgetting a relay or key serial
    // in its panel caches.
    std::function<int(const std::vector<std::string>& topics)> clear_cloud;
    std::function<void(const std::string& serial)> forget_panel_serial;
    // Drops an air sensor from the air-quality views and settings.
    std::function<void(const std::string& serial)> forget_air_sensor;
};

void register_device_data_routes(core::Router& router, DeviceDataContext ctx);

// The context of the web console: the backend's part from `backend`, the air sensors' views
// through `air_quality`, which outlives the routes.
DeviceDataContext device_data_context(RouteGuards& guards, const std::filesystem::path& support_dir,
                                      const std::filesystem::path& install_root,
                                      devices::AirQuality& air_quality, const BackendView& backend);

// The retained topics a device of `type` ("relay", "smart_key", "air_sensor") leaves behind;
// none for another type.
std::vector<std::string> device_retained_topics(const std::string& type, const std::string& serial);

}  // namespace qiv::web::shell
