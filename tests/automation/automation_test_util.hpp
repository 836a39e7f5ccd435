/*
 * Builds MQTT messages and scenario engine options for tests, and sets up a broker with two
 * connected clients. One client is handed to the engine under test; the other is an independent
 * peer whose log shows what reached the broker.
 */
#pragma once
// Helpers shared by the automation tests.
#include <chrono>
#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "automation/scenario_engine.hpp"
#include "common/clock.hpp"
#include "common/mqtt.hpp"
#include "tests/support/local_time.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"

namespace qiv::test {

inline common::MqttMessage message(std::string topic, std::string payload, bool retained = false,
                                   int qos = 1) {
    return common::MqttMessage{std::move(topic), std::move(payload), qos, retained};
}

inline automation::ScenarioEngineOptions no_logger() {
    automation::ScenarioEngineOptions o;
    // Everything else keeps its default; only the device logger is switched off.
    o.device_logger = false;
    return o;
}

// Starts `broker`, connects the engine's `client` and a `peer` whose messages land in `seen`.
inline ::testing::AssertionResult connect_with_peer(MosquittoBroker& broker,
                                                    std::shared_ptr<common::MqttClient>& client,
                                                    std::unique_ptr<common::MqttClient>& peer,
                                                    MessageLog& seen) {
    using namespace std::chrono_literals;
    // Each step returns a failure with its own text, so the caller should assert on the result
    // before using the clients. After a failure, `client` may already be set.
    if (!broker.start()) return ::testing::AssertionFailure() << broker.error();
    client = std::make_shared<common::MqttClient>(broker.client_options());
    if (!client->connect(5s).ok()) return ::testing::AssertionFailure() << "client did not connect";
    peer = std::make_unique<common::MqttClient>(broker.client_options());
    // The recorder is installed before connecting, so that no early message can be missed.
    peer->set_message_callback(seen.recorder());
    if (!peer->connect(5s).ok()) return ::testing::AssertionFailure() << "peer did not connect";
    return ::testing::AssertionSuccess();
}

}  // namespace qiv::test
