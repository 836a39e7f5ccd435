#pragma once
// What a broker holds retained, as a new subscriber sees it.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"

namespace qiv::test {

// Every retained message under `filter`, by topic. The broker sends what it holds right after
// the subscription, before a later publication: a message of our own on a second topic marks
// the end. (Where the broker refuses that topic, its retained messages are waited for 1.5 s.)
// Nothing without a connection.
inline std::optional<std::map<std::string, std::string>> retained_under(const common::MqttOptions& broker,
                                                                        const std::string& filter) {
    MessageLog got;
    common::MqttClient probe(broker);
    probe.set_message_callback(got.recorder());
    if (!probe.connect(std::chrono::seconds(5)).ok()) return std::nullopt;
    const std::string end = "qiv-test/retained-end";
    probe.subscribe(filter, 1).wait(std::chrono::seconds(5));
    probe.subscribe(end, 1).wait(std::chrono::seconds(5));
    probe.publish(end, "", 1, false).wait(std::chrono::seconds(5));
    got.wait_count(end, 1, std::chrono::milliseconds(1500));
    std::map<std::string, std::string> out;
    for (const auto& m : got.all())
        if (m.retained) out[m.topic] = m.payload;
    return out;
}

// The retained payload on `topic`; empty when there is none. A retained message that is still
// on its way has 1.5 s to arrive, so an empty answer also says none came meanwhile.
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
