/*
 * Keeps the console's accounts in users.json and their permission lists in permissions.json,
 * joined by the account id as text. The methods that edit a file hold one mutex while they load
 * the document, change their copy and write it back whole; plain lookups take no lock and return
 * copies. _ensure_default_users_and_perms creates the built-in accounts from the legacy console
 * credential and brings the permissions in line with the accounts. A new password or a disabled
 * account raises the account's session generation.
 */
#include "web/shell/users_db.hpp"

#include "web/shell/json_store.hpp"

#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace qiv::web::shell {

using nlohmann::ordered_json;

namespace {

ordered_json read_doc(const std::filesystem::path& path, const ordered_json& fallback) {
    return _read_json_cached(path, fallback);
}

// Password and PIN hashes, and who may do what: readable by the console's own account only.
bool write_doc(const std::filesystem::path& path, const ordered_json& doc) {
    return _write_json_file(path, doc, true);
}

// Anything but an array gives an empty list, and items become text: [1, null, "a"] gives ["1", "",
// "a"].
ordered_json text_list(const ordered_json& v) {
    ordered_json out = ordered_json::array();
    if (!v.is_array()) return out;
    for (const auto& item : v) out.push_back(json_text(item));
    return out;
}

std::vector<std::string> to_strings(const ordered_json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(json_text(item));
    return out;
}

// Both documents use the key `users`, but here it is an object keyed by account id and in
// users.json it is a list, so this check and has_users_list cannot stand in for each other.
bool has_perms_map(const ordered_json& db) {
    return db.is_object() && db.contains("users") && db["users"].is_object();
}

// The permissions document, or an empty one in place of a broken one.
ordered_json valid_perms(ordered_json db) {
    return has_perms_map(db) ? db : ordered_json{{"users", ordered_json::object()}};
}

bool has_users_list(const ordered_json& db) {
    return db.is_object() && db.contains("users") && db["users"].is_array();
}

}  // namespace

// Text comes back without quotes, null as empty and anything else as compact JSON. An id stored as
// the number 5 therefore matches the text "5".
std::string json_text(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return common::dumps(v, common::JsonStyle::Compact);
}

std::string user_id_text(const ordered_json& user) {
    if (!user.is_object() || !user.contains("id")) return "";
    return json_text(user["id"]);
}

bool user_enabled(const ordered_json& user) {
    // A record without the field counts as enabled, so an account is off only when the file says
    // so.
    if (!user.is_object() || !user.contains("enabled")) return true;
    return common::truthy(user["enabled"]);
}

// The restriction concerns the built-in console account alone, which needs a truthy
// `password_login`. _ensure_default_users_and_perms creates it without that field, so its password
// login starts out refused.
bool password_login_allowed(const ordered_json& user) {
    if (user_id_text(user) != CONSOLE_USER_ID) return true;
    const auto it = user.find("password_login");
    return it != user.end() && common::truthy(*it);
}

bool user_is_admin(const ordered_json& user) {
    // Defaults the other way from user_enabled: a record without the field is no administrator.
    return user.is_object() && user.contains("is_admin") && common::truthy(user["is_admin"]);
}

// Spaces around either name are ignored, but upper and lower case differ. The pointer leads into
// `db`, so it is valid only while that document lives and its list is not changed.
const ordered_json* _find_user_by_username(const ordered_json& db, std::string_view name) {
    if (!has_users_list(db)) return nullptr;
    std::string wanted = common::trim(name);
    for (const auto& user : db["users"]) {
        if (user.is_object() && user.contains("username") &&
            common::trim(json_text(user["username"])) == wanted)
            return &user;
    }
    return nullptr;
}

const ordered_json* _find_user_by_id(const ordered_json& db, std::string_view id) {
    if (!has_users_list(db)) return nullptr;
    for (const auto& user : db["users"]) {
        // A null id is skipped because json_text turns it into an empty text, which a search for
        // an empty id would then match.
        if (user.is_object() && user.contains("id") && !user["id"].is_null() && json_text(user["id"]) == id)
            return &user;
    }
    return nullptr;
}

UsersDb::UsersDb(UsersDbOptions options) : options_(std::move(options)) {}

std::filesystem::path UsersDb::users_path() const {
    return options_.support_dir / "users.json";
}
std::filesystem::path UsersDb::perms_path() const {
    return options_.support_dir / "permissions.json";
}

ordered_json UsersDb::_load_users_db() const {
    return read_doc(users_path(), {{"users", ordered_json::array()}});
}
ordered_json UsersDb::_load_perms_db() const {
    return read_doc(perms_path(), {{"users", ordered_json::object()}});
}
bool UsersDb::_save_users_db(const ordered_json& db) const {
    return write_doc(users_path(), db);
}
bool UsersDb::_save_perms_db(const ordered_json& db) const {
    return write_doc(perms_path(), db);
}

ordered_json UsersDb::console_settings() const {
    // A reader supplied in the options takes precedence; otherwise the settings file in the
    // support folder is read through the JSON cache.
    return options_.read_console_settings
               ? options_.read_console_settings()
               : _read_json_cached(runtime::settings_file_in(options_.support_dir), ordered_json::object(),
                                   [this] { return runtime::read_settings_text(options_.support_dir); });
}

UsersDb::LegacyCredential UsersDb::legacy_credential() const {
    ordered_json settings = console_settings();
    LegacyCredential c;
    if (settings.is_object()) {
        if (settings.contains("user")) c.user = common::trim(json_text(settings["user"]));
        if (settings.contains("pass")) c.pass = common::trim(json_text(settings["pass"]));
    }
    // Blank values count as missing, so the result always has a user name, and a password whenever
    // the options supply one.
    if (c.user.empty()) c.user = "admin";
    if (c.pass.empty()) c.pass = options_.defaults.last_resort_password;
    return c;
}

std::string UsersDb::legacy_password_hash(const LegacyCredential& legacy) const {
    // The credentials route stores a portable hash; older files hold the password itself.
    return common::hash_is_portable(legacy.pass) ? legacy.pass : make_hash(legacy.pass);
}

std::string UsersDb::make_hash(std::string_view text) const {
    return common::_mk_hash(text, options_.hash_iterations);
}

// Works on copies of both documents and writes each at the end only if it changed, so a run that
// finds everything in order leaves the files alone.
void UsersDb::_ensure_default_users_and_perms() {
    std::lock_guard lock(mu_);
    ordered_json users_db = _load_users_db();
    ordered_json perms_db = _load_perms_db();
    bool write_users = false, write_perms = false;
    if (!has_users_list(users_db)) {
        users_db = {{"users", ordered_json::array()}};
        write_users = true;
    }
    if (!has_perms_map(perms_db)) {
        perms_db = {{"users", ordered_json::object()}};
        write_perms = true;
    }

    // Hashing is slow, so the legacy hash is made only when a record needs it.
    const LegacyCredential legacy = legacy_credential();
    std::optional<std::string> legacy_hash;
    auto password_hash = [&] {
        if (!legacy_hash) legacy_hash = legacy_password_hash(legacy);
        return *legacy_hash;
    };

    auto& users = users_db["users"];
    for (auto& user : users) {
        if (!user.is_object() || !user.contains("username") ||
            common::trim(json_text(user["username"])) != legacy.user)
            continue;
        // Mixing a stored value with a temporary makes the conditional yield a copy, so `stored`
        // does not change when the field is assigned below.
        const auto& stored = user.contains("password_hash") ? user["password_hash"] : ordered_json();
        if (!stored.is_string() || !common::hash_is_verifiable(stored.get<std::string>())) {
            user["password_hash"] = password_hash();
            // The PIN is cleared together with the password, so this account has no PIN until one
            // is set again.
            user["pin_hash"] = nullptr;
            write_users = true;
            common::log("admin hash was unverifiable on this runtime (scrypt) - reset to portable pbkdf2");
        }
        // Only the first account with the legacy name is looked at, the same one that
        // _find_user_by_username returns.
        break;
    }
    // Both lookups must fail. An administrator who was renamed still has the id, and an account
    // that already bears the legacy name must not get a double.
    if (!_find_user_by_username(users_db, legacy.user) && !_find_user_by_id(users_db, ADMIN_USER_ID)) {
        users.push_back({{"id", ADMIN_USER_ID},
                         {"username", legacy.user},
                         {"password_hash", password_hash()},
                         {"pin_hash", nullptr},
                         {"is_admin", true},
                         {"enabled", true}});
        write_users = true;
    }
    // Looked up by id alone, so a console account that was renamed is not created a second time.
    if (!_find_user_by_id(users_db, CONSOLE_USER_ID)) {
        users.push_back({{"id", CONSOLE_USER_ID},
                         {"username", CONSOLE_USERNAME},
                         {"password_hash", password_hash()},
                         {"pin_hash", make_hash(options_.defaults.console_pin)},
                         {"is_admin", false},
                         {"enabled", true}});
        write_users = true;
    }

    try {
        const auto& stored = perms_db["users"];
        // Built anew from the account list: accounts without an entry get empty lists, and entries
        // whose account is gone are dropped because nothing copies them over.
        ordered_json rebuilt = ordered_json::object();
        for (const auto& user : users) {
            if (!user.is_object() || !user.contains("id") || user["id"].is_null()) continue;
            std::string id = json_text(user["id"]);
            ordered_json entry = {{"deny", ordered_json::array()}, {"allow", ordered_json::array()}};
            if (stored.contains(id) && stored[id].is_object()) {
                const auto& old = stored[id];
                entry["deny"] = text_list(old.contains("deny") ? old["deny"] : ordered_json());
                entry["allow"] = text_list(old.contains("allow") ? old["allow"] : ordered_json());
            }
            rebuilt[id] = std::move(entry);
        }
        if (rebuilt != stored) {
            perms_db["users"] = std::move(rebuilt);
            write_perms = true;
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error reconciling permissions DB: ") + e.what());
    }

    if (write_users) _save_users_db(users_db);
    if (write_perms) _save_perms_db(perms_db);
}

std::optional<ordered_json> UsersDb::find_user_by_id(std::string_view id) const {
    auto db = _load_users_db();
    // The record is returned by value because the pointer leads into `db`, which ends with this
    // function.
    if (const auto* user = _find_user_by_id(db, id)) return *user;
    return std::nullopt;
}

std::optional<ordered_json> UsersDb::find_user_by_username(std::string_view name) const {
    auto db = _load_users_db();
    if (const auto* user = _find_user_by_username(db, name)) return *user;
    return std::nullopt;
}

UserPermissions UsersDb::_get_user_permissions(std::string_view user_id) const {
    UserPermissions out;
    auto db = _load_perms_db();
    // An unknown account or a damaged document gives two empty lists, the same answer as for an
    // account with no entries.
    if (!db.is_object() || !db.contains("users") || !db["users"].is_object()) return out;
    const auto& users = db["users"];
    auto it = users.find(std::string(user_id));
    if (it == users.end() || !it->is_object()) return out;
    if (it->contains("deny") && (*it)["deny"].is_array()) out.deny = to_strings((*it)["deny"]);
    if (it->contains("allow") && (*it)["allow"].is_array()) out.allow = to_strings((*it)["allow"]);
    return out;
}

bool UsersDb::_is_allowed(std::string_view user_id, std::string_view resource_id) const {
    // This shortcut goes by the built-in id, not by the `is_admin` flag. For everyone else only
    // the deny list is passed on; the allow list plays no part in the decision.
    if (user_id == ADMIN_USER_ID) return true;
    return resource_allowed(user_id, _get_user_permissions(user_id).deny, resource_id);
}

// `change` edits a loaded copy while the mutex is held, and nothing reaches the disk unless the
// save at the end runs. False means an unknown id, a broken document, a record that is no longer
// an object, or a failed write.
bool UsersDb::update_user(std::string_view id, const std::function<void(ordered_json&)>& change) {
    std::lock_guard lock(mu_);
    auto db = _load_users_db();
    if (!has_users_list(db)) return false;
    for (auto& user : db["users"]) {
        if (user.is_object() && user.contains("id") && !user["id"].is_null() && json_text(user["id"]) == id) {
            const ordered_json before = user;
            change(user);
            if (!user.is_object()) return false;
            const bool new_password =
                before.value("password_hash", ordered_json()) != user.value("password_hash", ordered_json());
            const bool disabled = user_enabled(before) && !user_enabled(user);
            // Counted from the record as it was before `change`: generation 3 becomes 4, a missing
            // one becomes 1. A generation set by `change` itself stays only when neither condition
            // holds, which is what end_sessions relies on.
            if (new_password || disabled) user["session_generation"] = user_session_generation(before) + 1;
            return _save_users_db(db);
        }
    }
    return false;
}

// Returns an empty text on success and an error code otherwise. `user` must be an object, as
// value() throws on any other type.
std::string UsersDb::create_user(const ordered_json& user) {
    std::lock_guard lock(mu_);
    auto db = _load_users_db();
    if (!has_users_list(db)) db = {{"users", ordered_json::array()}};
    if (_find_user_by_username(db, json_text(user.value("username", ordered_json()))))
        return "username_exists";
    const std::string id = user_id_text(user);
    // The id links the two files, so a second account with the same id would share the first one's
    // permissions.
    if (_find_user_by_id(db, id)) return "id_exists";
    db["users"].push_back(user);
    if (!_save_users_db(db)) return "save_users_failed";
    auto perms = valid_perms(_load_perms_db());
    // An entry already stored under this id is kept as it is, and the new account takes it over.
    if (perms["users"].contains(id)) return "";
    perms["users"][id] = {{"deny", ordered_json::array()}, {"allow", ordered_json::array()}};
    if (_save_perms_db(perms)) return "";
    // The new account was appended, so the last item is the one to take back: without a
    // permissions entry it must not remain in users.json.
    db["users"].erase(db["users"].size() - 1);
    _save_users_db(db);
    return "save_perms_failed";
}

std::string UsersDb::delete_user(std::string_view id) {
    std::lock_guard lock(mu_);
    auto db = _load_users_db();
    if (!has_users_list(db)) return "not_found";
    auto& users = db["users"];
    const auto before = users.size();
    // Runs from the end so that erasing an item does not shift those still to be visited, and so
    // removes every record with this id. The test comes before the decrement, so the unsigned
    // index stops at 0 and an empty list is never entered.
    for (std::size_t i = users.size(); i-- > 0;) {
        if (users[i].is_object() && users[i].contains("id") && !users[i]["id"].is_null() &&
            json_text(users[i]["id"]) == id)
            users.erase(i);
    }
    if (users.size() == before) return "not_found";
    if (!_save_users_db(db)) return "save_users_failed";
    // The account is already gone from users.json at this point, so "save_perms_failed" means only
    // that its permissions entry remains. _ensure_default_users_and_perms drops such an entry when
    // it next runs.
    auto perms = _load_perms_db();
    if (has_perms_map(perms)) {
        perms["users"].erase(std::string(id));
        if (!_save_perms_db(perms)) return "save_perms_failed";
    }
    return "";
}

std::optional<ordered_json> UsersDb::permissions_entry(std::string_view id) {
    std::lock_guard lock(mu_);
    auto perms = valid_perms(_load_perms_db());
    auto& users = perms["users"];
    const std::string key(id);
    // Reading can also write: a missing or damaged entry is created with empty lists and saved. A
    // nullopt therefore means that this save failed, not that the account is unknown.
    if (!users.contains(key) || !users[key].is_object()) {
        users[key] = {{"deny", ordered_json::array()}, {"allow", ordered_json::array()}};
        if (!_save_perms_db(perms)) return std::nullopt;
    }
    const auto& entry = users[key];
    return ordered_json{{"deny", text_list(entry.value("deny", ordered_json()))},
                        {"allow", text_list(entry.value("allow", ordered_json()))}};
}

bool UsersDb::set_permissions(std::string_view id, const ordered_json& entry) {
    std::lock_guard lock(mu_);
    auto perms = valid_perms(_load_perms_db());
    // Replaces the entry whole and stores it as given; it neither merges the old lists nor checks
    // that the account exists.
    perms["users"][std::string(id)] = entry;
    return _save_perms_db(perms);
}

// Takes no lock itself, since update_user holds the mutex around the callback. The password is
// unchanged, so the number set here is raised once, not twice.
bool UsersDb::end_sessions(std::string_view id) {
    return update_user(
        id, [](ordered_json& user) { user["session_generation"] = user_session_generation(user) + 1; });
}

bool is_pin_format(std::string_view pin) {
    // Four to six digits: "1234" passes, "123" and "12a4" do not. The unsigned char matters
    // because isdigit is undefined for negative values, which bytes beyond ASCII can have.
    return pin.size() >= 4 && pin.size() <= 6 &&
           std::all_of(pin.begin(), pin.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

long long user_session_generation(const ordered_json& user) {
    if (!user.is_object()) return 0;
    auto it = user.find("session_generation");
    // A missing or non-integer value reads as 0, so records stored without the field start at
    // generation 0.
    return it != user.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace qiv::web::shell
