// The manager-interface client against a stand-in server on loopback.
#include <gtest/gtest.h>

#include <mutex>

#include "common/clock.hpp"
#include "tests/support/ami_server.hpp"
#include "tests/support/message_log.hpp"
#include "telephony/asterisk_ami.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using telephony::AmiMessage;
using telephony::AsteriskAMI;

namespace {

// Gathers the messages the client reports while the test thread polls for them, so both sides take
// the mutex. A mutex cannot be copied, which is why the test passes this object through std::ref;
// the client then fills the very list the test reads.
struct Heard {
    std::mutex mu;
    std::vector<AmiMessage> list;
    void operator()(const AmiMessage& m) {
        std::lock_guard lk(mu);
        list.push_back(m);
    }
    // Returns a copy, so the caller can index it without the lock while further messages arrive.
    std::vector<AmiMessage> all() {
        std::lock_guard lk(mu);
        return list;
    }
};

// `fields` must end in its own CRLF: the one added here then forms the empty line that ends an AMI
// message.
std::string user_event(const std::string& name, const std::string& fields) {
    return "Event: UserEvent\r\nPrivilege: user,all\r\nUserEvent: " + name + "\r\n" + fields + "\r\n";
}

}  // namespace

// A refused login is retried after 2, 3.2, 5.12 ... seconds of the given clock, up to 30 s.
TEST(AsteriskAmi, RefusedLoginIsRetriedWithAGrowingWait) {
    auto clock = std::make_shared<common::FakeClock>();
    // Client and server share the fake clock. The eight waits add up to about 112.6 s, yet nine
    // logins must arrive within the 20 s below.
    test::AmiServer server("right", clock);
    AsteriskAMI::Options o;
    o.port = server.port();
    o.secret = "wrong";
    o.clock = clock;
    AsteriskAMI ami(o);
    ASSERT_TRUE(ami.start());
    ASSERT_TRUE(server.wait_for([](const auto& s) { return s.login_times().size() >= 9; }, 20s));
    ami.stop();
    const auto t = server.login_times();
    // Each wait is 1.6 times the one before, until the cap: 20.97152 * 1.6 would be 33.55, so 30
    // is expected from there on. Nine logins give these eight gaps.
    const std::vector<double> waits = {2, 3.2, 5.12, 8.192, 13.1072, 20.97152, 30, 30};
    for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_NEAR(t[i + 1] - t[i], waits[i], 0.002) << i;
    EXPECT_EQ(ami.last_error(), "AMI login refused: Authentication failed");
    EXPECT_FALSE(ami.connected());
}

// Login, user events split across reads, the keep-alive, and MessageSend kept on one line.
TEST(AsteriskAmi, HearsItsUserEventAndSendsTextsOnOneLine) {
    auto clock = std::make_shared<common::FakeClock>();
    // 500 s later than the Epoch sent below, so the checks can tell an event's own time from one
    // filled in from the clock.
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000500)));
    test::AmiServer server("s3cret");
    Heard heard;
    AsteriskAMI ami({.port = server.port(),
                     .secret = "s3cret",
                     .on_message = std::ref(heard),
                     .clock = clock,
                     .idle = 300ms});
    EXPECT_EQ(ami.send_message("102", "x"), std::make_pair(false, std::string("AMI not connected (starting)")));
    ASSERT_TRUE(ami.start());
    ASSERT_TRUE(server.wait_for([](const auto& s) { return s.logged_in(); }, 10s));
    // The server can count the login before the client has read the reply, so the client's own
    // state is awaited too.
    ASSERT_TRUE(test::wait_until([&] { return ami.connected(); }, 5s));
    const auto login = server.actions("Login").at(0);
    EXPECT_EQ(login.at("Username"), "qivconsole");
    EXPECT_EQ(login.at("Secret"), "s3cret");
    EXPECT_EQ(login.at("Events"), "on");

    // An event of another name with otherwise usable fields. It goes first, so if it were let
    // through, got[0] would not be from 102.
    ASSERT_TRUE(server.push(user_event("PhoneEvent", "From: 9\r\nTo: 101\r\nBody64: eA==\r\n")));
    ASSERT_TRUE(server.push(
        user_event("QivMessage", "From: 102\r\nTo: 199\r\nBody64: 2LPZhNin2YU=\r\nEpoch: 1700000000\r\n"), 3));
    // Carries no Epoch and a body that does not decode: the text is expected unchanged, with the
    // clock's time.
    ASSERT_TRUE(server.push(user_event("QivMessage", "From: 103\r\nTo: 101\r\nBody64: not base64!\r\n")));
    ASSERT_TRUE(test::wait_until([&] { return heard.all().size() == 2; }, 5s));
    const auto got = heard.all();
    EXPECT_EQ(got[0].from, "102");
    EXPECT_EQ(got[0].to, "199");
    EXPECT_EQ(got[0].body, "سلام");
    EXPECT_EQ(got[0].epoch, "1700000000");
    EXPECT_EQ(got[1].body, "not base64!");
    EXPECT_EQ(got[1].epoch, "1700000500");

    // Silence longer than the idle time brings a ping on the same connection.
    ASSERT_TRUE(server.wait_for([](const auto& s) { return !s.actions("Ping").empty(); }, 5s));

    // A raw line break would end the header early. In the destination CR and LF are dropped,
    // giving 102; in the body CRLF, a lone CR and a lone LF each become a backslash and an n.
    EXPECT_EQ(ami.send_message("10\r\n2", "line1\r\nline2\rend\n", "101"), std::make_pair(true, std::string("sent")));
    EXPECT_EQ(ami.send_message(" \r\n", "x"), std::make_pair(false, std::string("no destination")));
    ASSERT_TRUE(server.wait_for([](const auto& s) { return !s.actions("MessageSend").empty(); }, 5s));
    const auto sent = server.actions("MessageSend");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("To"), "pjsip:102");
    EXPECT_EQ(sent[0].at("From"), "<sip:101>");
    EXPECT_EQ(sent[0].at("Body"), "line1\\nline2\\nend\\n");
    // Still one login, so the silence and the ping caused no reconnect.
    EXPECT_EQ(server.login_times().size(), 1u);
    ami.stop();
    EXPECT_FALSE(ami.connected());
}

TEST(AsteriskAmi, StartsOnlyWithASecretAndALoopbackHost) {
    struct Case {
        std::string host, secret;
        bool starts;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "", false, "no AMI secret configured"},
        {"10.0.0.5", "s", false, "AMI host 10.0.0.5 is not on this machine (the secret would cross the network in clear)"},
        {"pbx.example", "s", false, "AMI host pbx.example is not on this machine (the secret would cross the network in clear)"},
        {"localhost", "s", true, ""},
        {"127.0.0.9", "s", true, ""},
        {"::1", "s", true, ""},
    };
    for (const auto& c : cases) {
        AsteriskAMI::Options o;
        o.host = c.host;
        // The accepted cases need no server here: true from start() means the settings were
        // accepted, not that a connection exists.
        o.port = 1;
        o.secret = c.secret;
        AsteriskAMI ami(o);
        EXPECT_EQ(ami.start(), c.starts) << c.host;
        if (!c.starts) {
            EXPECT_EQ(ami.last_error(), c.error) << c.host;
        }
        // Also reached after a refused start, so stop() must cope with a client that never ran.
        ami.stop();
    }
}
