#include "runtime/local_broker.hpp"
#include "web/shell/mqtt_publisher.hpp"

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/thread_name.hpp"
#include "runtime/console_settings.hpp"
#include "web/shell/set_console.hpp"

#include <nlohmann/json.hpp>

namespace qiv::web::shell {

namespace {

std::string key_of(const common::BrokerAddress& t) {
    return t.host + ":" + std::to_string(t.port);
}

}  // namespace

SharedPublisher::SharedPublisher(TargetSource source, std::shared_ptr<common::Clock> clock)
    : source_(std::move(source)), clock_(clock ? std::move(clock) : common::system_clock()) {}

SharedPublisher::~SharedPublisher() {
    if (worker_.joinable()) {
        worker_.request_stop();
        queue_cv_.notify_all();
        worker_.join();
    }
}

SharedPublisher& SharedPublisher::shared() {
    static SharedPublisher publisher(configured_broker);
    return publisher;
}

std::shared_ptr<common::MqttClient> SharedPublisher::installed(const std::string& key) {
    std::lock_guard lock(mu_);
    return client_key_ == key ? client_ : nullptr;
}

// No lock is held while a client is asked or torn down: the library runs every callback of the
// process under one lock of its own, which asking it takes too.
std::shared_ptr<common::MqttClient> SharedPublisher::client_for(const common::BrokerAddress& target) {
    const std::string key = key_of(target);
    auto current = installed(key);
    if (current && current->is_connected()) return current;
    std::shared_ptr<common::MqttClient> stale;
    {
        std::unique_lock lock(mu_);
        // Another caller's connect serves this one too: no second connection is opened.
        connected_cv_.wait_for(lock, kConnectTimeout + std::chrono::seconds(1),
                               [this] { return !connecting_; });
        if (client_ && client_key_ == key && client_ != current && client_->is_connected())
            return client_;  // installed meanwhile
        if (connecting_ || clock_->now() < cooldown_until_) return nullptr;
        stale = std::move(client_);  // disconnected or made for another broker
        client_key_.clear();
        connecting_ = true;
    }
    stale.reset();  // its bounded disconnect runs outside the lock
    common::MqttOptions o =
        runtime::local_broker_options(target.host, target.port, target.username, target.password);
    o.keep_alive = std::chrono::seconds(60);
    o.connect_timeout = std::chrono::seconds(10);  // how long a late connect may go on; callers wait 2.5 s
    o.auto_reconnect = true;
    o.reconnect_min = std::chrono::seconds(2);
    o.reconnect_max = std::chrono::seconds(30);
    auto fresh = std::make_shared<common::MqttClient>(o);
    auto result = fresh->connect(kConnectTimeout);
    // Still connecting at the limit (the library's own polling makes a healthy connect take about
    // 2 s, more on a loaded machine): the message is dropped and the cool-down starts as for a
    // broker that is down, but the client is kept, so it serves the next caller once it is up
    // instead of a new connect repeating the same race.
    const bool pending = !result.done();
    std::shared_ptr<common::MqttClient> made;
    {
        std::lock_guard lock(mu_);
        connecting_ = false;
        if (result.ok() || pending) {
            client_ = fresh;
            client_key_ = key;
        }
        if (result.ok())
            made = client_;
        else
            cooldown_until_ = clock_->now() + kCooldown;
    }
    connected_cv_.notify_all();
    if (!made) {
        std::string error = result.error().empty() ? "connect failed or timed out" : result.error();
        common::log("⚠️ MQTT_PUB shared client creation failed: " + error);
    }
    return made;  // a failed `fresh` is torn down outside the lock
}

bool SharedPublisher::publish(const std::string& topic, std::string_view payload, bool retain) {
    return publish_confirmed(topic, payload, retain, std::chrono::milliseconds(0));
}

bool SharedPublisher::publish_confirmed(const std::string& topic, std::string_view payload, bool retain,
                                        std::chrono::milliseconds wait, std::string* error) {
    const auto failed = [error](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    try {
        auto target = source_ ? source_() : std::nullopt;
        if (!target || target->host.empty()) return failed("no broker address");
        auto client = client_for(*target);
        if (!client) return failed("no connection to the broker");
        auto r = client->publish(topic, payload, 1, retain);
        if (wait.count() > 0 && !r.wait(wait) && !r.done()) return failed("no acknowledgement");
        if (r.done() && !r.ok()) {
            common::log("⚠️ MQTT publish rc=" + std::to_string(r.rc()) + " for " + topic);
            return failed("rc=" + std::to_string(r.rc()) + " " + r.error());
        }
        return true;
    } catch (const std::exception& e) {
        common::log(std::string("خطا در انتشار به MQTT (ادامه اجرا): ") + e.what());
        return failed(e.what());
    } catch (...) {
        common::log("خطا در انتشار به MQTT (ادامه اجرا): unknown error");
        return failed("unknown error");
    }
}

void SharedPublisher::publish_async(std::string topic, std::string payload, bool retain) {
    {
        std::lock_guard lock(queue_mu_);
        if (!worker_.joinable())
            worker_ = std::jthread([this](std::stop_token st) {
                common::name_this_thread("web-mqtt-pub");
                worker_loop(st);
            });
        if (queue_.size() >= kAsyncQueueLimit) {
            queue_.pop_front();
            common::log_throttled("mqtt-pub-async-full",
                                  "⚠️ MQTT_PUB_ASYNC queue full, oldest message dropped");
        }
        queue_.emplace_back(std::move(topic), std::move(payload), retain);
    }
    queue_cv_.notify_one();
}

void SharedPublisher::worker_loop(std::stop_token st) {
    for (;;) {
        std::tuple<std::string, std::string, bool> item;
        {
            std::unique_lock lock(queue_mu_);
            if (!queue_cv_.wait(lock, st, [this] { return !queue_.empty(); })) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        publish(std::get<0>(item), std::get<1>(item), std::get<2>(item));
    }
}

bool MQTT_PUB(const std::string& topic, std::string_view payload, bool retain) {
    return SharedPublisher::shared().publish(topic, payload, retain);
}

std::optional<std::string> MQTT_PUB_CONFIRMED(const std::string& topic, std::string_view payload, bool retain,
                                              std::chrono::milliseconds wait) {
    std::string error;
    if (SharedPublisher::shared().publish_confirmed(topic, payload, retain, wait, &error))
        return std::nullopt;
    return error;
}

void MQTT_PUB_ASYNC(const std::string& topic, std::string_view payload, bool retain) {
    SharedPublisher::shared().publish_async(topic, std::string(payload), retain);
}

}  // namespace qiv::web::shell
