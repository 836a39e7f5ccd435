/*
 * Exercises the MQTT client in three stages: pure topic and filter matching, behaviour with no
 * broker listening, and live traffic against brokers that the tests start themselves. The live
 * tests run over plain TCP, WebSocket and WebSocket with TLS. Those that only exchange messages
 * share one broker, so they use separate topics and clear the retained messages they leave. Tests
 * that stop the broker or check credentials start their own. Callbacks arrive on a network thread,
 * so results are collected under a mutex, in atomics or in a message log, and the test polls or
 * waits with a time limit before checking them.
 */
#include "common/mqtt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"

namespace qiv {
namespace {

using common::MqttClient;
using common::MqttMessage;
using common::MqttTransport;
using namespace std::chrono_literals;

test::BrokerOptions broker_opts(bool tls, std::string user = "", std::string password = "") {
    test::BrokerOptions o;
    o.tls = tls;
    o.username = std::move(user);
    o.password = std::move(password);
    return o;
}

// Each row is one rule of filter matching. For example, "a/+" accepts "a/" because the empty text
// after the slash is still a level, but refuses "a", which has no second level.
TEST(MqttTopicMatch, FollowsTheWildcardRules) {
    struct Case {
        const char* filter;
        const char* topic;
        bool match;
    };
    const Case cases[] = {
        {"a/b", "a/b", true},
        {"a/b", "a/b/c", false},
        {"a/+", "a/b", true},
        {"a/+", "a", false},
        {"a/+", "a/b/c", false},
        {"a/+", "a/", true},  // empty level
        {"+/+", "/x", true},
        {"+", "AA:BB:CC:DD:EE:FF", true},
        {"+", "/QIV", false},
        {"a/#", "a", true},  // "#" includes the parent level
        {"a/#", "a/b/c", true},
        {"a/#", "ab", false},
        {"#", "anything/at/all", true},
        {"#", "$SYS/broker", false},  // "$" topics never match a leading wildcard
        {"+/broker", "$SYS/broker", false},
        {"$SYS/#", "$SYS/broker", true},
        {"/QIV/+/out/string", "/QIV/12/out/string", true},
        {"/QIV/+/out/string", "/QIV/12/in/string", false},
        {"qiv/cloud_bridge/claim/+/+", "qiv/cloud_bridge/claim/a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::mqtt_topic_matches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
    }
}

// A wildcard must fill a whole level, which rules out "a+" and "a/b#", and "#" must also be the
// last level, which rules out "a/#/b" and "#/a". The empty filter is refused, while "/" is valid
// as two empty levels.
TEST(MqttTopicMatch, ValidatesFilters) {
    for (const char* good : {"a", "a/+/b", "#", "a/#", "+", "/"})
        EXPECT_TRUE(common::mqtt_filter_valid(good)) << good;
    for (const char* bad : {"", "a/#/b", "a+", "a/b#", "#/a"})
        EXPECT_FALSE(common::mqtt_filter_valid(bad)) << bad;
}

TEST(MqttClientOffline, FailsWithoutThrowingAndWithoutWaiting) {
    common::MqttOptions o;
    o.host = "127.0.0.1";
    o.port = test::free_loopback_port();  // nothing listens
    o.connect_timeout = 2s;
    MqttClient c(o);
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = c.connect(5s);
    EXPECT_FALSE(conn.ok());
    EXPECT_NE(conn.rc(), 0);
    // The bound lies between the 2 s connect timeout and the 5 s passed to connect, so a call that
    // sat out its whole wait would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    // With no connection the result is finished as soon as publish returns: it is done, yet wait
    // gives false and the error text says why.
    auto pub = c.publish("a/b", "x", 1);
    EXPECT_TRUE(pub.done());
    EXPECT_FALSE(pub.wait(10ms));
    EXPECT_FALSE(pub.error().empty());
    EXPECT_FALSE(c.publish("a/+", "x").ok());
    EXPECT_FALSE(c.subscribe("a/#/b", 0).ok());
    EXPECT_FALSE(c.is_connected());
}

// One TLS-capable broker serves the whole suite, for all three transports in turn. What a test
// leaves on the broker, above all a retained message, is therefore visible to the next run of the
// same test over another transport.
class MqttTransportTest : public ::testing::TestWithParam<MqttTransport> {
protected:
    static void SetUpTestSuite() {
        broker_ = new test::MosquittoBroker(broker_opts(true));
        ASSERT_TRUE(broker_->start()) << broker_->error();
    }
    static void TearDownTestSuite() {
        delete broker_;
        broker_ = nullptr;
    }
    // The log is attached before connecting so that no early message can be missed. It must
    // outlive the returned client, so tests declare it first. A failed connect is reported with
    // EXPECT, because ASSERT cannot be used in a function that returns a value; the caller gets
    // the client either way.
    std::unique_ptr<MqttClient> connected(test::MessageLog* log = nullptr) {
        auto c = std::make_unique<MqttClient>(broker_->client_options(GetParam()));
        if (log) c->set_message_callback(log->recorder());
        EXPECT_TRUE(c->connect(5s).ok());
        return c;
    }
    static test::MosquittoBroker* broker_;
};
test::MosquittoBroker* MqttTransportTest::broker_ = nullptr;

TEST_P(MqttTransportTest, PublishesWaitsAndKeepsRetained) {
    test::MessageLog seen;
    auto sub = connected(&seen);
    // The subscription must be acknowledged before anything is published, or the unretained "zero"
    // could pass before the broker knows of this subscriber.
    ASSERT_TRUE(sub->subscribe("rt/#", 1).wait(2s));
    auto pub = connected();
    EXPECT_TRUE(pub->publish("rt/q0", "zero", 0).wait(2s));
    EXPECT_TRUE(pub->publish("rt/q1", "one", 1, true).wait(2s));
    ASSERT_TRUE(seen.wait_count("rt/q0", 1));
    ASSERT_TRUE(seen.wait_count("rt/q1", 1));
    EXPECT_EQ(seen.all()[0].payload, "zero");

    // A late subscriber gets the retained copy, flagged as such.
    test::MessageLog late;
    auto third = connected(&late);
    ASSERT_TRUE(third->subscribe("rt/q1", 1).wait(2s));
    ASSERT_TRUE(late.wait_count("rt/q1", 1));
    EXPECT_TRUE(late.all()[0].retained);
    EXPECT_EQ(late.all()[0].payload, "one");
    // An empty retained payload deletes the retained copy. Without this, the next transport's run
    // would receive the old "one" on subscribing to "rt/#", and its first message would no longer
    // be "zero".
    EXPECT_TRUE(pub->publish("rt/q1", "", 1, true).wait(2s));
}

TEST_P(MqttTransportTest, BurstOfPublishesIsNeitherRefusedNorLost) {
    test::MessageLog seen;
    auto c = connected(&seen);
    ASSERT_TRUE(c->subscribe("burst", 1).wait(2s));
    std::vector<common::MqttResult> results;
    // All 1000 publishes are issued before the first wait, so they pile up unacknowledged in the
    // client. The 10 s limit below applies to each result separately, not to the burst.
    for (int i = 0; i < 1000; ++i) results.push_back(c->publish("burst", std::to_string(i), 1));
    for (auto& r : results) ASSERT_TRUE(r.wait(10s)) << r.error();
    EXPECT_TRUE(seen.wait_count("burst", 1000, 10s));
}

TEST_P(MqttTransportTest, FilterCallbacksTakePrecedenceInRegistrationOrder) {
    std::mutex mu;
    std::vector<std::string> calls;
    auto note = [&](std::string who) {
        // The name is captured by copy because the parameter is gone once note returns; the mutex
        // and the list are captured by reference and are declared before the client, so they
        // outlive it.
        return [&, who](MqttClient&, const MqttMessage& m) {
            std::lock_guard lk(mu);
            calls.push_back(who + ":" + m.topic);
        };
    };
    MqttClient c(broker_->client_options(GetParam()));
    c.set_message_callback(note("general"));
    c.add_filter_callback("fc/#", note("wide"));
    c.add_filter_callback("fc/+", note("narrow"));
    c.add_filter_callback("fc/#", note("wide2"));  // replaces in place, keeps first position
    ASSERT_TRUE(c.connect(5s).ok());
    ASSERT_TRUE(c.subscribe("fc/#", 0).wait(2s));
    ASSERT_TRUE(c.subscribe("other", 0).wait(2s));
    c.publish("fc/a", "1", 1).wait(2s);
    c.publish("fc/a/b", "2", 1).wait(2s);
    c.publish("other", "3", 1).wait(2s);
    // Four calls are due: two for "fc/a", which matches both filters, one for "fc/a/b", where "+"
    // covers only one level, and one for "other". The general callback runs only for the last,
    // since no filter matches it.
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lk(mu);
        return calls.size() >= 4;
    }));
    EXPECT_TRUE(c.remove_filter_callback("fc/+"));
    c.publish("fc/x", "4", 1).wait(2s);
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lk(mu);
        return calls.size() >= 5;
    }));
    // Declared after the client, this lock is released before the client is destroyed.
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"wide2:fc/a", "narrow:fc/a", "wide2:fc/a/b", "general:other",
                                               "wide2:fc/x"}));
}

TEST_P(MqttTransportTest, PublishHookSeesPublishButNotRawPublish) {
    std::mutex mu;
    std::vector<std::string> hooked;
    auto c = connected();
    c->set_publish_hook([&](const MqttMessage& m) {
        std::lock_guard lk(mu);
        // The entry joins topic, payload, a mark for retained and the QoS, so the first publish
        // becomes "hook/a=x r1".
        hooked.push_back(m.topic + "=" + m.payload + (m.retained ? " r" : "") + std::to_string(m.qos));
    });
    EXPECT_TRUE(c->publish("hook/a", "x", 1, true).wait(2s));
    EXPECT_TRUE(c->publish_raw("hook/b", "y", 1).wait(2s));
    c->set_publish_hook({});
    EXPECT_TRUE(c->publish("hook/c", "z").wait(2s));
    // Clears the retained message left by the first publish. The hook is already removed, so this
    // publish is not recorded either.
    c->publish("hook/a", "", 0, true).wait(2s);
    std::lock_guard lk(mu);
    EXPECT_EQ(hooked, std::vector<std::string>{"hook/a=x r1"});
}

// The library runs every callback of the process under one lock of its own. Asking a client
// whether it is connected, from the callback or from another thread while the callback runs,
// never waits for that lock (a health pass that asks with one of our locks held would otherwise
// wait on a callback that waits on that lock), and the library's lock stays whole: a QoS 1
// publish and a subscribe from another thread go through once the callback has returned.
TEST_P(MqttTransportTest, ConnectionStateIsAskedWithoutTheLibrarysLock) {
    test::MessageLog seen;  // outlives the clients that record into it
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered, asked_inside;
    std::atomic<bool> in_callback_connected{false}, fired{false};
    MqttClient c(broker_->client_options(GetParam()));
    c.add_filter_callback("state/hold", [&](MqttClient& cl, const MqttMessage&) {
        // QoS 1 allows a message to be delivered twice, and setting a promise a second time would
        // throw, so only the first delivery goes on.
        if (fired.exchange(true)) return;
        entered.set_value();
        // The wait is bounded so that a test that ends early cannot hold the network thread
        // forever.
        released.wait_for(10s);
        in_callback_connected = cl.is_connected();
        asked_inside.set_value();
    });
    ASSERT_TRUE(c.connect(5s).ok());
    ASSERT_TRUE(c.subscribe("state/hold", 1).wait(2s));
    auto other = connected();
    // Not waited on: the acknowledgement comes on the network thread the callback will hold.
    auto sent = other->publish("state/hold", "x", 1);
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    // Both clients of the process answer while the callback still runs.
    auto asked = std::async(std::launch::async, [&] { return c.is_connected() && other->is_connected(); });
    // The callback is held until the release below, or for 10 s, so an answer within 2 s was given
    // while it was still running. The release comes before the checks because the future's get
    // would otherwise wait on a blocked query.
    const bool answered = asked.wait_for(2s) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(asked.get());
    EXPECT_TRUE(sent.wait(5s));
    // The publisher's acknowledgement may have come before the delivery the callback holds.
    ASSERT_EQ(asked_inside.get_future().wait_for(5s), std::future_status::ready);
    // The flag is stored before the promise is set, so after the wait above it holds the
    // callback's answer.
    EXPECT_TRUE(in_callback_connected.load());

    // The roles are now swapped: the client that published subscribes, and the one whose callback
    // was held publishes.
    other->set_message_callback(seen.recorder());
    EXPECT_TRUE(other->subscribe("state/after", 1).wait(5s));
    EXPECT_TRUE(c.publish("state/after", "y", 1).wait(5s));
    EXPECT_TRUE(seen.wait_count("state/after", 1));
}

INSTANTIATE_TEST_SUITE_P(Transports, MqttTransportTest,
                         ::testing::Values(MqttTransport::Tcp, MqttTransport::WebSocket,
                                           MqttTransport::WebSocketTls),
                         [](const auto& info) {
                             switch (info.param) {
                                 case MqttTransport::Tcp:
                                     return std::string("Tcp");
                                 case MqttTransport::WebSocket:
                                     return std::string("WebSocket");
                                 default:
                                     return std::string("WebSocketTls");
                             }
                         });

// Each restart test gets its own broker so the others keep theirs.
class MqttRestartTest : public ::testing::TestWithParam<MqttTransport> {};

TEST_P(MqttRestartTest, ReportsTheLossAndReconnectsExplicitly) {
    test::MosquittoBroker b(broker_opts(GetParam() == MqttTransport::WebSocketTls));
    ASSERT_TRUE(b.start()) << b.error();
    test::MessageLog seen;
    // The value -1 means that no disconnect has been reported yet, which is why the wait below
    // looks for a code of zero or more.
    std::atomic<int> lost_rc{-1}, connects{0};
    MqttClient c(b.client_options(GetParam()));
    c.set_message_callback(seen.recorder());
    c.set_connect_callback([&](MqttClient& cl, int rc) {
        EXPECT_EQ(rc, 0);
        ++connects;
        cl.subscribe("rs/#", 1);  // not waited on: callbacks must not block
    });
    c.set_disconnect_callback([&](MqttClient&, int rc, const std::string&) { lost_rc = rc; });
    ASSERT_TRUE(c.connect(5s).ok());

    b.kill();
    ASSERT_TRUE(test::wait_until([&] { return lost_rc.load() >= 0; }));
    EXPECT_EQ(lost_rc.load(), common::kMqttDisconnectConnectionLost);
    EXPECT_FALSE(c.is_connected());
    EXPECT_FALSE(c.publish("rs/x", "lost", 1).wait(500ms));

    ASSERT_TRUE(b.start()) << b.error();
    ASSERT_TRUE(c.reconnect().wait(5s));
    // One connect comes from the first connection and one from the explicit reconnect.
    ASSERT_TRUE(test::wait_until([&] { return connects.load() == 2; }));
    // The connect callback subscribed again; wait until a publish comes back through it.
    ASSERT_TRUE(test::wait_until([&] {
        c.publish("rs/x", "back", 1).wait(1s);
        return seen.count("rs/x") > 0;
    }));
    // Resetting the code makes sure the next check sees a new report and not the earlier loss.
    // There is no wait after disconnect, so the callback has to have run by the time it returns.
    lost_rc = -1;
    c.disconnect();
    EXPECT_EQ(lost_rc.load(), common::kMqttDisconnectNormal);
}

TEST_P(MqttRestartTest, OwnReconnectBringsTheClientBack) {
    test::MosquittoBroker b(broker_opts(GetParam() == MqttTransport::WebSocketTls));
    ASSERT_TRUE(b.start()) << b.error();
    auto o = b.client_options(GetParam());
    o.auto_reconnect = true;
    o.reconnect_min = 1s;
    MqttClient c(o);
    std::atomic<int> connects{0};
    c.set_connect_callback([&](MqttClient&, int) { ++connects; });
    ASSERT_TRUE(c.connect(5s).ok());
    b.stop();
    ASSERT_TRUE(test::wait_until([&] { return !c.is_connected(); }));
    ASSERT_TRUE(b.start()) << b.error();
    // At least two connects are accepted, not exactly two, because the client may need more than
    // one; the longer limit leaves room for retries that start at 1 s.
    EXPECT_TRUE(test::wait_until([&] { return connects.load() >= 2 && c.is_connected(); }, 15s));
}

INSTANTIATE_TEST_SUITE_P(Transports, MqttRestartTest,
                         ::testing::Values(MqttTransport::Tcp, MqttTransport::WebSocket,
                                           MqttTransport::WebSocketTls));

TEST(MqttBrokerAccess, ChecksCredentialsAndCertificates) {
    test::MosquittoBroker b(broker_opts(true, "qiv", "pw"));
    ASSERT_TRUE(b.start()) << b.error();
    for (auto t : {MqttTransport::Tcp, MqttTransport::WebSocket, MqttTransport::WebSocketTls}) {
        MqttClient good(b.client_options(t));
        EXPECT_TRUE(good.connect(5s).ok()) << static_cast<int>(t);
        auto o = b.client_options(t);
        o.password = "wrong";
        MqttClient bad(o);
        auto r = bad.connect(5s);
        EXPECT_FALSE(r.ok()) << static_cast<int>(t);
        // Code 5 is the broker's refusal in the MQTT 3.1.1 connect reply, which tells a rejected
        // login from a network failure.
        EXPECT_EQ(r.rc(), 5) << r.error();  // not authorised
    }
    // A certificate that our CA did not sign is refused unless verification is off.
    auto o = b.client_options(MqttTransport::WebSocketTls);
    o.tls.ca_file = (b.ca_file().parent_path() / "server.crt").string();
    MqttClient untrusted(o);
    EXPECT_FALSE(untrusted.connect(5s).ok());
    // Only verification changes here; the CA file stays the wrong one, so success shows that the
    // certificate check caused the refusal above.
    o.tls.verify_peer = false;
    MqttClient unverified(o);
    EXPECT_TRUE(unverified.connect(5s).ok());
}

}  // namespace
}  // namespace qiv
