#pragma once
// The shell's guards, MQTT settings and publisher lent to the LAN device set-up routes.
#include <filesystem>
#include <memory>

#include "web/devices/lan_setup.hpp"

namespace qiv::web::shell {

class RouteGuards;

std::shared_ptr<const devices::LanSetupContext> lan_setup_context(RouteGuards& guards,
                                                                  std::filesystem::path support_dir);

}  // namespace qiv::web::shell
