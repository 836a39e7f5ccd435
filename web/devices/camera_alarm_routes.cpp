// The routes that point a camera's alarm server at the console (or clear it) and move a camera
// between its three ways of reporting: off, polling, push.
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "telephony/sip_transport.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/camera_alarms_state.hpp"
#include "web/devices/camera_cgi.hpp"
#include "web/devices/camera_snapshot.hpp"
#include "web/devices/cameras_file.hpp"
#include "web/devices/lan_setup.hpp"

namespace qiv::web::devices {

using core::Request;
using core::Response;
using nlohmann::ordered_json;
using State = CameraAlarms::State;

namespace {

constexpr const char* kAlarmSetupPermission = "action.camera.alarm_setup";
constexpr const char* kPollingPermission = "action.camera.polling";
constexpr const char* kErrNoFile = "فایل دوربینها یافت نشد";
constexpr const char* kErrNotFound = "دوربین یافت نشد";
constexpr int kDefaultServerPort = 8090;
constexpr const char* kDefaultServerPath = "/api/camera-alarm";

// Content of the "set.network.alarmserver" command, used both to set the server and to clear it.
// All values, the port and the enable flag included, are sent as text. The doubled braces matter:
// nlohmann makes an object only of a list whose elements are all pairs starting with a string, and
// an array otherwise.
ordered_json alarm_server(const std::string& enable, const std::string& host, const std::string& path,
                          const std::string& port) {
    // "protcol" is how the cameras spell it.
    return {{"alarmserverlist",
             {{"server",
               {{"serverid", "0"},
                {"enable", enable},
                {"hostnameorip", host},
                {"protcol", "http"},
                {"path", path},
                {"port", port}}}}}};
}

common::HttpOptions timeouts(std::chrono::seconds connect, std::chrono::seconds read) {
    common::HttpOptions o;
    o.connect_timeout = connect;
    // The overall limit includes the connect phase, so timeouts(5, 15) allows 5 seconds to connect
    // and sets the overall limit to 20.
    o.timeout = connect + read;
    return o;
}

// The command with `first`, then once more with `second` when the camera answered 401.
common::HttpResponse cgi_post_either(const CameraLogin& login, const std::string& command,
                                     const ordered_json& content, common::HttpOptions opts,
                                     common::HttpAuthKind first, common::HttpAuthKind second) {
    opts.auth = first;
    auto r = cgi_post(login, command, content, opts);
    // Only a 401 leads to the second attempt. A transport error or another status goes straight
    // back to the caller, since a different login scheme would not change it. `opts` is a copy, so
    // switching its scheme does not affect the caller.
    if (r.error.empty() && r.status == 401) {
        opts.auth = second;
        r = cgi_post(login, command, content, opts);
    }
    return r;
}

// The stored entry `id`, or the 404 answer.
std::optional<Response> find_camera(const State& s, const std::string& id, ordered_json& entry) {
    // The result is inverted from what one may expect: nullopt means found, and `entry` then holds
    // a copy of the first match. On a 404 answer `entry` is left as it was. Changes to the copy do
    // not reach the file; they have to go through update_camera.
    const auto cameras = read_cameras(s.cameras);
    if (!cameras) return lan_error(404, kErrNoFile);
    for (const auto& c : *cameras) {
        if (c.is_object() && common::field_text(c, "id") == id) {
            entry = c;
            return std::nullopt;
        }
    }
    return lan_error(404, kErrNotFound);
}

// Applies `change` to the stored entry `id`; throws when the file cannot be written.
void update_camera(const State& s, const std::string& id, const std::function<void(ordered_json&)>& change) {
    std::string error;
    // The entry is looked up again in the list handed to the callback, and only the named fields
    // are changed there. Writing back the copy from find_camera would undo edits made while the
    // camera was being contacted.
    const bool written = update_cameras(
        s.cameras,
        [&](ordered_json& cameras) {
            for (auto& c : cameras) {
                if (c.is_object() && common::field_text(c, "id") == id) {
                    change(c);
                    return true;
                }
            }
            return false;
        },
        &error);
    if (!written) throw std::runtime_error(error);
}

// Sends the alarm server to the camera, then the face detection handler, and stores the settings
// last. The first command decides the outcome: if it fails, the handler returns before the second
// command and before the file is touched.
Response setup_alarm(const State& s, const Request& req) {
    ordered_json camera;
    if (auto missing = find_camera(s, req.param("camera_id"), camera)) return std::move(*missing);
    const ordered_json body = lan_body(req);
    const CameraLogin login = camera_login(camera);
    std::string server_ip = common::trim(common::field_text(body, "server_ip"));
    // The address has to be one the camera can reach, so after the body's own value comes this
    // machine's address on the route to the camera. The host name the browser used is the last
    // resort.
    if (server_ip.empty()) server_ip = telephony::local_address_toward(login.ip, 80).value_or("");
    if (server_ip.empty()) server_ip = req.host_without_port();
    const ordered_json* port_given = common::json_field(body, "server_port");
    // The port stays in the JSON type it was given in, number or text, and is stored and answered
    // that way; only the camera command and the log turn it into text.
    const ordered_json server_port = port_given ? *port_given : ordered_json(kDefaultServerPort);
    std::string server_path = common::field_text(body, "server_path");
    // Unlike the address, a path given as an empty text is kept; the default comes in only when
    // the field is not found.
    if (!common::json_field(body, "server_path")) server_path = kDefaultServerPath;

    const auto reply =
        cgi_post_either(login, "set.network.alarmserver",
                        alarm_server("1", server_ip, server_path, common::json_text(server_port)),
                        timeouts(std::chrono::seconds(5), std::chrono::seconds(15)),
                        common::HttpAuthKind::Digest, common::HttpAuthKind::Basic);
    // A non-empty error means the exchange itself failed, so it is handled before the status is
    // looked at. Timeouts become 504 and refused connections 502, which lets the page tell a
    // silent camera from one that rejects the connection.
    if (!reply.error.empty()) {
        if (is_timeout_error(reply.error)) return lan_error(504, "تایماوت در ارتباط با دوربین");
        if (is_refused_error(reply.error)) return lan_error(502, "خطا در اتصال به دوربین");
        return lan_error(500, "خطا: " + reply.error);
    }
    if (reply.status != 200) return lan_error(400, "خطا از دوربین: " + reply.body);
    const auto answered = reply.json();
    // The camera's own code is read for the log line; an answer that is not JSON, or that lacks
    // the field, is logged as "?".
    const ordered_json* code = answered ? cgi_field(*answered, {"envelope", "body", "error"}) : nullptr;
    common::log("[CameraAlarm] Alarm server of " + login.ip + " set to " + server_ip + ":" +
                common::json_text(server_port) + server_path + " (error " +
                (code ? common::json_text(*code) : "?") + ")");

    auto handler_opts = timeouts(std::chrono::seconds(3), std::chrono::seconds(10));
    // This command is sent once with Digest, without the Basic retry of the first one.
    handler_opts.auth = common::HttpAuthKind::Digest;
    const ordered_json handler = {{"channel",
                                   {{"id", "1"},
                                    {"facedetection",
                                     {{"eventhandler",
                                       {{"interval", "5"},
                                        {"alarmserver", "1"},
                                        {"snap", "true"},
                                        {"snapmask", "1"},
                                        {"message", "true"},
                                        {"record", "false"},
                                        {"email", "false"},
                                        {"buzzer", "false"},
                                        {"alarmout", "false"}}}}}}}};
    // The result is only logged, so a camera that does not accept this command still counts as set
    // up and the request goes on to store the settings.
    const auto handled = cgi_post(login, "set.smart.facedetection.eventhandler", handler, handler_opts);
    common::log("[CameraAlarm] Face detection event handler of " + login.ip + ": " +
                (handled.error.empty() ? "status " + std::to_string(handled.status) : handled.error));

    // Stored only after the camera answered 200, so the file does not show an alarm as enabled
    // when the server command failed. The path is returned in the answer but not stored. A failed
    // write throws, although the camera has already been changed by then.
    update_camera(s, req.param("camera_id"), [&](ordered_json& c) {
        c["alarm_enabled"] = true;
        c["alarm_server_ip"] = server_ip;
        c["alarm_server_port"] = server_port;
    });
    return Response::json(ordered_json{{"success", true},
                                       {"message", "تنظیمات آلارم با موفقیت انجام شد"},
                                       {"server_ip", server_ip},
                                       {"server_port", server_port},
                                       {"server_path", server_path}});
}

// Clears the alarm server on the camera first and marks the entry afterwards, so a camera that
// cannot be reached keeps its stored alarm_enabled.
Response disable_alarm(const State& s, const Request& req) {
    ordered_json camera;
    if (auto missing = find_camera(s, req.param("camera_id"), camera)) return std::move(*missing);
    // Basic is tried first here and Digest after a 401, the reverse of setup_alarm.
    const auto reply = cgi_post_either(camera_login(camera), "set.network.alarmserver",
                                       alarm_server("0", "0.0.0.0", "/", "80"),
                                       timeouts(std::chrono::seconds(3), std::chrono::seconds(10)),
                                       common::HttpAuthKind::Basic, common::HttpAuthKind::Digest);
    if (!reply.error.empty()) return lan_error(500, "خطا: " + reply.error);
    if (reply.status != 200)
        return lan_error(400, "خطا از دوربین (status=" + std::to_string(reply.status) + ")");
    // Only the flag changes; the stored server address and port stay in the entry.
    update_camera(s, req.param("camera_id"), [](ordered_json& c) { c["alarm_enabled"] = false; });
    return Response::json(ordered_json{{"success", true}, {"message", "آلارم غیرفعال شد"}});
}

Response answer(const char* message) {
    return Response::json(ordered_json{{"success", true}, {"message", message}});
}

// Two stored flags describe the mode: polling sets polling_enabled true and http_push_enabled
// false, while push sets both true. So polling_enabled alone does not show that a poller is
// running. The checks run in order: an explicit skip first, then the camera's own allow_polling,
// and only then is a poller started.
Response start_polling(State& s, const Request& req) {
    const std::string id = req.param("camera_id");
    ordered_json camera;
    if (auto missing = find_camera(s, id, camera)) return std::move(*missing);
    // This branch records push mode without starting a poller, and it does not stop one that is
    // already running; enable_http_push does that.
    if (common::truthy(lan_body(req).value("skip_actual_polling", ordered_json()))) {
        update_camera(s, id, [](ordered_json& c) {
            c["polling_enabled"] = true;
            c["http_push_enabled"] = true;
        });
        return answer("HTTP Push enabled (polling skipped)");
    }
    // The request still succeeds when the camera does not allow polling; "polling_disabled" in the
    // answer is what tells the caller that no poller was started. http_push_enabled keeps its
    // stored value here.
    if (!common::truthy(camera.value("allow_polling", ordered_json()))) {
        update_camera(s, id, [](ordered_json& c) { c["polling_enabled"] = true; });
        return Response::json(
            ordered_json{{"success", true},
                         {"message", "Polling not allowed for this camera (HTTP Push only)"},
                         {"polling_disabled", true}});
    }
    // The poller is started before the flags are written, so they change only when this call
    // really started one. An already running poller answers at once and leaves the file alone, and
    // a console that is shutting down ends in an exception.
    switch (s.polling.start(id, camera)) {
        case CameraPolling::Start::AlreadyRunning:
            return answer("Polling already running");
        case CameraPolling::Start::ShutDown:
            throw std::runtime_error("the web console is stopping");
        case CameraPolling::Start::Started:
            break;
    }
    update_camera(s, id, [](ordered_json& c) {
        c["polling_enabled"] = true;
        c["http_push_enabled"] = false;
    });
    return answer("Polling started");
}

// Stops without looking the camera up, so an id that is no longer in the file can still have its
// poller stopped.
Response stop_polling(State& s, const Request& req) {
    const std::string id = req.param("camera_id");
    s.polling.request_stop(id);
    // The flag is written only when the cameras file can be read; without it the stop request
    // still answers success. http_push_enabled is not touched.
    if (read_cameras(s.cameras)) update_camera(s, id, [](ordered_json& c) { c["polling_enabled"] = false; });
    return answer("Polling stopped");
}

Response enable_http_push(State& s, const Request& req) {
    const std::string id = req.param("camera_id");
    ordered_json camera;
    if (auto missing = find_camera(s, id, camera)) return std::move(*missing);
    // Runs after the lookup, so an unknown id gets its 404 without stopping anything. The camera
    // itself is not contacted here; setup_alarm is what points it at the console.
    s.polling.request_stop(id);
    update_camera(s, id, [](ordered_json& c) {
        c["polling_enabled"] = true;
        c["http_push_enabled"] = true;
    });
    return answer("HTTP Push enabled, polling stopped");
}

}  // namespace

// Each handler captures the shared pointer by value, so the state lives as long as the routes that
// use it.
void register_camera_alarm_routes(core::Router& router, const std::shared_ptr<State>& state) {
    const auto setup = camera_alarm_permission(state, kAlarmSetupPermission);
    const auto polling = camera_alarm_permission(state, kPollingPermission);
    // Handlers report failed writes by throwing, so they are wrapped before being registered. The
    // two wrappers differ only in the text passed as prefix: the alarm setup routes use a Persian
    // one, the polling and push routes an empty one.
    const auto safely = [](auto handler) { return failing_as_500("خطا: ", std::move(handler)); };
    const auto plainly = [](auto handler) { return failing_as_500("", std::move(handler)); };
    // Setting up and clearing wait for a camera's answer, up to several timeouts in a row, hence
    // the slow registration with its limit of four pending requests.
    router.slow("POST", "/api/cameras/<camera_id>/setup-alarm", core::SlowRoute{.max_pending = 4},
               safely([state](Request& req) { return setup_alarm(*state, req); }), setup);
    router.slow("POST", "/api/cameras/<camera_id>/disable-alarm", core::SlowRoute{.max_pending = 4},
               safely([state](Request& req) { return disable_alarm(*state, req); }), setup);
    router.add("POST", "/api/cameras/<camera_id>/start-polling",
               plainly([state](Request& req) { return start_polling(*state, req); }), polling);
    router.add("POST", "/api/cameras/<camera_id>/stop-polling",
               plainly([state](Request& req) { return stop_polling(*state, req); }), polling);
    // Takes the alarm setup permission, not the polling one, although it also stops a poller.
    router.slow("POST", "/api/cameras/<camera_id>/enable-http-push", core::SlowRoute{.max_pending = 4},
               plainly([state](Request& req) { return enable_http_push(*state, req); }), setup);
    router.get("/api/cameras/polling-status", [state](Request&) {
        return Response::json(ordered_json{{"success", true}, {"status", state->polling.status()}});
    });
}

}  // namespace qiv::web::devices
