#pragma once
// A barrier through a running console: it answers smartpanel/ping on its shared local client, in
// the order that client takes messages, and its bridges and engine publish on that client too. So
// once the pong is in, the console has handled what the peer sent before the ping, and whatever
// it published on handling it has reached the peer (at QoS 1).
#include <atomic>
#include <chrono>
#include <string>

#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"

namespace qiv::test {

// `log` records what `peer` hears; `peer` subscribes smartpanel/pong. Pings again while no pong
// comes, as a console just started may not have subscribed yet.
inline bool ping_barrier(common::MqttClient& peer, const MessageLog& log,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    static std::atomic<int> pings{0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string id = "qiv-test-barrier-" + std::to_string(++pings);
        peer.publish("smartpanel/ping", R"({"requestId":")" + id + R"("})", 1).wait(std::chrono::seconds(5));
        if (wait_until([&] { return has_message(log, "smartpanel/pong", id); }, std::chrono::seconds(1)))
            return true;
    }
    return false;
}

}  // namespace qiv::test
