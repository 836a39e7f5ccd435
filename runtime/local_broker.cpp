#include "runtime/local_broker.hpp"

#include "runtime/console_settings.hpp"

namespace qiv::runtime {

common::MqttOptions local_broker_options(const std::string& host, int port, const std::string& username,
                                         const std::string& password) {
    common::MqttOptions o;
    o.host = host;
    o.port = port;
    o.transport =
        is_local_mqtt_websocket_port(port) ? common::MqttTransport::WebSocket : common::MqttTransport::Tcp;
    o.username = username;
    o.password = password;
    return o;
}

}  // namespace qiv::runtime
