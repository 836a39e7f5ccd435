/*
 * Builds MQTT client options for the console's broker and reads that broker's address and login
 * from the saved settings. _read_local_mqtt_broker_config() produces an address record, and
 * one_shot_options() turns such a record into client options through local_broker_options().
 */
#include "runtime/local_broker.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/console_settings.hpp"

namespace qiv::runtime {

using common::ordered_json;

common::MqttOptions local_broker_options(const std::string& host, int port, const std::string& username,
                                         const std::string& password) {
    common::MqttOptions o;
    o.host = host;
    o.port = port;
    // The port number alone selects the transport; callers have no separate switch for WebSocket.
    o.transport =
        is_local_mqtt_websocket_port(port) ? common::MqttTransport::WebSocket : common::MqttTransport::Tcp;
    o.username = username;
    o.password = password;
    return o;
}

// An empty host becomes the loopback address; the port is passed on unchanged.
common::MqttOptions one_shot_options(const common::BrokerAddress& cfg) {
    common::MqttOptions o =
        local_broker_options(cfg.host.empty() ? "127.0.0.1" : cfg.host, cfg.port, cfg.username, cfg.password);
    o.keep_alive = std::chrono::seconds(10);
    o.connect_timeout = std::chrono::seconds(5);
    return o;
}

common::BrokerAddress _read_local_mqtt_broker_config(const std::string& install_root,
                                                     const std::string& default_host) {
    common::BrokerAddress cfg;
    // Defaults come first, so each early return below still hands back a host and login when the
    // settings are absent or unreadable.
    cfg.host = default_host.empty() ? "127.0.0.1" : default_host;
    cfg.username = "qiv";
    cfg.password = factory_mqtt_password();
    auto text = read_settings_text(std::filesystem::path(install_root) / "Support");
    if (!text) return cfg;
    auto rec = common::lenient_parse_object(*text);
    if (!rec || !rec->contains("console_account") || !(*rec)["console_account"].is_object()) return cfg;
    const auto& ca = (*rec)["console_account"];
    if (auto host = resolve_console_mqtt_ip(ca, ""); !host.empty()) cfg.host = host;
    // A missing port counts as 1883. The raw JSON value is passed on, so the normalizer also gets
    // text or other types.
    cfg.port = _normalize_local_mqtt_port(ca.value("MQTT Port", ordered_json(1883)));
    // A password saved as the number 1234 is read as "1234". Missing, null and empty values give
    // an empty string, which leaves the default in place.
    auto text_of = [&](const char* key) {
        auto it = ca.find(key);
        if (it == ca.end() || it->is_null()) return std::string();
        return it->is_string() ? it->get<std::string>() : common::dumps(*it, common::JsonStyle::Compact);
    };
    if (auto u = text_of("MQTT Username"); !u.empty()) cfg.username = u;
    if (auto p = text_of("MQTT Password"); !p.empty()) cfg.password = p;
    return cfg;
}

}  // namespace qiv::runtime
