#pragma once
// The `web_session` record carried in the signed cookie, and the key that signs it.
// Fields: user_id, username, is_admin, logged_in (the legacy flag), pin_locked,
// admin_panel_unlocked, language, session_generation (the user's when the session began).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <string>

namespace qiv::web::shell {

// The cookie lasts this long from when it was last sent; it is re-sent only when the record
// changes.
inline constexpr std::chrono::seconds SESSION_LIFETIME{31 * 24 * 3600};

std::string session_user_id(const nlohmann::json& session);  // "" when none
bool session_flag(const nlohmann::json& session, const char* key);

// user_id, username (text), is_admin (bool), logged_in true and the user's session_generation.
void _set_session_user(nlohmann::json& session, const nlohmann::ordered_json& user);
// True when the session began under the user's current session generation.
bool session_current(const nlohmann::json& session, const nlohmann::ordered_json& user);
// Removes user_id, username, is_admin, pin_locked, logged_in and session_generation; language stays.
void _clear_session_user(nlohmann::json& session);

// support_dir/web_secret.key: a file of at least 32 bytes is the key as it is; otherwise 32
// new random bytes are written to it (mode 0600). When it cannot be written the new key
// serves this run only.
std::string load_session_key(const std::filesystem::path& support_dir);

}  // namespace qiv::web::shell
