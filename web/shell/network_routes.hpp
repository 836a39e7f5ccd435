#pragma once
// The wired network and network settings routes:
//
//   GET /api/network/status          the first active device's IPv4 settings
//   POST /api/network/configure      applies wired settings (nmcli or the interfaces file)
//   GET /api/network/apply_status    the background apply state (idle on Linux)
//   GET, POST /api/network/settings  SIP server and user, broker address, console name
#include "web/core/router.hpp"

namespace qiv::web::shell {

class RouteGuards;

void register_network_routes(core::Router& router, RouteGuards& guards);

}  // namespace qiv::web::shell
