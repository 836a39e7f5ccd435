/*
 * Turns the stored settings record into the broker and cloud settings the server connects with,
 * and writes changes back through the JSON store. `get_mqtt_config` combines the record with
 * defaults, hardware credentials and runtime capabilities, and falls back to a built-in record
 * when reading or deriving fails. Its result holds the real passwords: `mqtt_config_broker` takes
 * them from there, while `enrich_mqtt_config_for_browser` blanks them and adds the WebSocket
 * addresses. A failed read comes back as an object with an `error` key, so callers test for that
 * key before they use the record.
 */
#include "web/shell/set_console.hpp"

#include "common/env.hpp"
#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/cloud_identity.hpp"
#include "runtime/console_settings.hpp"
#include "web/core/http.hpp"
#include "web/shell/json_store.hpp"
#include "web/shell/mqtt_browser_proxy.hpp"
#include "web/shell/shell_context.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <tuple>

namespace qiv::web::shell {

namespace {

constexpr const char* kDefaultMqttIp = runtime::DEFAULT_LOCAL_MQTT_HOST;

// The setting by the rule of get_mqtt_config: booleans and text as parse_console_account_bool,
// any other present value by its truth, absent the default.
bool setting_bool(const ordered_json& group, const char* key, bool fallback) {
    if (!group.is_object() || !group.contains(key)) return fallback;
    return runtime::setting_truth(group[key]);
}

// A number is turned into its text (1234 gives "1234") and null counts as absent, but a stored ""
// is kept and does not give the fallback.
std::string text_or(const ordered_json& group, const char* key, const std::string& fallback) {
    if (!group.is_object() || !group.contains(key)) return fallback;
    const auto& v = group[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return fallback;
    return v.dump();
}

// Used whole when there is no usable settings record. It has no cloud keys, so readers of the
// result need their own default for those.
ordered_json base_record() {
    return ordered_json{{"mqtt_ip", kDefaultMqttIp},
                        {"mqtt_port", 1883},
                        {"mqtt_username", "qiv"},
                        {"mqtt_password", runtime::factory_mqtt_password()},
                        {"sp_name", "Console Name"},
                        {"sip_ext", ""},
                        {"use_web_host_for_mqtt", false},
                        {"ws_ports", {9001}},
                        {"wss_ports", {9002}}};
}

std::string cloud_ws_url() {
    return "wss://" + runtime::cloud_mqtt_host() + "/mqtt";
}

}  // namespace

ordered_json read_set_console() {
    const auto dir = set_console_dir();
    if (!runtime::settings_file_exists(dir)) return ordered_json{{"error", "فایل Set_Console.txt یافت نشد"}};
    // The null default lets the check below tell a file that gave no object from a valid but empty
    // record. The text comes from the runtime's reader, while the path names the cache entry.
    ordered_json value = _read_json_cached(set_console_path(), ordered_json(),
                                           [&dir] { return runtime::read_settings_text(dir); });
    if (!value.is_object()) return ordered_json{{"error", "خطا در خواندن فایل Set_Console.txt"}};
    return value;
}

bool save_set_console(const ordered_json& record, std::string* error) {
    // Kept locally so that the reason is logged even when the caller passes no `error`.
    std::string err;
    // It holds the broker and account passwords.
    if (write_json_locked(set_console_path(), record, 4, &err, true)) return true;
    common::log("خطا در ذخیره Set_Console.txt: " + err);
    if (error) *error = err;
    return false;
}

bool update_set_console(const std::function<bool(ordered_json& record)>& change, std::string* error) {
    std::string err;
    if (update_json_locked(set_console_path(), change, 4, &err, true)) return true;
    common::log("خطا در ذخیره Set_Console.txt: " + err);
    if (error) *error = err;
    return false;
}

bool parse_console_account_bool(const ordered_json& value, bool fallback) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string()) {
        // Only these four words are true: " ON " is true, while the text "2" is false although the
        // number 2 is true.
        std::string t = common::to_lower(common::trim(value.get<std::string>()));
        return t == "1" || t == "true" || t == "yes" || t == "on";
    }
    return fallback;
}

std::pair<bool, bool> get_cloud_account_flags(const ordered_json* record) {
    ordered_json loaded;
    if (!record) {
        loaded = read_set_console();
        // `record` now points into `loaded`, which therefore has to live in the function's outer
        // scope.
        record = &loaded;
    }
    // A failed read counts as both features off.
    if (!record->is_object() || record->contains("error")) return {false, false};
    ordered_json account = record->value("console_account", ordered_json::object());
    if (!account.is_object()) return {false, false};
    auto flag = [&](const char* key) {
        return account.contains(key) ? parse_console_account_bool(account[key], false) : false;
    };
    return {flag("Cloud MQTT Enabled"), flag("Cloud Auto Update Enabled")};
}

ordered_json read_runtime_capabilities() {
    // A missing or malformed file ends up as {}, which `get_mqtt_config` takes as "nothing
    // blocked".
    ordered_json v = _read_json_cached(support_dir() / "runtime_capabilities.json", ordered_json::object());
    return v.is_object() ? v : ordered_json::object();
}

int normalize_local_mqtt_port(const ordered_json& port) {
    return runtime::_normalize_local_mqtt_port(port);
}

int normalize_cloud_mqtt_port(const std::string& host, const ordered_json& port) {
    return runtime::_normalize_cloud_mqtt_port(host, port);
}

ordered_json get_mqtt_config() {
    ordered_json settings = read_set_console();
    // Nothing usable to derive from: the built-in record is the whole answer, without credentials
    // from the hardware.
    if (!settings.is_object() || settings.contains("error") || settings.empty()) return base_record();
    try {
        ordered_json account = settings.value("console_account", ordered_json::object());
        if (!account.is_object()) account = ordered_json::object();
        ordered_json caps = read_runtime_capabilities();
        // The cloud login comes from the hardware, not from the settings record; the device id
        // serves below as both user name and customer id.
        auto [device_id, token] = runtime::cloud_credentials_from_hardware();
        bool cloud_on = setting_bool(account, "Cloud MQTT Enabled", false);
        bool blocked = false;
        // Blocked when the legacy flag is true or cloud support is stated as false. A missing or
        // null `cloud_supported` counts as supported, so {"cloud_supported": "no"} blocks while
        // {"cloud_supported": null} does not.
        if (!caps.empty()) {
            bool legacy =
                caps.contains("legacy_blocked") && parse_console_account_bool(caps["legacy_blocked"], false);
            bool supported = !caps.contains("cloud_supported") ||
                             parse_console_account_bool(caps["cloud_supported"], true);
            blocked = legacy || !supported;
        }
        std::string sip_ext;
        // The extension is the second entry of the `sip_account` array. The size is checked first
        // because indexing a non-const JSON array past its end would extend it with nulls.
        if (settings.contains("sip_account") && settings["sip_account"].is_array() &&
            settings["sip_account"].size() >= 2) {
            const auto& e = settings["sip_account"][1];
            sip_ext = e.is_string() ? e.get<std::string>() : e.dump();
        }
        const std::string cloud_host = runtime::cloud_mqtt_host();
        ordered_json r;
        r["mqtt_ip"] = runtime::resolve_console_mqtt_ip(account, kDefaultMqttIp);
        // The default is passed as JSON so that `value` hands over the stored value unconverted.
        // With an int default, a port saved as text would throw and push the whole answer into the
        // fallback below.
        r["mqtt_port"] = normalize_local_mqtt_port(account.value("MQTT Port", ordered_json(1883)));
        r["mqtt_username"] = text_or(account, "MQTT Username", "qiv");
        r["mqtt_password"] = text_or(account, "MQTT Password", runtime::factory_mqtt_password());
        r["sp_name"] = text_or(account, "Sp_Name", "Console Name");
        r["sip_ext"] = sip_ext;
        r["server_mode"] = setting_bool(account, "Server Mode", true);
        r["use_web_host_for_mqtt"] = setting_bool(account, "MQTT Use Web Host", false);
        r["cloud_mqtt_enabled"] = cloud_on;
        r["cloud_auto_update_enabled"] = setting_bool(account, "Cloud Auto Update Enabled", false);
        r["cloud_mqtt_host"] = cloud_host;
        r["cloud_mqtt_port"] =
            normalize_cloud_mqtt_port(cloud_host, account.value("Cloud MQTT Port", ordered_json(443)));
        r["cloud_mqtt_username"] = device_id;
        r["cloud_customer_id"] = device_id;
        r["cloud_mqtt_password"] = token;
        r["cloud_broker_ws_url"] = cloud_ws_url();
        // The braces make a one-element array, not a plain number.
        r["ws_ports"] = {9001};
        r["wss_ports"] = {9002};
        r["runtime_capabilities"] = caps;
        r["cloud_runtime_blocked"] = blocked;
        r["cloud_legacy_reason"] =
            caps.contains("reason") && caps["reason"].is_string() ? caps["reason"].get<std::string>() : "";
        return r;
    } catch (const std::exception& e) {
        common::log(std::string("Warning: get_mqtt_config failed: ") + e.what());
        // One bad value drops all derived settings, not just its own. The cloud is switched off
        // explicitly here, and the console name differs from the one used when the file is
        // missing.
        ordered_json r = base_record();
        r["sp_name"] = "QIV_Console";
        r["cloud_mqtt_enabled"] = false;
        r["cloud_auto_update_enabled"] = false;
        r["cloud_mqtt_host"] = "";
        r["cloud_mqtt_port"] = 443;
        r["cloud_mqtt_username"] = "";
        r["cloud_mqtt_password"] = "";
        r["cloud_customer_id"] = "";
        r["cloud_broker_ws_url"] = cloud_ws_url();
        return r;
    }
}

ordered_json enrich_mqtt_config_for_browser(const ordered_json& record, const core::Request* request) {
    if (!record.is_object() || record.empty()) return record;
    // Works on a copy, so the caller's record keeps its real passwords.
    ordered_json r = record;
    // Secrets stay on the server: the cloud token always, and the local broker's password too.
    r["cloud_mqtt_password"] = "";
    if (r.contains("mqtt_password")) r["mqtt_password"] = "";
    if (!r.contains("ws_ports")) r["ws_ports"] = {9001, 8083, 8084};
    if (!r.contains("wss_ports")) r["wss_ports"] = {9002};
    std::string host = r.contains("mqtt_ip") && r["mqtt_ip"].is_string()
                           ? common::trim(r["mqtt_ip"].get<std::string>())
                           : "";
    if (host.empty()) host = "127.0.0.1";
    // With the setting on, the browser is sent to the host name it used to reach the web console.
    // A loopback name is passed over and the configured broker address stays.
    if (request && parse_console_account_bool(r.value("use_web_host_for_mqtt", ordered_json(false)), false)) {
        std::string web_host = request->host_without_port();
        if (!web_host.empty() && web_host != "127.0.0.1" && web_host != "localhost" && web_host != "::1")
            host = web_host;
    }
    // A colon marks an IPv6 address, which needs brackets in a URL so that the port after it can
    // be told apart.
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    r["mqtt_ws_url"] = "ws://" + shown + ":9001";
    r["mqtt_wss_url"] = "wss://" + shown + ":9002";
    if (request) {
        // Where the broker's own port does not answer the browser, the web console relays.
        r["mqtt_relay_path"] = kMqttPageRelayPath;
        // The proxy address is an extra: when finding it throws, the failure is logged,
        // `mqtt_browser_proxy_ws` is left out and the rest of the record is still returned.
        try {
            ShellHooks hooks = shell_hooks();
            if (hooks.browser_proxy_enabled && hooks.browser_proxy_enabled()) {
                std::optional<std::string> url =
                    hooks.browser_proxy_ws_url ? hooks.browser_proxy_ws_url() : std::nullopt;
                // No address from the hook: one is built on loopback from the environment's port,
                // 18091 by default.
                if (!url) {
                    long long port = common::env_int("QIV_MQTT_BROWSER_PROXY_PORT", 18091, 1, 65535);
                    url = "ws://127.0.0.1:" + std::to_string(port);
                }
                r["mqtt_browser_proxy_ws"] = *url;
            }
        } catch (...) {
            common::log_throttled("browser-proxy-url", "⚠️ Browser MQTT proxy address not known: " +
                                                           common::current_exception_text());
        }
    }
    return r;
}

std::tuple<ordered_json, std::string, bool> sync_cloud_device_uuid_in_set_console(
    const ordered_json* record) {
    // The given record, or the one read here, is returned unchanged next to the device id, and the
    // last member is a fixed false.
    ordered_json r = record ? *record : read_set_console();
    return {r, runtime::get_cloud_device_uuid(), false};
}

common::BrokerAddress mqtt_config_broker() {
    // Uses the server-side record on purpose: the browser view has an empty password and could not
    // be used to log in to the broker. The port was already normalized to an int, so reading it as
    // one does not throw.
    const auto cfg = get_mqtt_config();
    return common::BrokerAddress{cfg.value("mqtt_ip", std::string()), cfg.value("mqtt_port", 1883),
                                 cfg.value("mqtt_username", std::string()),
                                 cfg.value("mqtt_password", std::string())};
}

std::optional<common::BrokerAddress> configured_broker() {
    auto b = mqtt_config_broker();
    // Lets callers treat "no broker configured" as one case instead of testing the host
    // themselves.
    if (b.host.empty()) return std::nullopt;
    return b;
}

std::string configured_console_name() {
    // A missing or null `Sp_Name` comes back as "Console Name", an empty one as "".
    return get_mqtt_config().value("sp_name", std::string());
}

}  // namespace qiv::web::shell
