#pragma once
// The shell's guards, publisher, console name and camera relay lent to the door-station routes.
#include <filesystem>
#include <memory>

#include "web/devices/door_routes.hpp"

namespace qiv::web::devices {
class Go2rtcRelay;
}

namespace qiv::web::shell {

class RouteGuards;

std::shared_ptr<const devices::DoorRoutesContext> door_routes_context(RouteGuards& guards,
                                                                      std::filesystem::path support_dir,
                                                                      std::filesystem::path install_root,
                                                                      devices::Go2rtcRelay& relay);

}  // namespace qiv::web::shell
