#pragma once
// The web console's one shared MQTT publisher: a persistent client made on first use (QoS 1,
// never throws). A broker that is down costs one 2.5 s connect attempt; for 5 s after that,
// messages are dropped without another attempt. A connect still under way at the limit goes on:
// its client serves the callers once it is up. One connect runs at a time: callers meanwhile wait
// for it (no longer than it may take) instead of opening connections of their own.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/broker_address.hpp"

namespace qiv::common {
class Clock;
class MqttClient;
}  // namespace qiv::common

namespace qiv::web::shell {

class SharedPublisher {
public:
    // Where to publish, read at every publish; nullopt (no address) drops the message.
    using TargetSource = std::function<std::optional<common::BrokerAddress>()>;

    static constexpr std::chrono::milliseconds kConnectTimeout{2500};
    static constexpr std::chrono::milliseconds kCooldown{5000};
    static constexpr std::size_t kAsyncQueueLimit = 1000;

    explicit SharedPublisher(TargetSource source, std::shared_ptr<common::Clock> clock = nullptr);
    ~SharedPublisher();  // ends the async worker (bounded)
    SharedPublisher(const SharedPublisher&) = delete;
    SharedPublisher& operator=(const SharedPublisher&) = delete;

    // False when no client could be had or the client refused the message at once.
    bool publish(const std::string& topic, std::string_view payload, bool retain);
    // The same, then waits up to `wait` for the broker's acknowledgement (0: does not wait):
    // true only when it came; `error` says why not.
    bool publish_confirmed(const std::string& topic, std::string_view payload, bool retain,
                           std::chrono::milliseconds wait, std::string* error = nullptr);
    // Queues for the worker and returns at once (the oldest waiting message goes when full).
    void publish_async(std::string topic, std::string payload, bool retain);

    // The process-wide publisher, aimed by get_mqtt_config().
    static SharedPublisher& shared();

private:
    std::shared_ptr<common::MqttClient> client_for(const common::BrokerAddress& target);
    std::shared_ptr<common::MqttClient> installed(const std::string& key);
    void worker_loop(std::stop_token st);

    TargetSource source_;
    std::shared_ptr<common::Clock> clock_;

    std::mutex mu_;                         // guards client_, client_key_, cooldown_until_, connecting_
    std::condition_variable connected_cv_;  // a connect ended
    std::shared_ptr<common::MqttClient> client_;
    std::string client_key_;
    std::chrono::steady_clock::time_point cooldown_until_{};
    bool connecting_ = false;

    std::mutex queue_mu_;
    std::condition_variable_any queue_cv_;
    std::deque<std::tuple<std::string, std::string, bool>> queue_;
    std::jthread worker_;  // started on the first async publish
};

// The shared publisher's entry points.
bool MQTT_PUB(const std::string& topic, std::string_view payload, bool retain = false);
// MQTT_PUB that waits up to `wait` for the broker's acknowledgement; nullopt when it came, else
// why not.
std::optional<std::string> MQTT_PUB_CONFIRMED(const std::string& topic, std::string_view payload, bool retain,
                                              std::chrono::milliseconds wait);
void MQTT_PUB_ASYNC(const std::string& topic, std::string_view payload, bool retain = false);

}  // namespace qiv::web::shell
