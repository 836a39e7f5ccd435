#pragma once
// The smart-home configuration the pages edit: relay-board names, virtual key groups, curtains
// and curtain groups, home modes, software thermostats, the panels' background picture, the
// legacy key groups and the discovered device serials. Each save replaces its file; most are
// mirrored on a retained panel topic or followed by a reload notice for the backend.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::core {
class Request;
class Response;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::devices {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::uint64_t kBackgroundMaxBytes = 10u << 20;  // 10 MiB

// What the web application lends the smart-home routes.
struct SmartHomeContext {
    std::filesystem::path support_dir;
    std::filesystem::path install_root;  // discovered_serials.json
    // `MQTT_PUB` (qos 1): false when the message could not be handed on.
    std::function<bool(const std::string& topic, const std::string& payload, bool retain)> publish;
    // `MQTT_PUB_ASYNC`: the request never waits for the broker.
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish_async;
    // The local auto-login, then: the console itself or a logged-in session.
    std::function<bool(core::Request&)> local_or_logged_in;
    // The local auto-login alone.
    std::function<void(core::Request&)> local_auto_login;
    // The page's broker settings (`mqtt_config` as the browser may see it).
    std::function<ordered_json(core::Request&)> browser_mqtt_config;
};

// `_load_software_thermostats_file`: {version, thermostats}; never fails (a failure is logged).
ordered_json _load_software_thermostats_file(const std::filesystem::path& support_dir);
// `_load_home_modes_v2_from_file`: (registry, config); throws when the file cannot be read.
std::pair<ordered_json, ordered_json> _load_home_modes_v2_from_file(const std::filesystem::path& support_dir);

void register_smart_home_routes(core::Router& router, const SmartHomeContext& ctx);
void register_key_group_routes(core::Router& router, const SmartHomeContext& ctx);
void register_discovered_serial_routes(core::Router& router, const SmartHomeContext& ctx);

}  // namespace qiv::web::devices
