#pragma once
// The shell's guards, publisher and broker settings lent to the smart-home routes and the
// air-quality monitor, and the monitor's side of the red status.
#include "web/devices/air_quality.hpp"
#include "web/devices/red_status.hpp"
#include "web/devices/smart_home.hpp"

namespace qiv::web::shell {

class RouteGuards;
struct BackendView;

devices::SmartHomeContext smart_home_context(RouteGuards& guards, std::filesystem::path support_dir,
                                             std::filesystem::path install_root);
// `backend`: the backend's air-quality alarm and readings, when it runs in this process.
devices::AirQualityContext air_quality_context(RouteGuards& guards, std::filesystem::path support_dir,
                                               std::function<void()> reset_alert, const BackendView& backend);
// Readings to the monitor's cache; the runtime file's arm flag and the settings' alarm switch.
devices::AirQualityHooks air_quality_hooks(devices::AirQuality& monitor);

}  // namespace qiv::web::shell
