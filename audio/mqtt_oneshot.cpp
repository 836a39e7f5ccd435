/*
 * Reads broker settings from the install folder and sends single MQTT messages that count as sent
 * only once the broker acknowledges them. The settings feed the options of a short-lived client;
 * one_shot_publish connects it, hands the message to publish_confirmed and disconnects again.
 * Callers that already hold a connected client can use publish_confirmed directly. Nothing is
 * shared between calls, and failures come back as false plus an optional text.
 */
#include "runtime/local_broker.hpp"
#include "audio/mqtt_oneshot.hpp"

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/console_settings.hpp"

namespace qiv::audio {

using common::ordered_json;

// The added 0.5 makes the truncating cast round to the nearest millisecond for non-negative input:
// 0.1236 s gives 124.1 and so 124 ms.
std::chrono::milliseconds seconds_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

common::MqttOptions one_shot_options(const BrokerConfig& cfg) {
    common::MqttOptions o = runtime::local_broker_options(cfg.host.empty() ? "127.0.0.1" : cfg.host, cfg.port,
                                                          cfg.username, cfg.password);
    o.keep_alive = std::chrono::seconds(10);
    o.connect_timeout = std::chrono::seconds(5);
    return o;
}

BrokerConfig _read_local_mqtt_broker_config(const std::string& install_root,
                                            const std::string& default_host) {
    // Defaults are filled in first, so a missing file, unparsable text or absent console_account
    // still returns a complete config.
    BrokerConfig cfg;
    cfg.host = default_host.empty() ? "127.0.0.1" : default_host;
    cfg.username = "qiv";
    cfg.password = runtime::factory_mqtt_password();
    const auto path = std::filesystem::path(install_root) / "Support" / "Set_Console.txt";
    auto text = common::read_file(path);
    if (!text) return cfg;
    auto rec = common::lenient_parse_object(*text);
    if (!rec || !rec->contains("console_account") || !(*rec)["console_account"].is_object()) return cfg;
    const auto& ca = (*rec)["console_account"];
    if (auto host = runtime::resolve_console_mqtt_ip(ca, ""); !host.empty()) cfg.host = host;
    cfg.port = runtime::_normalize_local_mqtt_port(ca.value("MQTT Port", ordered_json(1883)));
    // Non-string values are taken as their JSON text, so a password written as the number 1234
    // becomes "1234". Missing and null give "", which leaves the default in place.
    auto text_of = [&](const char* key) {
        auto it = ca.find(key);
        if (it == ca.end() || it->is_null()) return std::string();
        return it->is_string() ? it->get<std::string>() : common::dumps(*it, common::JsonStyle::Compact);
    };
    if (auto u = text_of("MQTT Username"); !u.empty()) cfg.username = u;
    if (auto p = text_of("MQTT Password"); !p.empty()) cfg.password = p;
    return cfg;
}

bool publish_confirmed(common::MqttClient& client, const std::string& topic, std::string_view payload,
                       int qos, bool retain, std::chrono::milliseconds wait, std::string* error) {
    auto res = client.publish(topic, payload, qos, retain);
    if (res.wait(wait)) return true;
    // On failure, done() separates a publish that ended with an error code from one still
    // unanswered when the wait ran out.
    if (error)
        *error = res.done() ? "rc=" + std::to_string(res.rc()) + " " + res.error() : "no acknowledgement";
    return false;
}

bool one_shot_publish(const BrokerConfig& cfg, const std::string& topic, std::string_view payload, int qos,
                      bool retain, std::chrono::milliseconds wait, std::string* error) {
    common::MqttClient client(one_shot_options(cfg));
    auto conn = client.connect(std::chrono::seconds(5));
    if (!conn.ok()) {
        if (error) *error = "connect failed: " + conn.error();
        return false;
    }
    const bool ok = publish_confirmed(client, topic, payload, qos, retain, wait, error);
    client.disconnect(std::chrono::seconds(1));
    return ok;
}

}  // namespace qiv::audio
