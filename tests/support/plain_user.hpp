#pragma once
// A user "ali" (password "pw-7") who may log in but is no administrator, in users.json of
// `support` beside the default users.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/password_hash.hpp"
#include "web/shell/users_db.hpp"

namespace qiv::test {

inline void add_plain_user(const std::filesystem::path& support) {
    web::shell::UsersDbOptions o;
    o.support_dir = support;
    o.hash_iterations = 1000;
    web::shell::UsersDb db(o);
    db._ensure_default_users_and_perms();
    auto users = db._load_users_db();
    users["users"].push_back({{"id", "user_7"},
                              {"username", "ali"},
                              {"password_hash", common::_mk_hash("pw-7", 1000)},
                              {"pin_hash", nullptr},
                              {"is_admin", false},
                              {"enabled", true}});
    ASSERT_TRUE(db._save_users_db(users));
}

}  // namespace qiv::test
