#pragma once
// The guards that every route of the web console calls first, as plain functions over a small
// view of the request (socket peer address and the session record), so they are decided the
// same way whatever server carries them.
//
// A request is local only when its socket peer is a loopback address; no header counts. The
// local auto-login also needs a same-origin request addressed to the console itself: a foreign
// page shown in the kiosk, a page on a rebound DNS name (a foreign Host) and the console's own
// HTTP client (sent wherever a setting or peer pointed it) are treated as remote callers.
// Guards re-read the user record on every call: a deleted or disabled user's session, or one
// begun before the user's sessions were ended (logout, new password), is cleared at once, and
// administrator rights come from the record, not from the cookie.
//
// PIN lock: the console user's lock lives in the session (for the pages) and in this object
// (so dropping the cookie does not unlock the kiosk); while locked, state-changing requests
// other than unlock and logout are refused.
#include "web/shell/login_throttle.hpp"
#include "web/shell/users_db.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::web::shell {

struct GuardRequest {
    std::string_view peer_address;  // from the socket only
    nlohmann::json& session;
    bool same_origin = true;  // not sent by another site's page (see guard_request())
    bool own_host = true;     // Host names the console; not its own HTTP client (see guard_request())
};

// A JSON answer of a guard or auth route (compact JSON text).
struct GuardAnswer {
    int status = 200;
    std::string body;
};

bool is_loopback_peer(std::string_view peer_address);
inline bool is_localhost(const GuardRequest& req) {
    return req.same_origin && req.own_host && is_loopback_peer(req.peer_address);
}

// 403 {"success": false, "error": "forbidden"}
GuardAnswer abort_forbidden();
// 401 {"success": false, "error": "not_logged_in"}
GuardAnswer not_logged_in();
// 401 {"error": "لطفاً ابتدا وارد شوید"}, the legacy login flag's refusal
GuardAnswer login_required();

// The verdict on a password a route asks for.
struct PasswordVerdict {
    bool ok = false;
    int retry_after = 0;  // > 0: refused unchecked, the peer failed too often (answer 429)
};

class RouteGuards {
public:
    explicit RouteGuards(UsersDb& db, LoginThrottleOptions throttle = {})
        : db_(db), throttle_(std::move(throttle)) {}

    UsersDb& users() { return db_; }
    // The back-off every password check of the web console shares.
    LoginThrottle& login_throttle() { return throttle_; }
    // A route that asks for the administrator's password again (the kiosk's panel, the factory
    // reset, the terminal log): `password` against the stored hash, failures counted against the
    // peer's address alone, so guesses elsewhere at the administrator's login never lock the
    // kiosk out of these.
    PasswordVerdict check_admin_password(std::string_view peer_address, std::string_view stored,
                                         std::string_view password);

    // The session's user, re-read from users.json; a missing or disabled user clears the
    // session user. Name and administrator flag in the session follow the record.
    std::optional<nlohmann::ordered_json> current_user(GuardRequest& req);
    // Seeds first.
    std::optional<nlohmann::ordered_json> _get_current_user(GuardRequest& req);

    bool ensure_localhost_session(GuardRequest& req);
    bool require_login(GuardRequest& req);
    bool require_permission(GuardRequest& req, std::string_view resource_id);
    bool _admin_api_allowed(GuardRequest& req);
    bool _backup_api_allowed(GuardRequest& req);
    // A login, and an administrator, the console user on a local request, or a session whose
    // administration panel is unlocked.
    bool _asterisk_admin_allowed(GuardRequest& req);
    bool ensure_alert_access(GuardRequest& req);
    bool _ensure_rbac_access(GuardRequest& req);
    // The "login" test routes make themselves: `logged_in` of a user that still may log in.
    bool logged_in(GuardRequest& req);

    // PIN lock.
    bool pin_locked(std::string_view peer_address, const nlohmann::json& session) const;
    bool pin_locked(const GuardRequest& req) const { return pin_locked(req.peer_address, req.session); }
    void set_pin_locked(GuardRequest& req, bool locked);
    // 403 {"success": false, "error": "pin_locked"} for a state-changing request of a locked
    // session; nullopt when the request may go on.
    std::optional<GuardAnswer> pin_lock_refusal(std::string_view peer_address, const nlohmann::json& session,
                                                std::string_view method, std::string_view path) const;
    std::optional<GuardAnswer> pin_lock_refusal(const GuardRequest& req, std::string_view method,
                                                std::string_view path) const {
        return pin_lock_refusal(req.peer_address, req.session, method, path);
    }
    // The same refusal for a route that changes state whatever its method (a GET that does):
    // such a route asks for it itself.
    std::optional<GuardAnswer> change_refusal(const GuardRequest& req) const;

private:
    UsersDb& db_;
    LoginThrottle throttle_;
    std::atomic<bool> console_locked_{false};  // the kiosk's lock, for local requests
};

}  // namespace qiv::web::shell
