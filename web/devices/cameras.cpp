// The camera registry routes: list, add, read, edit and delete cameras in Support/cameras.json,
// each change followed by a rewrite of the relay's file and a relay restart, and the snapshot
// proxy.
#include "web/devices/cameras.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "telephony/camera_provision.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/camera_alarms.hpp"
#include "web/devices/cameras_file.hpp"
#include "web/devices/lan_setup.hpp"

namespace qiv::web::devices {

using core::Request;
using core::Response;
using nlohmann::ordered_json;

// Held by shared_ptr and captured by the route handlers, so what they use stays alive as long as
// the router keeps them, even after the Cameras object is gone.
struct Cameras::Shared {
    CamerasContext ctx;
    std::filesystem::path file;
    SnapshotPathCache snapshot_paths;
};

namespace {

constexpr const char* kViewPermission = "page.camera";
constexpr const char* kManagePermission = "action.camera.manage";
constexpr const char* kErrRequired = "نام و IP دوربین الزامی است";
constexpr const char* kErrLiveNeedsRtsp = "برای نمایش زنده، آدرس RTSP الزامی است";
constexpr const char* kErrNoFile = "فایل دوربینها یافت نشد";
constexpr const char* kErrNotFound = "دوربین یافت نشد";

// A request that cannot be turned into an entry; answered as `status` with `error`.
struct Refusal {
    int status;
    std::string error;
};

// Null and the empty string count as not given, so an edit keeps the stored value. Zero does
// count: {"port": 0} passes here, and whole_or then turns it into the default 80.
bool given(const ordered_json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
}

// A whole number field; `fallback` when absent, empty or zero; a refusal when not a number.
long long whole_or(const ordered_json& body, const char* key, long long fallback) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null() ||
        (it->is_string() && common::trim(it->get<std::string>()).empty()))
        return fallback;
    // A boolean is refused outright, so {"port": true} throws "invalid port" and is not read as a
    // number.
    const auto n = it->is_boolean() ? std::nullopt : lan_whole_number(*it);
    if (!n) throw std::runtime_error(std::string("invalid ") + key);
    return *n == 0 ? fallback : *n;
}

// Case and outer spaces do not matter, so " Live " is live. Anything else, a missing value
// included, falls back to capture.
std::string view_mode_of(const ordered_json& value) {
    return value.is_string() && common::to_lower(common::trim(value.get<std::string>())) == "live"
               ? "live"
               : "capture";
}

// The stored address unless the request sent it back as shown (password masked).
std::string requested_rtsp(const ordered_json& body, const std::string& stored) {
    const std::string url = normalize_rtsp_url(common::field_text(body, "rtsp_url"));
    // Clients are shown the address with its password masked and usually send it back unchanged.
    // Storing that text would replace the real password with the mask, so an exact match with the
    // masked form means "keep what is stored".
    if (!stored.empty() && url == mask_rtsp_password(stored) && url != stored) return stored;
    return url;
}

// Expects name and ip already trimmed. Callers run it before they store anything, and the first
// rule broken decides the answer.
std::optional<Refusal> check_entry(const std::string& name, const std::string& ip,
                                   const std::string& view_mode, const std::string& rtsp) {
    if (name.empty() || ip.empty()) return Refusal{400, kErrRequired};
    // The relay runs some sources as commands: only stream addresses become sources.
    if (!rtsp.empty() && !is_relay_source_url(rtsp)) return Refusal{400, "invalid_rtsp_url"};
    if (view_mode == "live" && rtsp.empty()) return Refusal{400, kErrLiveNeedsRtsp};
    return std::nullopt;
}

// Needs view_mode and id to be set in the entry already. With keep_stream an edit leaves an
// existing stream key alone; otherwise the key is made from the camera id. Capture mode clears
// both fields, so a camera switched to capture and later back to live gets its key made anew.
void set_relay_fields(ordered_json& entry, bool keep_stream) {
    if (entry["view_mode"] == "live") {
        entry["go2rtc_url"] = _camera_go2rtc_url();
        const std::string stream = common::field_text(entry, "go2rtc_stream");
        if (!keep_stream || stream.empty())
            entry["go2rtc_stream"] = go2rtc_stream_key("camera", common::field_text(entry, "id"));
    } else {
        entry["go2rtc_url"] = "";
        entry["go2rtc_stream"] = "";
    }
}

Response refusal(const Refusal& r) {
    return lan_error(r.status, r.error);
}

ordered_json::iterator find_camera(ordered_json& cameras, const std::string& id) {
    // Rows that are not objects are passed over, and with a repeated id the first one wins. The
    // iterator holds only until the array is changed.
    for (auto it = cameras.begin(); it != cameras.end(); ++it)
        if (it->is_object() && common::field_text(*it, "id") == id) return it;
    return cameras.end();
}

}  // namespace

std::string Cameras::_build_rtsp_for_type(const std::string& cam_type, const std::string& ip,
                                          const std::string& user, const std::string& password) {
    try {
        // The RTSP port, never the camera's HTTP port.
        return normalize_rtsp_url(telephony::build_rtsp(cam_type, ip, user, password, telephony::kRtspPort));
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ _build_rtsp_for_type: ") + e.what());
        // An empty address stands for "could not be built": check_entry then refuses a live
        // camera, while a capture camera is stored without one.
        return {};
    }
}

// Works on its own copy, so the stored entry keeps its secrets. Entries must pass through here
// before they go into an answer. The "***" put in place of the password is the same text
// edit_entry reads as "not changed", so the two must stay in step.
ordered_json Cameras::public_camera(ordered_json camera) {
    if (!camera.is_object()) return camera;
    if (camera.contains("password")) camera["password"] = "***";
    if (camera.contains("rtsp_url") && camera["rtsp_url"].is_string())
        camera["rtsp_url"] = mask_rtsp_password(camera["rtsp_url"].get<std::string>());
    return camera;
}

Cameras::Cameras(CamerasContext ctx) : shared_(std::make_shared<Shared>()) {
    Go2rtcRelayOptions o;
    o.support_dir = ctx.support_dir;
    o.install_root = ctx.install_root;
    o.sip_settings = ctx.sip_settings;
    o.lan_address = ctx.lan_address;
    o.host_address = ctx.host_address;
    relay_ = std::make_shared<Go2rtcRelay>(std::move(o));
    // Without a fetch function from the caller, snapshots use the plain HTTP client, so the
    // snapshot route need not test for an empty function.
    if (!ctx.snapshot_get)
        ctx.snapshot_get = [](const std::string& url, const common::HttpOptions& opts) {
            return common::http_get(url, opts);
        };
    shared_->file = cameras_file(ctx.support_dir);
    alarms_ = std::make_unique<CameraAlarms>(CameraAlarmsContext{
        ctx.support_dir, ctx.install_root / "alarm_log", ctx.require_permission, ctx.publish_async, nullptr});
    // Moved last, because the relay options, the file path and the alarms are all filled from ctx
    // above.
    shared_->ctx = std::move(ctx);
}

Cameras::~Cameras() {
    stop();
}

void Cameras::_init_camera_polling() {
    alarms_->_init_camera_polling();
}

void Cameras::stop() {
    // The destructor calls this too, so after an explicit stop both parts are stopped a second
    // time and must bear it.
    alarms_->stop();
    relay_->stop();
}

namespace {

using Shared = Cameras::Shared;

// A handler whose failures answer 500 "خطا: <reason>".
core::Handler safely(std::function<Response(Request&)> handler) {
    // Handlers report bad input and failed writes by throwing; this turns a std::exception into an
    // answer, so the handlers below need no try blocks of their own.
    return [handler = std::move(handler)](Request& req) {
        try {
            return handler(req);
        } catch (const std::exception& e) {
            return lan_error(500, std::string("خطا: ") + e.what());
        }
    };
}

// The stored entry `id`, or the 404 answer.
std::optional<Response> find_stored(const Shared& s, const std::string& id, ordered_json& entry) {
    // An empty result means success: entry is then filled from a fresh read of the file. On a 404
    // it is left untouched.
    auto cameras = read_cameras(s.file);
    if (!cameras) return lan_error(404, kErrNoFile);
    const auto it = find_camera(*cameras, id);
    if (it == cameras->end()) return lan_error(404, kErrNotFound);
    entry = std::move(*it);
    return std::nullopt;
}

Response list_cameras(const Shared& s) {
    ordered_json list = ordered_json::array();
    // A file that cannot be read gives an empty list and success here, while the routes for a
    // single camera answer 404.
    for (auto& c : read_cameras(s.file).value_or(ordered_json::array()))
        list.push_back(Cameras::public_camera(c));
    return Response::json(ordered_json{{"success", true}, {"cameras", list}});
}

Response add_camera(Shared& s, Go2rtcRelay& relay, Request& req) {
    const ordered_json body = lan_body(req);
    const std::string name = common::trim(common::field_text(body, "name"));
    const std::string ip = common::trim(common::field_text(body, "ip"));
    const std::string user = common::trim(common::field_text(body, "username"));
    // Not trimmed, unlike the other text fields, because spaces may belong to the password.
    const std::string password = common::field_text(body, "password");
    const std::string view_mode = view_mode_of(body.value("view_mode", ordered_json()));
    const std::string cam_type = common::trim(common::field_text(body, "cam_type"));
    std::string rtsp = normalize_rtsp_url(common::field_text(body, "rtsp_url"));
    // An address sent by the client goes first; the camera type only fills the gap.
    if (rtsp.empty() && !cam_type.empty()) rtsp = Cameras::_build_rtsp_for_type(cam_type, ip, user, password);
    if (const auto r = check_entry(name, ip, view_mode, rtsp)) return refusal(*r);

    ordered_json entry = {{"id", common::uuid4()},
                          {"name", name},
                          {"ip", ip},
                          {"port", whole_or(body, "port", 80)},
                          {"username", user},
                          {"password", password.empty() ? "" : common::base64_encode(password)},
                          {"channel", whole_or(body, "channel", 1)},
                          {"created_at", common::iso_local_micros(std::chrono::system_clock::now())},
                          {"allow_polling", common::truthy(body.value("allow_polling", ordered_json(false)))},
                          {"view_mode", view_mode},
                          {"cam_type", cam_type},
                          {"rtsp_url", rtsp},
                          {"go2rtc_url", ""},
                          {"go2rtc_stream", ""}};
    // The entry has its id and view_mode by now, which the stream key depends on.
    set_relay_fields(entry, false);
    std::string error;
    const bool written = update_cameras(
        s.file,
        [&entry](ordered_json& cameras) {
            cameras.push_back(entry);
            // Returning true tells update_cameras to write the changed list; the callbacks below
            // return false to leave the file as it is.
            return true;
        },
        &error);
    if (!written) throw std::runtime_error(error);
    // Must follow the write, since the relay works from the stored cameras. Its result is passed
    // on in the answer but not checked, and the new camera stays stored whatever it says.
    const ordered_json applied = relay.apply_stored_cameras();
    return Response::json(
        ordered_json{{"success", true}, {"camera", Cameras::public_camera(entry)}, {"go2rtc", applied}});
}

// The entry after the edit `body`, or why it is refused.
std::optional<Refusal> edit_entry(ordered_json& entry, const ordered_json& body) {
    // Name, ip and username are always taken from the body, so a client has to send them with each
    // edit: a missing name or ip is refused and a missing username is stored as empty. The other
    // fields keep their stored value when left out.
    const std::string name = common::trim(common::field_text(body, "name"));
    const std::string ip = common::trim(common::field_text(body, "ip"));
    const std::string user = common::trim(common::field_text(body, "username"));
    const std::string view_mode = body.contains("view_mode")
                                      ? view_mode_of(body["view_mode"])
                                      : view_mode_of(entry.value("view_mode", ordered_json()));
    const std::string cam_type = body.contains("cam_type")
                                     ? common::trim(common::field_text(body, "cam_type"))
                                     : common::field_text(entry, "cam_type");
    const std::string stored_rtsp = common::field_text(entry, "rtsp_url");
    std::string rtsp =
        body.contains("rtsp_url") ? requested_rtsp(body, stored_rtsp) : normalize_rtsp_url(stored_rtsp);
    const std::string new_password = common::field_text(body, "password");
    // Empty and the mask "***" both mean that the stored password stays.
    const bool password_given = !new_password.empty() && new_password != "***";
    // Reached when the address was cleared by the edit or never stored. The new address needs the
    // password in plain text, so without a new one the stored one is decoded first.
    if (rtsp.empty() && !cam_type.empty())
        rtsp = Cameras::_build_rtsp_for_type(
            cam_type, ip, user,
            password_given ? new_password : decode_device_password(common::field_text(entry, "password")));
    // Stands before the first assignment, so a refused edit leaves the entry as it was.
    if (auto refused = check_entry(name, ip, view_mode, rtsp)) return refused;

    entry["name"] = name;
    entry["ip"] = ip;
    entry["username"] = user;
    // The outer test keeps the stored port when the field is absent or empty; without it whole_or
    // would reset the port to 80 at each such edit.
    if (given(body, "port")) entry["port"] = whole_or(body, "port", 80);
    if (given(body, "channel")) entry["channel"] = whole_or(body, "channel", 1);
    if (password_given) entry["password"] = common::base64_encode(new_password);
    if (body.contains("allow_polling")) entry["allow_polling"] = common::truthy(body["allow_polling"]);
    entry["view_mode"] = view_mode;
    entry["cam_type"] = cam_type;
    entry["rtsp_url"] = rtsp;
    set_relay_fields(entry, true);
    return std::nullopt;
}

Response edit_camera(Shared& s, Go2rtcRelay& relay, Request& req) {
    // Tells a missing file apart from an unknown id, which have different messages.
    if (!read_cameras(s.file)) return lan_error(404, kErrNoFile);
    const ordered_json body = lan_body(req);
    const std::string id = req.param("camera_id");
    std::optional<Refusal> refused;
    ordered_json updated;
    std::string error;
    const bool written = update_cameras(
        s.file,
        [&](ordered_json& cameras) {
            // Looked up inside the callback, so the entry is found and replaced in the very list
            // that is written back.
            const auto it = find_camera(cameras, id);
            if (it == cameras.end()) {
                refused = Refusal{404, kErrNotFound};
                return false;
            }
            // Edited as a copy: whole_or can still throw after some fields are set, and the list
            // must not be left with half an edit.
            ordered_json entry = *it;
            if ((refused = edit_entry(entry, body))) return false;
            *it = entry;
            updated = std::move(entry);
            return true;
        },
        &error);
    // Comes before the test of written, because a refusal also ends the update without a write and
    // would otherwise be answered as a 500 instead of its own status.
    if (refused) return refusal(*refused);
    if (!written) throw std::runtime_error(error);
    const ordered_json applied = relay.apply_stored_cameras();
    return Response::json(
        ordered_json{{"success", true}, {"camera", Cameras::public_camera(updated)}, {"go2rtc", applied}});
}

Response delete_camera(Shared& s, Go2rtcRelay& relay, Request& req) {
    if (!read_cameras(s.file)) return lan_error(404, kErrNoFile);
    const std::string id = req.param("camera_id");
    bool found = false;
    std::string error;
    const bool written = update_cameras(
        s.file,
        [&](ordered_json& cameras) {
            const auto it = find_camera(cameras, id);
            if (it == cameras.end()) return false;
            cameras.erase(it);
            found = true;
            return true;
        },
        &error);
    // As in edit_camera, the unknown id is answered first, so that it does not look like a failed
    // write.
    if (!found) return lan_error(404, kErrNotFound);
    if (!written) throw std::runtime_error(error);
    // Without this the remembered path would stay in memory for a camera that no longer exists.
    s.snapshot_paths.forget(id);
    relay.apply_stored_cameras();
    return Response::json(ordered_json{{"success", true}});
}

}  // namespace

void Cameras::register_routes(core::Router& router) {
    // The handlers capture these shared pointers and not this, so they do not depend on the
    // lifetime of the Cameras object.
    auto s = shared_;
    auto relay = relay_;
    const auto permitted = [s](const char* resource) {
        core::RouteOptions o;
        o.guard = [s, resource](Request& req) -> std::optional<Response> {
            // Fails closed: if no permission check was supplied, the answer is 403. The login
            // guard below does the same with 401.
            if (s->ctx.require_permission && s->ctx.require_permission(req, resource)) return std::nullopt;
            return lan_error(403, "forbidden");
        };
        return o;
    };
    // Reading and snapshots need the page permission; adding, editing, deleting and the LAN scan
    // need the manage permission.
    const core::RouteOptions view = permitted(kViewPermission);
    const core::RouteOptions manage = permitted(kManagePermission);

    router.add("GET", "/api/cameras", safely([s](Request&) { return list_cameras(*s); }), view);
    router.add("POST", "/api/cameras",
               safely([s, relay](Request& req) { return add_camera(*s, *relay, req); }), manage);
    router.add("GET", "/api/cameras/<camera_id>", safely([s](Request& req) {
                   ordered_json entry;
                   if (auto missing = find_stored(*s, req.param("camera_id"), entry))
                       return std::move(*missing);
                   return Response::json(ordered_json{{"success", true}, {"camera", public_camera(entry)}});
               }),
               view);
    router.add("PUT", "/api/cameras/<camera_id>",
               safely([s, relay](Request& req) { return edit_camera(*s, *relay, req); }), manage);
    router.add("DELETE", "/api/cameras/<camera_id>",
               safely([s, relay](Request& req) { return delete_camera(*s, *relay, req); }), manage);
    // Registered as a slow route because one call may wait on the camera for many seconds while it
    // goes through the paths.
    router.slow("GET", "/api/cameras/<camera_id>/snapshot", core::SlowRoute{.max_pending = 4}, safely([s](Request& req) {
                   ordered_json entry;
                   if (auto missing = find_stored(*s, req.param("camera_id"), entry))
                       return std::move(*missing);
                   // The path cache is shared by all snapshot requests, and so is the fetch
                   // function, which must bear calls from several threads if the router runs them
                   // in parallel.
                   return camera_snapshot_response(entry, s->snapshot_paths, s->ctx.snapshot_get);
               }),
               view);

    core::RouteOptions login;
    login.guard = [s](Request& req) -> std::optional<Response> {
        if (s->ctx.require_login && s->ctx.require_login(req)) return std::nullopt;
        return lan_error(401, "not_logged_in");
    };
    register_camera_setup_routes(router, s->ctx, login, manage);
    alarms_->register_routes(router);
}

}  // namespace qiv::web::devices
