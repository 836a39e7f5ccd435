#include "web/shell/login_throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qiv::web::shell::test {
namespace {

using namespace std::chrono_literals;

class LoginThrottleTest : public ::testing::Test {
protected:
    LoginThrottle make(std::size_t max_keys = 4096) {
        LoginThrottleOptions o;
        o.clock = clock;
        o.max_keys = max_keys;
        return LoginThrottle(o);
    }
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
};

TEST_F(LoginThrottleTest, FailuresEarnADoublingLockUpToTheCap) {
    auto t = make();
    // The wait after each failure of one peer guessing one name, each tried once its lock ended.
    const int expected[] = {0, 0, 0, 0, 15, 30, 60, 120, 240, 480, 900, 900, 900};
    for (const int wait : expected) {
        t.begin_check("10.0.0.5", "admin");
        EXPECT_EQ(t.wait_seconds("10.0.0.5", "admin"), wait);
        // The address is locked for every name, the name from every address.
        EXPECT_EQ(t.wait_seconds("10.0.0.5", "someone"), wait);
        EXPECT_EQ(t.wait_seconds("10.0.0.6", "admin"), wait);
        EXPECT_EQ(t.wait_seconds("10.0.0.6", "someone"), 0);
        clock->advance(std::chrono::seconds(wait));
        EXPECT_EQ(t.wait_seconds("10.0.0.5", "admin"), 0);
    }
    // Part of a second left still asks for a whole one.
    t.begin_check("10.0.0.5", "admin");
    clock->advance(899500ms);
    EXPECT_EQ(t.wait_seconds("10.0.0.5", "admin"), 1);
}

TEST_F(LoginThrottleTest, APassIsTakenBackAndQuietKeysAreForgotten) {
    auto t = make();
    for (int i = 0; i < 5; ++i) t.begin_check("10.0.0.5", "ali");
    clock->advance(15s);
    // The right password: its count is taken back and the name's failures are forgotten.
    ASSERT_EQ(t.begin_check("10.0.0.5", "ali"), 0);
    t.passed("10.0.0.5", "ali");
    EXPECT_EQ(t.wait_seconds("10.0.0.5", "ali"), 0);
    // The peer's own account does not wipe its guesses: one more failure locks it again.
    t.begin_check("10.0.0.5", "bob");
    EXPECT_EQ(t.wait_seconds("10.0.0.5", "x"), 30);
    EXPECT_EQ(t.wait_seconds("10.0.0.7", "ali"), 0);

    clock->advance(59min);
    t.begin_check("10.0.0.5", "bob");
    EXPECT_GT(t.wait_seconds("10.0.0.5", "x"), 0) << "not yet an hour quiet";
    clock->advance(61min);
    t.begin_check("10.0.0.5", "bob");
    EXPECT_EQ(t.wait_seconds("10.0.0.5", "x"), 0) << "an hour quiet starts afresh";

    // An empty name is a check of the address alone.
    for (int i = 0; i < 5; ++i) t.begin_check("10.0.0.8", "");
    EXPECT_EQ(t.wait_seconds("10.0.0.8", ""), 15);
    EXPECT_EQ(t.wait_seconds("10.0.0.9", ""), 0);

    // Guesses sent side by side: the sixth is refused before any of the five has an answer.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.begin_check("10.0.0.10", "carol"), 0);
    EXPECT_EQ(t.begin_check("10.0.0.10", "carol"), 15);
}

TEST_F(LoginThrottleTest, MadeUpNamesAndAddressesNeitherGrowTheTablesNorFreeALockedPeer) {
    auto t = make(64);
    for (int i = 0; i < 5; ++i) t.begin_check("10.0.0.5", "admin");
    const std::string long_name(4096, 'x');
    for (int i = 0; i < 10000; ++i)
        t.begin_check("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                      "name" + std::to_string(i) + long_name.substr(0, i % 3 ? 0 : long_name.size()));
    EXPECT_LE(t.tracked_addresses(), 64u);
    EXPECT_LE(t.tracked_names(), 64u);
    EXPECT_EQ(t.wait_seconds("10.0.0.5", ""), 15);
    EXPECT_EQ(t.wait_seconds("10.0.0.6", "admin"), 15);
}

}  // namespace
}  // namespace qiv::web::shell::test
