#pragma once
// Collects MQTT messages from callbacks and lets a test wait for what it expects.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt.hpp"

namespace qiv::test {

class MessageLog {
public:
    void add(const common::MqttMessage& m) {
        {
            std::lock_guard lk(mu_);
            msgs_.push_back(m);
        }
        cv_.notify_all();
    }
    // A callback for MqttClient that records into this log.
    common::MqttClient::MessageCallback recorder() {
        return [this](common::MqttClient&, const common::MqttMessage& m) { add(m); };
    }
    std::vector<common::MqttMessage> all() const {
        std::lock_guard lk(mu_);
        return msgs_;
    }
    std::size_t count(const std::string& topic) const {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (const auto& m : msgs_) n += m.topic == topic;
        return n;
    }
    // Waits until `n` messages on `topic` arrived.
    bool wait_count(const std::string& topic, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] {
            std::size_t c = 0;
            for (const auto& m : msgs_) c += m.topic == topic;
            return c >= n;
        });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<common::MqttMessage> msgs_;
};

// Whether a message on `topic` containing `part` arrived, from the `from`th message on.
inline bool has_message(const MessageLog& log, const std::string& topic, const std::string& part,
                        std::size_t from = 0) {
    const auto all = log.all();
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].topic == topic && all[i].payload.find(part) != std::string::npos) return true;
    return false;
}

// The topic of broker_barrier's marker: the watcher subscribes to it (or to "#").
inline constexpr const char* kBarrierTopic = "qiv-test/barrier";

// Publishes a marker through `from` and waits until `log` has it. A broker keeps one publisher's
// order, so by then the client recording into `log` has everything `from` published before at
// that QoS (on the topics it subscribes to). The marker passes by `from`'s publish hook.
inline bool broker_barrier(common::MqttClient& from, MessageLog& log, int qos = 1,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const std::size_t n = log.count(kBarrierTopic);
    from.publish_raw(kBarrierTopic, "", qos, false);
    return log.wait_count(kBarrierTopic, n + 1, timeout);
}

// Polls `pred` until it holds or the time-out passes.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qiv::test
