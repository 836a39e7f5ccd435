/*
 * Calls the authentication handlers as plain methods, with no HTTP server between: a test builds
 * an AuthRequest, passes it to AuthRoutes and checks the AuthAnswer that comes back. The requests
 * share one session object, so what a handler writes there is seen by the next call, and a test
 * starts over by assigning a new session. User records are changed through the fixture's database
 * between calls, and the handlers must act on the changed records.
 */
#include "users_fixture.hpp"

#include "common/proc.hpp"
#include "common/text.hpp"
#include "web/shell/auth_routes.hpp"
#include "web/shell/session_record.hpp"

namespace qiv::web::shell::test {
namespace {

// The peer address alone changes who is calling: with an empty session, kLocal is taken for the
// console user and kRemote for nobody.
constexpr const char* kRemote = "192.168.1.20";
constexpr const char* kLocal = "127.0.0.1";

class AuthRoutesTest : public UsersFixture {
protected:
    // The base fixture is constructed first, so guards can be dereferenced here.
    AuthRoutesTest() : routes(std::make_unique<AuthRoutes>(*guards)) {}

    // Takes a pointer to member, so one helper serves the handlers that read a body. The three
    // empty options are the places login_page() fills with next, user and pass.
    AuthAnswer call(AuthAnswer (AuthRoutes::*route)(AuthRequest&), const char* peer, const std::string& body,
                    const char* method = "POST") {
        AuthRequest req{peer, session, method, std::nullopt, std::nullopt, std::nullopt, body};
        return (routes.get()->*route)(req);
    }
    // A user name makes this a submitted form, and without one it is a plain view of the page.
    // Braced values are evaluated left to right, so the method is chosen before user is moved
    // from.
    AuthAnswer login_page(const char* peer, std::optional<std::string> next,
                          std::optional<std::string> user = {}, std::optional<std::string> pass = {}) {
        AuthRequest req{
            peer, session, user ? "POST" : "GET", std::move(next), std::move(user), std::move(pass), ""};
        return routes->login_page(req);
    }
    static json body(const AuthAnswer& a) { return json::parse(a.body); }
    // Compares parsed values, so spacing and key order in the answer do not matter, but an extra
    // or absent key fails.
    static void expect(const AuthAnswer& a, int status, const char* json_text) {
        EXPECT_EQ(a.status, status);
        EXPECT_EQ(body(a), json::parse(json_text)) << a.body;
    }

    // Requests refer to this object and do not copy it, which is how the tests can read pin_locked
    // or user_id after a call.
    json session = json::object();
    std::unique_ptr<AuthRoutes> routes;
};

TEST_F(AuthRoutesTest, PinUnlockRules) {
    ASSERT_TRUE(call(&AuthRoutes::pin_lock, kLocal, "").status == 200);
    // A letter, seven digits, three digits, nothing and a blank inside are format errors with 400.
    // A well-formed but wrong PIN is a 401 below.
    for (const char* pin : {"12345a", "1234567", "123", "", "12 34"}) {
        SCOPED_TRACE(pin);
        expect(call(&AuthRoutes::pin_unlock, kLocal, json{{"pin", pin}}.dump()), 400,
               R"({"success": false, "error": "invalid_pin_format"})");
    }
    expect(call(&AuthRoutes::pin_unlock, kLocal, R"({"pin": "9999"})"), 401,
           R"({"success": false, "error": "invalid_pin"})");
    // A wrong PIN must leave the lock on. Blanks around the right one are cut off, while the blank
    // inside "12 34" was refused.
    EXPECT_TRUE(session["pin_locked"].get<bool>());
    expect(call(&AuthRoutes::pin_unlock, kLocal, R"({"pin": " 1234 "})"), 200,
           R"({"success": true, "pin_locked": false})");

    expect(call(&AuthRoutes::pin_lock, kRemote, ""), 403, R"({"success": false, "error": "localhost_only"})");
    // Without a local console user the lock is for the console user only.
    db->update_user("console", [](ordered_json& u) { u["enabled"] = false; });
    // With the console user disabled, loopback no longer gives an identity and the session
    // decides: a logged-in administrator gets 403, an empty session 401.
    session = {{"user_id", "admin"}, {"logged_in", true}};
    expect(call(&AuthRoutes::pin_lock, kLocal, ""), 403,
           R"({"success": false, "error": "not_console_user"})");
    session = json::object();
    expect(call(&AuthRoutes::pin_lock, kLocal, ""), 401, R"({"success": false, "error": "not_logged_in"})");
}

TEST_F(AuthRoutesTest, WithoutStoredPinTheDefaultUnlocksOnceAndIsStored) {
    db->_ensure_default_users_and_perms();
    db->update_user("console", [](ordered_json& u) { u["pin_hash"] = nullptr; });
    expect(call(&AuthRoutes::pin_unlock, kLocal, R"({"pin": "4321"})"), 401,
           R"({"success": false, "error": "invalid_pin"})");
    expect(call(&AuthRoutes::pin_unlock, kLocal, R"({"pin": "1234"})"), 200,
           R"({"success": true, "pin_locked": false})");
    // Read again from the database: the accepted default must have been written back as a hash
    // that verifies, in place of the null set above.
    auto stored = (*db->find_user_by_id("console"))["pin_hash"];
    ASSERT_TRUE(stored.is_string());
    EXPECT_TRUE(common::hash_is_portable(stored.get<std::string>()));
    EXPECT_TRUE(common::_verify_pw(stored.get<std::string>(), "1234"));
}

TEST_F(AuthRoutesTest, LoginPageRedirects) {
    // ali is denied one page and blind the whole "page" branch, so the first still has somewhere
    // to land and the second has not.
    add_user("user_1", "ali", "pw", false, true, {"page.camera"});
    add_user("user_2", "blind", "pw", false, true, {"page"});
    struct Case {
        const char* name;
        std::optional<std::string> next;
        const char* user;
        const char* pass;
        AuthAnswer::Kind kind;
        std::string where;  // location, or the shown error
    };
    const Case cases[] = {
        {"denied next lands on the first allowed page", "/camera_view", "ali", "pw",
         AuthAnswer::Kind::Redirect, "/"},
        {"allowed next kept", "/music?tab=2", "ali", "pw", AuthAnswer::Kind::Redirect, "/music?tab=2"},
        {"another site ignored", "http://evil.example/music", "ali", " pw ", AuthAnswer::Kind::Redirect, "/"},
        {"no page allowed", std::nullopt, "blind", "pw", AuthAnswer::Kind::Redirect, "/login"},
        {"wrong password", std::nullopt, "ali", "nope", AuthAnswer::Kind::LoginPage,
         std::string(LOGIN_FAILED_TEXT)},
        {"unknown user, same answer", std::nullopt, "nobody", "pw", AuthAnswer::Kind::LoginPage,
         std::string(LOGIN_FAILED_TEXT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a new session the login of one case would carry over and make a later failed
        // login look successful.
        session = json::object();
        auto a = login_page(kRemote, c.next, std::string(c.user), std::string(c.pass));
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.kind == AuthAnswer::Kind::Redirect ? a.location : a.login_error, c.where);
        // A redirect must go with a logged-in session and the login page with one that is not.
        // This holds for blind too, whose password is right although the redirect leads to /login.
        EXPECT_EQ(a.kind == AuthAnswer::Kind::Redirect, session_flag(session, "logged_in"));
    }

    // The kiosk is sent on at once; the login form stays for a console denied every page.
    session = json::object();
    auto kiosk = login_page(kLocal, std::string("/camera_view"));
    EXPECT_EQ(kiosk.location, "/camera_view");
    set_deny("console", {"page"});
    auto blocked = login_page(kLocal, std::nullopt);
    EXPECT_EQ(blocked.kind, AuthAnswer::Kind::LoginPage);
    EXPECT_EQ(blocked.language, "fa");
    // The setting is read when the page is answered, so the same routes object gives "fa" before
    // this line and "en" after it.
    settings["language"] = 1;
    EXPECT_EQ(login_page(kRemote, std::nullopt).language, "en");
}

TEST_F(AuthRoutesTest, ApiLoginUpgradesOldHashesAndNeverFailsOnBadOnes) {
    // Builds a scrypt hash outside the code under test, as method, salt and hex digest joined by
    // dollar signs. scrypt needs about 128*n*r bytes, here 128*16384*8 or 16 MiB, and maxmem is
    // set slightly above that.
    auto r = common::run({"/usr/bin/python3", "-c",
                          "import hashlib; s='q9W8e7R6t5Y4u3I2'; print('scrypt:16384:8:1$'+s+'$'+"
                          "hashlib.scrypt(b'old-pw',salt=s.encode(),n=16384,r=8,p=1,maxmem=132*16384*8,"
                          "dklen=64).hex())"});
    ASSERT_TRUE(r.ok()) << r.err;
    add_user("user_1", "old", "x", false, true);
    // The printed line ends in a newline, which must not become part of the stored digest.
    db->update_user("user_1", [&](ordered_json& u) { u["password_hash"] = common::trim(r.out); });
    add_user("user_2", "broken", "x", false, true);
    db->update_user("user_2", [](ordered_json& u) { u["password_hash"] = "scrypt:zz$$"; });

    // A stored hash that cannot be parsed must end in the same 401 as a body that is not JSON, not
    // in an exception leaving the handler.
    expect(call(&AuthRoutes::api_login, kRemote, R"({"username": "broken", "password": "x"})"), 401,
           R"({"success": false, "error": "invalid_credentials"})");
    expect(call(&AuthRoutes::api_login, kRemote, "not json"), 401,
           R"({"success": false, "error": "invalid_credentials"})");
    expect(call(&AuthRoutes::api_login, kRemote, R"({"username": " old ", "password": "old-pw"})"), 200,
           R"({"success": true})");
    EXPECT_EQ(session["user_id"], "user_1");
    // The login itself replaced the scrypt hash: the record now has another method but still
    // verifies the same password.
    auto stored = (*db->find_user_by_id("user_1"))["password_hash"].get<std::string>();
    EXPECT_TRUE(stored.starts_with("pbkdf2:"));
    EXPECT_TRUE(common::_verify_pw(stored, "old-pw"));

    expect(call(&AuthRoutes::api_logout, kRemote, ""), 200, R"({"success": true})");
    expect(call(&AuthRoutes::check_session, kRemote, "", "GET"), 401, R"({"error": "لطفاً ابتدا وارد شوید"})");
}

TEST_F(AuthRoutesTest, AuthMeAndAdminPanelUnlock) {
    expect(call(&AuthRoutes::auth_me, kRemote, "", "GET"), 401,
           R"({"success": false, "error": "not_logged_in"})");
    set_deny("console", {"feature.webConsole"}, {"page.music"});
    expect(call(&AuthRoutes::auth_me, kLocal, "", "GET"), 200, R"({"success": true,
        "user": {"id": "console", "username": "console", "is_admin": false, "is_console": true, "pin_locked": true},
        "permissions": {"deny": ["feature.webConsole"], "allow": ["page.music"]}})");

    // Each row is a request body, the expected status as text and the expected answer. The row
    // that succeeds stands last, since it changes the session for the checks after the loop.
    const char* verify_cases[][3] = {
        {"{}", "400", R"({"success": false, "error": "password_required"})"},
        {R"({"password": "wrong"})", "401", R"({"success": false, "error": "invalid_password"})"},
        {R"({"password": " 907318 "})", "200", R"({"success": true})"},
    };
    for (const auto& c : verify_cases) {
        SCOPED_TRACE(c[0]);
        expect(call(&AuthRoutes::verify_admin_password, kLocal, c[0]), std::stoi(c[1]), c[2]);
    }
    EXPECT_TRUE(session_flag(session, "admin_panel_unlocked"));
    // The console user is no administrator, as auth_me showed, so it is the flag in the shared
    // session that opens the admin API here.
    GuardRequest g{kRemote, session};
    EXPECT_TRUE(guards->_admin_api_allowed(g));

    // Assigning the session also drops the unlock flag. A remote administrator is refused even
    // with the right password, because this unlock belongs to the console.
    session = {{"user_id", "admin"}, {"logged_in", true}};
    expect(call(&AuthRoutes::verify_admin_password, kRemote, R"({"password": "907318"})"), 403,
           R"({"success": false, "error": "only_console"})");
    auto out = call(&AuthRoutes::logout, kRemote, "", "GET");
    EXPECT_EQ(out.location, "/login?loggedout=1");
    EXPECT_EQ(session_user_id(session), "");
}

}  // namespace
}  // namespace qiv::web::shell::test
