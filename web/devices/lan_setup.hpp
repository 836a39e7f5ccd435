#pragma once
// What the LAN device set-up routes (air sensors, speakers) are lent by the web application,
// and the small rules both families share: the default broker address devices are pointed at,
// address checks and the JSON error answers.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/broker_address.hpp"

namespace qiv::web::core {
class Request;
class Response;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::devices {

using ordered_json = nlohmann::ordered_json;

struct LanSetupContext {
    std::filesystem::path support_dir;  // Speakers.txt, Group.txt
    // The console broker of the MQTT settings (`get_mqtt_config`).
    std::function<common::BrokerAddress()> broker;
    // The web's shared publisher (`MQTT_PUB`, never throws) and its queued form (`MQTT_PUB_ASYNC`).
    std::function<bool(const std::string& topic, const std::string& payload, bool retain)> publish;
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish_async;
    // Guards; refusals answer 401 not_logged_in and 403 forbidden.
    std::function<bool(core::Request&)> require_login;
    std::function<bool(core::Request&, std::string_view resource)> require_permission;
    // The console's LAN address (the route toward the internet); empty when there is none.
    std::function<std::string()> lan_address;
};

// {"success": false, "error": <error>} with `status`.
core::Response lan_error(int status, const std::string& error);
// Refusal of `require_permission` for a route, before its body is read; nullopt to go on.
std::optional<core::Response> lan_permission_refusal(const LanSetupContext& ctx, core::Request& req,
                                                     std::string_view resource);
// Refusal of `require_login`.
std::optional<core::Response> lan_login_refusal(const LanSetupContext& ctx, core::Request& req);

// The request's JSON object (empty when the body is not one).
ordered_json lan_body(const core::Request& req);
// A dotted IPv4 address in `value`, trimmed; nullopt for anything else.
std::optional<std::string> lan_ipv4(const ordered_json& value);
// A whole number (a JSON integer, an integral number or digits as text); nullopt otherwise.
std::optional<long long> lan_whole_number(const ordered_json& value);

// `_air_default_server_ip`: the configured broker address, or the console's LAN address when
// that is empty or local only (devices cannot reach the console's loopback); "127.0.0.1" when
// there is no LAN address either.
std::string default_broker_ip(const LanSetupContext& ctx);

// /api/air_sensor/*
void register_air_sensor_routes(core::Router& router, std::shared_ptr<const LanSetupContext> ctx);
// /api/speaker_setup/*
void register_speaker_setup_routes(core::Router& router, std::shared_ptr<const LanSetupContext> ctx);

}  // namespace qiv::web::devices
