#pragma once
// Client options for the local broker: the transport follows the port (the local WebSocket
// ports mean MQTT over WebSocket), the account is the console's broker account.
#include <string>

#include "common/mqtt.hpp"

namespace qiv::runtime {

common::MqttOptions local_broker_options(const std::string& host, int port, const std::string& username,
                                         const std::string& password);

}  // namespace qiv::runtime
