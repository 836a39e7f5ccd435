/*
 * Builds the table of callbacks through which the LAN set-up routes reach the shell's broker
 * settings, publisher and login checks, so those routes need not know the shell's own types. Each
 * check wraps the incoming request in a guard record first, because RouteGuards works on that
 * record.
 */
#include "web/shell/lan_setup_hooks.hpp"

#include <nlohmann/json.hpp>

#include "runtime/discovery_responder.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

// The callbacks keep a reference to `guards`, not a copy, so it must outlive the returned context
// and everyone sharing it.
std::shared_ptr<const devices::LanSetupContext> lan_setup_context(RouteGuards& guards,
                                                                  std::filesystem::path support_dir) {
    auto ctx = std::make_shared<devices::LanSetupContext>();
    ctx->support_dir = std::move(support_dir);
    ctx->broker = mqtt_config_broker;
    ctx->publish = [](const std::string& topic, const std::string& payload, bool retain) {
        return MQTT_PUB(topic, payload, retain);
    };
    ctx->publish_async = [](const std::string& topic, const std::string& payload, bool retain) {
        MQTT_PUB_ASYNC(topic, payload, retain);
    };
    ctx->require_login = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.require_login(g);
    };
    ctx->require_permission = [&guards](core::Request& req, std::string_view resource) {
        auto g = guard_request(req);
        return guards.require_permission(g, resource);
    };
    ctx->lan_address = [] { return runtime::outbound_ipv4_text(); };
    return ctx;
}

}  // namespace qiv::web::shell
