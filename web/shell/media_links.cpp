#include "web/shell/media_links.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "web/shell/auth_http.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

MediaLinks::MediaLinks(Parts parts) : p_(std::move(parts)) {}

void MediaLinks::add_to(media::MediaContext& ctx) {
    ctx.publisher = this;
    ctx.broker_settings = this;
    ctx.access = this;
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

// ---------------------------------------------------------------- guards

// The stream routes are registered after the guards exist.
bool MediaLinks::may_control(core::Request& req) {
    auto g = guard_request(req);
    return is_localhost(g) || p_.guards->require_login(g);
}

}  // namespace qiv::web::shell
