#pragma once
// Names of MQTT disconnect codes as the log lines give them.
#include <string>

namespace qiv::runtime {

// "normal", "protocol", ... "transport_error"; "rc=<code>" for any other code.
std::string mqtt_disconnect_reason(int rc);

}  // namespace qiv::runtime
