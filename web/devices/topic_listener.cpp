/*
 * Keeps one MQTT client subscribed to a list of topic filters and passes its events to the
 * caller's hooks. The callbacks are set before the background connect begins, and each successful
 * connect subscribes anew and replaces the stored results that listening() checks. `mu_` guards
 * the client pointer and those results.
 */
#include "web/devices/topic_listener.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::web::devices {

void TopicListener::start(const std::optional<common::BrokerAddress>& broker,
                          std::vector<std::string> filters, Hooks hooks, const std::string& client_id) {
    if (!broker || common::trim(broker->host).empty()) {
        common::log("⚠️ MQTT IP not set, skipping " + what_);
        return;
    }
    common::MqttOptions o;
    o.host = common::trim(broker->host);
    o.port = broker->port;
    o.username = broker->username;
    o.password = broker->password;
    o.client_id = client_id;
    o.keep_alive = std::chrono::seconds(60);
    o.auto_reconnect = true;
    o.reconnect_min = std::chrono::seconds(2);
    o.reconnect_max = std::chrono::seconds(60);
    auto client = std::make_shared<common::MqttClient>(o);
    // The filters move into the callback, which needs them again after each automatic reconnect.
    client->set_connect_callback(
        [this, filters = std::move(filters), on_connect = hooks.connected](common::MqttClient& c, int rc) {
            if (rc != 0) {
                connected_ = false;
                common::log("⚠️ " + what_ + " connect failed: rc=" + std::to_string(rc));
                return;
            }
            connected_ = true;
            std::vector<common::MqttResult> results;
            for (const auto& filter : filters) {
                results.push_back(c.subscribe(filter, 1));
                // Refused at once (the connection went again): the next connect subscribes anew.
                if (results.back().done() && !results.back().ok())
                    common::log("⚠️ " + what_ + ": subscribe " + filter +
                                " failed: " + results.back().error());
            }
            {
                // Held only for the swap and released before the hook runs, so the hook may call
                // connected() or listening() without blocking on `mu_`.
                std::lock_guard lk(mu_);
                subscriptions_ = std::move(results);
            }
            if (on_connect) on_connect();
        });
    client->set_disconnect_callback(
        [this, on_disconnect = hooks.disconnected](common::MqttClient&, int rc, const std::string&) {
            connected_ = false;
            if (on_disconnect) on_disconnect(rc);
        });
    client->set_message_callback(
        [this, on_message = hooks.message](common::MqttClient&, const common::MqttMessage& m) {
            if (!on_message) return;
            // A failing hook loses one message; the exception does not travel on into the MQTT
            // client.
            try {
                on_message(m);
            } catch (const std::exception& e) {
                common::log("⚠️ " + what_ + ": message on " + m.topic + " not handled: " + e.what());
            }
        });
    {
        std::lock_guard lk(mu_);
        // A second start while a client is held does nothing: the new client is dropped before it
        // ever connects.
        if (client_) return;
        client_ = client;
    }
    client->connect_async();
}

bool TopicListener::connected() const {
    const auto c = client();
    return c && connected_.load() && c->is_connected();
}

bool TopicListener::listening() const {
    // Copied, then asked: the connect callback takes mu_.
    std::shared_ptr<common::MqttClient> client;
    std::vector<common::MqttResult> subscriptions;
    {
        std::lock_guard lk(mu_);
        client = client_;
        subscriptions = subscriptions_;
    }
    // The empty case needs its own test, since all_of is true for an empty range. Until each
    // subscription has succeeded this stays false, even if connected() is already true.
    if (!client || !client->is_connected() || subscriptions.empty()) return false;
    return std::all_of(subscriptions.begin(), subscriptions.end(),
                       [](const common::MqttResult& r) { return r.ok(); });
}

std::shared_ptr<common::MqttClient> TopicListener::client() const {
    std::lock_guard lk(mu_);
    return client_;
}

void TopicListener::stop() {
    std::shared_ptr<common::MqttClient> client;
    {
        std::lock_guard lk(mu_);
        // The pointer is taken out under the lock but disconnected outside it, because a connect
        // callback running meanwhile may be waiting for `mu_`. Afterwards start() can be used
        // again.
        client = std::move(client_);
        subscriptions_.clear();
    }
    if (client) client->disconnect();
    connected_ = false;
}

}  // namespace qiv::web::devices
