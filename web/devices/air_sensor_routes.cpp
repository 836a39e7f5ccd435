// The air-sensor set-up routes: find sensors, read one, point it at the console's broker under
// a new name (clearing the retained topics of its old name) and restart it.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "telephony/fosensor_client.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/lan_setup.hpp"

namespace qiv::web::devices {

namespace {

using core::Request;
using core::Response;
namespace fosensor = telephony::fosensor;

// The name follows the prefix with no separator: a sensor named "7" publishes on "/QIV/AIR7".
// `write` joins the two and `text_after_prefix` takes them apart again, so both depend on this
// exact text.
constexpr const char* AIR_SENSOR_TOPIC_PREFIX = "/QIV/AIR";
constexpr const char* AIR_SENSOR_SUB_TOPIC = "/QIV/AIR/sub";
constexpr const char* AIR_SENSOR_MQTT_PORT = "1883";
constexpr const char* kPermission = "card.settings.air_sensor";

// The legacy one-value topics /QIV/air<name>/out/<p> a sensor's old name leaves retained.
const std::vector<const char*> kLegacyParams = {"temperature", "temp", "humidity", "hum",  "co2",
                                                "tvoc",        "hcho", "pm25",     "pm10", "pm1",
                                                "noise",       "hv",   "light",    "smoke"};

// 1 to 40 letters, digits, "_" or "-".
bool air_name_ok(std::string_view name) {
    // The name becomes part of an MQTT topic, where "/", "+" and "#" have a meaning of their own,
    // so none of them may pass. The size counts bytes, and a letter outside ASCII fails the
    // character test.
    return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

// With prefix "/QIV/AIR", the topic "/QIV/AIRhall" gives "hall" in both modes. A foreign topic
// such as "abc" comes back unchanged for display, but as "" with `empty_without`. `write` needs
// the second mode: it builds topics to clear from the result and must not take a foreign topic for
// an old name.
ordered_json text_after_prefix(const ordered_json& value, const std::string& prefix, bool empty_without) {
    if (!value.is_string()) return empty_without ? ordered_json("") : value;
    const auto s = value.get<std::string>();
    if (s.rfind(prefix, 0) == 0) return s.substr(prefix.size());
    return empty_without ? ordered_json("") : value;
}

// `_air_public_view`: what pages may see of a sensor; never its credentials or raw topics.
ordered_json air_public_view(const fosensor::DeviceConfig& config) {
    const auto d = config.to_dict();
    // A key the sensor did not report comes out as null instead of throwing, so the page gets
    // every field each time.
    const auto get = [&d](const char* key) { return d.value(key, ordered_json()); };
    ordered_json server = get("broker_domain");
    if (server.is_string()) {
        const auto s = server.get<std::string>();
        if (const auto at = s.find("://"); at != std::string::npos) server = s.substr(at + 3);
    }
    // `ip` prefers the source address over the configured one, while `ip_addr` is the configured
    // one in any case; the two can differ.
    const std::string source = config.source_ip();
    return {{"mac", get("mac")},
            {"ip", source.empty() ? get("ip") : ordered_json(source)},
            {"ip_addr", get("ip")},
            {"netmask", get("netmask")},
            {"gateway", get("gateway")},
            {"dns", get("dns")},
            {"dhcp", get("dhcp")},
            {"product_model", get("product_model")},
            {"software_version", get("software_version")},
            {"publish_date", get("publish_date")},
            {"sensor_name", text_after_prefix(get("publish_topic1"), AIR_SENSOR_TOPIC_PREFIX, false)},
            {"server_ip", server},
            {"publish_interval", get("publish_interval")}};
}

// Runs `work` with a new client under the client lock. The local port held elsewhere answers
// 409 with the client's text; other failures 500.
template <class Work>
Response with_sensor_client(Work&& work) {
    try {
        // The lock is taken before the client is made, so the client is destroyed before the lock
        // is released and two clients made here never exist at once. It is held for the whole of
        // `work`, so a long discovery keeps the other sensor requests waiting.
        std::lock_guard lock(fosensor::CLIENT_LOCK);
        fosensor::FoSensorClient client;
        return work(client);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // The status hangs on the wording of the exception: if the client's text no longer
        // contains "already in use", a busy port answers 500 instead of 409.
        return lan_error(text.find("already in use") != std::string::npos ? 409 : 500, text);
    }
}

Response discover(const LanSetupContext&) {
    return with_sensor_client([](fosensor::FoSensorClient& client) {
        ordered_json devices = ordered_json::array();
        for (auto& found : client.discover(4.0, {}, 2)) {
            // A device that was found but does not answer this second read is still listed, with
            // what the discovery brought. The reads run one after another, so each device can add
            // its own wait.
            auto full = client.read_config(found.source_ip(), 2.0);
            devices.push_back(air_public_view(full ? *full : found));
        }
        std::stable_sort(devices.begin(), devices.end(), [](const ordered_json& a, const ordered_json& b) {
            return a["ip"].dump() < b["ip"].dump();
        });
        return Response::json(ordered_json{{"success", true}, {"devices", devices}});
    });
}

Response read(const LanSetupContext&, Request& req) {
    const auto ip = lan_ipv4(lan_body(req).value("ip", ordered_json()));
    if (!ip) return lan_error(400, "invalid_ip");
    return with_sensor_client([&](fosensor::FoSensorClient& client) {
        const auto config = client.read_config(*ip, 4.0);
        if (!config) return lan_error(504, "no_reply");
        return Response::json(ordered_json{{"success", true}, {"device", air_public_view(*config)}});
    });
}

Response write(const LanSetupContext& ctx, Request& req) {
    // All input is checked before the sensor is contacted, so a refused request changes nothing on
    // it. Then the settings are read, merged and written in one go, and only after that are the
    // old topics cleared.
    const ordered_json body = lan_body(req);
    const auto field = [&body](const char* key) { return body.value(key, ordered_json()); };
    const auto ip = lan_ipv4(field("ip"));
    if (!ip) return lan_error(400, "invalid_ip");
    const ordered_json name_value = field("sensor_name");
    // A name that is not a string becomes empty here, which `air_name_ok` refuses, so a number is
    // answered with 400 rather than an exception.
    const std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
    if (!air_name_ok(name)) return lan_error(400, "invalid_sensor_name");
    const auto server_ip = lan_ipv4(field("server_ip"));
    if (!server_ip) return lan_error(400, "invalid_server_ip");
    const auto interval = lan_whole_number(field("publish_interval"));
    if (!interval || *interval < 1 || *interval > 65535) return lan_error(400, "invalid_interval");

    const ordered_json dhcp_value = field("dhcp");
    const bool dhcp = common::truthy(dhcp_value);
    ordered_json changes = ordered_json::object();
    // Static fields: checked when the sensor is to keep a static address; with DHCP on, only
    // valid addresses are written, so nothing else ever lands in the address slots.
    const std::vector<std::pair<const char*, const char*>> statics = {
        {"ip_addr", "ip"}, {"netmask", "netmask"}, {"gateway", "gateway"}, {"dns", "dns"}};
    // Each pair is the request's key and the sensor's slot. They differ for the address because
    // the request's "ip" already says where to reach the sensor now, while "ip_addr" is the
    // address it is to have.
    for (const auto& [key, slot] : statics) {
        const ordered_json given = field(key);
        // An absent or empty field stays out of `changes` altogether.
        if (given.is_null() || (given.is_string() && given.get<std::string>().empty())) continue;
        const auto address = lan_ipv4(given);
        if (address) {
            changes[slot] = *address;
        } else if (!dhcp) {
            // A netmask of "255.255" is answered with "invalid_netmask" when DHCP is off; with
            // DHCP on the same value is dropped and the request goes on.
            return lan_error(400, std::string("invalid_") + key);
        }
    }
    // Only a request that names dhcp puts it among the changes.
    if (!dhcp_value.is_null()) changes["dhcp"] = dhcp;
    const common::BrokerAddress broker = ctx.broker ? ctx.broker() : common::BrokerAddress{};
    changes["publish_topic1"] = std::string(AIR_SENSOR_TOPIC_PREFIX) + name;
    changes["broker_domain"] = "tcp://" + *server_ip;
    changes["broker_port"] = AIR_SENSOR_MQTT_PORT;
    changes["username"] = broker.username;
    changes["password"] = broker.password;
    changes["subscribe_topic"] = AIR_SENSOR_SUB_TOPIC;
    changes["publish_interval"] = *interval;

    std::string old_name;
    // Reading and writing share one client and one hold of the lock, so no other request through
    // `with_sensor_client` can change the sensor between the two.
    auto answer = with_sensor_client([&](fosensor::FoSensorClient& client) {
        const auto current = client.read_config(*ip, 4.0);
        if (!current) return lan_error(504, "no_reply");
        old_name = text_after_prefix(current->field("publish_topic1"), AIR_SENSOR_TOPIC_PREFIX, true);
        std::string error;
        const auto updated = current->replace(changes, &error);
        if (!updated) return lan_error(400, error);
        if (!client.write_config(*ip, *updated, 6.0)) return lan_error(504, "write_not_acked");
        // This empty 200 is only a mark for the check below; the real answer is built at the end,
        // once the clean-up has run.
        return Response(200);
    });
    if (answer.status != 200) return answer;

    // An unchanged name is skipped, because clearing would hit the topic still in use. The
    // clean-up waits for the acknowledged write, as until then the sensor goes on under its old
    // name.
    if (!old_name.empty() && old_name != name && ctx.publish) {
        std::vector<std::string> topics = {AIR_SENSOR_TOPIC_PREFIX + old_name};
        // An empty retained message makes an MQTT broker drop the one it keeps. For the old name
        // "7" that is "/QIV/AIR7" plus fourteen topics such as "/QIV/air7/out/co2", fifteen in
        // all.
        for (const char* p : kLegacyParams) topics.push_back("/QIV/air" + old_name + "/out/" + p);
        std::vector<std::string> failed;
        for (const auto& topic : topics)
            if (!ctx.publish(topic, "", true)) failed.push_back(topic);
        // The sensor already has its new settings by now, so a topic that could not be cleared is
        // logged and the answer stays a success.
        if (!failed.empty())
            common::log("⚠️ air old-retain clear error: not published on " + common::join(failed, ", "));
    }
    return Response::json(ordered_json{{"success", true},
                                       {"rebooting", true},
                                       {"old_name", old_name},
                                       {"sensor_name", name},
                                       {"new_ip", changes.value("ip", *ip)}});
}

Response reboot(const LanSetupContext&, Request& req) {
    const auto ip = lan_ipv4(lan_body(req).value("ip", ordered_json()));
    if (!ip) return lan_error(400, "invalid_ip");
    return with_sensor_client([&](fosensor::FoSensorClient& client) {
        // Success means that this call did not throw; whether the sensor comes back is not checked
        // here.
        client.reboot(*ip);
        return Response::json(ordered_json{{"success", true}});
    });
}

}  // namespace

void register_air_sensor_routes(core::Router& router, std::shared_ptr<const LanSetupContext> ctx) {
    core::RouteOptions login;
    // The guards and handlers each hold a copy of the shared pointer, so the context lives as long
    // as the routes do.
    login.guard = [ctx](Request& req) { return lan_login_refusal(*ctx, req); };
    core::RouteOptions permitted;
    permitted.guard = [ctx](Request& req) { return lan_permission_refusal(*ctx, req, kPermission); };

    router.add(
        "GET", "/api/air_sensor/defaults",
        [ctx](Request&) {
            return Response::json(ordered_json{{"success", true},
                                               {"server_ip", default_broker_ip(*ctx)},
                                               {"topic_prefix", AIR_SENSOR_TOPIC_PREFIX}});
        },
        login);
    // The four routes that talk to a sensor wait on the network and on the client lock, so they
    // are registered as slow routes and ask for the card's permission. The defaults above touch no
    // sensor and need only a login.
    router.slow(
        "GET", "/api/air_sensor/discover", core::SlowRoute{.max_pending = 4},
        [ctx](Request&) { return discover(*ctx); }, permitted);
    router.slow(
        "POST", "/api/air_sensor/read", core::SlowRoute{.max_pending = 4},
        [ctx](Request& req) { return read(*ctx, req); }, permitted);
    router.slow(
        "POST", "/api/air_sensor/write", core::SlowRoute{.max_pending = 4},
        [ctx](Request& req) { return write(*ctx, req); }, permitted);
    router.slow(
        "POST", "/api/air_sensor/reboot", core::SlowRoute{.max_pending = 4},
        [ctx](Request& req) { return reboot(*ctx, req); }, permitted);
}

}  // namespace qiv::web::devices
