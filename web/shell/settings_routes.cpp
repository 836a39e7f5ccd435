/*
 * Registers the JSON routes for the console configuration, the volume, the MQTT settings and a few
 * small lookups. The handlers for the first three run only after `refuse_without_login` lets the
 * request through, and then branch on the method: POST saves and other methods read. Configuration
 * and volume share the record behind `read_file` and `save_file`, while the MQTT routes work on
 * the settings record and mark its timestamp after a save. Failures are turned into JSON answers
 * with an `error` text, so pages can show them directly.
 */
#include "web/shell/settings_routes.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/master_volume.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/type_config.hpp"

namespace qiv::web::shell {

namespace {

using core::Request;
using core::Response;

Response error_answer(const std::string& text, int status) {
    return Response::json(ordered_json{{"error", text}}, status);
}

// The legacy login flag; refused with the legacy answer.
std::optional<Response> refuse_without_login(RouteGuards& guards, Request& req, bool local_auto_login) {
    GuardRequest g = guard_request(req);
    // Has to come before the login check, which looks at the same `GuardRequest` and so sees a
    // session opened for a local request.
    if (local_auto_login) guards.ensure_localhost_session(g);
    if (guards.logged_in(g)) return std::nullopt;
    return to_response(login_required());
}

// Gives "" for a missing key, a value that is not text and an object of the wrong type, so callers
// only need to test for empty.
std::string trimmed_text(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return "";
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? common::trim(it->get<std::string>()) : "";
}

Response get_config() {
    ordered_json record = read_file();
    // A failed read is an ordinary object with an `error` key; without this test it would go out
    // as if it were the configuration.
    if (record.contains("error")) return Response::json(ordered_json{{"error", record["error"]}}, 500);
    return Response::json(record);
}

Response post_config(const Request& req) {
    const auto body = req.json_body();
    if (!body) return error_answer("خطا در ذخیره: request body is not JSON", 500);
    // null and {} are refused so that an empty request cannot replace the stored configuration.
    if (body->is_null() || (body->is_object() && body->empty()))
        return error_answer("دادهای ارسال نشده است", 400);
    // The addresses are checked before the save, so a body with a bad one changes nothing and the
    // answer names it.
    if (body->is_object() && body->contains("speakers")) {
        if (const auto bad = bad_speaker_address((*body)["speakers"]))
            return error_answer("آدرس بلندگو نامعتبر است: " + *bad, 400);
    }
    std::string error;
    if (!save_file(*body, &error)) return error_answer("خطا در ذخیره: " + error, 500);
    return Response::json(ordered_json{{"success", "تغییرات با موفقیت ذخیره شد"}});
}

Response get_volume_route() {
    try {
        const int volume = get_volume();
        const ordered_json record = read_file();
        // Stays null when no volume is stored. The place under `console_config` wins over the
        // older top-level key, so a record holding both reports the former.
        ordered_json saved = nullptr;
        if (const auto cc = record.find("console_config");
            cc != record.end() && cc->is_object() && cc->contains("volume")) {
            saved = (*cc)["volume"];
        } else if (record.contains("console_volume")) {
            saved = record["console_volume"];
        }
        return Response::json(ordered_json{{"volume", volume}, {"saved_volume", saved}});
    } catch (const std::exception&) {
        return error_answer("خطا در خواندن ولوم سیستم", 500);
    }
}

Response post_volume(const Request& req) {
    try {
        const auto body = req.json_body();
        if (!body || !body->is_object() || !body->contains("volume") || (*body)["volume"].is_null())
            return error_answer("مقدار ولوم ارسال نشده است", 400);
        // Fractions are accepted: 49.7 is passed to `set_volume` as it is, while 49 is what gets
        // stored and reported.
        const auto requested = number_value((*body)["volume"]);
        if (!requested || *requested < 0 || *requested > 100)
            return error_answer("مقدار ولوم باید بین 0 تا 100 باشد", 400);
        const int whole = static_cast<int>(std::trunc(*requested));

        // Taken before the change so that a failed call can be told from one that still moved the
        // volume.
        const int before = get_volume();
        std::string set_error;
        const bool ok = set_volume(*requested, &set_error);
        const int after = get_volume();
        if (!ok) {
            common::log("⚠️ set_volume failed: " + set_error);
            // A failed call may have taken effect in part. From 30 to 45 the answer includes the
            // volume 45; from 30 to 31 counts as unchanged and gives only the error.
            if (std::abs(after - before) > 2)
                return Response::json(
                    ordered_json{{"error", "خطا در تنظیم دقیق ولوم سیستم"}, {"volume", after}}, 500);
            return error_answer("خطا در تنظیم ولوم سیستم", 500);
        }
        ordered_json record = read_file();
        // The record is saved only when it was read properly; otherwise the error object itself
        // would be written over the configuration. The volume already set stays in force, and the
        // answer is still a success.
        if (!record.contains("error")) {
            if (!record["console_config"].is_object()) record["console_config"] = ordered_json::object();
            record["console_config"]["volume"] = whole;
            record.erase("console_volume");
            std::string error;
            if (!save_file(record, &error)) return error_answer("خطا: " + error, 500);
        }
        // Up to 2 steps of difference count as reached. For a request of 49.7, a result of 48 is a
        // plain success, while 47 is reported together with the requested value.
        if (std::abs(after - *requested) > 2)
            return Response::json(
                ordered_json{{"success", "ولوم با موفقیت تنظیم شد، اما مقدار نهایی متفاوت است"},
                             {"volume", after},
                             {"requested_volume", (*body)["volume"]}});
        return Response::json(ordered_json{{"success", "ولوم با موفقیت تنظیم شد"}, {"volume", whole}});
    } catch (const std::exception& e) {
        return error_answer(std::string("خطا: ") + e.what(), 500);
    }
}

// Informational only: nothing is decided on it, so the headers may be believed here.
Response client_ip(const Request& req) {
    // The first entry of the comma-separated list is used. When it is empty, the next header and
    // then the connection's own address are tried, and `source` tells which one answered.
    if (const auto forwarded = req.headers.get("X-Forwarded-For")) {
        const auto parts = common::split(*forwarded, ',');
        const std::string first = parts.empty() ? "" : common::trim(parts.front());
        if (!first.empty()) return Response::json(ordered_json{{"ip", first}, {"source", "x-forwarded-for"}});
    }
    if (const auto real = req.headers.get("X-Real-IP"); real && !common::trim(*real).empty())
        return Response::json(ordered_json{{"ip", common::trim(*real)}, {"source", "x-real-ip"}});
    return Response::json(ordered_json{{"ip", req.peer_address}, {"source", "remote_addr"}});
}

Response console_name() {
    try {
        const ordered_json settings = read_set_console();
        const ordered_json account = settings.is_object()
                                         ? settings.value("console_account", ordered_json::object())
                                         : ordered_json::object();
        std::string name;
        // The first key with non-empty text wins, so `Sp_Name` hides the other two. An unreadable
        // settings file has no `console_account` and ends at the default name.
        for (const char* key : {"Sp_Name", "Console_Name", "Console IP"}) {
            name = trimmed_text(account, key);
            if (!name.empty()) break;
        }
        if (name.empty()) name = "QIV_Console";
        return Response::json(ordered_json{{"success", true}, {"console_name", name}, {"server_id", name}});
    } catch (const std::exception& e) {
        // The answer keeps the same name fields on failure, so a caller can use them without
        // looking at `success`.
        return Response::json(ordered_json{{"success", false},
                                           {"error", e.what()},
                                           {"console_name", "QIV_Console"},
                                           {"server_id", "QIV_Console"}});
    }
}

Response post_mqtt(const Request& req) {
    try {
        const auto body = req.json_body();
        // A body that is missing, not JSON or not an object becomes {} and fails the
        // required-field check below with a 400.
        const ordered_json data = body && body->is_object() ? *body : ordered_json::object();
        const auto given = [&data](const char* key) { return data.contains(key) && !data[key].is_null(); };
        // Call it only after `given` has returned true: `data` is const, and indexing a const JSON
        // object with a missing key is undefined behaviour.
        const auto text = [&data](const char* key) {
            return data[key].is_string() ? data[key].get<std::string>() : data[key].dump();
        };
        if (!given("mqtt_ip") || !given("sp_name") || common::trim(text("mqtt_ip")).empty() ||
            common::trim(text("sp_name")).empty())
            return error_answer("اطلاعات MQTT ناقص است", 400);

        std::string error;
        // Stops with the error before any edit when the settings cannot be loaded for a change;
        // the edit itself runs later inside `update_console_settings`.
        if (!console_settings_for_change(&error)) return error_answer("خطا در ذخیره: " + error, 500);
        const auto apply = [&](ordered_json& settings) {
            // Indexing a missing key creates a null, which is then replaced by an object so that
            // the assignments below have somewhere to go.
            if (!settings["console_account"].is_object())
                settings["console_account"] = ordered_json::object();
            auto& account = settings["console_account"];
            runtime::save_console_mqtt_ip(account, text("mqtt_ip"));
            account["Sp_Name"] = data["sp_name"];
            // Optional fields are written only when sent and not null, so leaving one out keeps
            // its stored value. An empty user name does count as sent and is stored.
            if (given("mqtt_username")) account["MQTT Username"] = data["mqtt_username"];
            // Pages are shown the password as "" or "***": sent back, it keeps the stored one.
            if (given("mqtt_password") && text("mqtt_password") != "" && text("mqtt_password") != "***")
                account["MQTT Password"] = data["mqtt_password"];
            if (given("server_mode"))
                account["Server Mode"] = parse_console_account_bool(data["server_mode"], false);
        };
        if (!update_console_settings(apply, &error)) return error_answer("خطا در ذخیره: " + error, 500);
        // Done only after a successful save, so the timestamp that pages can ask for does not move
        // for a change that was not stored.
        mark_mqtt_settings_changed();
        return Response::json(ordered_json{{"success", "تنظیمات MQTT با موفقیت ذخیره شد"}});
    } catch (const std::exception& e) {
        return error_answer(std::string("خطا در ذخیره: ") + e.what(), 500);
    }
}

Response config_timestamp() {
    try {
        return Response::json(ordered_json{{"success", true}, {"timestamp", mqtt_settings_timestamp()}});
    } catch (const std::exception& e) {
        // The current time stands in, in seconds since the epoch, so `timestamp` is a number on
        // failure too.
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return Response::json(ordered_json{{"success", false}, {"error", e.what()}, {"timestamp", now}}, 500);
    }
}

}  // namespace

// The handlers keep a reference to `guards`, which therefore has to outlive the router's use of
// them.
void register_settings_routes(core::Router& router, RouteGuards& guards) {
    router.add("GET,POST", "/api/config", [&guards](Request& req) {
        // Only this route passes true, which allows the automatic session for local requests;
        // volume and MQTT need a login that already exists.
        if (auto refused = refuse_without_login(guards, req, true)) return std::move(*refused);
        return req.method == "POST" ? post_config(req) : get_config();
    });
    router.add("GET,POST", "/api/volume", [&guards](Request& req) {
        if (auto refused = refuse_without_login(guards, req, false)) return std::move(*refused);
        return req.method == "POST" ? post_volume(req) : get_volume_route();
    });
    router.add("GET,POST", "/api/client-ip", [](Request& req) { return client_ip(req); });
    router.post("/api/music/console-name", [](Request&) { return console_name(); });
    router.add("GET,POST", "/api/mqtt", [&guards](Request& req) {
        if (auto refused = refuse_without_login(guards, req, false)) return std::move(*refused);
        if (req.method == "POST") return post_mqtt(req);
        // The record goes through the browser view because `get_mqtt_config` returns the broker
        // password and the cloud token in full.
        return Response::json(enrich_mqtt_config_for_browser(get_mqtt_config(), &req));
    });
    router.get("/api/music/mqtt_config_timestamp", [](Request&) { return config_timestamp(); });
}

}  // namespace qiv::web::shell
