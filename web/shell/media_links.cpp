#include "web/shell/media_links.hpp"

#include <nlohmann/json.hpp>

#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

void MediaLinks::add_to(media::MediaContext& ctx) {
    ctx.publisher = this;
    ctx.broker_settings = this;
}

// ---------------------------------------------------------------- publisher

void MediaLinks::publish(const std::string& topic, const std::string& payload, bool retain) {
    MQTT_PUB(topic, payload, retain);
}

std::optional<std::string> MediaLinks::publish_confirmed(const std::string& topic, const std::string& payload,
                                                         std::chrono::milliseconds wait) {
    return MQTT_PUB_CONFIRMED(topic, payload, false, wait);
}

// ---------------------------------------------------------------- broker settings

std::string MediaLinks::console_name() {
    return get_mqtt_config().value("sp_name", std::string());
}

std::optional<common::BrokerAddress> MediaLinks::broker() {
    return configured_broker();
}

}  // namespace qiv::web::shell
