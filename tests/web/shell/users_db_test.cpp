/*
 * Checks how the user and permission files are created, repaired and kept in step with each other,
 * and how records are looked up. The tests on stored data put the files or the legacy settings
 * into some state, run the seeding call and read both files back through the fixture. Seeding is
 * thus the repair step as well as the first-time setup, and has to be repeatable without side
 * effects. The lookup test works on JSON in memory and needs no file.
 */
#include "users_fixture.hpp"

namespace qiv::web::shell::test {
namespace {

using UsersDbTest = UsersFixture;

TEST_F(UsersDbTest, SeedingCreatesBuiltInUsersAndPermissions) {
    db->_ensure_default_users_and_perms();
    auto u = users();
    ASSERT_EQ(u["users"].size(), 2u);
    const auto& admin = u["users"][0];
    const auto& console = u["users"][1];
    EXPECT_EQ(admin["id"], "admin");
    EXPECT_EQ(admin["username"], "admin");
    EXPECT_TRUE(admin["is_admin"].get<bool>());
    EXPECT_TRUE(admin["pin_hash"].is_null());
    EXPECT_TRUE(common::_verify_pw(admin["password_hash"].get<std::string>(), "907318"));
    EXPECT_EQ(console["id"], "console");
    EXPECT_FALSE(console["is_admin"].get<bool>());
    EXPECT_TRUE(common::_verify_pw(console["password_hash"].get<std::string>(), "907318"));
    EXPECT_TRUE(common::_verify_pw(console["pin_hash"].get<std::string>(), "1234"));
    EXPECT_EQ(perms(), ordered_json::parse(R"({"users": {"admin": {"deny": [], "allow": []},
                                                         "console": {"deny": [], "allow": []}}})"));
    // Indent 2 on disk; a second seeding writes nothing.
    EXPECT_NE(common::read_file(db->users_path())->find("\n  \"users\""), std::string::npos);
    // Content and time are both compared: a rewrite with identical bytes would leave the content
    // equal but could still move the modification time.
    const double mtime = common::mtime_seconds(db->users_path());
    const auto before = *common::read_file(db->users_path());
    db->_ensure_default_users_and_perms();
    EXPECT_EQ(*common::read_file(db->users_path()), before);
    EXPECT_EQ(common::mtime_seconds(db->users_path()), mtime);
}

TEST_F(UsersDbTest, LegacyCredentialDecidesTheAdministrator) {
    struct Case {
        const char* name;
        ordered_json settings;
        std::string username;
        std::string password;
    };
    // The settings may already hold a hash in the application's own format; it must be taken over
    // as it is, because hashing it again would make the password fail.
    const std::string portable = common::_mk_hash("s3cret", 1000);
    // Spaces around name and password are dropped, so " boss " signs in as "boss". An empty name
    // falls back to "admin".
    const Case cases[] = {
        {"clear text", {{"user", " boss "}, {"pass", " letmein "}}, "boss", "letmein"},
        {"portable hash kept", {{"user", "admin"}, {"pass", portable}}, "admin", "s3cret"},
        {"missing pass", {{"user", ""}}, "admin", "admin"},  // the last-resort password
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The administrator is derived from the settings when the users file is missing, so each
        // case has to start without one.
        std::filesystem::remove(db->users_path());
        settings = c.settings;
        db->_ensure_default_users_and_perms();
        auto u = users();
        const auto* admin = _find_user_by_id(u, "admin");
        ASSERT_NE(admin, nullptr);
        EXPECT_EQ((*admin)["username"], c.username);
        EXPECT_TRUE(common::_verify_pw((*admin)["password_hash"].get<std::string>(), c.password));
        if (c.settings.value("pass", "") == portable) {
            EXPECT_EQ((*admin)["password_hash"], portable);
        }
    }
}

TEST_F(UsersDbTest, RepairsBrokenFilesAndUnverifiableAdminHash) {
    // One file is not JSON at all; the other parses but has a list where an object keyed by user
    // id belongs.
    common::atomic_write(db->users_path(), "{not json");
    common::atomic_write(db->perms_path(), R"({"users": []})");
    db->_ensure_default_users_and_perms();
    EXPECT_EQ(users()["users"].size(), 2u);
    EXPECT_TRUE(perms()["users"].contains("console"));

    // An admin record whose hash this build cannot check gets the legacy password again.
    auto u = users();
    u["users"][0]["password_hash"] = "bcrypt$whatever";
    // A PIN is set as well, to show that the reset clears it along with the unusable password
    // hash.
    u["users"][0]["pin_hash"] = common::_mk_hash("9999", 1000);
    db->_save_users_db(u);
    db->_ensure_default_users_and_perms();
    auto admin = *db->find_user_by_id("admin");
    EXPECT_TRUE(common::_verify_pw(admin["password_hash"].get<std::string>(), "907318"));
    EXPECT_TRUE(admin["pin_hash"].is_null());
}

TEST_F(UsersDbTest, PermissionsAreReconciledWithTheUsers) {
    add_user("user_0a1b2c3d", "ali", "pw", false, true);
    auto p = perms();
    // Three defects for one pass: an entry without a user, a number among the denied names with a
    // string in place of the allow list, and below them a user whose id is null.
    p["users"]["ghost"] = {{"deny", {"page.music"}}, {"allow", ordered_json::array()}};
    p["users"]["user_0a1b2c3d"] = {{"deny", {"card.music", 12}}, {"allow", "not a list"}};
    db->_save_perms_db(p);
    auto u = users();
    u["users"].push_back({{"id", nullptr}, {"username", "nobody"}});
    db->_save_users_db(u);

    db->_ensure_default_users_and_perms();
    p = perms();
    EXPECT_FALSE(p["users"].contains("ghost"));
    EXPECT_FALSE(p["users"].contains("null"));
    EXPECT_EQ(p["users"]["user_0a1b2c3d"],
              ordered_json::parse(R"({"deny": ["card.music", "12"], "allow": []})"));
    auto got = db->_get_user_permissions("user_0a1b2c3d");
    EXPECT_EQ(got.deny, (std::vector<std::string>{"card.music", "12"}));
    // Denying "card.music" also covers the names below it, here "card.music.speakers.12".
    EXPECT_FALSE(db->_is_allowed("user_0a1b2c3d", "card.music.speakers.12"));
    EXPECT_TRUE(db->_get_user_permissions("nobody-here").deny.empty());
}

TEST_F(UsersDbTest, LookupsTrimNamesAndCompareIdsAsText) {
    // The id 7 is a number and must be found by the text "7". The first name matches "Ali" only
    // once its stored spaces are ignored.
    ordered_json d =
        ordered_json::parse(R"({"users": [{"id": 7, "username": " Ali "}, {"id": "x", "username": "ali"}]})");
    ASSERT_NE(_find_user_by_username(d, "Ali"), nullptr);
    EXPECT_EQ((*_find_user_by_username(d, "ali "))["id"], "x");  // case-sensitive
    EXPECT_EQ(_find_user_by_username(d, "ALI"), nullptr);
    EXPECT_EQ((*_find_user_by_id(d, "7"))["username"], " Ali ");
    // A "users" value that is not a list gives no match instead of an error.
    EXPECT_EQ(_find_user_by_id(ordered_json::parse(R"({"users": 3})"), "7"), nullptr);
}

}  // namespace
}  // namespace qiv::web::shell::test
