/*
 * Answers the administrator's calls on users and permissions with JSON, working on the user store
 * that RouteGuards hands out. For the /api/admin paths a small lambda runs admin_refusal first and
 * picks the handler by method only if that returns nothing. The handlers check the input and the
 * built-in ids before they touch the store, then turn its result into admin_done or admin_error.
 * The credential route stands apart: it has its own checks and error form, and it writes the user
 * store as well as the console settings.
 */
#include "web/shell/admin_routes.hpp"

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/permission_catalog.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/type_config.hpp"

#include <nlohmann/json.hpp>

namespace qiv::web::shell {

namespace {

using core::Request;
using core::Response;
using nlohmann::ordered_json;

Response admin_error(int status, const std::string& code) {
    return Response::json(ordered_json{{"success", false}, {"error", code}}, status);
}

Response admin_done() {
    return Response::json(ordered_json{{"success", true}});
}

// A missing, unreadable or non-object body becomes an empty object, so callers simply find no
// fields. put_permissions reads the body itself because it has to refuse such a request.
ordered_json body_object(const Request& req) {
    const auto body = req.json_body();
    return body && body->is_object() ? *body : ordered_json::object();
}

// A missing field and a blank one both give an empty string; a caller that must tell them apart
// has to look into the body, as update_user does for the PIN.
std::string trimmed_field(const ordered_json& body, const char* key) {
    const auto* v = common::json_field(body, key);
    return v ? common::trim(common::json_text(*v)) : "";
}

bool flag_of(const ordered_json& body, const char* key, bool fallback) {
    const auto* v = common::json_field(body, key);
    return v ? common::truthy(*v) : fallback;
}

// The guard of every /api/admin route; nullopt lets the request through.
std::optional<Response> admin_refusal(RouteGuards& guards, Request& req) {
    // Login is tested before rights, so an anonymous caller is told to log in and not that it
    // lacks permission.
    GuardRequest g = guard_request(req);
    if (!guards.require_login(g)) return to_response(not_logged_in());
    if (!guards._admin_api_allowed(g)) return to_response(abort_forbidden());
    return std::nullopt;
}

Response list_users(UsersDb& db) {
    ordered_json list = ordered_json::array();
    const auto doc = db._load_users_db();
    for (const auto& u : doc.value("users", ordered_json::array())) {
        // Skipped because value() throws on anything that is not an object, and one bad entry
        // would spoil the whole list.
        if (!u.is_object()) continue;
        const std::string id = user_id_text(u);
        const auto* pin = common::json_field(u, "pin_hash");
        // Missing fields are shown as null. Of the PIN only its presence is reported, and the
        // hashes themselves stay out of the answer.
        list.push_back({{"id", u.value("id", ordered_json())},
                        {"username", u.value("username", ordered_json())},
                        {"is_admin", user_is_admin(u)},
                        {"enabled", user_enabled(u)},
                        {"has_pin", pin != nullptr && common::truthy(*pin)},
                        {"is_console", id == CONSOLE_USER_ID}});
    }
    return Response::json(ordered_json{{"success", true}, {"users", std::move(list)}});
}

Response create_user(UsersDb& db, const Request& req) {
    const auto body = body_object(req);
    const std::string username = trimmed_field(body, "username");
    const std::string password = trimmed_field(body, "password");
    if (username.empty() || password.empty()) return admin_error(400, "missing_fields");
    // Spares the hashing for a name already in use. The store can still answer "username_exists"
    // below, since another request may take the name in between.
    if (db.find_user_by_username(username)) return admin_error(409, "username_exists");
    std::string id = trimmed_field(body, "id");
    if (id.empty()) id = "user_" + common::random_hex(4);
    // A PIN in the wrong format does not stop the creation: the user is stored with a null
    // pin_hash. update_user answers 400 to the same input.
    const std::string pin = trimmed_field(body, "pin");
    ordered_json user{{"id", id},
                      {"username", username},
                      {"password_hash", db.make_hash(password)},
                      {"pin_hash", is_pin_format(pin) ? ordered_json(db.make_hash(pin)) : ordered_json()},
                      {"is_admin", flag_of(body, "is_admin", false)},
                      {"enabled", flag_of(body, "enabled", true)}};
    const std::string error = db.create_user(user);
    if (error.empty()) return Response::json(ordered_json{{"success", true}, {"user_id", id}});
    // A conflict with an existing user gives 409, and every other error of the store counts as a
    // server failure.
    const bool taken = error == "username_exists" || error == "id_exists";
    return admin_error(taken ? 409 : 500, error);
}

// Changes only what the body names. All input is checked before the record is changed, so a 400
// leaves it as it was.
Response update_user(UsersDb& db, const Request& req, const std::string& id) {
    if (!db.find_user_by_id(id)) return admin_error(404, "not_found");
    const auto body = body_object(req);
    const std::string password = trimmed_field(body, "password");
    // Hashing is slow: done before the record is locked.
    const std::optional<std::string> password_hash =
        password.empty() ? std::nullopt : std::optional(db.make_hash(password));
    // For the built-in administrator only the password counts: without one the answer is 403, and
    // with one the other fields of the body are ignored.
    if (id == ADMIN_USER_ID) {
        if (!password_hash) return admin_error(403, "admin_protected");
        if (!db.update_user(id, [&](ordered_json& u) { u["password_hash"] = *password_hash; }))
            return admin_error(500, "save_users_failed");
        return admin_done();
    }
    std::optional<ordered_json> pin_hash;  // set: the new value (null clears)
    // Presence is tested on the body itself: no "pin" leaves the old one, "pin": "" clears it, and
    // a well-formed one replaces it.
    if (body.contains("pin")) {
        const std::string pin = trimmed_field(body, "pin");
        if (pin.empty()) {
            pin_hash = ordered_json();
        } else if (is_pin_format(pin)) {
            pin_hash = db.make_hash(pin);
        } else {
            return admin_error(400, "invalid_pin_format");
        }
    }
    const bool ok = db.update_user(id, [&](ordered_json& u) {
        if (const auto* v = common::json_field(body, "enabled")) u["enabled"] = common::truthy(*v);
        // The kiosk's user never gets administrator rights.
        if (const auto* v = common::json_field(body, "is_admin"); v && id != CONSOLE_USER_ID)
            u["is_admin"] = common::truthy(*v);
        if (password_hash) u["password_hash"] = *password_hash;
        // The kiosk's user logs in by password only with one an administrator gave it.
        if (password_hash && id == CONSOLE_USER_ID) u["password_login"] = true;
        if (pin_hash) u["pin_hash"] = *pin_hash;
    });
    return ok ? admin_done() : admin_error(500, "save_users_failed");
}

Response delete_user(UsersDb& db, const std::string& id) {
    if (id == ADMIN_USER_ID) return admin_error(400, "cannot_delete_admin");
    if (id == CONSOLE_USER_ID) return admin_error(400, "cannot_delete_console");
    const std::string error = db.delete_user(id);
    if (error.empty()) return admin_done();
    return admin_error(error == "not_found" ? 404 : 500, error);
}

Response get_permissions(UsersDb& db, const std::string& id) {
    const ordered_json empty{{"deny", ordered_json::array()}, {"allow", ordered_json::array()}};
    // Answered without reading the store; "protected" tells the client that these lists cannot be
    // edited, and put_permissions refuses them.
    if (id == ADMIN_USER_ID)
        return Response::json(ordered_json{{"success", true}, {"permissions", empty}, {"protected", true}});
    const auto entry = db.permissions_entry(id);
    if (!entry) return admin_error(500, "save_perms_failed");
    return Response::json(ordered_json{{"success", true}, {"permissions", *entry}});
}

// Replaces both lists at once. A list left out is stored empty, so a body with only "deny" also
// clears "allow".
Response put_permissions(UsersDb& db, const Request& req, const std::string& id) {
    if (id == ADMIN_USER_ID) return admin_error(403, "admin_protected");
    const auto body = req.json_body();
    if (!body || !body->is_object()) return admin_error(400, "invalid_payload");
    ordered_json entry = ordered_json::object();
    for (const char* key : {"deny", "allow"}) {
        const auto* list = common::json_field(*body, key);
        // One list of the wrong type rejects the whole request, and nothing has been saved by
        // then.
        if (list && !list->is_array()) return admin_error(400, "invalid_payload");
        entry[key] = ordered_json::array();
        if (list)
            for (const auto& item : *list) entry[key].push_back(common::json_text(item));
    }
    return db.set_permissions(id, entry) ? admin_done() : admin_error(500, "save_perms_failed");
}

Response legacy_error(int status, const std::string& text) {
    return Response::json(ordered_json{{"error", text}}, status);
}

// The old settings page's administrator credential: the password becomes the built-in
// administrator's (as the Users card sets it), and both go into the legacy record in
// Set_Console.txt, which seeds the administrator while users.json has none.
Response post_credentials(RouteGuards& guards, Request& req) {
    GuardRequest g = guard_request(req);
    if (!guards.logged_in(g)) return to_response(login_required());
    if (!guards._admin_api_allowed(g)) return to_response(abort_forbidden());
    try {
        const auto body = body_object(req);
        const auto* user = common::json_field(body, "username");
        const auto* pass = common::json_field(body, "password");
        if (!user || !pass) return legacy_error(400, "نام کاربری یا رمز عبور ارسال نشده است");
        std::string error;
        // Tried before anything is written, so settings that cannot be changed leave the
        // administrator's password as it was.
        if (!console_settings_for_change(&error)) return legacy_error(500, "خطا در ذخیره: " + error);
        const std::string hash = guards.users().make_hash(common::trim(common::json_text(*pass)));
        // An empty hash means that hashing failed, and it must not replace the stored one.
        if (hash.empty()) return legacy_error(500, "خطا در ذخیره: hash");
        if (!guards.users().update_user(ADMIN_USER_ID, [&](ordered_json& u) { u["password_hash"] = hash; }))
            return legacy_error(500, "خطا در ذخیره: users.json");
        const auto apply = [&](ordered_json& settings) {
            // The name goes only into the console settings; the administrator's record in the user
            // store gets just the new hash.
            settings["user"] = *user;
            settings["pass"] = hash;
        };
        if (!update_console_settings(apply, &error)) return legacy_error(500, "خطا در ذخیره: " + error);
        // Reached only after both writes succeeded; the session loses its login flag, while an
        // error return leaves it in place.
        g.session.erase("logged_in");
        return Response::json(ordered_json{{"success", "نام کاربری و رمز عبور با موفقیت ذخیره شد"}});
    } catch (const std::exception& e) {
        // Turns an exception from any step above into the same JSON error form as the other
        // failures.
        return legacy_error(500, std::string("خطا در ذخیره: ") + e.what());
    }
}

}  // namespace

void register_admin_routes(core::Router& router, RouteGuards& guards,
                           const std::filesystem::path& support_dir) {
    // The lambdas keep references to guards and its store, so both must live as long as the
    // router. support_dir is copied into its lambda and has no such tie.
    UsersDb& db = guards.users();
    router.add("GET,POST", "/api/admin/users", [&guards, &db](Request& req) {
        if (auto refused = admin_refusal(guards, req)) return std::move(*refused);
        // The route is added for two methods only, so whatever is not POST is the GET; the routes
        // below choose in the same way.
        return req.method == "POST" ? create_user(db, req) : list_users(db);
    });
    router.add("PUT,DELETE", "/api/admin/users/<user_id>", [&guards, &db](Request& req) {
        if (auto refused = admin_refusal(guards, req)) return std::move(*refused);
        const std::string id = req.param("user_id");
        return req.method == "PUT" ? update_user(db, req, id) : delete_user(db, id);
    });
    router.add("GET,PUT", "/api/admin/permissions/<user_id>", [&guards, &db](Request& req) {
        if (auto refused = admin_refusal(guards, req)) return std::move(*refused);
        const std::string id = req.param("user_id");
        return req.method == "PUT" ? put_permissions(db, req, id) : get_permissions(db, id);
    });
    router.get("/api/admin/permission_catalog", [&guards, support_dir](Request& req) {
        if (auto refused = admin_refusal(guards, req)) return std::move(*refused);
        return Response::json(ordered_json{{"success", true}, {"catalog", permission_catalog(support_dir)}});
    });
    // Goes without admin_refusal because post_credentials makes its own checks and answers in the
    // older form.
    router.post("/api/credentials", [&guards](Request& req) { return post_credentials(guards, req); });
}

}  // namespace qiv::web::shell
