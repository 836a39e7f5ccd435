/*
 * Decides what a request may do from its peer address, its session and the stored user record. Two
 * steps carry the rest: ensure_localhost_session() signs a local caller in as the console user,
 * and current_user() checks the session against the record. Both may rewrite the session, so a
 * guard call is not a mere question and their order counts. The login throttle and the console
 * lock are shared by all requests, while everything else lives in the session or the user
 * database.
 */
#include "web/shell/route_guards.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/shell/session_record.hpp"

#include <nlohmann/json.hpp>

namespace qiv::web::shell {

using nlohmann::ordered_json;

bool is_loopback_peer(std::string_view peer_address) {
    std::string a = common::to_lower(common::trim(peer_address));
    return a == "::1" || a.starts_with("127.") || a.starts_with("::ffff:127.");
}

namespace {

GuardAnswer answer(int status, const ordered_json& body) {
    return {status, common::dumps(body, common::JsonStyle::Compact)};
}

}  // namespace

GuardAnswer abort_forbidden() {
    return answer(403, {{"success", false}, {"error", "forbidden"}});
}
GuardAnswer not_logged_in() {
    return answer(401, {{"success", false}, {"error", "not_logged_in"}});
}
GuardAnswer login_required() {
    return answer(401, {{"error", "لطفاً ابتدا وارد شوید"}});
}

PasswordVerdict RouteGuards::check_admin_password(std::string_view peer_address, std::string_view stored,
                                                  std::string_view password) {
    // The empty account name makes the count depend on the address alone. A wait of 30 returns
    // {false, 30} with the password unchecked; a wrong password returns {false, 0}. Only a success
    // is reported back, through passed().
    if (const int wait = throttle_.begin_check(peer_address, "")) return {false, wait};
    if (!common::_verify_pw(stored, password)) return {};
    throttle_.passed(peer_address, "");
    return {true, 0};
}

std::optional<ordered_json> RouteGuards::current_user(GuardRequest& req) {
    std::string id = session_user_id(req.session);
    if (id.empty()) return std::nullopt;
    auto user = db_.find_user_by_id(id);
    // The record's absence must be tested first, since the other two checks read it.
    if (!user || !user_enabled(*user) || !session_current(req.session, *user)) {
        _clear_session_user(req.session);
        return std::nullopt;
    }
    const bool admin = user_is_admin(*user);
    const auto& name = (*user)["username"];
    // The double negation compares plain truth values. Flag and name are written only when they
    // differ, so a session that is up to date stays untouched.
    if (!session_flag(req.session, "is_admin") != !admin) req.session["is_admin"] = admin;
    if (name.is_string() && req.session.value("username", ordered_json()) != name)
        req.session["username"] = name;
    return user;
}

std::optional<ordered_json> RouteGuards::_get_current_user(GuardRequest& req) {
    db_._ensure_default_users_and_perms();
    return current_user(req);
}

// True only if the request is local and the console user exists and is enabled. A local caller
// signed in as someone else is switched to the console user.
bool RouteGuards::ensure_localhost_session(GuardRequest& req) {
    if (!is_localhost(req)) return false;
    db_._ensure_default_users_and_perms();
    auto console = db_.find_user_by_id(CONSOLE_USER_ID);
    if (!console || !user_enabled(*console)) return false;
    std::string previous = session_user_id(req.session);
    if (previous != CONSOLE_USER_ID || !session_current(req.session, *console)) {
        _set_session_user(req.session, *console);
        // Filled in only when absent, so a lock still present in the session is not undone.
        if (!req.session.contains("pin_locked")) req.session["pin_locked"] = false;
        // A debug line: cookie-less local callers would repeat it on every request.
        common::log_throttled("auto-login-localhost", "Auto-login for localhost - switched session " +
                                                          (previous.empty() ? "None" : previous) +
                                                          " -> ConsoleUser");
    } else if (!req.session.contains("pin_locked")) {
        req.session["pin_locked"] = false;
    }
    // Comes last so that it overrides the default above: a new session without a cookie is locked
    // as well while the kiosk is.
    if (console_locked_.load()) req.session["pin_locked"] = true;
    return true;
}

bool RouteGuards::require_login(GuardRequest& req) {
    db_._ensure_default_users_and_perms();
    // The result is ignored on purpose: a remote caller fails here but may still hold a valid
    // session of its own.
    ensure_localhost_session(req);
    return current_user(req).has_value();
}

bool RouteGuards::require_permission(GuardRequest& req, std::string_view resource_id) {
    if (!require_login(req)) return false;
    // The id is read after the login check, which may just have switched the session to the
    // console user.
    return db_._is_allowed(session_user_id(req.session), resource_id);
}

// Does not sign anyone in, so a route that should admit the local console user calls
// require_login() first. Apart from administrators, only the console user passes, once the panel
// is unlocked.
bool RouteGuards::_admin_api_allowed(GuardRequest& req) {
    auto user = current_user(req);
    if (!user) return false;
    if (user_is_admin(*user)) return true;
    return user_id_text(*user) == CONSOLE_USER_ID && session_flag(req.session, "admin_panel_unlocked");
}

bool RouteGuards::_backup_api_allowed(GuardRequest& req) {
    if (!require_login(req)) return false;
    auto user = current_user(req);
    if (!user) return false;
    if (user_is_admin(*user)) return true;
    if (user_id_text(*user) != CONSOLE_USER_ID) return false;
    // The console user needs no unlocking on a local request, but does when the same session
    // arrives from elsewhere.
    return is_localhost(req) || session_flag(req.session, "admin_panel_unlocked");
}

bool RouteGuards::_asterisk_admin_allowed(GuardRequest& req) {
    if (!require_login(req)) return false;
    auto user = current_user(req);
    if (!user) return false;
    if (user_is_admin(*user)) return true;
    if (user_id_text(*user) == CONSOLE_USER_ID && is_localhost(req)) return true;
    return session_flag(req.session, "admin_panel_unlocked");
}

bool RouteGuards::ensure_alert_access(GuardRequest& req) {
    ensure_localhost_session(req);
    // A local request passes by its address, even if the console user could not be signed in.
    return is_localhost(req) || logged_in(req);
}

bool RouteGuards::_ensure_rbac_access(GuardRequest& req) {
    db_._ensure_default_users_and_perms();
    ensure_localhost_session(req);
    return current_user(req).has_value();
}

bool RouteGuards::logged_in(GuardRequest& req) {
    // The flag alone is not enough: current_user() also drops sessions whose user is gone,
    // disabled or logged out since.
    return session_flag(req.session, "logged_in") && current_user(req).has_value();
}

bool RouteGuards::pin_locked(std::string_view peer_address, const nlohmann::json& session) const {
    if (session_flag(session, "pin_locked")) return true;
    // Every local request becomes the console user's, so the kiosk's lock covers them all.
    return is_loopback_peer(peer_address) && console_locked_.load();
}

void RouteGuards::set_pin_locked(GuardRequest& req, bool locked) {
    // Only a local request moves the shared kiosk lock; a remote one locks or unlocks just its own
    // session.
    if (is_localhost(req)) console_locked_.store(locked);
    // Assigning by key throws on a session that is, say, an array or a string.
    if (!req.session.is_object()) req.session = nlohmann::json::object();
    req.session["pin_locked"] = locked;
}

std::optional<GuardAnswer> RouteGuards::pin_lock_refusal(std::string_view peer_address,
                                                         const nlohmann::json& session,
                                                         std::string_view method,
                                                         std::string_view path) const {
    // Reading stays possible while locked. Paths are compared exactly: POST /api/auth/pin/unlock
    // goes through, POST /api/push/send gets the 403.
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return std::nullopt;
    // The kiosk's on-screen keyboard is how its PIN gets typed.
    if (path == "/api/auth/pin/unlock" || path == "/api/auth/pin/lock" || path == "/api/auth/logout" ||
        path == "/logout" || path == "/open_keyboard" || path == "/close_keyboard")
        return std::nullopt;
    if (!pin_locked(peer_address, session)) return std::nullopt;
    return answer(403, {{"success", false}, {"error", "pin_locked"}});
}

// Takes no method or path, so none of the exemptions in pin_lock_refusal() apply here.
std::optional<GuardAnswer> RouteGuards::change_refusal(const GuardRequest& req) const {
    if (!pin_locked(req)) return std::nullopt;
    return answer(403, {{"success", false}, {"error", "pin_locked"}});
}

}  // namespace qiv::web::shell
