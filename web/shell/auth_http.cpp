/*
 * Carries the auth routes over the web server. Each handler flattens the server's request into an
 * AuthRequest, lets the bound AuthRoutes method decide, and turns its AuthAnswer into a redirect,
 * a rendered login page or JSON according to the answer's kind. Guard refusals take a shorter way
 * and always become JSON. The view refers to the request's own session, so what a route changes
 * there is changed in the request itself, and the view must not outlive the handler call.
 */
#include "web/shell/auth_http.hpp"

#include "common/text.hpp"
#include "web/shell/cross_origin.hpp"

#include <nlohmann/json.hpp>

namespace qiv::web::shell {

namespace {

// The values follow the order in which AuthRequest declares its fields. `next`, username and
// password share one type, and so do the two flags at the end, so a swapped pair would still
// compile.
AuthRequest auth_request(core::Request& req) {
    return AuthRequest{req.peer_address,
                       req.session(),
                       req.method,
                       req.query_param("next"),
                       req.form_field("username"),
                       req.form_field("password"),
                       req.body,
                       same_origin_request(req),
                       addressed_to_console(req)};
}

}  // namespace

GuardRequest guard_request(core::Request& req) {
    return {req.peer_address, req.session(), same_origin_request(req), addressed_to_console(req)};
}

core::Response to_response(const GuardAnswer& answer) {
    core::Response r = core::Response::text(answer.body, answer.status, "application/json");
    return r;
}

namespace {

core::Response login_page_response(const AuthAnswer& answer, const LoginPageRenderer& render_login,
                                   core::Request& req) {
    nlohmann::json context = {{"initial_language", answer.language}};
    if (!answer.login_error.empty()) {
        // The text goes under one key only: with a wait of 30 seconds it is "throttled", with 0 it
        // is "error".
        context[answer.retry_after > 0 ? "throttled" : "error"] = answer.login_error;
        // A failed attempt keeps the name, so only the password is typed again.
        context["username"] = common::trim(req.form_field("username").value_or(""));
    }
    context["logged_out"] = req.query_param("loggedout").has_value();
    core::Response r = render_login(req, context);
    // The route's status replaces only a 200, so a 429 reaches the browser while a renderer's own
    // error status stays visible.
    if (answer.status != 200 && r.status == 200) r.status = answer.status;
    return r;
}

}  // namespace

core::Response to_response(const AuthAnswer& answer, const LoginPageRenderer& render_login,
                           core::Request& req) {
    core::Response r;
    switch (answer.kind) {
        case AuthAnswer::Kind::Redirect:
            return core::Response::redirect(answer.location, answer.status);
        case AuthAnswer::Kind::LoginPage:
            r = login_page_response(answer, render_login, req);
            break;
        case AuthAnswer::Kind::Json:
            r = core::Response::text(answer.body, answer.status, "application/json");
            break;
    }
    // Redirects have already returned, so the header is set on login pages and JSON alone; a wait
    // of 30 gives "Retry-After: 30".
    if (answer.retry_after > 0) r.headers.set("Retry-After", std::to_string(answer.retry_after));
    return r;
}

void register_auth_routes(core::Router& router, AuthRoutes& routes, LoginPageRenderer render_login) {
    // Each handler holds its own copy of the renderer but only a reference to `routes`, which must
    // therefore outlive the router.
    auto bind = [&routes, render_login](AuthAnswer (AuthRoutes::*route)(AuthRequest&)) {
        return [&routes, render_login, route](core::Request& req) {
            AuthRequest view = auth_request(req);
            return to_response((routes.*route)(view), render_login, req);
        };
    };
    router.add("GET,POST", "/login", bind(&AuthRoutes::login_page));
    router.get("/logout", bind(&AuthRoutes::logout));
    router.get("/api/check_session", bind(&AuthRoutes::check_session));
    router.get("/api/auth/me", bind(&AuthRoutes::auth_me));
    router.post("/api/auth/login", bind(&AuthRoutes::api_login));
    router.post("/api/auth/logout", bind(&AuthRoutes::api_logout));
    router.post("/api/auth/pin/lock", bind(&AuthRoutes::pin_lock));
    router.post("/api/auth/pin/unlock", bind(&AuthRoutes::pin_unlock));
    router.post("/api/auth/verify-admin-password", bind(&AuthRoutes::verify_admin_password));
}

std::optional<core::Response> pin_lock_filter(const RouteGuards& guards, const core::Request& req) {
    if (auto refusal = guards.pin_lock_refusal(req.peer_address, req.session(), req.method, req.path))
        return to_response(*refusal);
    return std::nullopt;
}

}  // namespace qiv::web::shell
