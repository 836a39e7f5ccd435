// The burglar page's routes: the merged panel list, its event stream and the panel commands.
#include <nlohmann/json.hpp>

#include "automation/burglar_panels.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/burglar_feed.hpp"
#include "web/devices/lan_setup.hpp"

namespace qiv::web::devices {

using core::Request;
using core::Response;
using namespace std::chrono_literals;

namespace {

// Applies to each of the two attempts a command can make, so one request may wait about 4 s in
// all.
constexpr auto kPublishWait = 2s;

Response failure(int status, const std::string& error) {
    return Response::json(ordered_json{{"success", false}, {"error", error}}, status);
}

// A missing member and a null one both read as empty. A value that is not a string is taken as its
// JSON text, so a PIN sent as the number 1234 works like "1234".
std::string trimmed_text(const ordered_json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return "";
    return common::trim(it->is_string() ? it->get<std::string>() : it->dump());
}

ordered_json member(const ordered_json& body, const char* key) {
    const auto it = body.find(key);
    return it == body.end() ? ordered_json() : *it;
}

// The parser must give back the whole text as the base. A text that runs on into further topic
// levels yields a shorter base and fails, so a request cannot redirect the command topic that is
// built from it.
bool is_base(const std::string& base) {
    const auto parsed = automation::_parse_burglar_topic(base);
    return parsed && parsed->base == base;
}

}  // namespace

void BurglarFeed::register_routes(core::Router& router) {
    // Without a permission function every request is refused. The routes keep this lambda and
    // `this`, so the feed must outlive the router's use of them.
    const auto allowed = [this](Request& req) { return ctx_.allowed && ctx_.allowed(req); };

    router.get("/api/burglar/panels", [this, allowed](Request& req) {
        if (!allowed(req)) return failure(403, "forbidden");
        try {
            auto answer = Response::json(ordered_json{{"success", true},
                                                      {"panels", _get_burglar_panels_merged()},
                                                      {"mqtt_connected", _burglar_mqtt_any_connected()}});
            answer.headers.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
            answer.headers.set("Pragma", "no-cache");
            answer.headers.set("Expires", "0");
            return answer;
        } catch (const std::exception& e) {
            // Still carries an empty panels array, so the page finds the same member as in a good
            // answer.
            return Response::json(
                ordered_json{{"success", false}, {"error", e.what()}, {"panels", ordered_json::array()}},
                500);
        }
    });

    router.get("/api/burglar/stream", [this, allowed](Request& req) {
        if (!allowed(req)) return failure(403, "forbidden");
        core::SseOptions options;
        options.heartbeat = 15s;
        options.queue_limit = 16;
        return Response::sse(
            [this](std::shared_ptr<core::SseStream> stream) {
                try {
                    // The new page gets the current list at once instead of waiting for the next
                    // change. If building it throws, the stream still joins the list and receives
                    // later events.
                    stream->send(common::dumps(event_payload(), common::JsonStyle::Compact));
                } catch (const std::exception&) {
                }
                add_stream(stream);
            },
            options);
    });

    // Waits on the broker: off the request workers.
    router.slow(
        "POST", "/api/burglar/command", core::SlowRoute{.max_pending = 4},
        [this](Request& req) { return command(req); },
        core::RouteOptions{.guard = [allowed](Request& req) -> std::optional<Response> {
            // command() does not check the permission itself and relies on this guard.
            if (!allowed(req)) return failure(403, "forbidden");
            return std::nullopt;
        }});
}

// The first way out for a command is the listener's own connection. False, whether not connected
// or not confirmed in time, makes command() turn to the web's shared publisher.
bool BurglarFeed::publish(const std::string& topic, const std::string& payload) {
    const auto client = listener_.client();
    if (!client || !listener_.connected()) return false;
    const auto sent = client->publish(topic, payload, 0, false);
    if (sent.wait(kPublishWait)) return true;
    // The text names the topic only: a command carries the panel's PIN.
    common::log("⚠️ Burglar command not published on the listener (" + topic + "): " + sent.error());
    return false;
}

// Checks the fields one after the other and answers 400 with the first that fails, so nothing is
// published until the whole command has been accepted.
Response BurglarFeed::command(Request& req) {
    try {
        const auto parsed = req.json_body();
        // A body that did not parse or is not an object becomes an empty object and ends as
        // invalid_base.
        const ordered_json body = parsed && parsed->is_object() ? *parsed : ordered_json::object();
        const std::string base = trimmed_text(body, "base");
        if (!is_base(base)) return failure(400, "invalid_base");
        const auto partition = lan_whole_number(member(body, "partition"));
        if (!partition || *partition < 1) return failure(400, "invalid_partition");
        const std::string type = common::to_lower(trimmed_text(body, "type"));
        if (type != "area" && type != "pgm") return failure(400, "invalid_type");

        ordered_json cmd;
        if (type == "area") {
            const std::string state = common::to_lower(trimmed_text(body, "state"));
            if (state != "arm" && state != "stay" && state != "disarm" && state != "sos")
                return failure(400, "invalid_state");
            cmd = {{"type", "area"}, {"state", state}};
            // sos is the one area state that is accepted and sent without a PIN.
            if (state != "sos") {
                const std::string pin = trimmed_text(body, "pin");
                if (pin.empty()) return failure(400, "pin_required");
                cmd["pin"] = pin;
            }
        } else {
            const auto id = lan_whole_number(member(body, "id"));
            if (!id) return failure(400, "invalid_pgm");
            const auto state = lan_whole_number(member(body, "state"));
            if (!state) return failure(400, "invalid_pgm_state");
            cmd = {{"type", "pgm"}, {"id", *id}, {"state", *state}};
        }

        // Arming partition 2 with PIN 1234 sends {"type":"area","state":"arm","pin":"1234"} to the
        // base followed by /partition/2/cmd.
        const std::string topic = base + "/partition/" + std::to_string(*partition) + "/cmd";
        const std::string payload = common::dumps(cmd, common::JsonStyle::Compact);
        if (!publish(topic, payload)) {
            // Looked at only after the listener's attempt failed, to tell a missing broker address
            // (503) from a publish that was not confirmed (502).
            const auto broker = ctx_.broker ? ctx_.broker() : std::nullopt;
            if (!broker || common::trim(broker->host).empty()) return failure(503, "mqtt_not_configured");
            // Then the web's one publisher: a click never opens a broker connection of its own.
            const auto error = ctx_.publish_confirmed ? ctx_.publish_confirmed(topic, payload, kPublishWait)
                                                      : std::optional<std::string>("no publisher");
            if (error) {
                common::log("⚠️ Burglar command not published (" + topic + "): " + *error);
                return failure(502, "publish_failed");
            }
        }
        // The answer names the topic but not the payload, which may hold the PIN.
        return Response::json(ordered_json{{"success", true}, {"topic", topic}});
    } catch (const std::exception& e) {
        return failure(500, e.what());
    }
}

}  // namespace qiv::web::devices
