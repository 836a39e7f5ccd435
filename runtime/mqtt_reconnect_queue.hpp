#pragma once
// The queued rebuild of the local MQTT client: request_mqtt_reconnect stores the server, and the
// config thread (every 0.5 s) takes it and runs the rebuild. Owned by the background task
// manager; the hub runs the rebuild itself.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qiv::common {
class Clock;
}

namespace qiv::runtime {

class MqttReconnectQueue {
public:
    using Rebuild = std::function<void(const std::string& server)>;
    MqttReconnectQueue(Rebuild rebuild, std::shared_ptr<common::Clock> clock);
    ~MqttReconnectQueue();
    MqttReconnectQueue(const MqttReconnectQueue&) = delete;
    MqttReconnectQueue& operator=(const MqttReconnectQueue&) = delete;

    void request_mqtt_reconnect(const std::string& server);
    // One pass of the config thread: runs a pending rebuild. True when one ran.
    bool run_pending();
    bool pending() const;

    void start();  // the config thread
    void stop();   // bounded: waits for a rebuild in progress to finish

private:
    Rebuild rebuild_;
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;
    bool change_mqtt_ = false;
    std::optional<std::string> pending_server_;
    std::jthread thread_;
};

}  // namespace qiv::runtime
