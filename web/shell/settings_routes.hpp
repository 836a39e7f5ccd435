#pragma once
// The small routes of the settings page:
//
//   GET, POST /api/config                    the legacy console record (local auto-login, login)
//   GET, POST /api/volume                    the master volume (login)
//   GET, POST /api/client-ip                 the caller's address, informational only
//   POST /api/music/console-name             the console's name
//   GET, POST /api/mqtt                      the broker settings (login)
//   GET /api/music/mqtt_config_timestamp     when the broker settings last changed
#include "web/core/router.hpp"

namespace qiv::web::shell {

class RouteGuards;

void register_settings_routes(core::Router& router, RouteGuards& guards);

}  // namespace qiv::web::shell
