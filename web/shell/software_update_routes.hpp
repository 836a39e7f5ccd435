#pragma once
// The software update routes of the settings page: the manual package (upload, status, apply
// through a detached script) and the cloud update (status, check, apply, the badge every page
// polls, progress), over the updaters of maintenance/.
#include <filesystem>

#include "web/core/router.hpp"

namespace qiv::web::shell {

class RouteGuards;

struct SoftwareUpdateContext {
    RouteGuards& guards;
    std::filesystem::path install_root;
    std::filesystem::path support_dir;
};

void register_software_update_routes(core::Router& router, const SoftwareUpdateContext& ctx);

}  // namespace qiv::web::shell
