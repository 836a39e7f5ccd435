#include "runtime/mqtt_reconnect_queue.hpp"

#include <exception>

#include "common/clock.hpp"
#include "common/log.hpp"

namespace qiv::runtime {

MqttReconnectQueue::MqttReconnectQueue(Rebuild rebuild, std::shared_ptr<common::Clock> clock)
    : rebuild_(std::move(rebuild)), clock_(clock ? std::move(clock) : common::system_clock()) {}

MqttReconnectQueue::~MqttReconnectQueue() {
    stop();
}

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
    try {
        if (rebuild_) rebuild_(server.value_or(""));
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Config change error: ") + e.what());
    }
    return true;
}

void MqttReconnectQueue::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token st) {
        while (!st.stop_requested()) {
            run_pending();
            clock_->sleep_for(std::chrono::milliseconds(500), st);
        }
    });
}

void MqttReconnectQueue::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace qiv::runtime
