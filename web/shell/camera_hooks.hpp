#pragma once
// The shell's guards, paths and console settings lent to the camera registry.
#include <filesystem>

#include "web/devices/cameras.hpp"

namespace qiv::web::shell {

class RouteGuards;

devices::CamerasContext cameras_context(RouteGuards& guards, std::filesystem::path support_dir,
                                        std::filesystem::path install_root);

}  // namespace qiv::web::shell
