#pragma once
// What the MQTT library offers here, for the start-up capability probe.
#include <string>

#include "common/mqtt.hpp"

namespace qiv::common {

// The library's version, "major.minor.micro".
std::string mqtt_library_version();
// Whether the library builds a client for the transport (it refuses transports it lacks).
bool mqtt_transport_available(MqttTransport transport);

}  // namespace qiv::common
