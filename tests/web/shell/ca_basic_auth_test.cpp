/*
 * Sends sessions and Basic credentials through TlsApiAuth and checks who gets in and when repeated
 * failures hold an address back. The fixture and the object under test share a FakeClock, so lock
 * periods pass by advance() without waiting. The last test drives the lockout table on its own.
 */
#include "users_fixture.hpp"

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "web/shell/ca_basic_auth.hpp"

namespace qiv::web::shell::test {
namespace {

using namespace std::chrono_literals;

class CaBasicAuthTest : public UsersFixture {
protected:
    // Default member initializers run before this body, so clock already exists when it is handed
    // over.
    CaBasicAuthTest() {
        add_user("user_1", "ali", "pw", false, true);
        auth = std::make_unique<TlsApiAuth>(*guards, clock);
    }
    // Each attempt has a new empty session, so the result depends on the credentials and the
    // address's earlier failures, not on a previous login.
    bool attempt(const std::string& peer, const std::string& user, const std::string& pass) {
        json session = json::object();
        GuardRequest req{peer, session};
        auto basic = "Basic " + common::base64_encode(user + ":" + pass);
        return auth->_tls_api_auth(req, ca_credentials(std::nullopt, std::nullopt, basic));
    }

    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    std::unique_ptr<TlsApiAuth> auth;
};

TEST_F(CaBasicAuthTest, FiveFailuresLockTheAddressForSixtySeconds) {
    const std::string peer = "192.168.1.30";
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(attempt(peer, "admin", "wrong"));
    EXPECT_FALSE(attempt(peer, "admin", "907318"));           // right password, still locked
    EXPECT_TRUE(attempt("192.168.1.31", "admin", "907318"));  // other addresses are not held
    clock->advance(59s);
    EXPECT_FALSE(attempt(peer, "admin", "907318"));
    // 59 s is still inside the lock and 61 s is past it. The refused attempt at 59 s must not have
    // started the period again.
    clock->advance(2s);
    EXPECT_TRUE(attempt(peer, "admin", "907318"));
    EXPECT_EQ(auth->lockout().tracked(), 0u);  // forgotten after success

    // Failures far apart never add up to a lock.
    for (int i = 0; i < 6; ++i) {
        // Six failures are more than the five that lock, but at 661 s apart each is forgotten
        // before the next.
        EXPECT_FALSE(attempt(peer, "admin", "wrong"));
        clock->advance(661s);
    }
    EXPECT_TRUE(attempt(peer, "admin", "907318"));
}

TEST_F(CaBasicAuthTest, WhoIsAccepted) {
    json local_session = json::object();
    GuardRequest local{"127.0.0.1", local_session};
    EXPECT_TRUE(auth->_tls_api_auth(local, std::nullopt));
    json admin_session = {{"user_id", "admin"}, {"logged_in", true}};
    GuardRequest admin{"192.168.1.30", admin_session};
    EXPECT_TRUE(auth->_tls_api_auth(admin, std::nullopt));

    EXPECT_FALSE(attempt("192.168.1.30", "ali", "pw"));  // not an administrator
    db->update_user("admin", [](ordered_json& u) { u["enabled"] = false; });
    EXPECT_FALSE(attempt("192.168.1.30", "admin", "907318"));

    // Query parameters come before the header; no user name at all is refused.
    auto q = ca_credentials(std::string("admin"), std::string("p"), "Basic " + common::base64_encode("x:y"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->user, "admin");
    EXPECT_EQ(q->pass, "p");
    // The scheme is matched in lower case too, and the text is split at the first colon, so
    // "a:b:c" is user a with password "b:c".
    auto b = ca_credentials(std::nullopt, std::nullopt, "basic " + common::base64_encode("a:b:c"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pass, "b:c");
    EXPECT_FALSE(ca_credentials(std::nullopt, std::nullopt, "Bearer abc"));
    EXPECT_FALSE(ca_credentials(std::nullopt, std::nullopt, "Basic !!!"));
}

TEST(TlsApiLockout, TableIsEmptiedPastFiveHundredAddresses) {
    auto clock = std::make_shared<common::FakeClock>();
    TlsApiLockout table(clock);
    for (int i = 0; i < 500; ++i)
        table.record_failure("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    EXPECT_EQ(table.tracked(), 500u);
    table.record_failure("10.9.9.9");
    EXPECT_EQ(table.tracked(), 0u);
}

}  // namespace
}  // namespace qiv::web::shell::test
