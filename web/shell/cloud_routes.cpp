/*
 * Answers the console's cloud routes from three sources: local JSON files in the support
 * directory, the remote account service, and callbacks into a backend in the same process. A
 * handler passes a guard first where one is set, then reads or changes its source, and service
 * failures are turned into one JSON error shape. Saving settings and registering the device end in
 * a reload request, which leaves a flag file and also calls the backend directly when there is
 * one. The slow routes are those that may wait on the service or on that reload.
 */
#include "web/shell/cloud_routes.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/build_settings.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/cloud_account.hpp"
#include "web/shell/cloud_qr.hpp"
#include "web/shell/json_store.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/shell_context.hpp"
#include "web/shell/backend_view.hpp"

namespace qiv::web::shell {

namespace {

using core::Request;
using core::Response;
using namespace std::chrono_literals;

constexpr const char* kNoSettingsFile = "فایل Set_Console.txt یافت نشد";
// Registration gets more time than the other service calls.
constexpr auto kRegisterTimeout = 15s;
constexpr auto kCallTimeout = 10s;

Response error_answer(const std::string& text, int status) {
    return Response::json(ordered_json{{"error", text}}, status);
}

// The legacy login flag (local callers are the console user).
std::optional<Response> refuse_without_login(RouteGuards& guards, Request& req) {
    GuardRequest g = guard_request(req);
    // Must come before the login check: it is what lets a local caller without a login pass as the
    // console user.
    guards.ensure_localhost_session(g);
    if (guards.logged_in(g)) return std::nullopt;
    return to_response(login_required());
}

// Returns the refusal to send, or nullopt to go on. The two refusals differ: a caller without a
// login gets the not-logged-in answer, one with a login but without admin rights gets the
// forbidden one.
std::optional<Response> refuse_unless_admin(RouteGuards& guards, Request& req) {
    GuardRequest g = guard_request(req);
    guards.ensure_localhost_session(g);
    if (!guards.logged_in(g)) return to_response(not_logged_in());
    if (!guards._admin_api_allowed(g)) return to_response(abort_forbidden());
    return std::nullopt;
}

// The id source reports failure as an empty string or as the word "Error", so both have to be
// ruled out before an id is sent or shown as registered.
bool known_id(const std::string& id) {
    return !id.empty() && id != "Error";
}

// Callers may look up members without a check: a missing file, or one holding an array or a plain
// value, comes back as an empty object.
ordered_json read_object(const std::filesystem::path& path) {
    auto v = _read_json_file(path, ordered_json::object());
    return v.is_object() ? v : ordered_json::object();
}

// Strict about the type: the string "true" or the number 1 gives `fallback`, not true. Settings
// that may hold such forms go through parse_console_account_bool instead.
bool bool_member(const ordered_json& obj, const char* key, bool fallback) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// An absent member and one of another type both give "", so callers need only one test for
// emptiness.
std::string text_member(const ordered_json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The console counts as registered while its cloud bridge is connected.
std::optional<ordered_json> local_fallback(const CloudDevice& device) {
    const auto path = support_dir() / "cloud_status.json";
    if (!std::filesystem::exists(path) || !known_id(device.id)) return std::nullopt;
    // The file alone is not enough: `connected` must be a real true in it. The answer carries
    // `inferred` so that the reader can tell it from one the service gave.
    if (!bool_member(read_object(path), "connected", false)) return std::nullopt;
    return ordered_json{{"uuid", device.id}, {"registered", true}, {"blocked", false}, {"inferred", true}};
}

// The common failure answers of the proxies.
Response failure_answer(const CloudCallResult& r, const char* alt_key = nullptr) {
    // An HTTP error keeps the service's own status, for example 404 stays 404. With no answer
    // there is no status to pass on, so 502 says that the upstream failed.
    if (r.http_error()) return error_answer(r.error_text(alt_key), r.response.status);
    return error_answer(r.reason(), 502);
}

// Stores the cloud members of the posted body in the settings record and asks for a reload. The
// record is checked twice: once before the work, and once inside `change`, which sees the record
// as it is at the moment of saving.
Response save_cloud_settings(const Request& req, const std::function<void()>& apply) {
    try {
        const auto record = read_set_console();
        // A failed read shows up as an `error` member in the record, not as an exception, so it is
        // tested like a missing file.
        if (!record.is_object() || record.contains("error")) return error_answer(kNoSettingsFile, 500);
        const auto body = req.json_body().value_or(ordered_json::object());
        // A body that is missing or not an object counts as empty: the switches keep their values
        // apart from the rule on auto update, and host and port are still written.
        const auto data = body.is_object() ? body : ordered_json::object();
        const auto host = runtime::cloud_mqtt_host();
        bool gone = false;
        // Applied to the record as it is on disk when saved; one that went away is not made anew.
        const auto change = [&](ordered_json& stored) {
            // `gone` carries the reason out of the callback, since its false return alone could
            // not tell a vanished record from a failed save.
            gone = !stored.is_object();
            if (gone) return false;
            auto& account = stored["console_account"];
            // A missing or damaged account section is made anew here, because the assignments
            // below need an object.
            if (!account.is_object()) account = ordered_json::object();
            // Has to come before the auto update step, which reads the value just stored.
            if (data.contains("cloud_mqtt_enabled"))
                account["Cloud MQTT Enabled"] = parse_console_account_bool(data["cloud_mqtt_enabled"], false);
            if (data.contains("cloud_auto_update_enabled")) {
                account["Cloud Auto Update Enabled"] =
                    parse_console_account_bool(data["cloud_auto_update_enabled"], false);
            } else {
                // Without a word on auto update, it can't stay on while the cloud is off.
                // {"cloud_mqtt_enabled": false} switches both off, while {"cloud_mqtt_enabled":
                // true} leaves auto update as stored. An explicit auto update value is stored as
                // sent, in the branch above.
                const bool cloud_on = account.contains("Cloud MQTT Enabled")
                                          ? parse_console_account_bool(account["Cloud MQTT Enabled"], false)
                                          : false;
                if (!cloud_on) account["Cloud Auto Update Enabled"] = false;
            }
            // The host comes from the build settings and is rewritten at each save, so a client
            // can't change it through this route.
            account["Cloud MQTT Host"] = host;
            // The port is checked together with its host. A body without one does not keep the
            // stored port: 443 is put in and normalised like a posted value.
            account["Cloud MQTT Port"] = normalize_cloud_mqtt_port(
                host, data.contains("cloud_mqtt_port") ? data["cloud_mqtt_port"] : ordered_json(443));
            return true;
        };
        std::string error;
        if (!update_set_console(change, &error)) return error_answer(error, 500);
        if (gone) return error_answer(kNoSettingsFile, 500);
        // Only after a successful save, as the reload is meant to pick up the new record.
        request_cloud_reload(support_dir(), apply);
        return Response::json(
            ordered_json{{"success", true}, {"message", "تنظیمات ابر ذخیره و هماکنون اعمال شد."}});
    } catch (const std::exception& e) {
        return error_answer(e.what(), 500);
    }
}

// Registers this device with the service and asks for a reload when that succeeds. The settings
// record is only checked for existence here; nothing is written to it.
Response register_device(const std::function<void()>& apply) {
    const auto record = read_set_console();
    if (!record.is_object() || record.contains("error")) return error_answer(kNoSettingsFile, 500);
    const auto device = cloud_device();
    if (!known_id(device.id)) return error_answer("شناسه دستگاه (سریال سختافزار) در دسترس نیست", 500);
    // Sent without device headers, unlike the other calls here: the id travels in the body and no
    // token goes along.
    const auto r = cloud_account_call("POST", "/api/register_device", ordered_json{{"uuid", device.id}},
                                      nullptr, kRegisterTimeout);
    if (r.http_error()) {
        const auto& body = r.response.body;
        // The raw body goes first, so a JSON error body is passed on whole as text, where
        // failure_answer would pick its `error` member.
        return error_answer(body.empty() ? r.error_text() : body, r.response.status);
    }
    if (r.url_error()) {
        if (r.tls_failure()) {
            // Only a TLS failure may fall back to the local status; a refused connection or a
            // time-out is reported as 502. The reply is marked `inferred`, and no reload is
            // requested, since the bridge is already connected.
            if (local_fallback(device))
                return Response::json(
                    ordered_json{{"success", true},
                                 {"message", "دستگاه قبلاً روی ابر ثبت شده و اتصال ابر برقرار است."},
                                 {"inferred", true}});
        }
        return error_answer(r.reason(), 502);
    }
    // Errors of 400 and more have left above, so this catches the rest, such as 202: anything but
    // 200 or 201 is not taken as registered.
    if (r.response.status != 200 && r.response.status != 201)
        return error_answer(r.response.body.empty() ? "Register failed" : r.response.body, r.response.status);
    request_cloud_reload(support_dir(), apply);
    return Response::json(ordered_json{{"success", true}, {"message", "دستگاه روی ابر ثبت شد."}});
}

// The id is encoded because it becomes one path segment, where a slash or a question mark would
// change the address. `tail` is appended as it is, so callers encode their own parts.
std::string device_path(const CloudDevice& device, const std::string& tail) {
    return "/api/devices/" + common::percent_encode(device.id) + tail;
}

// Asks the service whether this device is registered. An HTTP error is the service's own word and
// is passed on; only when no answer came does the local bridge status speak in its place.
Response device_registered() {
    const auto device = cloud_device();
    const auto r =
        cloud_account_call("GET", device_path(device, "/registered"), std::nullopt, &device, kCallTimeout);
    if (r.http_error()) return failure_answer(r);
    if (r.url_error()) {
        if (auto fallback = local_fallback(device)) return Response::json(*fallback);
        return failure_answer(r);
    }
    // A body that is not a JSON object is read as an empty one, so the reply then says neither
    // registered nor blocked.
    const auto body = r.response.json().value_or(ordered_json::object());
    const auto obj = body.is_object() ? body : ordered_json::object();
    return Response::json(ordered_json{{"uuid", device.id},
                                       {"registered", bool_member(obj, "registered", false)},
                                       {"blocked", bool_member(obj, "blocked", false)}});
}

// The cloud setting is off: the maker's service is not asked (not even looked up).
bool cloud_off() {
    const auto cfg = get_mqtt_config();
    const auto it = cfg.find("cloud_mqtt_enabled");
    // A missing setting means off, so a console that was never set up makes no call.
    return it == cfg.end() || !parse_console_account_bool(*it, false);
}

Response linked_users() {
    // Tested before the device id is read. The reply carries `error_key` beside the text, and 409
    // keeps it apart from failures of the service.
    if (cloud_off())
        return Response::json(
            ordered_json{{"success", false}, {"error", "cloud off"}, {"error_key", "settings.cloud.off"}},
            409);
    const auto device = cloud_device();
    const auto r =
        cloud_account_call("GET", device_path(device, "/users"), std::nullopt, &device, kCallTimeout);
    if (r.http_error() || r.url_error()) return failure_answer(r);
    const auto body = r.response.json().value_or(ordered_json::object());
    ordered_json users = ordered_json::array();
    // `users` is passed on only if it is an array; any other shape gives [], so the page can loop
    // over it without a check.
    if (body.is_object() && body.contains("users") && body["users"].is_array()) users = body["users"];
    return Response::json(ordered_json{{"uuid", device.id}, {"users", users}});
}

// The name is trimmed before the test, so "  " is refused with 400 like a missing one. Both local
// checks come before the call, so neither costs a wait on the service.
Response link_user(const Request& req) {
    const auto body = req.json_body().value_or(ordered_json::object());
    const auto name = body.is_object() ? common::trim(text_member(body, "username")) : std::string();
    if (name.empty()) return error_answer("username required", 400);
    const auto device = cloud_device();
    if (!known_id(device.id)) return error_answer("device not registered", 409);
    const auto r = cloud_account_call("POST", device_path(device, "/link_user"),
                                      ordered_json{{"username", name}}, &device, kCallTimeout);
    // "message" is the second place to look for the error text, used when the answer has no
    // `error`.
    if (r.http_error() || r.url_error()) return failure_answer(r, "message");
    return Response::json(ordered_json{{"success", true}});
}

Response unlink_user(const std::string& name) {
    const auto device = cloud_device();
    // The name goes into the query, as this DELETE has no body. Form encoding keeps a name such as
    // "a&b" from being split into two parameters.
    const auto r =
        cloud_account_call("DELETE", device_path(device, "/link_user?username=" + core::form_encode(name)),
                           std::nullopt, &device, kCallTimeout);
    if (r.http_error() || r.url_error()) return failure_answer(r);
    return Response::json(ordered_json{{"success", true}});
}

std::filesystem::path permissions_path() {
    return support_dir() / "cloud_permissions.json";
}

// Maps each user name to its deny and allow lists; a file without a proper `users` object gives
// {}.
ordered_json permission_users() {
    auto file = read_object(permissions_path());
    auto users = file.contains("users") && file["users"].is_object() ? file["users"] : ordered_json::object();
    return users;
}

// Makes each entry text: ["light", 5] becomes ["light", "5"]. A value that is not an array gives
// an empty list.
ordered_json text_list(const ordered_json& value) {
    ordered_json out = ordered_json::array();
    if (!value.is_array()) return out;
    for (const auto& v : value) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    return out;
}

// Replaces the user's entry as a whole: {"deny": ["a"]} also empties a stored allow list, since a
// missing list is read as null and becomes []. Entries of other users and other members of the
// file are kept.
Response put_permissions(const Request& req, const std::string& name) {
    const auto body = req.json_body().value_or(ordered_json::object());
    const auto obj = body.is_object() ? body : ordered_json::object();
    auto file = read_object(permissions_path());
    if (!file.contains("users") || !file["users"].is_object()) file["users"] = ordered_json::object();
    file["users"][name] = ordered_json{{"deny", text_list(obj.value("deny", ordered_json()))},
                                       {"allow", text_list(obj.value("allow", ordered_json()))}};
    // The file is written before the message goes out, so nothing is published that was not saved.
    if (!_write_json_file(permissions_path(), file))
        return Response::json(ordered_json{{"success", false}, {"error", "save_failed"}}, 500);
    // The whole file is sent, not just the changed user. A failed publish is only logged and the
    // reply stays a success, because the permissions are already on disk.
    if (!MQTT_PUB("smartpanel/cloud_permissions", file.dump(-1, ' ', false), true))
        common::log("⚠️ cloud permissions: publish failed");
    return Response::json(ordered_json{{"success", true}});
}

// The full record is returned beside flat copies of four members; those are always present and of
// a fixed type, even when the record lacks them.
Response capabilities() {
    const auto caps = read_runtime_capabilities();
    return Response::json(ordered_json{{"success", true},
                                       {"capabilities", caps},
                                       {"cloud_supported", bool_member(caps, "cloud_supported", false)},
                                       {"gilsa_supported", bool_member(caps, "gilsa_supported", false)},
                                       {"legacy_blocked", bool_member(caps, "legacy_blocked", false)},
                                       {"reason", text_member(caps, "reason")}});
}

// Takes the status from the first source there is: the status file, then the backend's callback,
// then a fixed "not available" answer.
Response cloud_status(const std::function<double()>& connected_at) {
    try {
        const auto caps = read_runtime_capabilities();
        const bool caps_blocked = bool_member(caps, "legacy_blocked", false);
        const auto caps_reason = text_member(caps, "reason");
        const auto status_path = support_dir() / "cloud_status.json";
        if (std::filesystem::exists(status_path)) {
            const auto st = read_object(status_path);
            // The status file wins over the capabilities, which fill in only what it leaves out.
            // If it says blocked and the capabilities don't mention `cloud_supported`, the last
            // member below comes out false.
            const bool blocked = bool_member(st, "legacy_blocked", caps_blocked);
            const auto reason = text_member(st, "reason");
            return Response::json(
                ordered_json{{"connected", bool_member(st, "connected", false)},
                             {"available", true},
                             {"legacy_blocked", blocked},
                             {"reason", reason.empty() ? caps_reason : reason},
                             {"cloud_supported", bool_member(caps, "cloud_supported", !blocked)}});
        }
        // With neither file nor callback nothing vouches for the cloud, so `cloud_supported`
        // defaults to false here, but to true below where a backend exists.
        if (!connected_at)
            return Response::json(
                ordered_json{{"connected", false},
                             {"available", false},
                             {"legacy_blocked", caps_blocked},
                             {"reason", caps_reason},
                             {"cloud_supported", bool_member(caps, "cloud_supported", false)}});
        const double at = connected_at();
        const double now = static_cast<double>(std::time(nullptr));
        // Zero or less means not connected, and so does a time ahead of the clock, as after the
        // clock was set back.
        return Response::json(ordered_json{{"connected", at > 0 && at <= now},
                                           {"available", true},
                                           {"legacy_blocked", caps_blocked},
                                           {"reason", caps_reason},
                                           {"cloud_supported", bool_member(caps, "cloud_supported", true)}});
    } catch (const std::exception&) {
        // A status page asks for this, so a failure gives a plain "not connected" with status 200
        // instead of an error. The reason and `cloud_supported` are left out.
        return Response::json(
            ordered_json{{"connected", false}, {"available", false}, {"legacy_blocked", false}});
    }
}

}  // namespace

// The two ways are independent: a flag that can't be written does not stop the direct call.
// Neither failure reaches the caller, whose settings are already saved or whose device is already
// registered.
void request_cloud_reload(const std::filesystem::path& support, const std::function<void()>& apply) {
    char stamp[64];
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Six decimals give a present-day time 17 characters, well inside the buffer.
    std::snprintf(stamp, sizeof stamp, "%.6f", now);
    std::string error;
    if (!common::atomic_write(support / "cloud_reload_request.flag", stamp, &error))
        common::log("⚠️ cloud reload flag not written: " + error);
    if (apply) {
        try {
            // Runs in the calling thread, so the route's reply waits for it.
            apply();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ cloud settings apply failed: ") + e.what());
        }
    }
}

void register_cloud_routes(core::Router& router, RouteGuards& guards, const BackendView& backend) {
    // Handlers keep this pointer, so `guards` has to outlive the router. The backend's callbacks
    // are copied into the handlers instead.
    RouteGuards* g = &guards;
    // Settings changes restart the cloud bridge in-process; account calls wait on the service.
    const core::SlowRoute slow{.max_pending = 4};
    // Wraps a handler so that it runs only after the login check; a refusal is sent in its place.
    const auto logged = [g](core::Handler handler) {
        return [g, handler = std::move(handler)](Request& req) {
            if (auto refused = refuse_without_login(*g, req)) return std::move(*refused);
            return handler(req);
        };
    };
    router.slow("POST", "/api/settings/cloud", slow,
                logged([apply = backend.reload_cloud_settings_and_apply](Request& req) {
                    return save_cloud_settings(req, apply);
                }));
    router.add("GET", "/api/cloud/device_id", logged([](Request&) {
                   return Response::json(ordered_json{{"uuid", cloud_device().id}});
               }));
    router.slow("POST", "/api/cloud/register_device", slow,
                logged([apply = backend.reload_cloud_settings_and_apply](Request&) {
                    return register_device(apply);
                }));
    router.slow("GET", "/api/cloud/device_registered", slow,
                logged([](Request&) { return device_registered(); }));
    router.slow("GET", "/api/cloud/linked_users", slow, logged([](Request&) { return linked_users(); }));
    router.slow("POST", "/api/cloud/link_user", slow, logged([](Request& req) { return link_user(req); }));
    router.slow("DELETE", "/api/cloud/link_user/<username>", slow,
                logged([](Request& req) { return unlink_user(req.param("username")); }));

    // These two routes do their own, stricter check instead of `logged`.
    router.add("GET", "/api/cloud/permissions", [g](Request& req) {
        if (auto refused = refuse_unless_admin(*g, req)) return std::move(*refused);
        return Response::json(ordered_json{{"success", true}, {"users", permission_users()}});
    });
    router.add("GET,PUT", "/api/cloud/permissions/<username>", [g](Request& req) {
        if (auto refused = refuse_unless_admin(*g, req)) return std::move(*refused);
        const auto name = req.param("username");
        if (req.method == "PUT") return put_permissions(req, name);
        const auto users = permission_users();
        // A user without an entry is answered with two empty lists, not 404, so a reader gets the
        // same shape either way.
        const auto entry = users.contains(name) ? users[name]
                                                : ordered_json{{"deny", ordered_json::array()},
                                                               {"allow", ordered_json::array()}};
        return Response::json(ordered_json{{"success", true}, {"permissions", entry}});
    });

    // These three routes have no login check.
    router.add("GET", "/api/cloud_qr", [](Request& req) { return cloud_qr_response(req); });
    router.add("GET", "/api/cloud/capabilities", [](Request&) { return capabilities(); });
    router.add("GET", "/api/system/cloud_status",
               [connected_at = backend.cloud_connected_at](Request&) { return cloud_status(connected_at); });
}

}  // namespace qiv::web::shell
