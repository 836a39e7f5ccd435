// The door-station routes: the registry (add, edit, delete under one lock, then the backend's
// reload signal and a relay refresh), the connection test, the /24 probe for stations, the door
// picture (one RTSP frame through ffmpeg, else the station's still picture) and door opening.
#include "web/devices/door_routes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <map>
#include <mutex>
#include <thread>

#include "common/crypto.hpp"
#include "common/device_url.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/tcp_probe.hpp"
#include "common/text.hpp"
#include "telephony/door_devices_file.hpp"
#include "telephony/fanvil.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/go2rtc_config.hpp"
#include "web/devices/go2rtc_relay.hpp"
#include "web/devices/lan_setup.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;
using core::Request;
using core::Response;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kManage = "action.sip.manage";
constexpr auto kGrabTimeout = 12s;
constexpr auto kGrabCache = 900ms;
// Output of this size or less is not taken for a picture.
constexpr std::size_t kGrabMinBytes = 800;
constexpr int kProbeWorkers = 64;
// 254 addresses over 64 workers make about four rounds, so a network where nothing answers takes
// roughly 4 × 400 ms = 1.6 s.
constexpr auto kProbeConnect = 400ms;
// Covers sending and receiving together and starts after the connect, so one address takes at most
// about 1.9 s.
constexpr auto kProbeFetch = 1500ms;
constexpr std::size_t kProbePageBytes = 5000;

// Add, edit and delete read, change and write the whole file: one at a time, so two quick
// changes never lose one.
std::mutex& file_mutex() {
    static std::mutex mu;
    return mu;
}

fs::path devices_file(const fs::path& support_dir) {
    return support_dir / "fanvil_devices.json";
}

// Absent and null give an empty string. Other JSON types give their JSON text, so a `sip_ext` sent
// as the number 101 is stored as "101".
std::string text_field(const ordered_json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    return common::trim(it->is_string() ? it->get<std::string>() : it->dump());
}

// A whole number of `body[key]`; `fallback` when absent, empty or not a number.
long long whole_field(const ordered_json& body, const char* key, long long fallback) {
    const auto it = body.find(key);
    // A boolean gives the fallback rather than 1 or 0.
    if (it == body.end() || it->is_boolean()) return fallback;
    return lan_whole_number(*it).value_or(fallback);
}

// Works on a copy, so the caller's entry keeps its password. "***" appears only when a password is
// set, which lets a page tell the two cases apart; `apply_edit` reads it back as "unchanged".
ordered_json masked(ordered_json entry) {
    if (entry.is_object())
        entry["password"] = common::field_text(entry, "password").empty() ? "" : "***";
    return entry;
}

// The first match, or `end()`. The iterator points into `list` and is good until the list is
// changed.
ordered_json::iterator find_entry(ordered_json& list, const std::string& id) {
    return std::find_if(list.begin(), list.end(), [&](const ordered_json& e) {
        return e.is_object() && common::field_text(e, "id") == id;
    });
}

// Matches on `id` alone, while `_fanvil_controller` takes an address as well. The copy still holds
// the password in its stored, base64 form.
std::optional<ordered_json> stored_entry(const fs::path& support_dir, const std::string& id) {
    ordered_json list = _fanvil_raw_list(support_dir);
    const auto it = find_entry(list, id);
    if (it == list.end()) return std::nullopt;
    return *it;
}

Response json_error(int status, const std::string& error) {
    return lan_error(status, error);
}

// For the picture route, whose refusals carry a status and no JSON.
Response empty_answer(int status) {
    return Response::text("", status, "text/plain");
}

// The text keys an edit may overwrite. `id` is not among them, so an edit cannot change it;
// `port`, `door_count` and `password` have rules of their own in `apply_edit`.
const char* const kTextKeys[] = {"name",          "ip",          "username",   "sip_ext",
                                 "rtsp_url",      "go2rtc_url",  "go2rtc_stream",
                                 "snapshot_path", "dtmf_code",   "open_method"};

// What is wrong with an entry as it would be stored; nullopt when nothing.
std::optional<std::string> entry_fault(const ordered_json& entry) {
    // The first fault found is the one answered. Edits are checked after merging, so blanking
    // `name` on a stored station is caught here too.
    if (common::field_text(entry, "name").empty() || common::field_text(entry, "ip").empty())
        return "name_and_ip_required";
    // The station's address and nothing more: requests carrying its login go there only.
    if (!common::is_device_address(common::field_text(entry, "ip"))) return "invalid_ip";
    // May be empty: the picture then comes from the station's still picture alone.
    const std::string rtsp = common::field_text(entry, "rtsp_url");
    if (!rtsp.empty() && !is_door_rtsp_url(rtsp)) return "invalid_rtsp_url";
    return std::nullopt;
}

// The `id` is made here, and one sent in the body is ignored. Without usable numbers the entry
// gets port 80 and one door.
ordered_json new_entry(const ordered_json& body) {
    // Not trimmed like the text fields, because spaces can be part of a password. A value that is
    // not a string counts as no password.
    const std::string password = body.contains("password") && body["password"].is_string()
                                     ? body["password"].get<std::string>()
                                     : std::string();
    ordered_json entry = {{"id", common::uuid4()},
                          {"name", text_field(body, "name")},
                          {"ip", text_field(body, "ip")},
                          {"port", whole_field(body, "port", 80)},
                          {"username", text_field(body, "username")},
                          {"password", password.empty() ? "" : common::base64_encode(password)},
                          {"door_count", whole_field(body, "door_count", 1)},
                          {"sip_ext", text_field(body, "sip_ext")},
                          {"rtsp_url", text_field(body, "rtsp_url")},
                          {"go2rtc_url", text_field(body, "go2rtc_url")},
                          {"go2rtc_stream", text_field(body, "go2rtc_stream")},
                          {"snapshot_path", text_field(body, "snapshot_path")},
                          {"dtmf_code", text_field(body, "dtmf_code")},
                          {"open_method", text_field(body, "open_method")}};
    // Defaults for a new entry. An edit can blank either key again; for `dtmf_code`,
    // `_fanvil_controller` puts "#" back when it reads the entry.
    if (entry["dtmf_code"] == "") entry["dtmf_code"] = "#";
    if (entry["open_method"] == "") entry["open_method"] = "auto";
    return entry;
}

// A key missing from the body keeps its stored value, while a text key sent empty clears it.
void apply_edit(ordered_json& entry, const ordered_json& body) {
    for (const char* key : kTextKeys)
        if (body.contains(key)) entry[key] = text_field(body, key);
    if (body.contains("port")) entry["port"] = whole_field(body, "port", 80);
    if (body.contains("door_count")) entry["door_count"] = whole_field(body, "door_count", 1);
    const auto pw = body.find("password");
    if (pw != body.end() && pw->is_string()) {
        const std::string password = pw->get<std::string>();
        // An empty password and the "***" that `masked` gave the page both keep the stored one, so
        // a form can be sent back untouched. Without the second test the mask itself would become
        // the password.
        if (!password.empty() && password != "***") entry["password"] = common::base64_encode(password);
    }
}

// `_fanvil_notify_reload`: the backend reloads its registry; the relay gets the door streams.
void notify_reload(const DoorRoutesContext& ctx) {
    // Two separate tries: a failed publish must not keep the relay from its refresh. Neither
    // failure reaches the route, because the change is already on disk by then.
    try {
        const long long ts =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        if (!ctx.publish_async) throw std::runtime_error("no publisher");
        ctx.publish_async("qiv/fanvil/reload", common::dumps(ordered_json{{"ts", ts}}), false);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ fanvil reload notify error: ") + e.what());
    }
    try {
        if (!ctx.refresh_relay) return;
        const ordered_json r = ctx.refresh_relay();
        // An answer without `success` counts as a failure.
        if (!r.value("success", false)) throw std::runtime_error(common::field_text(r, "error"));
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ go2rtc refresh after fanvil change failed: ") + e.what());
    }
}

// One change of the stored list under the file lock. `change` answers a refusal or nullopt to
// write.
std::optional<Response> change_file(const DoorRoutesContext& ctx,
                                    const std::function<std::optional<Response>(ordered_json&)>& change) {
    // Held from the read to the end of the write. A refusal returns before the write, so the file
    // stays as it was even if `change` had already altered the list.
    std::lock_guard lk(file_mutex());
    ordered_json list = _fanvil_raw_list(ctx.support_dir);
    if (auto refused = change(list)) return refused;
    if (!telephony::write_devices_file(devices_file(ctx.support_dir), list))
        return json_error(500, "write_failed");
    return std::nullopt;
}

Response add_door(const DoorRoutesContext& ctx, Request& req) {
    const ordered_json entry = new_entry(lan_body(req));
    // Checked before the lock is taken, since a new entry depends on nothing that is stored.
    if (auto fault = entry_fault(entry)) return json_error(400, *fault);
    if (auto failed = change_file(ctx, [&](ordered_json& list) -> std::optional<Response> {
            list.push_back(entry);
            return std::nullopt;
        }))
        return std::move(*failed);
    // After the write, so that a reload finds the new list, and with the file lock released, so
    // that a slow relay refresh does not hold up other changes.
    notify_reload(ctx);
    return Response::json(ordered_json{{"success", true}, {"device", masked(entry)}});
}

Response edit_door(const DoorRoutesContext& ctx, Request& req) {
    const ordered_json body = lan_body(req);
    const std::string id = req.param("device_id");
    ordered_json updated;
    if (auto failed = change_file(ctx, [&](ordered_json& list) -> std::optional<Response> {
            const auto it = find_entry(list, id);
            if (it == list.end()) return json_error(404, "not_found");
            // The edit is made on a copy and put into the list once the merged entry has passed
            // the check.
            ordered_json entry = *it;
            apply_edit(entry, body);
            if (auto fault = entry_fault(entry)) return json_error(400, *fault);
            *it = entry;
            // Kept for the answer, because the list itself ends with `change_file`.
            updated = std::move(entry);
            return std::nullopt;
        }))
        return std::move(*failed);
    notify_reload(ctx);
    return Response::json(ordered_json{{"success", true}, {"device", masked(updated)}});
}

Response delete_door(const DoorRoutesContext& ctx, Request& req) {
    const std::string id = req.param("device_id");
    if (auto failed = change_file(ctx, [&](ordered_json& list) -> std::optional<Response> {
            const auto it = find_entry(list, id);
            // Deleting the same station a second time therefore answers 404, with no write and no
            // reload signal.
            if (it == list.end()) return json_error(404, "not_found");
            list.erase(it);
            return std::nullopt;
        }))
        return std::move(*failed);
    notify_reload(ctx);
    return Response::json(ordered_json{{"success", true}});
}

// ---- door picture ----------------------------------------------------------------------

std::string ffmpeg_program(const fs::path& install_root) {
    // An ffmpeg that `which` finds comes before the fixed places. The bare name at the end leaves
    // the failure to the run itself, which the grab then logs.
    if (auto found = common::which("ffmpeg")) return *found;
    const std::vector<fs::path> candidates = {"c:\\ffmpeg\\bin\\ffmpeg.exe", install_root / "ffmpeg.exe",
                                              install_root / "ffmpeg", "/usr/bin/ffmpeg",
                                              "/usr/local/bin/ffmpeg"};
    for (const auto& c : candidates) {
        // The error code lets a candidate that cannot be checked be passed over instead of
        // throwing.
        std::error_code ec;
        if (fs::exists(c, ec)) return c.string();
    }
    return "ffmpeg";
}

// Two levels of locking: `mu` guards both maps and is held for moments, while a device's own mutex
// in `grabbing` is held for a whole ffmpeg run. The order is device mutex first, then `mu`.
// `fresh` and `grab_lock` take `mu` themselves, so they must not be called with it held.
struct FrameCache {
    std::mutex mu;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::string>> frames;
    // One grab per device at a time: pages asking together share its frame.
    std::map<std::string, std::shared_ptr<std::mutex>> grabbing;

    // Returns a copy, because another request may replace the stored frame as soon as `mu` is
    // free.
    std::optional<std::string> fresh(const std::string& device_id) {
        std::lock_guard lk(mu);
        const auto it = frames.find(device_id);
        // The steady clock keeps the 900 ms right when the system time is set.
        if (it != frames.end() && std::chrono::steady_clock::now() - it->second.first < kGrabCache)
            return it->second.second;
        return std::nullopt;
    }
    std::shared_ptr<std::mutex> grab_lock(const std::string& device_id) {
        std::lock_guard lk(mu);
        // `operator[]` makes an empty pointer for a device seen for the first time. The shared
        // pointer lets callers wait on the mutex after `mu` is released.
        auto& lock = grabbing[device_id];
        if (!lock) lock = std::make_shared<std::mutex>();
        return lock;
    }
};

FrameCache& snap_cache() {  // `_fanvil_snap_cache`
    static FrameCache cache;
    return cache;
}

// `_fanvil_rtsp_jpeg`: one frame of `url` as JPEG, at most 900 ms old; nullopt on failure.
std::optional<std::string> _fanvil_rtsp_jpeg(const fs::path& install_root, const std::string& device_id,
                                             const std::string& url) {
    auto& cache = snap_cache();
    // The quick way out: a fresh frame is served without waiting for a grab that is under way.
    if (auto frame = cache.fresh(device_id)) return frame;
    const auto grab_lock = cache.grab_lock(device_id);
    std::lock_guard grab(*grab_lock);
    // Looks again after the wait. If two pages ask together and ffmpeg takes 2 s, the second waits
    // those 2 s and finds the first one's frame here instead of starting another run.
    if (auto frame = cache.fresh(device_id)) return frame;
    try {
        // `entry_fault` tests this on saving too, but the file may hold entries that did not come
        // through these routes.
        if (!is_door_rtsp_url(url)) throw std::runtime_error("not an rtsp address");
        common::RunOptions o;
        o.timeout = kGrabTimeout;
        o.capture_stderr = false;
        const auto r = common::run(door_frame_grab_argv(ffmpeg_program(install_root), url), o);
        if (!r.started) throw std::runtime_error("ffmpeg not started");
        if (r.timed_out) throw std::runtime_error("timed out");
        const std::string& out = r.out;
        // The size test comes first, so bytes 0 and 1 exist. FF D8 starts a JPEG; the casts are
        // needed because a signed char holding FF is -1 and would not equal 0xFF.
        if (out.size() <= kGrabMinBytes || static_cast<unsigned char>(out[0]) != 0xFF ||
            static_cast<unsigned char>(out[1]) != 0xD8)
            throw std::runtime_error("no picture (exit " + std::to_string(r.exit_code) + ", " +
                                     std::to_string(out.size()) + " bytes)");
        std::lock_guard lk(cache.mu);
        // Stamped when the frame is stored, so the 900 ms do not include the grab. Failures store
        // nothing, and the next request tries again.
        cache.frames[device_id] = {std::chrono::steady_clock::now(), out};
        return out;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ fanvil rtsp jpeg error: ") + e.what());
        return std::nullopt;
    }
}

Response door_picture(const DoorRoutesContext& ctx, const std::string& id) {
    const auto entry = stored_entry(ctx.support_dir, id);
    if (!entry) return empty_answer(404);
    std::optional<std::pair<std::string, std::string>> picture;
    const std::string rtsp = common::field_text(*entry, "rtsp_url");
    if (!rtsp.empty())
        if (auto jpeg = _fanvil_rtsp_jpeg(ctx.install_root, id, rtsp)) picture.emplace(std::move(*jpeg), "image/jpeg");
    // Reached without an RTSP address and after a failed grab. In the second case the page has
    // already waited for ffmpeg, up to its 12 s.
    if (!picture)
        if (auto door = _fanvil_controller(ctx.support_dir, id)) picture = door->fetch_snapshot();
    if (!picture) return empty_answer(502);
    auto answer = Response::text(std::move(picture->first), 200, picture->second);
    // Makes the browser ask each time; how old a grabbed frame may be is decided by the frame
    // cache.
    answer.headers.set("Cache-Control", "no-store");
    return answer;
}

// ---- discovery ---------------------------------------------------------------------------

// At most the first 5000 bytes of the page at http://<ip>/, or nullopt when nothing answers on
// port 80 within the probe's connect time.
std::optional<std::string> probe_page(const std::string& ip) {
    const int fd = common::tcp_connect(ip, 80, kProbeConnect);
    if (fd < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kProbeFetch;
    // HTTP/1.0 with "Connection: close" makes the end of the page the end of the connection, so no
    // length has to be read.
    const std::string request = "GET / HTTP/1.0\r\nHost: " + ip +
                                "\r\nUser-Agent: QIV-Console/1.0\r\nConnection: close\r\n\r\n";
    std::string got;
    std::size_t sent = 0;
    std::size_t body_at = std::string::npos;
    // One loop sends the request and then reads the answer. Errors break out of it instead of
    // returning, so that the socket is closed below.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
        // At least 1 ms: the time left can have reached zero or less since the loop's test, and a
        // negative timeout would make `poll` wait without end.
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) break;
        if (sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
            continue;
        }
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (body_at == std::string::npos) {
            // Searches the text gathered so far and not just the new piece, since the blank line
            // may be split between two reads.
            const auto end = got.find("\r\n\r\n");
            if (end != std::string::npos) body_at = end + 4;
        }
        // With 200 bytes of headers `body_at` is 200, and reading stops once 5200 bytes are in;
        // the cut below drops what the last read brought beyond that.
        if (body_at != std::string::npos && got.size() - body_at >= kProbePageBytes) break;
    }
    ::close(fd);
    // An empty string and not nullopt: something listens on port 80 but sent no complete headers.
    // `discover` passes over both.
    if (body_at == std::string::npos) return std::string();
    return got.substr(body_at, kProbePageBytes);
}

// Read as a number so that .9 sorts before .10, which comparing the text would turn round.
int last_octet(const std::string& ip) {
    return std::atoi(ip.substr(ip.rfind('.') + 1).c_str());
}

Response discover(const DoorRoutesContext& ctx) {
    std::string lan = ctx.lan_address ? ctx.lan_address() : std::string();
    // Without a LAN address the probe stays in the loopback range.
    if (lan.empty()) lan = "127.0.0.1";
    // Cuts off the last number; the probe treats the network as a /24 whatever its real mask is.
    const std::string subnet = lan.substr(0, lan.rfind('.'));
    std::vector<std::string> known;
    for (const auto& e : _fanvil_raw_list(ctx.support_dir))
        if (e.is_object()) known.push_back(common::field_text(e, "ip"));

    // Shared by the workers: each `next++` hands out a host once, from 1 to 254, leaving out 0 and
    // 255. A worker stuck on a slow address does not hold back the others.
    std::atomic<int> next{1};
    std::mutex mu;
    std::vector<ordered_json> found;
    auto work = [&] {
        for (int host = next++; host <= 254; host = next++) {
            const std::string ip = subnet + "." + std::to_string(host);
            const auto page = probe_page(ip);
            // Either script name in the first 5000 bytes marks a station; pages with neither are
            // skipped.
            if (!page || (page->find("xmlUtil.js") == std::string::npos &&
                          page->find("cookieUtil.js") == std::string::npos))
                continue;
            // The RTSP test runs for recognised stations only, and before `mu` is taken, so its
            // wait does not block other workers. `already_added` compares the address text with
            // the stored one.
            ordered_json row = {{"ip", ip},
                                {"already_added", std::find(known.begin(), known.end(), ip) != known.end()},
                                {"has_rtsp", common::tcp_probe(ip, 554, kProbeConnect)}};
            std::lock_guard lk(mu);
            found.push_back(std::move(row));
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < kProbeWorkers; ++i) pool.emplace_back(work);
    // The workers use this function's locals by reference, so they must have ended before `found`
    // is sorted or the function returns.
    for (auto& t : pool) t.join();
    std::sort(found.begin(), found.end(), [](const ordered_json& a, const ordered_json& b) {
        return last_octet(a["ip"].get<std::string>()) < last_octet(b["ip"].get<std::string>());
    });
    return Response::json(
        ordered_json{{"success", true}, {"subnet", subnet + ".0/24"}, {"devices", ordered_json(found)}});
}

// ---- door opening ------------------------------------------------------------------------

// The station a request names by `id` or `ip`; the first station when it names neither. A
// request that names one that is not registered gets 404, never another station's door.
struct Target {
    // Set exactly when `refusal` is empty, so callers test `refusal` before they use the door.
    std::shared_ptr<telephony::FanvilController> door;
    std::optional<Response> refusal;
};

Target resolve(const DoorRoutesContext& ctx, const std::string& id, const std::string& ip) {
    const ordered_json list = _fanvil_raw_list(ctx.support_dir);
    if (list.empty()) return {nullptr, Response::json(ordered_json{{"success", false}, {"error", "fanvil_not_configured"}})};
    // `id` wins when the request names both.
    const std::string named = !id.empty() ? id : ip;
    if (!named.empty()) {
        auto door = _fanvil_controller(ctx.support_dir, named);
        if (!door) return {nullptr, json_error(404, "not_found")};
        return {door, std::nullopt};
    }
    // Passes over entries that give no controller, such as one with an empty `id`, and takes the
    // first that does.
    for (const auto& e : list)
        if (e.is_object())
            if (auto door = _fanvil_controller(ctx.support_dir, common::field_text(e, "id"))) return {door, std::nullopt};
    return {nullptr, Response::json(ordered_json{{"success", false}, {"error", "fanvil_not_configured"}})};
}

// Opens a door in one of three ways. "dtmf" and "call_dtmf" publish a command and answer `queued`,
// which says nothing about the door itself; any other method, also an empty one, asks the station
// directly and answers its result.
Response door_unlock(const DoorRoutesContext& ctx, Request& req) {
    const ordered_json body = lan_body(req);
    const std::string id = text_field(body, "id");
    const std::string ip = text_field(body, "ip");
    const std::string method = common::to_lower(text_field(body, "method"));
    std::string code = text_field(body, "dtmf");
    if (code.empty()) code = "#";
    // Also covers a missing publisher: calling an empty `std::function` throws, and the page gets
    // `success` false with the text.
    try {
        if (method == "dtmf") {
            ctx.publish_async("qiv/sip/door_unlock",
                              common::dumps(ordered_json{{"ip", ip}, {"method", "dtmf"}, {"dtmf", code}}), false);
            return Response::json(ordered_json{{"success", true}, {"method", "dtmf"}, {"queued", true}});
        }
        if (method == "call_dtmf") {
            std::string target = ip;
            if (target.empty()) {
                // The command carries an address, so an `id`, or the first station when the
                // request names none, is turned into one here.
                auto found = resolve(ctx, id, "");
                if (found.refusal) return std::move(*found.refusal);
                target = found.door->config().ip;
            }
            ordered_json command = {{"console_name", ctx.console_name ? ctx.console_name() : std::string()},
                                    {"target_ip", target},
                                    {"target_port", whole_field(body, "target_port", 5060)},
                                    {"dtmf", code}};
            ctx.publish_async("qiv/sip/door_quick_open", common::dumps(command), false);
            return Response::json(ordered_json{{"success", true}, {"method", "call_dtmf"}, {"queued", true}});
        }
        // A request without `door` opens door 1.
        auto found = resolve(ctx, id, ip);
        if (found.refusal) return std::move(*found.refusal);
        const bool opened = found.door->open_door(static_cast<int>(whole_field(body, "door", 1)));
        return Response::json(ordered_json{{"success", opened}});
    } catch (const std::exception& e) {
        return Response::json(ordered_json{{"success", false}, {"error", e.what()}});
    }
}

}  // namespace

// ---- shared -----------------------------------------------------------------------------

bool is_door_rtsp_url(std::string_view url) {
    // Stricter than the relay's own test: either kind of quote makes the address unfit. Applied
    // when an entry is stored and again before ffmpeg runs.
    return is_relay_source_url(url) && url.find('"') == std::string_view::npos &&
           url.find('\'') == std::string_view::npos;
}

// An argument list, so the address stays one argument. "-nostdin" keeps ffmpeg off the console's
// input, and "pipe:1" sends the JPEG to the output that the grab reads. The filter narrows wide
// pictures and leaves smaller ones at their width, with the height following in even numbers:
// 1920x1080 becomes 854x480. The inner quotes keep the comma of `min` from ending the filter.
std::vector<std::string> door_frame_grab_argv(const std::string& ffmpeg, const std::string& url) {
    return {ffmpeg, "-nostdin", "-rtsp_transport", "tcp", "-i", url, "-frames:v", "1", "-an", "-vf",
            "scale='min(854,iw)':-2", "-q:v", "5", "-f", "image2", "-vcodec", "mjpeg", "pipe:1"};
}

// Passwords stay in their stored form. Takes no lock itself, as `change_file` calls it with the
// file mutex held. The result is an array, but its elements may be of any type, so callers test
// `is_object`.
ordered_json _fanvil_raw_list(const fs::path& support_dir) {
    ordered_json list = telephony::read_devices_file(devices_file(support_dir));
    return list.is_array() ? list : ordered_json::array();
}

ordered_json _fanvil_public_list(const fs::path& support_dir) {
    ordered_json out = ordered_json::array();
    for (const auto& raw : _fanvil_raw_list(support_dir)) {
        if (!raw.is_object()) continue;
        ordered_json entry = masked(raw);
        std::string stream = common::field_text(entry, "go2rtc_stream");
        // A station with an RTSP address but no stream name gets one derived from its `id`, or
        // from its address when it has no `id`. This goes into the answer and not into the file.
        if (!common::field_text(entry, "rtsp_url").empty() && stream.empty()) {
            std::string id = common::field_text(entry, "id");
            if (id.empty()) id = common::field_text(entry, "ip");
            stream = go2rtc_stream_key("fanvil", id);
            entry["go2rtc_stream"] = stream;
        }
        // An address set on the entry is kept; an entry without a stream gets none.
        if (!stream.empty() && common::field_text(entry, "go2rtc_url").empty())
            entry["go2rtc_url"] = _camera_go2rtc_url();
        out.push_back(std::move(entry));
    }
    return out;
}

// Builds the controller anew from the file on each call, so an edit takes effect with the next
// request. Null for an empty or unknown name.
std::shared_ptr<telephony::FanvilController> _fanvil_controller(const fs::path& support_dir,
                                                                const std::string& id_or_ip) {
    if (id_or_ip.empty()) return nullptr;
    ordered_json list = _fanvil_raw_list(support_dir);
    for (auto& e : list) {
        if (!e.is_object()) continue;
        const std::string stored = common::field_text(e, "password");
        // A stored value that does not decode is used as it stands, so an entry with a plain
        // password still works.
        e["password"] = stored.empty() ? std::string() : common::base64_decode(stored).value_or(stored);
        if (!e.contains("dtmf_code") || common::field_text(e, "dtmf_code").empty()) e["dtmf_code"] = "#";
    }
    // Lives for this call; the shared pointer keeps the returned controller alive after it.
    telephony::FanvilManager registry;
    registry.load_from_config(list);
    return registry.get_device(id_or_ip);
}

// The handlers and guards each hold `ctx`, so it lives as long as the routes do.
void register_door_routes(core::Router& router, std::shared_ptr<const DoorRoutesContext> ctx) {
    core::RouteOptions login;
    login.guard = [ctx](Request& req) -> std::optional<Response> {
        // With no `require_login` lent, the request is refused.
        if (ctx->require_login && ctx->require_login(req)) return std::nullopt;
        return json_error(401, "not_logged_in");
    };
    // The same test as `login`, but with an empty body, as the picture route answers.
    core::RouteOptions picture_login;
    picture_login.guard = [ctx](Request& req) -> std::optional<Response> {
        if (ctx->require_login && ctx->require_login(req)) return std::nullopt;
        return empty_answer(401);
    };
    core::RouteOptions manage;
    manage.guard = [ctx](Request& req) -> std::optional<Response> {
        // Login is tested before permission, so a visitor who is not signed in gets 401 and not
        // 403. A missing `require_permission` refuses as well.
        if (!ctx->require_login || !ctx->require_login(req)) return json_error(401, "not_logged_in");
        if (ctx->require_permission && ctx->require_permission(req, kManage)) return std::nullopt;
        return json_error(403, "forbidden");
    };
    // Changes restart the relay and station requests wait on the LAN: all off the request workers.
    const core::SlowRoute few{.max_pending = 8};
    // Just reads the file, so it needs no slow route; passwords leave it masked.
    router.add("GET", "/api/fanvil/devices", [ctx](Request&) {
        return Response::json(ordered_json{{"success", true}, {"devices", _fanvil_public_list(ctx->support_dir)}});
    }, login);
    router.slow("POST", "/api/fanvil/devices", few, [ctx](Request& req) { return add_door(*ctx, req); }, manage);
    router.slow("PUT", "/api/fanvil/devices/<device_id>", few,
                [ctx](Request& req) { return edit_door(*ctx, req); }, manage);
    router.slow("DELETE", "/api/fanvil/devices/<device_id>", few,
                [ctx](Request& req) { return delete_door(*ctx, req); }, manage);
    router.slow("POST", "/api/fanvil/<device_id>/test", few, [ctx](Request& req) {
        // The look-up by `id` comes first because `_fanvil_controller` would also accept an
        // address in its place.
        auto door = stored_entry(ctx->support_dir, req.param("device_id"))
                        ? _fanvil_controller(ctx->support_dir, req.param("device_id"))
                        : nullptr;
        if (!door) return json_error(404, "not_found");
        return Response::json(ordered_json{{"success", true}, {"result", door->test_connection()}});
    }, manage);
    // Fewer may wait than on the other routes, as one probe runs 64 threads.
    router.slow("GET", "/api/fanvil/discover", core::SlowRoute{.max_pending = 2},
                [ctx](Request&) { return discover(*ctx); }, manage);
    router.slow("GET", "/api/fanvil/<device_id>/snapshot", core::SlowRoute{.max_pending = 8}, [ctx](Request& req) {
        // An exception here becomes an empty 500, in keeping with the route's other refusals.
        try {
            return door_picture(*ctx, req.param("device_id"));
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ fanvil snapshot error: ") + e.what());
            return empty_answer(500);
        }
    }, picture_login);
    // Opening a door asks for a login; the `manage` guard covers changing the registry, the
    // connection test and discovery.
    router.slow("POST", "/api/sip/door_unlock", few, [ctx](Request& req) { return door_unlock(*ctx, req); },
                login);
}

}  // namespace qiv::web::devices
