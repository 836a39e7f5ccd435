#pragma once
// Client options for the local broker: the transport follows the port (the local WebSocket
// ports mean MQTT over WebSocket), the account is the console's broker account.
#include <string>

#include "common/mqtt.hpp"
#include "common/mqtt_oneshot.hpp"

namespace qiv::runtime {

common::MqttOptions local_broker_options(const std::string& host, int port, const std::string& username,
                                         const std::string& password);

// Options of a one-shot client (keep-alive 10 s); the local WebSocket ports use WebSocket.
common::MqttOptions one_shot_options(const common::BrokerAddress& cfg);

// Broker settings for one-shot clients: `default_host` (else "127.0.0.1"), port 1883 and the
// factory account, overridden by console_account of <install_root>/Support/Set_Console.txt.
common::BrokerAddress _read_local_mqtt_broker_config(const std::string& install_root,
                                                     const std::string& default_host);

}  // namespace qiv::runtime
