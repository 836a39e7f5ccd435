#include "web/shell/door_hooks.hpp"

#include <nlohmann/json.hpp>

#include "web/devices/go2rtc_relay.hpp"
#include "web/shell/lan_setup_hooks.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

std::shared_ptr<const devices::DoorRoutesContext> door_routes_context(RouteGuards& guards,
                                                                      std::filesystem::path support_dir,
                                                                      std::filesystem::path install_root,
                                                                      devices::Go2rtcRelay& relay) {
    // The same guards, publisher and LAN address as the other LAN device routes.
    const auto lan = lan_setup_context(guards, support_dir);
    auto ctx = std::make_shared<devices::DoorRoutesContext>();
    ctx->support_dir = std::move(support_dir);
    ctx->install_root = std::move(install_root);
    ctx->require_login = lan->require_login;
    ctx->require_permission = lan->require_permission;
    ctx->publish_async = lan->publish_async;
    ctx->lan_address = lan->lan_address;
    // The relay reads the stored cameras and doors under its own lock.
    ctx->refresh_relay = [&relay] { return relay.apply_stored_cameras(); };
    ctx->console_name = [] { return get_mqtt_config().value("sp_name", std::string()); };
    return ctx;
}

}  // namespace qiv::web::shell
