/*
 * Exercises the access guards against a user database and a session in JSON, without HTTP. A guard
 * gets the peer address and the session, decides, and may rewrite the session: a loopback peer
 * becomes the console user, a disabled or deleted user loses the login, and an outdated admin flag
 * is corrected. The tests therefore check both the answer and the session left behind. The last
 * test covers the PIN lock, which holds for the local kiosk across sessions.
 */
#include "users_fixture.hpp"

#include "web/shell/session_record.hpp"

namespace qiv::web::shell::test {
namespace {

class RouteGuardsTest : public UsersFixture {
protected:
    RouteGuardsTest() {
        add_user("user_1", "ali", "pw", false, true, {"card.music"});
        // The permission rows rest on these lists: card.music.speakers.12 is refused although
        // card.music stands in the other list, while card.relay.3, named in neither, is allowed.
        set_deny("user_1", {"card.music"}, {"card.music.speakers.12"});
        // The last flag is off for this user alone, which is what makes a cookie for user_2
        // useless.
        add_user("user_2", "off", "pw", false, false);
        add_user("user_3", "boss", "pw", false, true);  // was an administrator
    }
    // Builds the cookie content directly, without a login, so it can claim things the user record
    // does not support, such as is_admin for user_3.
    static json session_of(const std::string& id, bool is_admin = false) {
        return {{"user_id", id}, {"username", id}, {"is_admin", is_admin}, {"logged_in", true}};
    }
};

// Names the guard a row calls, so that one table can compare their answers for the same kind of
// session.
enum class Guard { Login, Permission, Admin, Backup, Alert, Rbac, LoggedIn, Pbx };

TEST_F(RouteGuardsTest, DecisionTable) {
    struct Case {
        const char* name;
        const char* peer;
        json session;
        Guard guard;
        const char* resource;
        bool expected;
        const char* user_after;  // session user_id afterwards
    };
    // The address decides first: loopback in IPv4, IPv6 or mapped form turns into the console even
    // over an admin session. A remote console session is weaker than the local one: it gets
    // neither backup nor PBX access. An unlocked panel opens the admin and PBX guards, but only
    // together with a login, as the last row shows.
    const Case cases[] = {
        {"loopback without cookie is the console", "127.0.0.1", json::object(), Guard::Login, "", true,
         "console"},
        {"mapped loopback", "::FFFF:127.0.0.1", json::object(), Guard::Rbac, "", true, "console"},
        {"IPv6 loopback", "::1", json::object(), Guard::Alert, "", true, "console"},
        {"local admin session switched to console", "127.0.0.1", session_of("admin", true), Guard::Rbac, "",
         true, "console"},
        {"remote without cookie", "192.168.1.20", json::object(), Guard::Login, "", false, ""},
        {"remote alert needs a login", "192.168.1.20", json::object(), Guard::Alert, "", false, ""},
        {"console's own LAN address is not local", "10.0.0.5", json::object(), Guard::Login, "", false, ""},
        {"prefix deny beats allow", "192.168.1.20", session_of("user_1"), Guard::Permission,
         "card.music.speakers.12", false, "user_1"},
        {"other card allowed", "192.168.1.20", session_of("user_1"), Guard::Permission, "card.relay.3", true,
         "user_1"},
        {"admin always allowed", "192.168.1.20", session_of("admin", true), Guard::Permission, "card.music.x",
         true, "admin"},
        {"disabled user's cookie", "192.168.1.20", session_of("user_2"), Guard::Login, "", false, ""},
        {"disabled user's legacy flag", "192.168.1.20", session_of("user_2"), Guard::LoggedIn, "", false, ""},
        {"deleted user's cookie", "192.168.1.20", session_of("user_9"), Guard::Rbac, "", false, ""},
        {"demoted admin's cookie", "192.168.1.20", session_of("user_3", true), Guard::Admin, "", false,
         "user_3"},
        {"admin API for admin", "192.168.1.20", session_of("admin", true), Guard::Admin, "", true, "admin"},
        {"console with unlocked panel", "192.168.1.20",
         json{{"user_id", "console"}, {"logged_in", true}, {"admin_panel_unlocked", true}}, Guard::Admin, "",
         true, "console"},
        {"backup for local console", "127.0.0.1", json::object(), Guard::Backup, "", true, "console"},
        {"backup for remote console", "192.168.1.20", session_of("console"), Guard::Backup, "", false,
         "console"},
        {"backup for plain user", "192.168.1.20", session_of("user_1"), Guard::Backup, "", false, "user_1"},
        {"legacy flag of a live user", "192.168.1.20", session_of("user_1"), Guard::LoggedIn, "", true,
         "user_1"},
        {"PBX admin: local console", "127.0.0.1", json::object(), Guard::Pbx, "", true, "console"},
        {"PBX admin: remote console", "192.168.1.20", session_of("console"), Guard::Pbx, "", false,
         "console"},
        {"PBX admin: plain user", "192.168.1.20", session_of("user_1"), Guard::Pbx, "", false, "user_1"},
        {"PBX admin: plain user with unlocked panel", "192.168.1.20",
         json{{"user_id", "user_1"}, {"logged_in", true}, {"admin_panel_unlocked", true}}, Guard::Pbx, "",
         true, "user_1"},
        {"PBX admin: demoted admin", "192.168.1.20", session_of("user_3", true), Guard::Pbx, "", false,
         "user_3"},
        {"PBX admin: no login", "192.168.1.20", json{{"admin_panel_unlocked", true}}, Guard::Pbx, "", false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the guards write to the session and the table is const.
        json session = c.session;
        GuardRequest req{c.peer, session};
        // Starts as false, so a Guard value without a branch below would fail the rows that expect
        // access.
        bool got = false;
        switch (c.guard) {
            case Guard::Login:
                got = guards->require_login(req);
                break;
            case Guard::Permission:
                got = guards->require_permission(req, c.resource);
                break;
            case Guard::Admin:
                got = guards->_admin_api_allowed(req);
                break;
            case Guard::Backup:
                got = guards->_backup_api_allowed(req);
                break;
            case Guard::Alert:
                got = guards->ensure_alert_access(req);
                break;
            case Guard::Rbac:
                got = guards->_ensure_rbac_access(req);
                break;
            case Guard::LoggedIn:
                got = guards->logged_in(req);
                break;
            case Guard::Pbx:
                got = guards->_asterisk_admin_allowed(req);
                break;
        }
        EXPECT_EQ(got, c.expected);
        // Checks the side effect: a loopback row must end as console, and a disabled or deleted
        // user must end with no user id, while a user who is merely refused stays logged in.
        EXPECT_EQ(session_user_id(session), c.user_after);
    }
}

TEST_F(RouteGuardsTest, GuardsFollowTheUserRecordAtOnce) {
    // The same session object goes through both calls, so only the change of the record can
    // explain the different answer.
    json session = session_of("user_1");
    GuardRequest req{"192.168.1.20", session};
    ASSERT_TRUE(guards->require_login(req));
    db->update_user("user_1", [](ordered_json& u) { u["enabled"] = false; });
    EXPECT_FALSE(guards->require_login(req));
    // The refusal also clears the login from the session, so enabling the user again does not
    // revive this cookie.
    EXPECT_FALSE(session.contains("logged_in"));

    json boss = session_of("user_3", true);
    // The cookie claims admin while the record says otherwise; the record wins.
    GuardRequest breq{"192.168.1.20", boss};
    EXPECT_FALSE(guards->_admin_api_allowed(breq));
    EXPECT_FALSE(boss["is_admin"].get<bool>());  // the cookie follows the record
}

TEST_F(RouteGuardsTest, DisabledConsoleUserGetsNoAutoLogin) {
    // Makes sure the console record exists for the update that follows.
    db->_ensure_default_users_and_perms();
    db->update_user("console", [](ordered_json& u) { u["enabled"] = false; });
    // An admin session on loopback would normally be switched to console, as the decision table
    // shows. With that user disabled, the call must fail and leave the session as it was.
    json session = session_of("admin", true);
    GuardRequest req{"127.0.0.1", session};
    EXPECT_FALSE(guards->ensure_localhost_session(req));
    EXPECT_EQ(session_user_id(session), "admin");
}

TEST_F(RouteGuardsTest, PinLockRefusesChangesUntilUnlocked) {
    json session = json::object();
    GuardRequest req{"127.0.0.1", session};
    // Logs the empty loopback session in as console, so the lock is set on a kiosk session.
    ASSERT_TRUE(guards->require_login(req));
    // The baseline: the same request passes before the lock, so the refusals below are due to the
    // lock.
    EXPECT_FALSE(guards->pin_lock_refusal(req, "POST", "/api/settings").has_value());
    guards->set_pin_locked(req, true);

    struct Case {
        const char* method;
        const char* path;
        bool refused;
    };
    // Reading stays possible and changes are refused. The exceptions are narrow: unlock and logout
    // pass, but login and the admin password check are refused although they also lie under
    // /api/auth.
    const Case cases[] = {
        {"POST", "/api/settings", true},     {"DELETE", "/api/users/x", true},
        {"POST", "/api/auth/login", true},   {"POST", "/api/auth/verify-admin-password", true},
        {"GET", "/api/settings", false},     {"POST", "/api/auth/pin/unlock", false},
        {"POST", "/api/auth/logout", false}, {"GET", "/logout", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto refusal = guards->pin_lock_refusal(req, c.method, c.path);
        EXPECT_EQ(refusal.has_value(), c.refused);
        if (refusal) {
            EXPECT_EQ(refusal->status, 403);
            // Compared as parsed JSON, so spacing and key order do not matter.
            EXPECT_EQ(json::parse(refusal->body),
                      json::parse(R"({"success": false, "error": "pin_locked"})"));
        }
    }

    // Dropping the cookie does not unlock the kiosk.
    json fresh = json::object();
    GuardRequest again{"127.0.0.1", fresh};
    // Logging in from an empty session must bring the lock back, which means it is kept outside
    // the cookie.
    ASSERT_TRUE(guards->require_login(again));
    EXPECT_TRUE(fresh["pin_locked"].get<bool>());
    EXPECT_TRUE(guards->pin_lock_refusal(again, "POST", "/api/settings").has_value());
    // A remote user is not held by the kiosk's lock.
    json remote = session_of("user_1");
    GuardRequest other{"192.168.1.20", remote};
    EXPECT_FALSE(guards->pin_lock_refusal(other, "POST", "/api/settings").has_value());

    // Unlocking through the second session works although the lock was set through the first.
    guards->set_pin_locked(again, false);
    EXPECT_FALSE(guards->pin_lock_refusal(again, "POST", "/api/settings").has_value());
}

}  // namespace
}  // namespace qiv::web::shell::test
