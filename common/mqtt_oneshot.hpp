#pragma once
// Confirmed publication on a long-lived client and the one-shot client that the speaker
// commands, the cross-console stops and the live poll fall back to. The options of a one-shot
// client for the local broker and the broker account from the settings are in
// runtime/local_broker.hpp.
#include <chrono>
#include <string>
#include <string_view>

#include "common/broker_address.hpp"
#include "common/mqtt.hpp"

namespace qiv::common {

// Publishes on `client` and waits for the broker's acknowledgement; true only when it came.
bool publish_confirmed(MqttClient& client, const std::string& topic, std::string_view payload, int qos,
                       bool retain, std::chrono::milliseconds wait, std::string* error = nullptr);

// Connects a fresh client with `opts`, publishes, waits up to `wait` for the acknowledgement
// and disconnects. True only when the broker acknowledged the message.
bool one_shot_publish(const MqttOptions& opts, const std::string& topic, std::string_view payload, int qos,
                      bool retain, std::chrono::milliseconds wait, std::string* error = nullptr);

std::chrono::milliseconds seconds_ms(double seconds);

}  // namespace qiv::common
