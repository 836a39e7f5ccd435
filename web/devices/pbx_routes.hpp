#pragma once
// The web console's management API of the local PBX (/api/asterisk/*) over the PBX manager of
// telephony/asterisk_manager.hpp: guards, request checks, the manager's errors as HTTP
// statuses, the fixed list of CLI commands and the reload signal to the backend.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::core {
class Request;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::devices {

// The only PBX commands the API runs, in this order.
extern const std::vector<std::string> ASTERISK_CLI_WHITELIST;

struct PbxRoutesContext {
    std::filesystem::path install_root;  // the manager's base
    // The console setting `sip_port` (5062 when unset or unreadable).
    std::function<int()> console_sip_port;
    // The web's locked JSON writer; the PBX document is written for the console's account only.
    std::function<bool(const std::filesystem::path&, const nlohmann::ordered_json&)> write_json;
    // The queued publisher (`MQTT_PUB_ASYNC`); false with a reason when it could not be queued.
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish_async;
    // Guards: `require_login`, `require_permission` and `_asterisk_admin_allowed`.
    std::function<bool(core::Request&)> require_login;
    std::function<bool(core::Request&, std::string_view resource)> require_permission;
    std::function<bool(core::Request&)> asterisk_admin_allowed;
};

void register_pbx_routes(core::Router& router, std::shared_ptr<const PbxRoutesContext> ctx);

}  // namespace qiv::web::devices
