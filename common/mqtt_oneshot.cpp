/*
 * Publishes a message and blocks until the broker acknowledges it or the wait runs out, either on
 * the caller's client or on a temporary one, so neither call belongs in a client callback.
 */
#include "common/mqtt_oneshot.hpp"

namespace qiv::common {

std::chrono::milliseconds seconds_ms(double seconds) {
    // Adding half before the truncating cast rounds to the nearest millisecond: 0.0006 s gives
    // 1.1, so 1 ms.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

bool publish_confirmed(MqttClient& client, const std::string& topic, std::string_view payload, int qos,
                       bool retain, std::chrono::milliseconds wait, std::string* error) {
    auto res = client.publish(topic, payload, qos, retain);
    if (res.wait(wait)) return true;
    if (error)
        *error = res.done() ? "rc=" + std::to_string(res.rc()) + " " + res.error() : "no acknowledgement";
    return false;
}

bool one_shot_publish(const MqttOptions& opts, const std::string& topic, std::string_view payload, int qos,
                      bool retain, std::chrono::milliseconds wait, std::string* error) {
    MqttClient client(opts);
    auto conn = client.connect(std::chrono::seconds(5));
    if (!conn.ok()) {
        if (error) *error = "connect failed: " + conn.error();
        return false;
    }
    // The outcome is kept so that a failed publish still reaches the disconnect.
    const bool ok = publish_confirmed(client, topic, payload, qos, retain, wait, error);
    client.disconnect(std::chrono::seconds(1));
    return ok;
}

}  // namespace qiv::common
