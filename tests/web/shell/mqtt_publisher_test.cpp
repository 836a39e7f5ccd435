#include "web/shell/mqtt_publisher.hpp"

#include "common/clock.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qiv::web::shell;
using namespace std::chrono_literals;
using qiv::common::BrokerAddress;

namespace {

// A port whose kernel completes the TCP handshake but where nobody ever answers MQTT.
struct SilentListener {
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() {
        for (const int c : accepted) ::close(c);
        ::close(fd);
    }
    // Connections made to it so far (each accepted and kept open).
    int connections() {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) break;
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) break;
            accepted.push_back(c);
        }
        return static_cast<int>(accepted.size());
    }
    int fd = -1;
    int port = 0;
    std::vector<int> accepted;
};

// A broker of the test's own and a subscriber that logs everything under qiv/test/.
struct WatchedBroker {
    ::testing::AssertionResult start() {
        if (!broker.start()) return ::testing::AssertionFailure() << broker.error();
        sub = std::make_unique<qiv::common::MqttClient>(broker.client_options());
        sub->set_message_callback(log.recorder());
        if (!sub->connect(5s).ok() || !sub->subscribe("qiv/test/#", 1).wait(5s))
            return ::testing::AssertionFailure() << "subscriber not connected";
        return ::testing::AssertionSuccess();
    }
    qiv::test::MosquittoBroker broker;
    qiv::test::MessageLog log;
    std::unique_ptr<qiv::common::MqttClient> sub;
};

// A broker reached through a link that holds each new connection back for `delay` before it
// passes bytes on: a broker that is up but answers a connect late.
struct SlowLink {
    SlowLink(int upstream_port, std::chrono::milliseconds delay) : listener_() {
        pump_ = std::jthread([this, upstream_port, delay](std::stop_token st) {
            pollfd p{listener_.fd, POLLIN, 0};
            while (!st.stop_requested() && ::poll(&p, 1, 100) != 1) {
            }
            if (st.stop_requested()) return;
            const int in = ::accept(listener_.fd, nullptr, nullptr);
            accepted_ = 1;
            // The delay is the point of the link: it stands for a slow broker.
            std::this_thread::sleep_for(delay);
            const int out = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(upstream_port));
            if (in >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                pollfd fds[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
                char buf[4096];
                for (bool open = true; open && !st.stop_requested();) {
                    if (::poll(fds, 2, 100) <= 0) continue;
                    for (int i = 0; i < 2 && open; ++i) {
                        if (!fds[i].revents) continue;
                        const auto n = ::read(fds[i].fd, buf, sizeof buf);
                        open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
                    }
                }
            }
            if (in >= 0) ::close(in);
            ::close(out);
        });
    }
    int port() const { return listener_.port; }
    int connections() const { return accepted_.load() + listener_pending(); }

private:
    int listener_pending() const {
        pollfd p{listener_.fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 ? 1 : 0;
    }
    SilentListener listener_;  // its socket only: the link accepts for itself
    std::atomic<int> accepted_{0};
    std::jthread pump_;
};

// A connect still under way at the caller's limit is not a broker that is down: that message is
// dropped, but the client goes on connecting and serves the next messages, even within the
// cool-down, over the same one connection.
TEST(SharedPublisher, ALateConnectServesTheNextMessages) {
    WatchedBroker watched;
    ASSERT_TRUE(watched.start());
    auto& broker = watched.broker;
    auto& log = watched.log;

    SlowLink link(broker.tcp_port(), 3500ms);
    auto clock = std::make_shared<qiv::common::FakeClock>();  // the cool-down never ends by itself
    SharedPublisher pub(
        [&] {
            return std::optional<BrokerAddress>({"127.0.0.1", link.port(), "", ""});
        },
        clock);
    EXPECT_FALSE(pub.publish("qiv/test/early", "1", false));
    EXPECT_TRUE(qiv::test::wait_until([&] { return pub.publish("qiv/test/late", "2", false); }, 15s));
    EXPECT_TRUE(log.wait_count("qiv/test/late", 1));
    EXPECT_EQ(log.count("qiv/test/early"), 0u);
    EXPECT_EQ(link.connections(), 1);
}

TEST(SharedPublisher, BrokerDownCostsOneBoundedAttemptThenCoolsDown) {
    qiv::test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    SilentListener silent;
    auto clock = std::make_shared<qiv::common::FakeClock>();
    std::mutex mu;
    BrokerAddress target{"127.0.0.1", silent.port, "", ""};
    SharedPublisher pub(
        [&]() -> std::optional<BrokerAddress> {
            std::lock_guard lock(mu);
            return target;
        },
        clock);

    auto t0 = std::chrono::steady_clock::now();
    pub.publish("qiv/test/a", "1", false);
    auto first = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(first, 2s);
    EXPECT_LT(first, 4s);

    // Within the cool-down the next message is dropped at once, even for a broker that is up.
    {
        std::lock_guard lock(mu);
        target = BrokerAddress{broker.host(), broker.tcp_port(), "", ""};
    }
    qiv::test::MessageLog log;
    qiv::common::MqttClient sub(broker.client_options());
    sub.set_message_callback(log.recorder());
    ASSERT_TRUE(sub.connect(5s).ok());
    ASSERT_TRUE(sub.subscribe("qiv/test/#", 1).wait(5s));
    t0 = std::chrono::steady_clock::now();
    pub.publish("qiv/test/b", "dropped", false);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);

    clock->advance(5001ms);
    pub.publish("qiv/test/c", "after", true);
    ASSERT_TRUE(log.wait_count("qiv/test/c", 1));
    EXPECT_EQ(log.count("qiv/test/b"), 0u);
    auto msgs = log.all();
    EXPECT_EQ(msgs.back().payload, "after");
    EXPECT_EQ(msgs.back().qos, 1);
}

// Callers at once share one connect: a broker that is down costs them one bounded attempt, not
// one connection each, and a broker that is up gets every message over one connection.
TEST(SharedPublisher, CallersAtOnceShareOneConnect) {
    SilentListener silent;
    SharedPublisher down([&] { return std::optional<BrokerAddress>({"127.0.0.1", silent.port, "", ""}); });
    std::atomic<int> confirmed{0};
    const auto t0 = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 16; ++i)
            callers.emplace_back([&] {
                std::string error;
                if (down.publish_confirmed("qiv/test/x", "1", false, 200ms, &error)) ++confirmed;
            });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(confirmed.load(), 0);
    EXPECT_EQ(silent.connections(), 1);

    WatchedBroker watched;
    ASSERT_TRUE(watched.start());
    auto& broker = watched.broker;
    auto& log = watched.log;
    SharedPublisher up([&] {
        return std::optional<BrokerAddress>({broker.host(), broker.tcp_port(), "", ""});
    });
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 16; ++i)
            callers.emplace_back([&, i] {
                std::string error;
                if (up.publish_confirmed("qiv/test/y", std::to_string(i), false, 2s, &error)) ++confirmed;
            });
    }
    EXPECT_EQ(confirmed.load(), 16);
    EXPECT_TRUE(log.wait_count("qiv/test/y", 16));
}

TEST(SharedPublisher, RealSubscriberGetsQos1MessagesOverOneConnection) {
    qiv::test::MosquittoBroker broker(qiv::test::BrokerOptions{true, false, "qiv", "s3cret"});
    ASSERT_TRUE(broker.start()) << broker.error();
    qiv::test::MessageLog log;
    qiv::common::MqttClient sub(broker.client_options());
    sub.set_message_callback(log.recorder());
    ASSERT_TRUE(sub.connect(5s).ok());
    ASSERT_TRUE(sub.subscribe("music/#", 1).wait(5s));

    SharedPublisher pub([&] {
        return std::optional<BrokerAddress>({broker.host(), broker.tcp_port(), "qiv", "s3cret"});
    });
    pub.publish("music/command", R"({"action":"play"})", false);
    for (int i = 0; i < 20; ++i) pub.publish_async("music/async", std::to_string(i), false);
    ASSERT_TRUE(log.wait_count("music/command", 1));
    ASSERT_TRUE(log.wait_count("music/async", 20));
    auto msgs = log.all();
    EXPECT_EQ(msgs.front().qos, 1);
    EXPECT_EQ(msgs.front().payload, R"({"action":"play"})");
    EXPECT_EQ(msgs.back().payload, "19");  // one worker keeps the order

    // Without an address nothing is tried.
    SharedPublisher none([] { return std::optional<BrokerAddress>(); });
    none.publish("music/none", "x", false);
    EXPECT_EQ(log.count("music/none"), 0u);
}

}  // namespace
