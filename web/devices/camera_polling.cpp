/*
 * Keeps one background thread per camera that subscribes to the camera's event queue, asks for new
 * messages every few seconds and turns each message object into a record. start puts the thread in
 * workers_ under mu_; the thread runs _camera_poll_worker, which gives messages to handle_message,
 * and that adds a picture where the event calls for one and calls the on_record hook. Stopping is
 * cooperative: a stop token goes into the requests and the sleeps. Threads are joined only once
 * mu_ is released, because a worker takes the same mutex in set_session.
 */
#include "web/devices/camera_polling.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/time_util.hpp"
#include "web/devices/camera_alarm_event.hpp"
#include "web/devices/camera_cgi.hpp"

namespace qiv::web::devices {

using nlohmann::ordered_json;

namespace {

constexpr int kAliveEvery = 20;
// The count must go above this, so the fourth failure in a row brings a new subscription.
constexpr int kMaxFailedPolls = 3;
constexpr std::chrono::seconds kPauseAfterFailure{5};
constexpr std::chrono::seconds kRequestTimeout{10};
constexpr std::chrono::seconds kSnapshotTimeout{5};
constexpr std::size_t kMinSnapshotBytes = 1000;

// The messages of a "get.event.message" answer: `event.messagelist` as a list, or its `message`
// (one or a list).
std::vector<ordered_json> messages_of(const ordered_json& content) {
    // A messagelist that is an object is opened one step further, so {"messagelist": {"message":
    // {...}}} gives one message and a list under message gives its items. Anything not found, or
    // of another kind, gives an empty vector, which the worker treats as a good poll without news.
    const ordered_json* list = cgi_field(content, {"event", "messagelist"});
    if (!list) return {};
    if (list->is_object()) list = common::json_field(*list, "message");
    if (!list) return {};
    if (list->is_array()) return std::vector<ordered_json>(list->begin(), list->end());
    if (list->is_object()) return {*list};
    return {};
}

}  // namespace

// At most six requests of up to 5 s each, so a camera that hangs can hold its worker for about 30
// s before the record goes out without a picture.
std::optional<std::string> fetch_event_snapshot(const CameraLogin& login, std::stop_token st) {
    static const char* const kPaths[] = {"/onvif/SnapShot?profile=Profile0s0",
                                         "/onvif/SnapShot?profile=Profile0s1", "/onvif/SnapShot?channel=1"};
    for (const char* path : kPaths) {
        const auto url = login.url(path);
        if (!url) return std::nullopt;
        for (const auto auth : {common::HttpAuthKind::Digest, common::HttpAuthKind::Basic}) {
            // Checked before each request, so a stop leaves at most the request already under way
            // to wait for.
            if (st.stop_requested()) return std::nullopt;
            common::HttpOptions opts;
            opts.auth = auth;
            opts.user = login.user;
            opts.password = login.password;
            opts.timeout = kSnapshotTimeout;
            opts.stop = st;
            auto r = common::http_get(*url, opts);
            // A short body is not taken as a picture even with status 200: 1000 bytes are refused,
            // 1001 are accepted.
            if (r.error.empty() && r.status == 200 && r.body.size() > kMinSnapshotBytes)
                return std::move(r.body);
        }
    }
    return std::nullopt;
}

CameraPolling::CameraPolling(CameraPollingHooks hooks) : hooks_(std::move(hooks)) {
    // Filled in once here, so the worker and handle_message can use the clock without a null
    // check.
    if (!hooks_.clock) hooks_.clock = common::system_clock();
}

CameraPolling::~CameraPolling() {
    stop_all();
}

CameraPolling::Start CameraPolling::start(const std::string& id, const ordered_json& camera) {
    // Declared outside the locked block so that its destructor, which joins, runs after mu_ is
    // released. Joining under the lock could deadlock, as the old worker may be waiting for mu_ in
    // set_session.
    std::jthread finishing;  // a worker told to stop, joined after the lock
    {
        std::lock_guard lock(mu_);
        if (shut_down_) return Start::ShutDown;
        Entry& e = workers_[id];
        // A worker that returned by itself, for instance after a failed subscription, is still
        // joinable; the ended flag is what lets it be replaced.
        if (e.thread.joinable() && !*e.ended && !e.thread.get_stop_token().stop_requested())
            return Start::AlreadyRunning;
        finishing = std::move(e.thread);
        e.ended = std::make_shared<std::atomic<bool>>(false);
        // The id and the camera entry are copied because the thread outlives this call. The worker
        // therefore keeps the address and login it was started with, and a changed entry takes
        // effect only with a new worker. The ended flag is shared, not reached through the map, so
        // an old worker cannot mark its successor as ended.
        e.thread = std::jthread([this, id, camera, ended = e.ended](std::stop_token st) {
            common::name_this_thread("camera-poll");
            try {
                _camera_poll_worker(st, id, camera);
            } catch (const std::exception& e) {
                common::log("[CameraPolling] ⚠️ Worker for " + id + " failed: " + e.what());
            }
            *ended = true;
        });
    }
    return Start::Started;
}

bool CameraPolling::running(const std::string& id) const {
    std::lock_guard lock(mu_);
    const auto it = workers_.find(id);
    return it != workers_.end() && it->second.thread.joinable() && !*it->second.ended &&
           !it->second.thread.get_stop_token().stop_requested();
}

bool CameraPolling::request_stop(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it = workers_.find(id);
    if (it == workers_.end()) return false;
    // Only asks; the thread stays in the map until start replaces it or stop_all joins it.
    it->second.thread.request_stop();
    return true;
}

ordered_json CameraPolling::status() const {
    std::lock_guard lock(mu_);
    ordered_json out = ordered_json::object();
    for (const auto& [id, e] : workers_) {
        // A session is not removed when its worker ends, so a camera that is not running can still
        // show its last session id.
        const auto session = sessions_.find(id);
        out[id] = {
            {"running", e.thread.joinable() && !*e.ended && !e.thread.get_stop_token().stop_requested()},
            {"session_id", session == sessions_.end()
                               ? ordered_json(nullptr)
                               : common::parse_json(session->second).value_or(ordered_json())}};
    }
    return out;
}

void CameraPolling::stop_all() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(mu_);
        // Set under the same lock that start takes, so no new worker can slip in after the threads
        // are collected. A second call finds them moved out already and does nothing more.
        shut_down_ = true;
        for (auto& [id, e] : workers_) {
            e.thread.request_stop();
            if (e.thread.joinable()) threads.push_back(std::move(e.thread));
        }
    }
    threads.clear();  // every worker was told first, so they end together
}

void CameraPolling::set_session(const std::string& id, const ordered_json& session,
                                const std::stop_token& st) {
    std::lock_guard lock(mu_);
    // Checked under mu_, the lock request_stop also holds: a worker told to stop cannot overwrite
    // the session its successor has stored.
    if (!st.stop_requested()) sessions_[id] = common::dumps(session, common::JsonStyle::Compact);
}

void CameraPolling::_camera_poll_worker(std::stop_token st, const std::string& id,
                                        const ordered_json& camera) {
    const CameraLogin login = camera_login(camera);
    const std::string& ip = login.ip;
    const std::string name = common::field_text(camera, "name");
    common::HttpOptions opts;
    opts.auth = common::HttpAuthKind::Digest;
    opts.timeout = kRequestTimeout;
    opts.stop = st;
    const auto request = [&](const std::string& command,
                             const ordered_json& content) -> std::optional<ordered_json> {
        const auto reply = cgi_post(login, command, content, opts);
        // A request cut short by a stop is not an error of the camera, so it is neither logged nor
        // judged.
        if (st.stop_requested()) return std::nullopt;
        if (!reply.error.empty() || reply.status != 200) {
            common::log("[CameraPolling] " + ip + " request error: " +
                        (reply.error.empty() ? "status " + std::to_string(reply.status) : reply.error));
            return std::nullopt;
        }
        return cgi_content(reply);
    };
    const auto subscribe = [&]() -> std::optional<ordered_json> {
        const auto content = request("get.event.subscribe", ordered_json::object());
        const ordered_json* sid = content ? cgi_field(*content, {"event", "subscribe", "id"}) : nullptr;
        if (!sid) return std::nullopt;
        return *sid;
    };

    if (const auto info = request("get.system.info", ordered_json::object())) {
        const ordered_json* system = cgi_field(*info, {"system", "info"});
        if (system)
            common::log("[CameraPolling] 📷 " + ip + ": model " + common::field_text(*system, "model") +
                        ", version " + common::field_text(*system, "version"));
    }
    auto session = subscribe();
    if (!session) {
        // The worker ends here and does not retry; polling resumes only through another start.
        if (!st.stop_requested()) common::log("[CameraPolling] ❌ " + ip + ": event subscription failed");
        return;
    }
    set_session(id, *session, st);
    common::log("[CameraPolling] ✅ " + ip + ": subscribed (session " + common::json_text(*session) + ")");

    auto& clock = *hooks_.clock;
    long long polls = 0;
    int failed = 0;
    while (!st.stop_requested()) {
        try {
            // True for polls 1, 21, 41 and so on, which at 3 s a poll is a sign of life about once
            // a minute.
            if (++polls % kAliveEvery == 1)
                common::log("[CameraPolling] 💓 " + ip + ": Alive (poll #" + std::to_string(polls) + ")");
            const auto content = request("get.event.message", {{"id", *session}});
            if (st.stop_requested()) break;
            if (!content) {
                // failed goes back to 0 only when the new subscription works, so while the camera
                // stays away each further failed poll tries to subscribe again.
                if (++failed > kMaxFailedPolls) {
                    common::log("[CameraPolling] ⚠️ " + ip + ": Re-subscribing...");
                    if (auto renewed = subscribe()) {
                        session = std::move(renewed);
                        set_session(id, *session, st);
                        failed = 0;
                    }
                }
                clock.sleep_for(POLLING_INTERVAL, st);
                continue;
            }
            failed = 0;
            for (const auto& message : messages_of(*content))
                if (message.is_object() && !st.stop_requested()) handle_message(st, login, name, message);
            clock.sleep_for(POLLING_INTERVAL, st);
        } catch (const std::exception& e) {
            // An exception from one round does not end the worker; it waits 5 s instead of 3 and
            // polls again.
            common::log("[CameraPolling] ⚠️ " + ip + ": " + e.what());
            clock.sleep_for(kPauseAfterFailure, st);
        }
    }
    common::log("[CameraPolling] Stopped polling for " + ip);
}

void CameraPolling::handle_message(std::stop_token st, const CameraLogin& login, const std::string& name,
                                   const ordered_json& message) {
    const PolledMessage m = polled_message(message);
    const auto now = hooks_.clock->system_now();
    // A message whose time cannot be parsed is dated with the present local time.
    const DateAndTime at = parse_polled_time(m.time).value_or(local_date_time(now));
    std::optional<std::string> image;
    // Only the beginning of an event is worth a picture; its other actions are recorded without
    // one.
    if (is_image_event_type(m.type) && (m.action == "occur" || m.action == "start")) {
        if (const auto picture = fetch_event_snapshot(login, st)) {
            const std::string file = "alarm_" + file_stamp(at) + "_" + file_safe_type(m.type) + ".jpg";
            std::string error;
            if (common::ensure_dir(hooks_.alarm_dir) &&
                common::atomic_write(hooks_.alarm_dir / file, *picture, &error))
                image = file;
            else
                common::log("[CameraPolling] ⚠️ " + login.ip + ": snapshot not saved: " + error);
        }
    }
    // Runs on the worker's own thread and without mu_, so calls for different cameras can overlap
    // and the hook must allow for that. A missing or unsaved picture does not hold the record
    // back.
    if (hooks_.on_record) hooks_.on_record(polled_record(m, at, login.ip, name, image, now));
}

}  // namespace qiv::web::devices
