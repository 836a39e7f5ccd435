/*
 * Gives each test its own directory with a user database and route guards over it, plus helpers
 * that write users and permissions through the database's own load and save calls. The helpers
 * seed first, so the built-in accounts exist beside whatever a test adds. A test can change
 * `settings` at any time, because the database reads them through a callback.
 */
#pragma once
// A support directory with a UsersDb over it; cheap hashes so seeding stays fast.
#include "common/fs.hpp"
#include "common/json.hpp"
#include "tests/support/test_paths.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/users_db.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace qiv::web::shell::test {

using nlohmann::json;
using nlohmann::ordered_json;

inline CredentialDefaults test_defaults() {
    return {"907318", "1234", "admin"};
}

class UsersFixture : public ::testing::Test {
protected:
    UsersFixture() { rebuild(); }

    void rebuild() {
        // The guards are built on *db, so they go before the database they refer to is replaced.
        guards.reset();
        UsersDbOptions o;
        o.support_dir = dir.path();
        o.defaults = test_defaults();
        o.hash_iterations = 1000;
        o.read_console_settings = [this] { return settings; };
        db = std::make_unique<UsersDb>(o);
        guards = std::make_unique<RouteGuards>(*db);
    }

    ordered_json users() { return db->_load_users_db(); }
    ordered_json perms() { return db->_load_perms_db(); }

    // Adds a user with `password` (cheap hash) and the given deny list.
    void add_user(const std::string& id, const std::string& name, const std::string& password, bool admin,
                  bool enabled, ordered_json deny = ordered_json::array()) {
        db->_ensure_default_users_and_perms();
        auto u = users();
        u["users"].push_back({{"id", id},
                              {"username", name},
                              {"password_hash", common::_mk_hash(password, 1000)},
                              {"pin_hash", nullptr},
                              {"is_admin", admin},
                              {"enabled", enabled}});
        ASSERT_TRUE(db->_save_users_db(u));
        auto p = perms();
        p["users"][id] = {{"deny", deny}, {"allow", ordered_json::array()}};
        ASSERT_TRUE(db->_save_perms_db(p));
    }

    void set_deny(const std::string& id, ordered_json deny, ordered_json allow = ordered_json::array()) {
        db->_ensure_default_users_and_perms();
        auto p = perms();
        // Replaces the user's whole entry; earlier deny and allow lists are not merged in.
        p["users"][id] = {{"deny", deny}, {"allow", allow}};
        ASSERT_TRUE(db->_save_perms_db(p));
    }

    // Declared first and so destroyed last, after the guards and the database that use it.
    qiv::test::TempDir dir{"qiv-users"};
    ordered_json settings = {{"user", "admin"}, {"pass", "907318"}};
    std::unique_ptr<UsersDb> db;
    std::unique_ptr<RouteGuards> guards;
};

}  // namespace qiv::web::shell::test
