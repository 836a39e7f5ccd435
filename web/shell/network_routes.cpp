/*
 * Reads and changes the console's network settings over HTTP, answering in JSON. Wired changes are
 * parsed and then handed on to be configured, while the SIP, broker and name settings live in the
 * console's settings record: a GET picks single fields from it and a POST checks the whole body
 * before any field is written. A SIP change is also announced over MQTT, and only after the record
 * was saved. Handlers that call refuse_network do so first and return its answer at once when
 * there is one.
 */
#include "web/shell/network_routes.hpp"

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/discovery_responder.hpp"
#include "telephony/sip_account_fields.hpp"
#include "web/core/http.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/shell_context.hpp"
#include "web/shell/type_config.hpp"
#include "web/shell/wired_network.hpp"

namespace qiv::web::shell {

namespace {

using core::Request;
using core::Response;

// The error answer of the configure route: 400 when the change is refused, 500 when something was
// thrown.
Response failure(const std::string& error, int status) {
    return Response::json(ordered_json{{"success", false}, {"error", error}}, status);
}

// Local auto-login, the legacy login flag, then the card's permission.
std::optional<Response> refuse_network(RouteGuards& guards, Request& req, bool permission = true) {
    auto g = guard_request(req);
    // This must run before the login test, so that a request from the console itself is judged
    // with its automatic session in place.
    guards.ensure_localhost_session(g);
    if (!guards.logged_in(g)) return to_response(login_required());
    // With permission false a login is enough and the card is not asked about; the apply_status
    // route uses that.
    if (permission && !guards.require_permission(g, "card.settings.network"))
        return to_response(abort_forbidden());
    return std::nullopt;
}

// Takes the response by value and hands it back, so it can wrap a finished answer. The three
// headers cover current and old HTTP caches, as the network state can change between two requests.
Response no_store(Response r) {
    r.headers.set("Cache-Control", "no-store, no-cache, must-revalidate");
    r.headers.set("Pragma", "no-cache");
    r.headers.set("Expires", "0");
    return r;
}

Response get_settings() {
    try {
        const auto raw = runtime::read_settings_text(set_console_dir());
        if (!raw)
            return Response::json(ordered_json{{"success", false}, {"error", "Set_Console.txt not found"}});
        // Parsing throws on broken JSON, and value() below throws when the record is not an
        // object. Both end in the catch, which answers with the exception's text.
        const auto record = ordered_json::parse(*raw);
        ordered_json sip = record.contains("sip_account") ? record["sip_account"] : ordered_json::array();
        ordered_json account = record.value("console_account", ordered_json::object());
        auto element = [&](std::size_t i) {
            return sip.is_array() && sip.size() > i && sip[i].is_string() ? sip[i].get<std::string>() : "";
        };
        std::string ip = runtime::outbound_ipv4_text();
        // The client gets a well-formed address even when no outbound one was found.
        if (ip.empty()) ip = "0.0.0.0";
        return Response::json(ordered_json{{"success", true},
                                           {"settings",
                                            {{"sip_server", element(0)},
                                             {"sip_user", element(1)},
                                             {"mqtt_server", common::field_string(account, "Console IP")},
                                             {"console_name", common::field_string(account, "Sp_Name")},
                                             {"current_ip", ip}}}});
    } catch (const std::exception& e) {
        return Response::json(ordered_json{{"success", false}, {"error", e.what()}});
    }
}

// As a field is stored: text as it is, anything else as its JSON.
std::string stored_text(const ordered_json& v) {
    // The text "200" and the number 200 are both stored as 200 in text form; true becomes "true".
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// The field that may not be stored: the SIP account as /api/sip/settings and the SIP agent take
// it, and names without line breaks or control characters; nullopt when all may.
std::optional<std::string> refused_field(const ordered_json& body) {
    // Fields are checked in the form in which they would be stored, so a number or an object is
    // judged by its JSON text. A missing key counts as empty text here.
    const auto given = [&body](const char* key) {
        const auto it = body.find(key);
        return it == body.end() ? std::string() : stored_text(*it);
    };
    // The fault's name is turned into the request's own key: "username" becomes "sip_user", and
    // other names just get the "sip_" prefix. SIP faults are reported ahead of those in the names
    // below.
    if (auto fault =
            telephony::sip_account_fault(given("sip_server"), given("sip_user"), given("sip_password")))
        return "sip_" + (*fault == "username" ? std::string("user") : *fault);
    for (const char* key : {"mqtt_server", "console_name"})
        if (common::contains_control(given(key))) return std::string(key);
    return std::nullopt;
}

Response post_settings(const Request& req) {
    const auto body = req.json_body();
    if (!body || !body->is_object())
        return Response::json(ordered_json{{"success", false}, {"error", "invalid_request"}});
    // Runs before the record is touched, so one bad field refuses the whole request and no part of
    // it is stored.
    if (const auto refused = refused_field(*body))
        return Response::json(
            ordered_json{{"success", false}, {"error", "invalid_value"}, {"detail", *refused}}, 400);
    std::string error;
    if (!console_settings_for_change(&error))
        return Response::json(ordered_json{{"success", false}, {"error", error}});
    // These two outlive the lambda: they carry out of the update whether a SIP field was given and
    // what the account then held, both needed for the notice.
    bool sip_changed = false;
    ordered_json sip;
    // Edits the record in place, touching only fields the body names; a missing key leaves the
    // stored value as it was.
    const auto apply = [&](ordered_json& record) {
        const char* sip_keys[] = {"sip_server", "sip_user", "sip_password"};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto it = body->find(sip_keys[i]);
            if (it == body->end()) continue;
            auto& stored = record["sip_account"];
            if (!stored.is_array()) stored = ordered_json::array();
            while (stored.size() < 3) stored.push_back("");
            stored[i] = stored_text(*it);
            sip_changed = true;
        }
        // Pairs the request's key with the name the record uses for it.
        for (const auto& [key, stored] :
             {std::pair{"mqtt_server", "Console IP"}, std::pair{"console_name", "Sp_Name"}}) {
            const auto it = body->find(key);
            if (it == body->end()) continue;
            auto& account = record["console_account"];
            if (!account.is_object()) account = ordered_json::object();
            account[stored] = stored_text(*it);
        }
        // Copied after the loop above has padded the array, so elements 0 and 1 used in the notice
        // exist.
        if (sip_changed) sip = record["sip_account"];
    };
    if (!update_console_settings(apply, &error))
        return Response::json(ordered_json{{"success", false}, {"error", error}});
    // Set when a SIP field was sent, even if its value equals the stored one, so saving again
    // repeats the notice.
    if (sip_changed) {
        // The backend takes this as a signal to reload the account; the password stays in the file.
        const ordered_json notice{{"server", sip[0]}, {"username", sip[1]}, {"password", "***"}};
        // A failed publish is only logged: the settings are already saved, so the answer is still
        // a success.
        if (!MQTT_PUB("qiv/sip/settings", notice.dump(), false))
            common::log("⚠️ qiv/sip/settings not published");
    }
    return Response::json(ordered_json{{"success", true}, {"message", "تنظیمات ذخیره شد"}});
}

}  // namespace

// The handlers keep a reference to guards, so it must outlive the router's use of them.
void register_network_routes(core::Router& router, RouteGuards& guards) {
    // nmcli, ip and a networking restart may take seconds: off the request workers.
    const core::SlowRoute slow{.max_pending = 4};
    router.slow("GET", "/api/network/status", slow, [&guards](Request& req) {
        if (auto refused = refuse_network(guards, req)) return *refused;
        // The reader reports failure through an "error" key instead of throwing; that is turned
        // into status 500 here.
        const auto info = get_network_info();
        return no_store(Response::json(info, info.contains("error") ? 500 : 200));
    });
    router.slow("POST", "/api/network/configure", slow, [&guards](Request& req) {
        if (auto refused = refuse_network(guards, req)) return *refused;
        try {
            const auto body = req.json_body();
            std::string error;
            // A missing or unreadable body reaches the parser as JSON null, so its refusal comes
            // back as a 400 like that of any other bad change.
            const auto change = parse_wired_change(body.value_or(ordered_json()), &error);
            if (!change) return failure(error, 400);
            auto result = configure_network(*change);
            if (result.contains("error")) return failure(result["error"].get<std::string>(), 400);
            return Response::json(result);
        } catch (const std::exception& e) {
            return failure(e.what(), 500);
        }
    });
    // Applied at once on this system: there is no background apply to report.
    router.get("/api/network/apply_status", [&guards](Request& req) {
        // Needs a login but not the network card's permission.
        if (auto refused = refuse_network(guards, req, false)) return *refused;
        return Response::json(ordered_json{
            {"ts", 0}, {"ok", nullptr}, {"stage", ""}, {"error", ""}, {"new_ip", ""}, {"success", true}});
    });
    router.get("/api/network/settings", [](Request&) { return get_settings(); });
    router.post("/api/network/settings", [&guards](Request& req) {
        if (auto refused = refuse_network(guards, req)) return *refused;
        return post_settings(req);
    });
}

}  // namespace qiv::web::shell
