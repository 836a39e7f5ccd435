/*
 * Reads, fills and clears the login part of a JSON session record, and loads the key file used for
 * signing. `_set_session_user` stores the user's session generation with the identity, and
 * `session_current` later compares the two, so a change of the user's generation ends the sessions
 * begun before it. `session_user_id` and `session_flag` treat a record of the wrong shape as one
 * with nobody logged in.
 */
#include "web/shell/session_record.hpp"

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/log.hpp"
#include "web/shell/users_db.hpp"

#include <nlohmann/json.hpp>

namespace qiv::web::shell {

std::string session_user_id(const nlohmann::json& session) {
    if (!session.is_object()) return "";
    auto it = session.find("user_id");
    if (it == session.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

bool session_flag(const nlohmann::json& session, const char* key) {
    if (!session.is_object()) return false;
    auto it = session.find(key);
    return it != session.end() && it->is_boolean() && it->get<bool>();
}

void _set_session_user(nlohmann::json& session, const nlohmann::ordered_json& user) {
    if (!session.is_object()) session = nlohmann::json::object();
    session["user_id"] = user_id_text(user);
    // A missing or non-text username is stored as "", so the field is text in each record written
    // here.
    const auto name = user.contains("username") ? user["username"] : nlohmann::ordered_json();
    session["username"] = name.is_string() ? name.get<std::string>() : std::string();
    session["is_admin"] = user_is_admin(user);
    session["logged_in"] = true;
    session["session_generation"] = user_session_generation(user);
}

bool session_current(const nlohmann::json& session, const nlohmann::ordered_json& user) {
    // Cookies from before generations existed count as generation 0.
    long long generation = 0;
    if (session.is_object()) {
        auto it = session.find("session_generation");
        if (it != session.end()) {
            // A generation that is present but not a whole number, such as "3" or 1.5, makes the
            // session stale instead of counting as 0.
            if (!it->is_number_integer()) return false;
            generation = it->get<long long>();
        }
    }
    return generation == user_session_generation(user);
}

void _clear_session_user(nlohmann::json& session) {
    if (!session.is_object()) return;
    for (const char* key :
         {"user_id", "username", "is_admin", "pin_locked", "logged_in", "session_generation"})
        session.erase(key);
}

std::string load_session_key(const std::filesystem::path& support_dir) {
    const auto path = support_dir / "web_secret.key";
    if (auto existing = common::read_file(path); existing && existing->size() >= 32) return *existing;
    // Reached when the file is missing, unreadable or shorter than 32 bytes; a new key invalidates
    // the cookies signed with the old one.
    std::string key = common::random_bytes(32);
    common::ensure_dir(support_dir);
    if (!common::write_store(path, key, nullptr, 0600))
        common::log("⚠️ web_secret.key could not be written; sessions end at restart");
    return key;
}

}  // namespace qiv::web::shell
