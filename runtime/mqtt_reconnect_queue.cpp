/*
 * Keeps at most one rebuild waiting: a request made before the next pass replaces the server of
 * the earlier one, and mu_ keeps the flag and the server in step.
 */
#include "runtime/mqtt_reconnect_queue.hpp"

#include <exception>

#include "common/log.hpp"

namespace qiv::runtime {

void MqttReconnectQueue::request_mqtt_reconnect(const std::string& server) {
    common::log("📡 request_mqtt_reconnect called with server: " + server);
    std::lock_guard lk(mu_);
    pending_server_ = server;
    change_mqtt_ = true;
}

bool MqttReconnectQueue::pending() const {
    std::lock_guard lk(mu_);
    return change_mqtt_;
}

bool MqttReconnectQueue::run_pending() {
    std::optional<std::string> server;
    {
        std::lock_guard lk(mu_);
        if (!change_mqtt_) return false;
        server = std::move(pending_server_);
        pending_server_.reset();
        change_mqtt_ = false;
    }
    // The lock is already released here, so rebuild_ may itself call request_mqtt_reconnect; that
    // request waits for the next pass.
    try {
        if (rebuild_) rebuild_(server.value_or(""));
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Config change error: ") + e.what());
    }
    return true;
}

}  // namespace qiv::runtime
