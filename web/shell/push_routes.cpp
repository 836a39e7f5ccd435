/*
 * Turns browser requests into MQTT messages: a POST handler checks its JSON body, publishes it as
 * compact text and answers at once, so an ok does not mean that the backend has acted. The public
 * key is instead read from a file in the support directory. The send route keeps a pointer to the
 * guards, which must therefore outlive the router.
 */
#include "web/shell/push_routes.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/fs.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/shell_context.hpp"

namespace qiv::web::shell {

namespace {

using core::Request;
using core::Response;
using nlohmann::ordered_json;

Response error_answer(const std::string& text, int status) {
    return Response::json(ordered_json{{"error", text}}, status);
}

Response ok() {
    return Response::json(ordered_json{{"ok", true}});
}

std::string compact(const ordered_json& value) {
    return value.dump(-1, ' ', false);
}

// 503 means the key file does not exist yet, 500 that it is there but unusable. A missing or
// non-string public_key still answers 200, with an empty publicKey.
Response vapid_public_key() {
    const auto path = support_dir() / "vapid_keys.json";
    if (!std::filesystem::exists(path)) return error_answer("VAPID keys not ready", 503);
    const auto text = common::read_file(path);
    if (!text) return error_answer("vapid_keys.json unreadable", 500);
    // With exceptions off, bad JSON comes back as a discarded value, which the next check catches.
    const auto keys = ordered_json::parse(*text, nullptr, false);
    if (keys.is_discarded() || !keys.is_object()) return error_answer("vapid_keys.json is not JSON", 500);
    const auto it = keys.find("public_key");
    return Response::json(
        ordered_json{{"publicKey", it != keys.end() && it->is_string() ? it->get<std::string>() : ""}});
}

}  // namespace

void register_push_routes(core::Router& router, RouteGuards& guards) {
    router.add("GET", "/api/push/vapid-public-key", [](Request&) { return vapid_public_key(); });
    router.add("POST", "/api/push/subscribe", [](Request& req) {
        const auto sub = req.json_body();
        if (!sub || !sub->is_object() || !sub->contains("endpoint"))
            return error_answer("invalid subscription", 400);
        MQTT_PUB_ASYNC("smartpanel/push/subscribe", compact(*sub));
        return ok();
    });
    // Answers ok whatever arrives; only a non-empty string endpoint is published, without the rest
    // of the body.
    router.add("POST", "/api/push/unsubscribe", [](Request& req) {
        const auto body = req.json_body();
        if (body && body->is_object()) {
            const auto it = body->find("endpoint");
            if (it != body->end() && it->is_string() && !it->get<std::string>().empty())
                MQTT_PUB_ASYNC("smartpanel/push/unsubscribe", compact(ordered_json{{"endpoint", *it}}));
        }
        return ok();
    });
    router.add("POST", "/api/push/send", [g = &guards](Request& req) {
        GuardRequest gr = guard_request(req);
        // The login check goes first because it may sign the local console user into the session,
        // which the administrator check then reads.
        if (!g->require_login(gr) || !g->_admin_api_allowed(gr)) return to_response(abort_forbidden());
        const auto body = req.json_body();
        // contains() must come before the lookups: operator[] on a const object is undefined for a
        // missing key. Null and "" are refused, while a number such as 0 passes.
        if (!body || !body->is_object() || !body->contains("title") || (*body)["title"].is_null() ||
            ((*body)["title"].is_string() && (*body)["title"].get<std::string>().empty()))
            return error_answer("title required", 400);
        MQTT_PUB_ASYNC("smartpanel/notification", compact(*body));
        return ok();
    });
}

}  // namespace qiv::web::shell
