#pragma once
// What a broker holds retained on a topic, as a new subscriber sees it.
#include <chrono>
#include <string>

#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"

namespace qiv::test {

// The retained payload on `topic`; empty when there is none.
inline std::string retained_payload(const common::MqttOptions& broker, const std::string& topic) {
    MessageLog got;
    common::MqttClient probe(broker);
    probe.set_message_callback(got.recorder());
    if (!probe.connect(std::chrono::seconds(5)).ok()) return "<no connection>";
    probe.subscribe(topic, 1).wait(std::chrono::seconds(5));
    got.wait_count(topic, 1, std::chrono::milliseconds(1500));
    for (const auto& m : got.all())
        if (m.retained) return m.payload;
    return {};
}

}  // namespace qiv::test
