#pragma once
// The shell's guards, settings, JSON writer and publisher lent to the PBX routes.
#include <filesystem>
#include <memory>

#include "web/devices/pbx_routes.hpp"

namespace qiv::web::shell {

class RouteGuards;

std::shared_ptr<const devices::PbxRoutesContext> pbx_context(RouteGuards& guards,
                                                             std::filesystem::path install_root);

}  // namespace qiv::web::shell
