#pragma once
// The administrator's user management and the old settings page's credential route:
//
//   GET, POST /api/admin/users                 the user list; a new user
//   PUT, DELETE /api/admin/users/<user_id>     flags, password and PIN; removal
//   GET, PUT /api/admin/permissions/<user_id>  the user's deny and allow lists
//   GET /api/admin/permission_catalog          the site's thermostats, speakers and groups
//   POST /api/credentials                      the legacy administrator credential
//
// The /api/admin routes need a login and administrator rights (401 "not_logged_in", 403
// "forbidden"); the built-in "admin" keeps its rights and may only get a new password.
#include "web/core/router.hpp"

#include <filesystem>

namespace qiv::web::shell {

class RouteGuards;

void register_admin_routes(core::Router& router, RouteGuards& guards,
                           const std::filesystem::path& support_dir);

}  // namespace qiv::web::shell
