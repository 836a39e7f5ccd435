#pragma once
// The login, logout, session and PIN routes on the web server, and the PIN lock as a filter
// in front of every route.
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_routes.hpp"

#include <functional>
#include <optional>

namespace qiv::web::shell {

// Renders "login.html" for the request with its context: `initial_language`, and `error` after a
// failed attempt.
using LoginPageRenderer = std::function<core::Response(core::Request& req, const nlohmann::json& context)>;

// The guards' view of a request; every route builds it here, so a foreign page's request never
// counts as the kiosk's own.
GuardRequest guard_request(core::Request& req);
core::Response to_response(const GuardAnswer& answer);
core::Response to_response(const AuthAnswer& answer, const LoginPageRenderer& render_login,
                           core::Request& req);

// /login, /logout, /api/check_session and /api/auth/*.
void register_auth_routes(core::Router& router, AuthRoutes& routes, LoginPageRenderer render_login);

// Refuses state-changing requests of a PIN-locked session (for a listener filter); nullopt
// lets the request through.
std::optional<core::Response> pin_lock_filter(const RouteGuards& guards, const core::Request& req);

}  // namespace qiv::web::shell
