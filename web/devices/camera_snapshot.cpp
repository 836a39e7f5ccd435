/*
 * Fetches a still picture from a camera by trying known URL paths in turn and answers with that
 * picture, or with a drawn error card. camera_snapshot_response calls fetch_camera_snapshot, which
 * takes its candidates from snapshot_paths and sends each request through the given SnapshotGet.
 * The path that worked is kept per camera id in SnapshotPathCache, so the next call starts with
 * it; a time-out or a refused connection drops it again. The cache locks each operation separately
 * and is not locked during requests, so calls for one camera may overlap and the last result
 * stands.
 */
#include "web/devices/camera_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "image/text_card.hpp"
#include "web/core/http.hpp"
#include "web/devices/camera_cgi.hpp"

namespace qiv::web::devices {

using nlohmann::ordered_json;

namespace {

constexpr int kMaxTries = 5;
constexpr std::size_t kMinUntypedBytes = 1000;
constexpr std::uint64_t kMaxImageBytes = 10'000'000;

void no_cache(core::Response& r) {
    // The same URL gives a new picture at each call, so browsers and proxies must not reuse an old
    // one.
    r.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
    r.headers.set("Pragma", "no-cache");
    r.headers.set("Expires", "0");
}

}  // namespace

bool is_timeout_error(const std::string& error) {
    const std::string e = common::to_lower(error);
    return e.find("timeout") != std::string::npos || e.find("timed out") != std::string::npos;
}

bool is_refused_error(const std::string& error) {
    return error.find("Couldn't connect") != std::string::npos || error.find("refused") != std::string::npos;
}

std::optional<std::string> SnapshotPathCache::get(const std::string& id) const {
    std::lock_guard lock(mu_);
    const auto it = paths_.find(id);
    if (it == paths_.end()) return std::nullopt;
    // Returned as a copy, since another thread may change or erase the entry once the lock is
    // gone.
    return it->second;
}

void SnapshotPathCache::set(const std::string& id, const std::string& path) {
    std::lock_guard lock(mu_);
    paths_[id] = path;
}

void SnapshotPathCache::forget(const std::string& id) {
    std::lock_guard lock(mu_);
    paths_.erase(id);
}

// The order matters: fetch_camera_snapshot stops after kMaxTries paths, so the early ones are
// those a new camera is asked for.
std::vector<std::string> snapshot_paths(int channel) {
    const std::string c = std::to_string(channel);
    return {"/onvif/SnapShot?channel=" + c,
            "/onvif/SnapShot?profile=Profile0s0",
            "/onvif/SnapShot?profile=Profile0s1",
            "/onvif/SnapShot",
            "/onvif/snapshot?channel=" + c,
            "/cgi-bin/snapshot.cgi?channel=" + c,
            "/ISAPI/Streaming/channels/" + c + "01/picture",
            "/Streaming/channels/" + c + "01/picture",
            "/snap.cgi?channel=" + c,
            "/cgi-bin/snapshot.cgi",
            "/snapshot.cgi",
            "/cgi-bin/image.cgi",
            "/onvif-http/snapshot",
            "/jpg/image.jpg",
            "/axis-cgi/jpg/image.cgi?camera=" + c};
}

std::string decode_device_password(const std::string& stored) {
    if (stored.empty()) return stored;
    const auto decoded = common::base64_decode(stored);
    return decoded && common::utf8_valid(*decoded) ? *decoded : stored;
}

SnapshotResult fetch_camera_snapshot(const ordered_json& camera, SnapshotPathCache& cache,
                                     const SnapshotGet& get) {
    SnapshotResult result;
    const std::string id = common::field_text(camera, "id");
    const CameraLogin login = camera_login(camera);
    const std::string& user = login.user;

    std::vector<std::string> paths = snapshot_paths(login.channel);
    if (const auto remembered = cache.get(id)) {
        // Removed from its usual place first, or the remembered path would use up two of the five
        // tries.
        std::erase(paths, *remembered);
        paths.insert(paths.begin(), *remembered);
    }
    common::HttpOptions base;
    base.connect_timeout = std::chrono::milliseconds(1500);
    base.timeout = std::chrono::milliseconds(3500);  // 1.5 s to connect, 2 s to read
    base.max_body_bytes = kMaxImageBytes;
    // If each first request times out, the five paths take about 17.5 s (5 x 3.5 s), so the caller
    // must be able to wait.
    for (int i = 0; i < kMaxTries && i < static_cast<int>(paths.size()); ++i) {
        // The stored address is an address and nothing more: never a path or another host.
        const auto device = login.url(paths[i]);
        if (!device) {
            result.last_failure = "Not a camera address";
            break;
        }
        const std::string& url = *device;
        common::HttpOptions opts = base;
        common::HttpResponse r;
        if (user.empty()) {
            r = get(url, opts);
        } else {
            opts.auth = common::HttpAuthKind::Basic;
            opts.user = user;
            opts.password = login.password;
            r = get(url, opts);
            // Digest is tried after a 401 or a failed request, but not after a time-out, which
            // would probably cost the same wait again.
            if (r.status == 401 || (!r.error.empty() && !is_timeout_error(r.error))) {
                opts.auth = common::HttpAuthKind::Digest;
                r = get(url, opts);
            }
        }
        if (!r.error.empty()) {
            if (is_timeout_error(r.error)) {
                result.last_failure = "Timeout";
                cache.forget(id);
                // Another path on the same camera may still answer in time, so the search goes on.
                continue;
            }
            if (is_refused_error(r.error)) {
                result.last_failure = "Connection refused";
                cache.forget(id);
                // All paths go to the same address, so a refused connection would meet the others
                // too.
                break;
            }
            result.last_failure = common::utf8_cut(r.error, 50);
            continue;
        }
        const bool typed = r.header("content-type").find("image") != std::string::npos;
        // With an image content type a short body passes; without one it must exceed 1000 bytes,
        // so 800 untyped bytes are skipped. An answer that fails this test leaves last_failure as
        // it was, and the error card says "No response" if that is empty.
        if (r.status == 200 && (typed || r.body.size() > kMinUntypedBytes) &&
            r.body.size() < kMaxImageBytes) {
            cache.set(id, paths[i]);
            result.image = std::move(r.body);
            return result;
        }
    }
    return result;
}

std::optional<std::string> camera_error_jpeg(const std::string& name, const std::string& failure) {
    image::TextCard card;
    card.background = {30, 30, 40};
    card.ink = {255, 100, 100};
    card.lines = {"Camera Error", name.empty() ? "Unknown" : name, failure.empty() ? "No response" : failure};
    return image::text_card_jpeg(card);
}

core::Response camera_snapshot_response(const ordered_json& camera, SnapshotPathCache& cache,
                                        const SnapshotGet& get) {
    SnapshotResult result = fetch_camera_snapshot(camera, cache, get);
    std::optional<std::string> picture = std::move(result.image);
    // The card goes out with status 200 and as image/jpeg, just like a real picture, so a page can
    // show it but cannot tell the two apart by status. The 502 is left for when the card cannot be
    // made either.
    if (!picture) picture = camera_error_jpeg(common::field_text(camera, "name"), result.last_failure);
    if (!picture)
        return core::Response::json(
            ordered_json{{"success", false}, {"error", "خطا در اتصال به دوربین: " + result.last_failure}},
            502);
    auto answer = core::Response::text(std::move(*picture), 200, "image/jpeg");
    no_cache(answer);
    return answer;
}

}  // namespace qiv::web::devices
