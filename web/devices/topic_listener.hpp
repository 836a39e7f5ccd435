#pragma once
// One of the web console's own listeners on the local broker (red status, burglar panels): a
// client of its own that reconnects by itself (2 s to 60 s), subscribes its filters at QoS 1 on
// every connect, and tells whether they were all granted. Its hooks run on the client's network
// thread and must not block.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/mqtt.hpp"
#include "common/mqtt_oneshot.hpp"

namespace qiv::web::devices {

class TopicListener {
public:
    struct Hooks {
        std::function<void(const common::MqttMessage&)> message;
        std::function<void()> connected;  // after the subscriptions went out
        std::function<void(int rc)> disconnected;
    };

    // `what` names it in the log lines ("ZEM_Alarm listener").
    explicit TopicListener(std::string what) : what_(std::move(what)) {}
    ~TopicListener() { stop(); }
    TopicListener(const TopicListener&) = delete;
    TopicListener& operator=(const TopicListener&) = delete;

    // Starts connecting (once) and returns at once; logs and returns without a broker address.
    void start(const std::optional<common::BrokerAddress>& broker, std::vector<std::string> filters,
               Hooks hooks, const std::string& client_id = "");
    // Connected now.
    bool connected() const;
    // Connected, with every subscription of the latest connect granted.
    bool listening() const;
    // The client while it runs (for publishing through it); null otherwise.
    std::shared_ptr<common::MqttClient> client() const;
    void stop();

private:
    std::string what_;
    mutable std::mutex mu_;
    std::shared_ptr<common::MqttClient> client_;
    std::vector<common::MqttResult> subscriptions_;  // of the latest connect
    std::atomic<bool> connected_{false};
};

}  // namespace qiv::web::devices
