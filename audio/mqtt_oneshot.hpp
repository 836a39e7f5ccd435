#pragma once
// Confirmed publication on a long-lived client and the one-shot client that the speaker
// commands, the cross-console stops and the live poll fall back to.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/mqtt.hpp"

namespace qiv::audio {

struct BrokerConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string username;
    std::string password;
};

// Options of a one-shot client (keep-alive 10 s); the local WebSocket ports use WebSocket.
common::MqttOptions one_shot_options(const BrokerConfig& cfg);

// Broker settings for one-shot clients: `default_host` (else "127.0.0.1"), port 1883 and the
// factory account, overridden by console_account of <install_root>/Support/Set_Console.txt.
BrokerConfig _read_local_mqtt_broker_config(const std::string& install_root, const std::string& default_host);

// Publishes on `client` and waits for the broker's acknowledgement; true only when it came.
bool publish_confirmed(common::MqttClient& client, const std::string& topic, std::string_view payload,
                       int qos, bool retain, std::chrono::milliseconds wait, std::string* error = nullptr);

// Connects a fresh client, publishes, waits up to `wait` for the acknowledgement and
// disconnects. True only when the broker acknowledged the message.
bool one_shot_publish(const BrokerConfig& cfg, const std::string& topic, std::string_view payload, int qos,
                      bool retain, std::chrono::milliseconds wait, std::string* error = nullptr);

std::chrono::milliseconds seconds_ms(double seconds);

}  // namespace qiv::audio
