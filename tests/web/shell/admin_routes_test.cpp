// User administration, the permission catalog and the legacy credential route on the real web
// console program, called from a remote peer (a second network namespace) and from the kiosk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/password_hash.hpp"
#include "tests/support/console_program.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::web::shell::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qiv::test::ConsoleProgram;
using qiv::test::HttpReply;
using qiv::test::start_console_program;
namespace fs = std::filesystem;

// One browser: its cookie follows every answer that sets one.
struct Browser {
    std::string host;
    std::uint16_t port = 0;
    std::string cookie;

    // A null `body` sends no payload and no Content-Type, while an empty JSON object would still
    // send both. Every call asks for its connection to be closed, so only `cookie` links one
    // request to the next.
    HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Connection", "close"}};
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        auto r = qiv::test::http_request_to(host, port, method, target, headers,
                                            body.is_null() ? "" : body.dump(), false, 30s);
        // Keeps only the name=value pair in front of the first ';', because a Cookie header
        // carries no attributes. An answer without Set-Cookie leaves the stored cookie as it was.
        if (const std::string set = r.header("set-cookie"); !set.empty())
            cookie = set.substr(0, set.find(';'));
        return r;
    }
    // Drops the old cookie first, so the result depends on the credentials alone and not on an
    // earlier session. A failed login therefore also costs this browser the session it had.
    bool login(const std::string& user, const std::string& password) {
        cookie.clear();
        return call("POST", "/api/auth/login", {{"username", user}, {"password", password}}).status == 200;
    }
};

// Parses with exceptions off: a body that is not JSON becomes a discarded value instead of a parse
// exception. Looking up a key in that value still throws.
json body_of(const HttpReply& r) {
    return json::parse(r.body, nullptr, false);
}

class AdminRoutesProcess : public ::testing::Test {
protected:
    // The ASSERT in here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well. Files that the console should find at startup must be written before
    // this call.
    void start() {
        console = start_console_program(root(), dir.path() / "userdata");
        ASSERT_TRUE(console.serving) << (console.out ? console.out->text() : "not started");
    }
    fs::path root() const { return dir.path() / "root"; }
    fs::path support() const { return root() / "Support"; }
    // Reads from disk on each call, so it shows what the running console has saved so far. A file
    // that can't be read gives JSON null, and a malformed one gives a discarded value.
    json file(const std::string& name) const {
        return json::parse(common::read_file(support() / name).value_or("null"), nullptr, false);
    }
    // Returns JSON null when no record has this id, which is how a test checks that a user is
    // gone. It needs a users.json with a "users" member, since a lookup on a const json cannot add
    // a missing key.
    json user(const std::string& id) const {
        const json users = file("users.json");
        for (const auto& u : users["users"])
            if (u["id"] == id) return u;
        return nullptr;
    }
    // Runs `work` from a remote peer; false (test skipped) without the rights for that.
    bool remote(const std::function<void(Browser&, Browser&)>& work) {
        std::string error;
        const bool ran = qiv::test::run_from_second_namespace(
            [&] {
                // Both browsers start without a cookie and hold separate sessions, so one can stay
                // signed in as the administrator while the other changes identity.
                Browser admin{qiv::test::kOurAddress, console.http, ""};
                Browser other{qiv::test::kOurAddress, console.http, ""};
                work(admin, other);
            },
            &error);
        // A run that did not take place is recorded as a failure here, so the tests below can
        // ignore the returned bool. Fatal assertions inside `work` leave only that lambda, and the
        // checks after remote() still run.
        if (!ran) ADD_FAILURE() << error;
        return ran;
    }

    // Declared before `console` and so destroyed after it: the directory object outlives the
    // program that works in it.
    qiv::test::TempDir dir{"qiv-admin"};
    ConsoleProgram console;
};

// Runs as one long story in which later checks rely on earlier ones: bob is created, given a deny
// list, used for a login and finally deleted. Inserting or moving a step can change what the
// following ones see.
TEST_F(AdminRoutesProcess, UserAdministrationFlows) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string users_before_bad_pin, users_after_bad_pin;
    remote([&](Browser& admin, Browser& other) {
        ASSERT_TRUE(admin.login("admin", "907318"));
        // Copied now because `admin.cookie` is replaced by later answers. The copy is needed
        // further down to show that the password change ended this very session.
        const std::string old_admin_cookie = admin.cookie;
        struct Step {
            const char* what;
            const char* method;
            std::string target;
            json body;
            int status;
            const char* error;  // expected `error`, null on success
        };
        // The rows run in order against one console: "bob again" is a conflict only because the
        // first row created him. On creation the PIN "12ab" does not fail the request, but the
        // user list below shows has_pin false. A password of two spaces counts as missing. Making
        // console an administrator is answered with 200, yet the flag stays false, as the list and
        // users.json confirm later.
        const Step steps[] = {
            {"create bob, a PIN with letters",
             "POST",
             "/api/admin/users",
             {{"username", "bob"}, {"password", " pw-bob "}, {"pin", "12ab"}, {"id", "bob"}},
             200,
             nullptr},
            {"bob again",
             "POST",
             "/api/admin/users",
             {{"username", "bob"}, {"password", "x"}},
             409,
             "username_exists"},
            {"a taken id",
             "POST",
             "/api/admin/users",
             {{"username", "carol"}, {"password", "x"}, {"id", "console"}},
             409,
             "id_exists"},
            {"missing password",
             "POST",
             "/api/admin/users",
             {{"username", "dave"}, {"password", "  "}},
             400,
             "missing_fields"},
            {"admin loses rights",
             "PUT",
             "/api/admin/users/admin",
             {{"is_admin", false}},
             403,
             "admin_protected"},
            {"console made admin", "PUT", "/api/admin/users/console", {{"is_admin", true}}, 200, nullptr},
            {"unknown user", "PUT", "/api/admin/users/nobody", {{"enabled", false}}, 404, "not_found"},
            {"bob's deny list",
             "PUT",
             "/api/admin/permissions/bob",
             {{"deny", {"page.music", 7}}},
             200,
             nullptr},
            {"a deny that is no list",
             "PUT",
             "/api/admin/permissions/bob",
             {{"deny", "page.music"}},
             400,
             "invalid_payload"},
            {"admin's lists",
             "PUT",
             "/api/admin/permissions/admin",
             {{"deny", json::array()}},
             403,
             "admin_protected"},
            {"delete admin", "DELETE", "/api/admin/users/admin", nullptr, 400, "cannot_delete_admin"},
            {"delete console", "DELETE", "/api/admin/users/console", nullptr, 400, "cannot_delete_console"},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            const auto r = admin.call(s.method, s.target, s.body);
            EXPECT_EQ(r.status, s.status) << r.body;
            // The default is null and not false, so an answer without a "success" field fails in
            // the error rows too.
            EXPECT_EQ(body_of(r).value("success", json()), s.error == nullptr) << r.body;
            if (s.error) {
                EXPECT_EQ(body_of(r)["error"], s.error) << r.body;
            }
        }
        // The number 7 from the deny list comes back as the string "7", and the missing allow list
        // as an empty one. The later request with a plain string as deny was refused, so it must
        // not have changed this entry.
        EXPECT_EQ(body_of(admin.call("GET", "/api/admin/permissions/bob"))["permissions"],
                  json({{"deny", {"page.music", "7"}}, {"allow", json::array()}}));
        EXPECT_EQ(body_of(admin.call("GET", "/api/admin/permissions/admin")),
                  json({{"success", true},
                        {"permissions", {{"deny", json::array()}, {"allow", json::array()}}},
                        {"protected", true}}));

        // A bad PIN saves nothing, not even the other fields of the request.
        users_before_bad_pin = common::read_file(support() / "users.json").value_or("");
        // Unlike on creation, a malformed PIN makes an update fail. The request also carries
        // enabled false, so a partial save would change users.json and show up in the comparison
        // after remote().
        const auto bad_pin = admin.call("PUT", "/api/admin/users/bob", {{"pin", "99"}, {"enabled", false}});
        EXPECT_EQ(bad_pin.status, 400);
        EXPECT_EQ(body_of(bad_pin)["error"], "invalid_pin_format");
        users_after_bad_pin = common::read_file(support() / "users.json").value_or("");

        // bob logs in with his trimmed password and is no administrator; a caller without a
        // session is not logged in.
        ASSERT_TRUE(other.login("bob", "pw-bob"));
        // A valid session without administrator rights gets 403, while the request without a
        // cookie below gets 401.
        const auto as_bob = other.call("GET", "/api/admin/users");
        EXPECT_EQ(as_bob.status, 403);
        EXPECT_EQ(body_of(as_bob)["error"], "forbidden");
        other.cookie.clear();
        const auto anonymous = other.call("GET", "/api/admin/permission_catalog");
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_EQ(body_of(anonymous)["error"], "not_logged_in");

        const auto list = body_of(admin.call("GET", "/api/admin/users"));
        ASSERT_TRUE(list.value("success", false)) << list;
        json shown = json::object();
        // Indexed by id so that the checks do not depend on the order of the list. An absent user
        // reads as null and fails its comparison.
        for (const auto& u : list["users"]) shown[u["id"].get<std::string>()] = u;
        // Compares the whole object, so any additional field in the answer, such as a password
        // hash, would fail here.
        EXPECT_EQ(shown["bob"], json({{"id", "bob"},
                                      {"username", "bob"},
                                      {"is_admin", false},
                                      {"enabled", true},
                                      {"has_pin", false},
                                      {"is_console", false}}));
        EXPECT_EQ(shown["console"]["is_admin"], false);
        EXPECT_EQ(shown["console"]["is_console"], true);
        EXPECT_EQ(shown["console"]["has_pin"], true);

        // The kiosk's own user logs in by password only once it was given one of its own.
        EXPECT_FALSE(other.login("console", "907318"));
        EXPECT_EQ(admin.call("PUT", "/api/admin/users/console", {{"password", "kiosk-own"}}).status, 200);
        EXPECT_FALSE(other.login("console", "907318"));
        EXPECT_TRUE(other.login("console", "kiosk-own"));
        EXPECT_EQ(body_of(other.call("GET", "/api/auth/me"))["user"]["is_console"], true);

        // A new administrator password ends the old session and opens a new one.
        EXPECT_EQ(admin.call("PUT", "/api/admin/users/admin", {{"password", "new-secret"}}).status, 200);
        // A separate browser presents the cookie saved at the start, which leaves `admin` and its
        // current cookie untouched.
        Browser old{admin.host, admin.port, old_admin_cookie};
        EXPECT_EQ(old.call("GET", "/api/admin/users").status, 401);
        EXPECT_FALSE(admin.login("admin", "907318"));
        // Needed for the deletions below, because the refused login just before has already
        // cleared the cookie.
        ASSERT_TRUE(admin.login("admin", "new-secret"));

        const auto gone = admin.call("DELETE", "/api/admin/users/bob");
        EXPECT_EQ(gone.status, 200) << gone.body;
        // Deleting is not repeatable: the second request finds no bob and gets 404.
        EXPECT_EQ(admin.call("DELETE", "/api/admin/users/bob").status, 404);
        // Permissions live in a file of their own, so deleting a user has to remove the entry
        // there as well as the record in users.json.
        EXPECT_FALSE(file("permissions.json")["users"].contains("bob"));
        // Asking for a removed user's lists gives an empty entry again.
        EXPECT_EQ(body_of(admin.call("GET", "/api/admin/permissions/bob"))["permissions"],
                  json({{"deny", json::array()}, {"allow", json::array()}}));
    });
    EXPECT_EQ(users_before_bad_pin, users_after_bad_pin);
    EXPECT_EQ(user("bob"), nullptr);
    EXPECT_EQ(user("console")["is_admin"], false);

    // The kiosk's own session is no administrator's.
    Browser kiosk{"127.0.0.1", console.http, ""};
    // No login comes before this request. The 403 in place of a 401 shows that a loopback caller
    // already has a session, only one without administrator rights.
    const auto local = kiosk.call("GET", "/api/admin/users");
    EXPECT_EQ(local.status, 403);
    EXPECT_EQ(body_of(local)["error"], "forbidden");
}

// The factory-made kiosk user never opens by password from another host; on the console itself
// it is logged in by itself.
TEST_F(AdminRoutesProcess, TheKiosksUserLogsInOnlyOnTheConsole) {
    // Uses a fresh console in which the kiosk user has not been given a password, unlike the end
    // of the flow above.
    ASSERT_NO_FATAL_FAILURE(start());
    remote([&](Browser& admin, Browser&) {
        EXPECT_FALSE(admin.login("console", "907318"));
        EXPECT_EQ(admin.call("GET", "/api/auth/me").status, 401);
    });
    Browser kiosk{"127.0.0.1", console.http, ""};
    EXPECT_FALSE(kiosk.login("console", "907318"));
    // The password was refused on loopback too, so this session comes from where the request was
    // made and not from the login attempt.
    const auto me = kiosk.call("GET", "/api/auth/me");
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(body_of(me)["user"]["id"], "console");
}

// Builds site files with valid, duplicate, disabled and malformed entries, then compares the
// complete catalog. An entry that should be dropped but appears fails the test just like one that
// is missing.
TEST_F(AdminRoutesProcess, PermissionCatalogFromTheSiteFiles) {
    fs::create_directories(support());
    // Ordered: the files' member order decides the order of the answer.
    using ordered = nlohmann::ordered_json;
    // "off" is disabled and "junk" is no object, so both vanish, while enabled 1 counts as true
    // for Kitchen. "midea: AB1" trims to the AB1 already listed, "midea:" has no id left, and
    // "panel:x" has another prefix. In Speakers.txt "3 " is trimmed to 3, "610#main" becomes group
    // 610, and "1a" and the short row are skipped. Group 610 keeps the name from Speakers.txt, 630
    // is marked deleted and 700 is left out. The three-element rows also keep that initializer an
    // array, since a list of only string-led pairs would become an object.
    const std::pair<const char*, ordered> fixtures[] = {
        {"smartpanel_config_cache.json",
         {{"panel1",
           {{"groups",
             {{{"id", "t.1"}, {"name", "Hall"}, {"thermostat", {{"enabled", true}}}},
              {{"id", "off"}, {"thermostat", {{"enabled", false}}}}}}}},
          {"panel2", {{"name", "Kitchen"}, {"thermostat", {{"enabled", 1}}}}},
          {"junk", 5}}},
        // "Hall" again as a software unit: the same resource id, listed once.
        {"software_thermostats.json",
         {{"thermostats", {{"sw2", ordered::object()}, {"t.1", {{"name", "dup"}}}}}}},
        {"thermostat_schedules.json",
         {{"schedules",
           {{"midea:AB1", {{"name", " Bedroom "}}},
            {"midea: AB1", ordered::object()},
            {"midea:", ordered::object()},
            {"panel:x", ordered::object()}}}}},
        {"Speakers.txt",
         {{"Lobby", "x", "12"},
          {"Group A", "x", "610#main"},
          {"Roof", "x", "3 "},
          {"Bad", "x", "1a"},
          {"short", "x"}}},
        {"Group.txt",
         {{{"G.No", "610"}, {"G.Name", "Other"}},
          {{"G.No", " 620 "}, {"G.Name", " Yard "}},
          {{"G.No", "630"}, {"G.Name", "Gone"}, {"Del", "TRUE"}},
          {{"G.No", "700"}, {"G.Name", "Out of range"}}}},
    };
    for (const auto& [name, content] : fixtures)
        ASSERT_TRUE(common::write_file(support() / name, content.dump()));
    ASSERT_NO_FATAL_FAILURE(start());

    remote([&](Browser& admin, Browser&) {
        ASSERT_TRUE(admin.login("admin", "907318"));
        const auto r = admin.call("GET", "/api/admin/permission_catalog");
        ASSERT_EQ(r.status, 200) << r.body;
        // Thermostats keep file order: panels, then software units, then schedules. Speakers are
        // ordered by number, so Roof (3) comes before Lobby (12) although the file lists Lobby
        // first. The dot in "t.1" becomes an underscore in the permission only, not in the id, and
        // a unit without a name, such as sw2, shows its id.
        const json expected = {
            {"thermostats",
             {{{"kind", "kg"}, {"id", "t.1"}, {"name", "Hall"}, {"perm", "card.smart_home.thermostats.t_1"}},
              {{"kind", "kg"},
               {"id", "Kitchen"},
               {"name", "Kitchen"},
               {"perm", "card.smart_home.thermostats.Kitchen"}},
              {{"kind", "swt"}, {"id", "sw2"}, {"name", "sw2"}, {"perm", "card.smart_home.thermostats.sw2"}},
              {{"kind", "midea"},
               {"id", "AB1"},
               {"name", "Bedroom"},
               {"perm", "card.smart_home.thermostats.midea:AB1"}}}},
            {"speakers",
             {{{"rtp", 3}, {"name", "Roof"}, {"perm", "card.music.speakers.3"}},
              {{"rtp", 12}, {"name", "Lobby"}, {"perm", "card.music.speakers.12"}}}},
            {"speaker_groups",
             {{{"gno", 610}, {"name", "Group A"}, {"perm", "card.music.speakerGroups.610"}},
              {{"gno", 620}, {"name", "Yard"}, {"perm", "card.music.speakerGroups.620"}}}}};
        EXPECT_EQ(body_of(r), json({{"success", true}, {"catalog", expected}}));
    });
}

TEST_F(AdminRoutesProcess, LegacyCredentialRoute) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The spaces around the password are deliberate: the checks at the end log in with the trimmed
    // form and verify it against both stored hashes.
    const json new_credential = {{"username", "boss"}, {"password", " s3cret! "}};
    // The kiosk's session has the login flag but no administrator rights.
    Browser kiosk{"127.0.0.1", console.http, ""};
    ASSERT_EQ(kiosk.call("GET", "/api/admin/users").status, 403);
    // Makes sure the next request really carries a session, so that its 403 is about missing
    // rights and not about a missing login.
    ASSERT_FALSE(kiosk.cookie.empty());
    const auto refused = kiosk.call("POST", "/api/credentials", new_credential);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(body_of(refused)["error"], "forbidden");

    remote([&](Browser& admin, Browser& other) {
        const auto anonymous = other.call("POST", "/api/credentials", new_credential);
        EXPECT_EQ(anonymous.status, 401);
        // This route words several of its answers as Persian sentences where the /api/admin routes
        // use codes such as not_logged_in. The exact text is part of what is checked.
        EXPECT_EQ(body_of(anonymous)["error"], "لطفاً ابتدا وارد شوید");

        ASSERT_TRUE(admin.login("admin", "907318"));
        const auto missing = admin.call("POST", "/api/credentials", {{"username", "boss"}});
        EXPECT_EQ(missing.status, 400);
        EXPECT_EQ(body_of(missing)["error"], "نام کاربری یا رمز عبور ارسال نشده است");

        // A cut-off record is answered with an error and left as it was.
        const std::string cut = R"({"user": "admin", "pass": "907318", "console_account": {"MQTT IP": "10.)";
        // The file is replaced while the console is running and the administrator is signed in.
        // The 500 shows that the route reads the existing record before it saves, and the
        // comparison below that it does not overwrite one it cannot parse.
        ASSERT_TRUE(common::write_file(root() / "Support" / "Set_Console.txt", cut));
        const auto broken = admin.call("POST", "/api/credentials", new_credential);
        EXPECT_EQ(broken.status, 500);
        // Only the fixed prefix is compared, because the detail after it is free to vary.
        EXPECT_TRUE(body_of(broken)["error"].get<std::string>().starts_with("خطا در ذخیره: ")) << broken.body;
        EXPECT_EQ(common::read_file(support() / "Set_Console.txt"), cut);

        // Puts back a complete record so that the next save can succeed. The sip_enabled field has
        // nothing to do with credentials and is there to show that saving keeps the other fields.
        ASSERT_TRUE(
            common::write_file(support() / "Set_Console.txt",
                               json({{"user", "admin"}, {"pass", "907318"}, {"sip_enabled", false}}).dump()));
        const auto saved = admin.call("POST", "/api/credentials", new_credential);
        EXPECT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(body_of(saved)["success"], "نام کاربری و رمز عبور با موفقیت ذخیره شد");
        // The new password ended the administrator's sessions, this one included.
        EXPECT_EQ(admin.call("POST", "/api/credentials", new_credential).status, 401);
        EXPECT_EQ(admin.call("GET", "/api/admin/users").status, 401);
        // The administrator's login is what the card said: the old password is refused.
        EXPECT_FALSE(admin.login("admin", "907318"));
        // The user name is still "admin" although the request said "boss": the new name goes into
        // Set_Console.txt only, while the password changes in both places.
        EXPECT_TRUE(admin.login("admin", "s3cret!"));
        EXPECT_EQ(admin.call("GET", "/api/admin/users").status, 200);
    });
    const json record = file("Set_Console.txt");
    EXPECT_EQ(record["user"], "boss");
    EXPECT_EQ(record["sip_enabled"], false);
    const std::string pass = record["pass"];
    EXPECT_TRUE(pass.starts_with("pbkdf2:")) << pass;
    // Together with the prefix check this shows that the file holds a hash and not the readable
    // password.
    EXPECT_EQ(pass.find("s3cret"), std::string::npos);
    EXPECT_TRUE(common::_verify_pw(pass, "s3cret!"));
    // users.json holds the administrator's new password under its own name.
    EXPECT_EQ(user("admin")["username"], "admin");
    EXPECT_TRUE(common::_verify_pw(user("admin")["password_hash"].get<std::string>(), "s3cret!"));
}

}  // namespace
}  // namespace qiv::web::shell::test
