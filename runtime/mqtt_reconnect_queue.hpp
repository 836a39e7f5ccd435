#pragma once
// The queued rebuild of the local MQTT client: request_mqtt_reconnect stores the server, and
// the background task manager's config thread (its config_step, every 0.5 s) calls
// run_pending(), which takes the server and runs the hub's rebuild.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qiv::runtime {

class MqttReconnectQueue {
public:
    using Rebuild = std::function<void(const std::string& server)>;
    explicit MqttReconnectQueue(Rebuild rebuild) : rebuild_(std::move(rebuild)) {}

    void request_mqtt_reconnect(const std::string& server);
    // One pass of the config thread: runs a pending rebuild. True when one ran.
    bool run_pending();
    bool pending() const;

private:
    Rebuild rebuild_;
    mutable std::mutex mu_;
    bool change_mqtt_ = false;
    std::optional<std::string> pending_server_;
};

}  // namespace qiv::runtime
