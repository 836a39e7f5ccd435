#include "web/shell/media_links.hpp"

#include "web/shell/mqtt_publisher.hpp"

namespace qiv::web::shell {

void MediaLinks::add_to(media::MediaContext& ctx) {
    ctx.publisher = this;
}

// ---------------------------------------------------------------- publisher

void MediaLinks::publish(const std::string& topic, const std::string& payload, bool retain) {
    MQTT_PUB(topic, payload, retain);
}

std::optional<std::string> MediaLinks::publish_confirmed(const std::string& topic, const std::string& payload,
                                                         std::chrono::milliseconds wait) {
    return MQTT_PUB_CONFIRMED(topic, payload, false, wait);
}

}  // namespace qiv::web::shell
