/*
 * Decides logins, logouts, session queries and the PIN lock, and returns plain AuthAnswer values
 * for another layer to send. Both login forms go through check_password and then write the user
 * into the session with the PIN lock off; both logouts go through end_session; both PIN routes
 * first pass pin_route_refusal. The session JSON and the users database are the shared state.
 * Routes that may meet an empty user store seed the default users before they look anyone up, and
 * where local sign-in applies it runs before the current user is read.
 */
#include "web/shell/auth_routes.hpp"

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/shell/session_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace qiv::web::shell {

using nlohmann::ordered_json;

namespace {

AuthAnswer json_answer(const ordered_json& body, int status = 200) {
    AuthAnswer a;
    a.status = status;
    a.body = common::dumps(body, common::JsonStyle::Compact);
    return a;
}

AuthAnswer failure(int status, std::string_view error) {
    return json_answer({{"success", false}, {"error", error}}, status);
}

// The kind stays Json and no wait is set, so a guard's refusal goes out with its own status and
// body unchanged.
AuthAnswer from_guard(const GuardAnswer& g) {
    AuthAnswer a;
    a.status = g.status;
    a.body = g.body;
    return a;
}

AuthAnswer redirect(std::string location) {
    AuthAnswer a;
    a.kind = AuthAnswer::Kind::Redirect;
    a.status = 302;
    a.location = std::move(location);
    return a;
}

// A trimmed text field of a JSON body; "" when the body or the field is missing.
std::string body_field(std::string_view body, const char* name) {
    auto doc = core::parse_json_body(body);
    // A body that is valid JSON but no object, such as [1], counts as a missing field, so callers
    // need to test only for empty text. The object test must come before the key lookup.
    if (!doc || !doc->is_object() || !doc->contains(name)) return "";
    return common::trim(json_text((*doc)[name]));
}

std::string stored_hash(const ordered_json& user, const char* field) {
    // Indexing a const JSON object with an absent key is undefined, so presence is tested first.
    // Callers read "" as "no hash set".
    if (!user.contains(field) || !user[field].is_string()) return "";
    return user[field].get<std::string>();
}

AuthAnswer too_many_attempts(int retry_after) {
    AuthAnswer a =
        json_answer({{"success", false}, {"error", "too_many_attempts"}, {"retry_after", retry_after}}, 429);
    // The wait is given twice: in the body for scripts, and here for the Retry-After header.
    a.retry_after = retry_after;
    return a;
}

}  // namespace

std::string get_current_language_code(const ordered_json& console_settings) {
    static constexpr const char* codes[] = {"fa", "en", "ar"};
    if (!console_settings.is_object() || !console_settings.contains("language")) return "fa";
    const auto& v = console_settings["language"];
    // Stays -1 unless a usable index is found, which the range test at the end turns into "fa".
    long long index = -1;
    if (v.is_number_integer()) {
        index = v.get<long long>();
    } else if (v.is_string()) {
        std::string t = common::trim(v.get<std::string>());
        // Text counts only as a single digit after trimming: " 2 " gives index 2 and so "ar",
        // while "02" and "3" leave -1 and give "fa".
        if (t.size() == 1 && t[0] >= '0' && t[0] <= '2') index = t[0] - '0';
    }
    return index >= 0 && index <= 2 ? codes[index] : "fa";
}

AllowedFn AuthRoutes::allowed_for(std::string user_id) const {
    // One read of the deny list for the whole landing decision.
    auto perms = db_._get_user_permissions(user_id);
    // The function owns its copies of the id and the deny list, so it stays valid after this call
    // returns and does not see later permission changes.
    return [user_id = std::move(user_id), deny = std::move(perms.deny)](std::string_view resource) {
        return resource_allowed(user_id, deny, resource);
    };
}

AuthRoutes::PasswordCheck AuthRoutes::check_password(std::string_view peer, const std::string& name,
                                                     const std::string& password) {
    LoginThrottle& throttle = guards_.login_throttle();
    // A wait ends the check before the user is looked up or any hash is computed, so refused
    // guesses cost little.
    if (const int wait = throttle.begin_check(peer, name)) return {std::nullopt, wait};
    auto user = db_.find_user_by_username(name);
    const std::string stored = user ? stored_hash(*user, "password_hash") : "";
    const bool own_hash = common::hash_is_verifiable(stored);
    std::string checked = stored;
    if (!own_hash) {
        // A stand-in as costly as the administrator's hash takes the missing one's place.
        const auto admin = db_.find_user_by_id(ADMIN_USER_ID);
        checked = common::unmatchable_hash_like(admin ? stored_hash(*admin, "password_hash") : "");
    }
    // Runs before the account is judged. Moved into the condition below, after the other tests, it
    // would be skipped for unknown or disabled users and their answers would come back sooner.
    const bool verified = common::_verify_pw(checked, password);
    if (user && own_hash && verified && user_enabled(*user) && password_login_allowed(*user)) {
        // Reported only after every condition held; the right password of a disabled account does
        // not count as a pass.
        throttle.passed(peer, name);
        return {std::move(user), 0};
    }
    // No user and no wait: a wrong password, an unknown name and a disabled account look the same
    // to the caller.
    return {};
}

AuthAnswer AuthRoutes::login_page(AuthRequest& req) {
    db_._ensure_default_users_and_perms();
    const std::string language = get_current_language_code(db_.console_settings());
    GuardRequest g = req.guard();
    // The status stays at 200 unless the caller changes it, so a failed login shows the form again
    // with 200 and only a throttled one with 429.
    auto page = [&](std::string error) {
        AuthAnswer a;
        a.kind = AuthAnswer::Kind::LoginPage;
        a.login_error = std::move(error);
        a.language = language;
        return a;
    };

    // Local sign-in is tried before the method is looked at, so a form posted from a session it
    // accepts is redirected without its password being checked.
    if (guards_.ensure_localhost_session(g)) {
        std::string target = redirect_after_login(true, req.next, allowed_for(session_user_id(req.session)));
        // Redirecting to "/login" would bring the browser straight back here in a loop, so in that
        // case the form is shown instead.
        if (target != "/login") return redirect(std::move(target));
    }
    if (req.method == "POST") {
        // Name and password are both trimmed, as body_field does for the JSON login, so the two
        // forms accept the same input.
        auto check = check_password(req.peer_address, common::trim(req.username.value_or("")),
                                    common::trim(req.password.value_or("")));
        if (check.retry_after > 0) {
            AuthAnswer a = page(std::string(LOGIN_THROTTLED_TEXT));
            a.status = 429;
            a.retry_after = check.retry_after;
            return a;
        }
        auto& user = check.user;
        if (!user) return page(std::string(LOGIN_FAILED_TEXT));
        _set_session_user(req.session, *user);
        req.session["pin_locked"] = false;
        // The landing page is chosen with the permissions of the user who has just logged in, not
        // of whoever held the session before.
        return redirect(redirect_after_login(true, req.next, allowed_for(user_id_text(*user))));
    }
    return page("");
}

void AuthRoutes::end_session(AuthRequest& req) {
    // A copy of the cookie must not outlive the logout; a cookie that no longer counts ends
    // nobody's sessions.
    GuardRequest g = req.guard();
    // The user must be resolved before the session is cleared, since the session is what
    // identifies them.
    if (auto user = guards_.current_user(g)) db_.end_sessions(user_id_text(*user));
    _clear_session_user(req.session);
}

AuthAnswer AuthRoutes::logout(AuthRequest& req) {
    common::log("Logging out");
    end_session(req);
    // The admin-panel unlock belongs to the person who unlocked it.
    if (req.session.is_object()) req.session.erase("admin_panel_unlocked");
    // The `loggedout` parameter makes the login page's context carry `logged_out` as true.
    return redirect("/login?loggedout=1");
}

// Only reports: unlike auth_me it does not try the local sign-in, so a caller without a valid
// session gets the guard's refusal.
AuthAnswer AuthRoutes::check_session(AuthRequest& req) {
    GuardRequest g = req.guard();
    if (guards_.current_user(g)) return json_answer({{"success", true}});
    return from_guard(login_required());
}

AuthAnswer AuthRoutes::auth_me(AuthRequest& req) {
    GuardRequest g = req.guard();
    db_._ensure_default_users_and_perms();
    // May sign the caller in, so it has to come before the current user is read; its result is not
    // needed, as the lookup below decides.
    guards_.ensure_localhost_session(g);
    auto user = guards_.current_user(g);
    if (!user) return from_guard(not_logged_in());
    const std::string id = user_id_text(*user);
    const bool is_console = id == CONSOLE_USER_ID;
    auto perms = db_._get_user_permissions(id);
    // A console user who is denied this feature is locked again on each call. This happens before
    // the answer is built, because the answer reads the lock state through the guards.
    if (is_console && !resource_allowed(id, perms.deny, "feature.webConsole"))
        guards_.set_pin_locked(g, true);
    const auto& name = (*user)["username"];
    return json_answer({{"success", true},
                        {"user",
                         {{"id", id},
                          {"username", name.is_string() ? name : ordered_json("")},
                          {"is_admin", user_is_admin(*user)},
                          {"is_console", is_console},
                          {"pin_locked", guards_.pin_locked(g)}}},
                        {"permissions", {{"deny", perms.deny}, {"allow", perms.allow}}}});
}

AuthAnswer AuthRoutes::api_login(AuthRequest& req) {
    db_._ensure_default_users_and_perms();
    const std::string password = body_field(req.body, "password");
    auto check = check_password(req.peer_address, body_field(req.body, "username"), password);
    if (check.retry_after > 0) return too_many_attempts(check.retry_after);
    auto& user = check.user;
    if (!user) return failure(401, "invalid_credentials");
    // A hash in another scheme is replaced now, while the password is known in plain text and has
    // just been verified.
    if (!stored_hash(*user, "password_hash").starts_with("pbkdf2:")) {
        const std::string fresh = db_.make_hash(password);
        // An empty result means that no hash could be made; the old one then stays in use and the
        // login still succeeds.
        if (!fresh.empty())
            db_.update_user(user_id_text(*user), [&](ordered_json& u) { u["password_hash"] = fresh; });
        // The new hash began a new session generation.
        if (auto updated = db_.find_user_by_id(user_id_text(*user))) user = std::move(updated);
    }
    // Uses the record read back after a hash change when there is one, because the session must
    // match the user's current generation.
    _set_session_user(req.session, *user);
    req.session["pin_locked"] = false;
    return json_answer({{"success", true}});
}

AuthAnswer AuthRoutes::api_logout(AuthRequest& req) {
    end_session(req);
    // Erasing a key from JSON that is not an object, such as a null session, would throw.
    if (req.session.is_object()) req.session.erase("admin_panel_unlocked");
    return json_answer({{"success", true}});
}

// Returns the refusal to send, or nullopt when the route may go on. The place is judged before the
// person: a remote caller gets 403 whether logged in or not, a local one without a user gets the
// not-logged-in answer, and a local user other than the console gets 403.
std::optional<AuthAnswer> AuthRoutes::pin_route_refusal(AuthRequest& req) {
    GuardRequest g = req.guard();
    db_._ensure_default_users_and_perms();
    guards_.ensure_localhost_session(g);
    if (!is_localhost(g)) return failure(403, "localhost_only");
    auto user = guards_.current_user(g);
    if (!user) return from_guard(not_logged_in());
    if (user_id_text(*user) != CONSOLE_USER_ID) return failure(403, "not_console_user");
    return std::nullopt;
}

AuthAnswer AuthRoutes::pin_lock(AuthRequest& req) {
    if (auto refused = pin_route_refusal(req)) return *refused;
    auto console = db_.find_user_by_id(CONSOLE_USER_ID);
    // The first lock without a stored PIN saves the hash of the default one. If no hash can be
    // made the session is locked all the same, and pin_unlock compares with the default directly.
    if (console && stored_hash(*console, "pin_hash").empty()) {
        const std::string fresh = db_.make_hash(db_.defaults().console_pin);
        if (!fresh.empty()) db_.update_user(CONSOLE_USER_ID, [&](ordered_json& u) { u["pin_hash"] = fresh; });
    }
    GuardRequest g = req.guard();
    guards_.set_pin_locked(g, true);
    return json_answer({{"success", true}, {"pin_locked", true}});
}

AuthAnswer AuthRoutes::pin_unlock(AuthRequest& req) {
    if (auto refused = pin_route_refusal(req)) return *refused;
    const std::string pin = body_field(req.body, "pin");
    // A malformed PIN is answered with 400 before the user record is read or a hash computed; a
    // missing field arrives here as "".
    if (!is_pin_format(pin)) return failure(400, "invalid_pin_format");
    auto console = db_.find_user_by_id(CONSOLE_USER_ID);
    const std::string stored = console ? stored_hash(*console, "pin_hash") : "";
    if (stored.empty()) {
        // With no hash stored, only the default PIN unlocks. Once it has matched, its hash is
        // saved, so later unlocks take the verifying branch below.
        if (!common::secure_equals(pin, db_.defaults().console_pin)) return failure(401, "invalid_pin");
        const std::string fresh = db_.make_hash(pin);
        if (!fresh.empty()) db_.update_user(CONSOLE_USER_ID, [&](ordered_json& u) { u["pin_hash"] = fresh; });
    } else if (!common::_verify_pw(stored, pin)) {
        return failure(401, "invalid_pin");
    }
    GuardRequest g = req.guard();
    guards_.set_pin_locked(g, false);
    return json_answer({{"success", true}, {"pin_locked", false}});
}

AuthAnswer AuthRoutes::verify_admin_password(AuthRequest& req) {
    GuardRequest g = req.guard();
    db_._ensure_default_users_and_perms();
    auto user = guards_.current_user(g);
    if (!user) return from_guard(not_logged_in());
    // Only the console user may ask, and what it proves is knowledge of the administrator's
    // password; the session keeps its console user.
    if (user_id_text(*user) != CONSOLE_USER_ID) return failure(403, "only_console");
    const std::string password = body_field(req.body, "password");
    if (password.empty()) return failure(400, "password_required");
    auto admin = db_.find_user_by_username("admin");
    if (!admin) return failure(500, "admin_not_found");
    const auto verdict =
        guards_.check_admin_password(req.peer_address, stored_hash(*admin, "password_hash"), password);
    // The wait is tested before the verdict, so a throttled attempt is answered with 429 rather
    // than as a wrong password.
    if (verdict.retry_after > 0) return too_many_attempts(verdict.retry_after);
    if (!verdict.ok) return failure(401, "invalid_password");
    // Both logouts erase this flag, so the unlock does not pass to the next person using the
    // session.
    req.session["admin_panel_unlocked"] = true;
    return json_answer({{"success", true}});
}

}  // namespace qiv::web::shell
