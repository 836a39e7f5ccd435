#include "web/shell/mqtt_publisher.hpp"

#include "common/clock.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qiv::web::shell;
using namespace std::chrono_literals;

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
    ~SilentListener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(SharedPublisher, BrokerDownCostsOneBoundedAttemptThenCoolsDown) {
    qiv::test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    SilentListener silent;
    auto clock = std::make_shared<qiv::common::FakeClock>();
    std::mutex mu;
    BrokerTarget target{"127.0.0.1", silent.port, "", ""};
    SharedPublisher pub(
        [&]() -> std::optional<BrokerTarget> {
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
        target = BrokerTarget{broker.host(), broker.tcp_port(), "", ""};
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

TEST(SharedPublisher, RealSubscriberGetsQos1MessagesOverOneConnection) {
    qiv::test::MosquittoBroker broker(qiv::test::BrokerOptions{true, false, "qiv", "s3cret"});
    ASSERT_TRUE(broker.start()) << broker.error();
    qiv::test::MessageLog log;
    qiv::common::MqttClient sub(broker.client_options());
    sub.set_message_callback(log.recorder());
    ASSERT_TRUE(sub.connect(5s).ok());
    ASSERT_TRUE(sub.subscribe("music/#", 1).wait(5s));

    SharedPublisher pub([&] {
        return std::optional<BrokerTarget>({broker.host(), broker.tcp_port(), "qiv", "s3cret"});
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
    SharedPublisher none([] { return std::optional<BrokerTarget>(); });
    none.publish("music/none", "x", false);
    EXPECT_EQ(log.count("music/none"), 0u);
}

}  // namespace
