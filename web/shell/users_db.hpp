#pragma once
// users.json and permissions.json of the support directory: reading, writing, lookups and the
// seeding that keeps the built-in users ("admin", "console") and one permission entry per user.
//
// UsersDb serialises its own read-modify-write cycles (seeding, user updates) with a mutex so a
// seeding on one request thread cannot drop a change made on another.
#include "web/shell/credential_defaults.hpp"
#include "common/password_hash.hpp"
#include "web/shell/permissions.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::web::shell {

inline constexpr std::string_view CONSOLE_USER_ID = "console";
inline constexpr std::string_view CONSOLE_USERNAME = "console";
inline constexpr std::string_view ADMIN_USER_ID = "admin";

struct UsersDbOptions {
    std::filesystem::path support_dir;
    CredentialDefaults defaults = credential_defaults();
    int hash_iterations = common::PBKDF2_DEFAULT_ITERATIONS;  // of new hashes
    // The settings record (for the legacy `user` and `pass`); null: support_dir/Set_Console.txt.
    std::function<nlohmann::ordered_json()> read_console_settings;
};

// A value as text: strings as they are, null as "", anything else as compact JSON.
std::string json_text(const nlohmann::ordered_json& value);
// A user record field read the lenient way the files allow.
std::string user_id_text(const nlohmann::ordered_json& user);  // "" when missing or null
bool user_enabled(const nlohmann::ordered_json& user);         // missing counts as true
bool user_is_admin(const nlohmann::ordered_json& user);
// `session_generation` of the record (0 when missing): a session cookie made under another
// generation no longer counts.
long long user_session_generation(const nlohmann::ordered_json& user);
// 4 to 6 digits.
bool is_pin_format(std::string_view pin);
// Whether the user's password opens the account: the kiosk's own user logs in by itself on the
// console, and by password only once an administrator gave it one of its own (`password_login`).
bool password_login_allowed(const nlohmann::ordered_json& user);

// First match in a loaded users_db, or null.
const nlohmann::ordered_json* _find_user_by_username(const nlohmann::ordered_json& db, std::string_view name);
const nlohmann::ordered_json* _find_user_by_id(const nlohmann::ordered_json& db, std::string_view id);

class UsersDb {
public:
    explicit UsersDb(UsersDbOptions options);

    std::filesystem::path users_path() const;
    // The settings record (Set_Console.txt unless the options give a reader); {} when unreadable.
    nlohmann::ordered_json console_settings() const;
    std::filesystem::path perms_path() const;
    const CredentialDefaults& defaults() const { return options_.defaults; }

    // Contents with the defaults {"users": []} and {"users": {}} when missing or unreadable.
    nlohmann::ordered_json _load_users_db() const;
    nlohmann::ordered_json _load_perms_db() const;
    // Atomic writes with indent 2; true on success.
    bool _save_users_db(const nlohmann::ordered_json& db) const;
    bool _save_perms_db(const nlohmann::ordered_json& db) const;

    void _ensure_default_users_and_perms();

    std::optional<nlohmann::ordered_json> find_user_by_id(std::string_view id) const;
    std::optional<nlohmann::ordered_json> find_user_by_username(std::string_view name) const;

    UserPermissions _get_user_permissions(std::string_view user_id) const;
    bool _is_allowed(std::string_view user_id, std::string_view resource_id) const;

    // A new hash with the configured iteration count.
    std::string make_hash(std::string_view text) const;

    // Read-modify-write of one user record (by id) under the lock; false when the user is
    // missing or the file cannot be written. A new password or disabling the user ends the
    // user's sessions.
    bool update_user(std::string_view id, const std::function<void(nlohmann::ordered_json&)>& change);
    // Ends every session of the user (logout): cookies made before no longer count.
    bool end_sessions(std::string_view id);

    // Appends a user record (with `id` and `username`) and gives it an empty permissions entry
    // unless it has one. "" on success, else the error code: "username_exists", "id_exists",
    // "save_users_failed", or "save_perms_failed" (the user is then removed again).
    std::string create_user(const nlohmann::ordered_json& user);
    // Removes the user and its permissions entry; "" or "not_found", "save_users_failed",
    // "save_perms_failed".
    std::string delete_user(std::string_view id);
    // The user's {deny, allow}; a missing entry is made and saved first (nullopt when that save
    // fails).
    std::optional<nlohmann::ordered_json> permissions_entry(std::string_view id);
    // Replaces the user's entry; false when it cannot be saved.
    bool set_permissions(std::string_view id, const nlohmann::ordered_json& entry);

private:
    struct LegacyCredential {
        std::string user;
        std::string pass;
    };
    LegacyCredential legacy_credential() const;
    std::string legacy_password_hash(const LegacyCredential& legacy) const;

    UsersDbOptions options_;
    std::mutex mu_;  // one read-modify-write of the two files at a time
};

}  // namespace qiv::web::shell
