#pragma once
// Login, logout, session and PIN routes, decided over a small view of the request so the
// answers do not depend on the server that carries them.
#include "web/shell/route_guards.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qiv::web::shell {

struct AuthRequest {
    std::string_view peer_address;  // from the socket only
    nlohmann::json& session;
    std::string_view method;              // "GET", "POST"
    std::optional<std::string> next;      // query `next` of /login
    std::optional<std::string> username;  // /login form fields
    std::optional<std::string> password;
    std::string_view body;  // JSON body of the API routes
    bool same_origin = true;
    bool own_host = true;

    GuardRequest guard() const { return {peer_address, session, same_origin, own_host}; }
};

struct AuthAnswer {
    enum class Kind { Json, Redirect, LoginPage } kind = Kind::Json;
    int status = 200;
    std::string body;         // Json: compact JSON text
    std::string location;     // Redirect
    std::string login_error;  // LoginPage: shown error, "" for none
    std::string language;     // LoginPage: `initial_language`
    int retry_after = 0;      // seconds, for a refused burst of guesses (429); 0 for none
};

// "fa", "en" or "ar" from `language` (0, 1, 2) of the settings record; "fa" otherwise.
std::string get_current_language_code(const nlohmann::ordered_json& console_settings);

inline constexpr std::string_view LOGIN_FAILED_TEXT = "نام کاربری یا رمز عبور اشتباه است";
inline constexpr std::string_view LOGIN_THROTTLED_TEXT =
    "تلاش‌های ناموفق زیاد بود؛ کمی بعد دوباره امتحان کنید";

class AuthRoutes {
public:
    explicit AuthRoutes(RouteGuards& guards) : guards_(guards), db_(guards.users()) {}

    AuthAnswer login_page(AuthRequest& req);             // GET, POST /login
    AuthAnswer logout(AuthRequest& req);                 // GET /logout
    AuthAnswer check_session(AuthRequest& req);          // GET /api/check_session
    AuthAnswer auth_me(AuthRequest& req);                // GET /api/auth/me
    AuthAnswer api_login(AuthRequest& req);              // POST /api/auth/login
    AuthAnswer api_logout(AuthRequest& req);             // POST /api/auth/logout
    AuthAnswer pin_lock(AuthRequest& req);               // POST /api/auth/pin/lock
    AuthAnswer pin_unlock(AuthRequest& req);             // POST /api/auth/pin/unlock
    AuthAnswer verify_admin_password(AuthRequest& req);  // POST /api/auth/verify-admin-password

private:
    // Seed, local auto-login and the console-user checks shared by the PIN routes.
    std::optional<AuthAnswer> pin_route_refusal(AuthRequest& req);
    // Ends the session's user's sessions and clears the user from this one.
    void end_session(AuthRequest& req);
    AllowedFn allowed_for(std::string user_id) const;

    struct PasswordCheck {
        std::optional<nlohmann::ordered_json> user;  // set when the password opens this account
        int retry_after = 0;                         // > 0: refused unchecked, too many failures
    };
    // The password check of both login forms: the back-off first, then one hash whatever the
    // name, so an unknown or disabled user is told apart neither by answer nor by time.
    PasswordCheck check_password(std::string_view peer, const std::string& name, const std::string& password);

    RouteGuards& guards_;
    UsersDb& db_;
};

}  // namespace qiv::web::shell
