// The alarm receiver cameras post to, its side effects (picture, face crop, log, stream, panel
// notice, day file), the start of polling at web start and the routes that read the events.
#include "web/devices/camera_alarms.hpp"

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/camera_alarm_event.hpp"
#include "web/devices/camera_alarms_state.hpp"
#include "web/devices/cameras_file.hpp"
#include "web/devices/lan_setup.hpp"

namespace qiv::web::devices {

using core::Request;
using core::Response;
using nlohmann::ordered_json;

namespace {

// Kept as a string literal because camera_alarm_permission stores only the pointer it is given.
constexpr const char* kNoticeTopic = "smartpanel/camera_alarm";
constexpr const char* kListPermission = "page.camera_alarms";
constexpr auto kStreamHeartbeat = std::chrono::seconds(15);

// A socket peer as dotted IPv4 (an IPv4-mapped IPv6 peer without its prefix).
std::string plain_peer(const std::string& peer) {
    // The prefix is seven characters long. Any other peer text, plain IPv6 included, passes
    // through unchanged. The result is compared with the registry's ip text, so a mapped peer left
    // as it is would match no camera.
    return peer.starts_with("::ffff:") ? peer.substr(7) : peer;
}

}  // namespace

// Members are built in declaration order, so ctx, cameras and log exist before crop and polling
// use them. polling comes last and is therefore destroyed first, while the log and clock its
// callback uses through `this` are still there. Keep that order when adding members. The callback
// also ties the object to its address, so a State must not be moved or copied.
CameraAlarms::State::State(CameraAlarmsContext c)
    : ctx(std::move(c)),
      cameras(cameras_file(ctx.support_dir)),
      log(ctx.alarm_dir),
      crop(cameras, ctx.clock),
      polling(CameraPollingHooks{ctx.alarm_dir,
                                 [this](const ordered_json& record) {
                                     // A polled record enters the log in memory before the day
                                     // file, so a failed write loses only the file entry. Unlike a
                                     // push, this callback neither broadcasts the record nor sends
                                     // a panel notice.
                                     log.add(record);
                                     std::string error;
                                     // The day is read when the record arrives, so a worker
                                     // running past midnight moves on to the new date.
                                     const auto today = local_date_time(ctx.clock->system_now()).date;
                                     if (!log.insert_polled(record, today, &error))
                                         common::log("[CameraPolling] ⚠️ Log file error: " + error);
                                 },
                                 ctx.clock}) {}

CameraAlarms::CameraAlarms(CameraAlarmsContext ctx) {
    // The default has to be set before State is built: the crop scale and the polling hooks copy
    // the pointer, and later code dereferences it without a check.
    if (!ctx.clock) ctx.clock = common::system_clock();
    // Shared because the route handlers hold the state too and may outlive this object.
    state_ = std::make_shared<State>(std::move(ctx));
}

CameraAlarms::~CameraAlarms() {
    // Handlers that still hold the state would keep it alive after this object is gone, so the
    // workers are ended here and not left to the State's own destruction.
    stop();
}

// This and the next two accessors return references into the shared state, so they must not be
// kept longer than this object.
CameraAlarmLog& CameraAlarms::log() {
    return state_->log;
}
CameraPolling& CameraAlarms::polling() {
    return state_->polling;
}
CameraCropScale& CameraAlarms::crop_scale() {
    return state_->crop;
}

void CameraAlarms::stop() {
    state_->polling.stop_all();
}

namespace {

// A push is proof of a working push path only from the camera itself: the socket peer, never
// the address the event claims.
void stop_polling_of_sender(CameraAlarms::State& s, const std::string& peer) {
    // Without a readable registry the sender cannot be tied to a camera, and its polling goes on.
    const auto cameras = read_cameras(s.cameras);
    if (!cameras) return;
    for (const auto& camera : *cameras) {
        const std::string id = common::field_text(camera, "id");
        // Only a camera with a running worker goes further, so once polling has ended later pushes
        // no longer rewrite cameras.json.
        if (id.empty() || common::trim(common::field_text(camera, "ip")) != peer || !s.polling.running(id))
            continue;
        // The stop is requested before the file is touched, so a failed save does not keep the
        // worker going.
        s.polling.request_stop(id);
        std::string error;
        const bool saved = update_cameras(
            s.cameras,
            [&](ordered_json& list) {
                // The list is searched again here because `cameras` is an earlier reading, and the
                // change has to be made in the list update_cameras hands over.
                for (auto& c : list) {
                    if (!c.is_object()) continue;
                    if (common::field_text(c, "id") == id ||
                        common::trim(common::field_text(c, "ip")) == peer) {
                        // This carries the switch over a restart: _init_camera_polling counts such
                        // a camera as pushed and starts no worker for it.
                        c["http_push_enabled"] = true;
                        return true;
                    }
                }
                // True reports a changed entry, false that none matched.
                return false;
            },
            &error);
        common::log("[CameraAlarm] 🛑 Auto-stopping polling for " + id + " (HTTP Push is working)");
        if (!saved) common::log("[CameraAlarm] ⚠️ cameras.json not updated: " + error);
    }
}

void save_pictures(CameraAlarms::State& s, const PushedAlarm& alarm, ordered_json& record,
                   const std::string& stamp) {
    // A picture that cannot be written or cropped costs the alarm only its picture. The error is
    // logged here and receive_alarm goes on to log and announce the record.
    try {
        const std::string type = common::field_text(record, "event_type");
        // The event type comes from the camera's message, so it goes through file_safe_type before
        // it becomes part of a file name. The crop uses the same stamp and type with the prefix
        // face_, which keeps the pair recognisable.
        const std::string name = "alarm_" + stamp + "_" + file_safe_type(type) + ".jpg";
        std::string error;
        if (!common::ensure_dir(s.ctx.alarm_dir) ||
            !common::atomic_write(s.ctx.alarm_dir / name, *alarm.picture, &error))
            throw std::runtime_error("cannot write " + name + (error.empty() ? "" : ": " + error));
        // Set only after the write succeeded, so a record does not name a picture that was not
        // saved. It stays set when the crop below fails.
        record["image_path"] = name;
        // Taken after image_path is added: ordered_json keeps its members in a vector, and a new
        // key may move the others. For the same reason rect must not be used once face_path is
        // set.
        const ordered_json& rect = record["target_rect"];
        const ordered_json* width = common::json_field(rect, "width");
        // A missing, unreadable or zero width means there is no face to cut, and the picture is
        // not decoded for it.
        if (width && common::number_value(*width).value_or(0) > 0) {
            if (auto face =
                    crop_face_from_alarm(*alarm.picture, rect, stamp, type,
                                         common::field_text(record, "camera_ip"), s.crop, s.ctx.alarm_dir))
                record["face_path"] = *face;
        }
    } catch (const std::exception& e) {
        common::log(std::string("[CameraAlarm] ⚠️ Image error: ") + e.what());
    }
}

void publish_notice(CameraAlarms::State& s, const ordered_json& record) {
    // An empty std::function would throw when called, and that would keep the record from reaching
    // the day file.
    if (!s.ctx.publish_async) {
        common::log("[CameraAlarm] ⚠️ MQTT publish error: no publisher");
        return;
    }
    // The last argument is retain. With false the broker does not keep the notice, so a panel that
    // connects later is not shown an old alarm as a new one.
    s.ctx.publish_async(kNoticeTopic, common::dumps(camera_alarm_notice(record)), false);
}

ordered_json receive_alarm(CameraAlarms::State& s, std::string_view content_type, std::string_view body,
                           const std::string& peer) {
    // One clock reading serves the record, the picture names and the day file, so an alarm at
    // midnight cannot be split over two dates.
    const auto now = s.ctx.clock->system_now();
    const PushedAlarm alarm = split_alarm_body(content_type, body);
    const std::string sender = plain_peer(peer);
    ordered_json record = pushed_record(alarm, sender, now);
    stop_polling_of_sender(s, sender);
    const DateAndTime received = local_date_time(now);
    // Pictures come first because they add image_path and face_path to the record. Logged or
    // broadcast earlier, it would go out without them.
    if (alarm.picture) save_pictures(s, alarm, record, file_stamp(received));
    s.log.add(record);
    s.log.broadcast(record);
    publish_notice(s, record);
    std::string error;
    // By now the alarm is in the log and has been announced, so a failed write is only reported
    // and the camera still gets its success answer.
    if (!s.log.append_pushed(record, received.date, &error))
        common::log("[CameraAlarm] ⚠️ Log file error: " + error);
    return record;
}

}  // namespace

ordered_json CameraAlarms::receive(std::string_view content_type, std::string_view body,
                                   const std::string& peer) {
    return receive_alarm(*state_, content_type, body, peer);
}

void CameraAlarms::_init_camera_polling() {
    State& s = *state_;
    try {
        // With no readable list this counts as having no cameras.
        const auto cameras = read_cameras(s.cameras).value_or(ordered_json::array());
        // The last three need not add up to enabled: a camera that has no id, or whose start gives
        // another result than Started, is in none of them. Four enabled cameras, one started, one
        // pushed, one not allowed and one without id, log as 1, 1 and 1.
        int enabled = 0, started = 0, pushed = 0, not_allowed = 0;
        for (const auto& camera : cameras) {
            // The object test must come first, since value() throws on other JSON types and one
            // bad entry would end the loop for the cameras after it.
            if (!camera.is_object() || !common::truthy(camera.value("polling_enabled", ordered_json())))
                continue;
            ++enabled;
            // Push is tested before allow_polling, so a camera with both flags set counts as
            // pushed and gets no worker.
            if (common::truthy(camera.value("http_push_enabled", ordered_json()))) {
                ++pushed;
                continue;
            }
            if (!common::truthy(camera.value("allow_polling", ordered_json()))) {
                ++not_allowed;
                continue;
            }
            const std::string id = common::field_text(camera, "id");
            if (!id.empty() && s.polling.start(id, camera) == CameraPolling::Start::Started) ++started;
        }
        if (enabled == 0) {
            common::log("[CameraPolling] ℹ️ No cameras with alarm enabled");
            return;
        }
        common::log("[CameraPolling] ✅ Auto-start: " + std::to_string(started) + " polling, " +
                    std::to_string(pushed) + " by HTTP push, " + std::to_string(not_allowed) +
                    " without polling allowed");
    } catch (const std::exception& e) {
        common::log(std::string("[CameraPolling] ⚠️ Auto-start error: ") + e.what());
    }
}

core::Handler failing_as_500(std::string prefix, std::function<Response(Request&)> handler) {
    // Turns only std::exception into an answer; anything else thrown passes through. The
    // exception's own text reaches the client after the prefix.
    return [prefix = std::move(prefix), handler = std::move(handler)](Request& req) {
        try {
            return handler(req);
        } catch (const std::exception& e) {
            return lan_error(500, prefix + e.what());
        }
    };
}

core::RouteOptions camera_alarm_permission(const std::shared_ptr<CameraAlarms::State>& state,
                                           const char* resource) {
    core::RouteOptions o;
    // Refuses when no permission check is set as well as when the check says no. The guard keeps
    // the bare `resource` pointer, so the text must live as long as the route.
    o.guard = [state, resource](Request& req) -> std::optional<Response> {
        if (state->ctx.require_permission && state->ctx.require_permission(req, resource))
            return std::nullopt;
        return lan_error(403, "forbidden");
    };
    return o;
}

namespace {

std::optional<std::string> query_text(const Request& req, const char* name) {
    return req.query_param(name);
}

// A missing parameter gives the fallback, a malformed one throws, which the list route answers
// with 500. "50" gives 50; for "50x" stoi uses 2 of 3 characters, so it is rejected and not read
// as 50.
int query_int(const Request& req, const char* name, int fallback) {
    const auto v = req.query_param(name);
    if (!v) return fallback;
    std::size_t used = 0;
    const std::string text = common::trim(*v);
    const int n = std::stoi(text, &used);
    if (used != text.size()) throw std::invalid_argument("invalid literal for int(): '" + *v + "'");
    return n;
}

Response list_alarms(CameraAlarms::State& s, const Request& req) {
    CameraAlarmQuery q;
    q.limit = query_int(req, "limit", 50);
    q.days = query_int(req, "days", 30);
    q.event_type = query_text(req, "event_type");
    q.camera_ip = query_text(req, "camera_ip");
    q.date_from = query_text(req, "date_from");
    q.date_to = query_text(req, "date_to");
    q.time_from = query_text(req, "time_from");
    q.time_to = query_text(req, "time_to");
    auto listing = s.log.list(q, local_date_time(s.ctx.clock->system_now()).date);
    ordered_json alarms = ordered_json::array();
    for (auto& r : listing.alarms) alarms.push_back(std::move(r));
    // Counted before the move below: a braced list is evaluated left to right, so alarms would
    // already be empty. "filtered" is this number, while "total" comes from the log.
    const auto returned = alarms.size();
    return Response::json(ordered_json{
        {"success", true}, {"alarms", std::move(alarms)}, {"total", listing.total}, {"filtered", returned}});
}

Response event_stream(const std::shared_ptr<CameraAlarms::State>& state) {
    // An open stream must not keep the state alive, so both callbacks hold it weakly and check it
    // on each use.
    std::weak_ptr<CameraAlarms::State> weak = state;
    core::SseOptions options;
    options.heartbeat = kStreamHeartbeat;
    options.queue_limit = CameraAlarmLog::kStreamQueue;
    auto answer = Response::sse(
        [weak](std::shared_ptr<core::SseStream> stream) {
            auto s = weak.lock();
            if (!s) return stream->close();
            s->log.subscribe(stream);
            // The raw pointer only tells the log which subscriber to drop. A shared pointer here
            // would make the stream own itself through its own callback.
            stream->on_close([weak, raw = stream.get()] {
                if (auto alive = weak.lock()) alive->log.unsubscribe(raw);
            });
        },
        options);
    answer.headers.set("Cache-Control", "no-cache");
    answer.headers.set("Connection", "keep-alive");
    // Asks a reverse proxy that honours this header not to buffer the answer, which would hold
    // events back.
    answer.headers.set("X-Accel-Buffering", "no");
    return answer;
}

Response alarm_image(const CameraAlarms::State& s, const Request& req) {
    const std::string name = req.param("filename");
    // The name must be a plain one and its real path must lie within the alarm directory. A name
    // failing either test gets the same 404 as a missing file.
    const auto file =
        common::is_plain_name(name) ? common::confined_real_path(s.ctx.alarm_dir, name) : std::nullopt;
    std::error_code ec;
    // The error_code form reports a file system error as false, so it ends in 404 and not in an
    // exception.
    if (!file || !std::filesystem::is_regular_file(*file, ec)) return lan_error(404, "Image not found");
    auto answer = Response::file(*file, "image/jpeg");
    answer.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
    answer.headers.set("Pragma", "no-cache");
    answer.headers.set("Expires", "0");
    return answer;
}

}  // namespace

void CameraAlarms::register_routes(core::Router& router) {
    // The handlers capture this shared pointer and not `this`, so they stay valid if the router
    // outlives the object.
    auto state = state_;
    core::RouteOptions receiver;
    // 10 MiB, or 10,485,760 bytes, for the whole body with its picture.
    receiver.max_body_bytes = kMaxPushBytes;
    // No guard: cameras post here. A push writes files and crops its picture: off the request
    // workers, so cameras (or anyone) pushing at once never hold up the pages.
    router.slow("POST", "/api/camera-alarm", core::SlowRoute{.max_pending = 16},
                failing_as_500(
                    "",
                    [state](Request& req) {
                        receive_alarm(*state, req.headers.value("Content-Type"), req.body, req.peer_address);
                        return Response::json(ordered_json{{"success", true}, {"message", "Alarm received"}});
                    }),
                receiver);
    // One guard setting serves the list, the stream and the pictures, so they are open to the same
    // users.
    const auto listing = camera_alarm_permission(state, kListPermission);
    router.add("GET", "/api/camera-alarms",
               failing_as_500("", [state](Request& req) { return list_alarms(*state, req); }), listing);
    router.add(
        "GET", "/api/camera-alarms/stream", [state](Request&) { return event_stream(state); }, listing);
    router.add("GET", "/api/camera-alarms/image/<filename>",
               failing_as_500("", [state](Request& req) { return alarm_image(*state, req); }), listing);
    register_camera_alarm_routes(router, state);
}

}  // namespace qiv::web::devices
