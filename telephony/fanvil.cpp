/*
 * Talks HTTP to door stations and keeps the registry in which they are looked up. A load builds
 * controllers from JSON entries and swaps the whole list under the manager's mutex. Lookups hand
 * out shared pointers, so requests run without that mutex and a controller dropped by a reload
 * lives until its last user is done. A controller tries known paths until one works and starts
 * with that one next time. Its requests share one method for the login, and the record of stations
 * that use Digest is common to the whole process.
 */
#include "telephony/fanvil.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/device_url.hpp"
#include "common/env.hpp"
#include "common/excerpt.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "telephony/door_devices_file.hpp"
#include "telephony/sip_client.hpp"

namespace qiv::telephony {

using nlohmann::ordered_json;

namespace {

constexpr const char* USER_AGENT = "QIV-Console/1.0";

const char* const DOOR_PATHS[] = {
    "/cgi-bin/ConfigManApp.com?egs&output{door}=OUT{door}_SOS", "/fcgi/do?action=OpenDoor&DoorNum={door}",
    "/cgi-bin/ConfigManApp.com?key=F_LOCK&door={door}", "/fcgi/do?action=OpenDoor"};

const char* const SNAPSHOT_PATHS[] = {"/jpgmulreq/0/image.jpg", "/jpg/image.jpg",        "/onvif/SnapShot",
                                      "/onvif-http/snapshot",   "/cgi-bin/snapshot.cgi", "/snapshot.cgi"};

// Stations that once answered with a Digest challenge, by "ip:port": they get no Basic header
// again, so the password does not travel in clear to a station that never needs it so.
std::mutex digest_mu;
// Kept outside the controllers, so it survives a reload that replaces them; entries stay until the
// process ends.
std::set<std::string> digest_stations;

bool is_digest_station(const std::string& key) {
    std::lock_guard lk(digest_mu);
    return digest_stations.count(key) > 0;
}

void remember_digest_station(const std::string& key) {
    std::lock_guard lk(digest_mu);
    digest_stations.insert(key);
}

// The value of `key` in a WWW-Authenticate header (quoted or not).
std::string challenge_param(const std::string& header, const std::string& key) {
    std::size_t pos = 0;
    while ((pos = header.find(key + "=", pos)) != std::string::npos) {
        // A match counts only where a parameter begins. Looking for nonce in: Digest cnonce="a",
        // nonce="b" skips the hit inside cnonce and returns b.
        const bool starts = pos == 0 || header[pos - 1] == ' ' || header[pos - 1] == ',';
        pos += key.size() + 1;
        if (!starts) continue;
        if (pos < header.size() && header[pos] == '"') {
            const auto close = header.find('"', pos + 1);
            // Without a closing quote the value runs to the end of the header.
            return header.substr(pos + 1, close == std::string::npos ? std::string::npos : close - pos - 1);
        }
        const auto end = header.find(',', pos);
        return common::trim(header.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    }
    return {};
}

std::string fill_door(std::string path, int door) {
    const std::string d = std::to_string(door);
    // The search resumes behind the digits just inserted. For door 2, "output{door}=OUT{door}_SOS"
    // becomes "output2=OUT2_SOS".
    for (auto at = path.find("{door}"); at != std::string::npos; at = path.find("{door}", at + d.size()))
        path.replace(at, 6, d);
    return path;
}

int int_of(const ordered_json& entry, const char* key, int fallback) {
    const auto it = entry.find(key);
    if (it == entry.end()) return fallback;
    if (it->is_number_integer()) return it->get<int>();
    if (it->is_string()) {
        try {
            // Text without a leading number and numbers too large for an int throw different
            // exceptions, both derived from logic_error, so "abc" and "99999999999" each give the
            // fallback.
            return std::stoi(it->get<std::string>());
        } catch (const std::logic_error&) {
            // Not a whole number: the fallback.
        }
    }
    return fallback;
}

FanvilController::Config config_of(const ordered_json& e) {
    FanvilController::Config c;
    c.ip = common::field_text(e, "ip");
    c.port = int_of(e, "port", 80);
    // For the user name and the password the presence of the key decides, not its content: the
    // default is meant for entries that lack the key.
    c.username = e.contains("username") ? common::field_text(e, "username") : "admin";
    c.password = e.contains("password") ? common::field_text(e, "password") : door_default_password();
    c.name = common::field_text(e, "name", c.ip);
    // At least 1, because open_door clamps to the range 1 to door_count and std::clamp is
    // undefined when the upper bound is below the lower.
    c.door_count = std::max(1, int_of(e, "door_count", 1));
    // The id is the registry key. Entries without one are keyed by their address, which is why the
    // address is read first.
    c.device_id = common::field_text(e, "id", c.ip);
    c.sip_ext = common::field_text(e, "sip_ext");
    c.rtsp_url = common::field_text(e, "rtsp_url");
    c.go2rtc_url = common::field_text(e, "go2rtc_url");
    while (!c.go2rtc_url.empty() && c.go2rtc_url.back() == '/') c.go2rtc_url.pop_back();
    c.go2rtc_stream = common::field_text(e, "go2rtc_stream");
    c.snapshot_path = common::field_text(e, "snapshot_path");
    c.dtmf_code = common::field_text(e, "dtmf_code", "#");
    return c;
}

}  // namespace

std::string door_default_password() {
    return common::env_str("QIV_DOOR_DEFAULT_PASSWORD", "pevro");
}

FanvilController::FanvilController(Config config) : cfg_(std::move(config)) {
    // A configured path takes the place of a remembered one, so it is tried first; a later success
    // with another path replaces it here but not in the configuration.
    if (!cfg_.snapshot_path.empty()) last_snapshot_path_ = cfg_.snapshot_path;
}

// Sends one GET, or two when the first is answered with 401. The second carries the Digest login
// computed from the challenge, and its result is returned whatever its status.
DoorHttpResult FanvilController::request(const std::string& path, bool whole_uri) {
    const std::string key = cfg_.ip + ":" + std::to_string(cfg_.port);
    // The station's address and nothing more: a stored value never adds a path, a user or a
    // second host to a request that carries the station's login.
    const auto built = common::device_url(cfg_.ip, path, cfg_.port);
    if (!built) return {false, 0, "not a device address", {}};
    const std::string& url = *built;
    common::HttpOptions opts;
    opts.timeout = std::chrono::milliseconds(static_cast<long>(cfg_.timeout * 1000));
    opts.bypass_proxy = true;
    opts.headers = {{"User-Agent", USER_AGENT}};
    const bool digest_known = is_digest_station(key);
    // A station known to use Digest gets the first request without a login. That request only
    // fetches a new challenge, since no nonce is kept between calls.
    if (!digest_known)
        opts.headers.emplace_back("Authorization",
                                  "Basic " + common::base64_encode(cfg_.username + ":" + cfg_.password));
    auto answer = [](const common::HttpResponse& r) {
        // Status 0 means that no HTTP answer came, so the transport's error text is the reason.
        if (r.status == 0) return DoorHttpResult{false, 0, r.error, {}};
        if (r.ok()) return DoorHttpResult{true, r.status, r.body, r.header("Content-Type")};
        return DoorHttpResult{false, r.status, "HTTP " + std::to_string(r.status), r.header("Content-Type")};
    };
    auto r = common::http_get(url, opts);
    if (r.status != 401) return answer(r);
    const std::string challenge = r.header("WWW-Authenticate");
    const std::string realm = challenge_param(challenge, "realm");
    const std::string nonce = challenge_param(challenge, "nonce");
    if (realm.empty() || nonce.empty()) return {false, 401, "Digest: missing realm/nonce", {}};
    remember_digest_station(key);
    // With `whole_uri` false, "/fcgi/do?action=OpenDoor" is hashed as "/fcgi/do"; a path without a
    // query stays whole. The same text has to go into ha2 and the uri field, as the station
    // computes its own hash to compare.
    const std::string uri = whole_uri ? path : path.substr(0, path.find('?'));
    const std::string ha1 = common::md5_hex(cfg_.username + ":" + realm + ":" + cfg_.password);
    const std::string ha2 = common::md5_hex("GET:" + uri);
    // The Digest form without qop, so no client nonce or request counter is sent.
    const std::string response = common::md5_hex(ha1 + ":" + nonce + ":" + ha2);
    opts.headers = {
        {"User-Agent", USER_AGENT},
        {"Authorization", "Digest username=\"" + cfg_.username + "\", realm=\"" + realm + "\", nonce=\"" +
                              nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\""}};
    return answer(common::http_get(url, opts));
}

bool FanvilController::open_door(int door_num) {
    // Held during the HTTP attempts too, so two openings of one station run one after the other;
    // it also guards the remembered path.
    std::lock_guard lk(door_mu_);
    // A number out of range is moved to the nearest door: with two doors, 0 opens door 1 and 5
    // opens door 2.
    const int door = std::clamp(door_num, 1, cfg_.door_count);
    std::vector<std::string> paths;
    if (last_door_path_) paths.push_back(fill_door(*last_door_path_, door));
    for (const char* p : DOOR_PATHS) {
        const std::string filled = fill_door(p, door);
        // Compared after filling in the number, so the remembered form is not requested a second
        // time.
        if (std::find(paths.begin(), paths.end(), filled) == paths.end()) paths.push_back(filled);
    }
    for (const auto& path : paths) {
        const auto r = request(path, false);
        if (r.ok || r.status == 200) {
            // Kept with its placeholder so another door number reuses the same form.
            for (const char* p : DOOR_PATHS)
                if (fill_door(p, door) == path) last_door_path_ = p;
            common::log("🚪 Fanvil " + cfg_.ip + ": door " + std::to_string(door) + " opened via " + path +
                        " (HTTP " + std::to_string(r.status) + ")");
            return true;
        }
    }
    common::log("⚠️ Fanvil " + cfg_.ip + ": all door paths failed");
    return false;
}

bool FanvilController::send_dtmf_open(SIPClient& client, const std::string& dtmf_code) {
    if (!client.current_call()) {
        common::log("⚠️ Fanvil " + cfg_.ip + ": no active call for DTMF");
        return false;
    }
    return client.send_dtmf_info(dtmf_code);
}

std::optional<std::pair<std::string, std::string>> FanvilController::fetch_snapshot() {
    std::vector<std::string> paths;
    {
        // Held just for the copy, unlike the door lock, so several snapshots of one station can be
        // fetched at once.
        std::lock_guard lk(snap_mu_);
        if (last_snapshot_path_) paths.push_back(*last_snapshot_path_);
    }
    for (const char* p : SNAPSHOT_PATHS)
        if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.emplace_back(p);
    for (const auto& path : paths) {
        const auto r = request(path, true);
        if (!r.ok || r.text.empty()) continue;
        // A body that is not labelled as an image must exceed 800 bytes: 500 bytes of text/html
        // are skipped, while 40000 bytes without a type are taken and returned as image/jpeg.
        if (r.content_type.find("image") == std::string::npos && r.text.size() <= 800) continue;
        {
            std::lock_guard lk(snap_mu_);
            last_snapshot_path_ = path;
        }
        return std::make_pair(r.text, r.content_type.empty() ? std::string("image/jpeg") : r.content_type);
    }
    return std::nullopt;
}

ordered_json FanvilController::test_connection() {
    const auto r = request("/", true);
    ordered_json out;
    // Any HTTP status counts as reachable, even 401 or 404; only status 0 does not.
    out["reachable"] = r.ok || r.status > 0;
    out["status"] = r.status;
    out["ip"] = cfg_.ip;
    out["port"] = cfg_.port;
    out["name"] = cfg_.name;
    // Runs the full snapshot search, so a success also sets the path that later snapshots try
    // first.
    out["snapshot_ok"] = fetch_snapshot().has_value();
    return out;
}

ordered_json FanvilController::to_dict(bool include_secret) const {
    ordered_json d;
    d["id"] = cfg_.device_id;
    d["name"] = cfg_.name;
    d["ip"] = cfg_.ip;
    d["port"] = cfg_.port;
    d["username"] = cfg_.username;
    d["door_count"] = cfg_.door_count;
    d["sip_ext"] = cfg_.sip_ext;
    d["rtsp_url"] = cfg_.rtsp_url;
    d["go2rtc_url"] = cfg_.go2rtc_url;
    d["go2rtc_stream"] = cfg_.go2rtc_stream;
    d["snapshot_path"] = cfg_.snapshot_path;
    d["dtmf_code"] = cfg_.dtmf_code;
    // In clear, whereas load_from_file expects Base64: a list meant for the devices file needs its
    // passwords encoded first.
    if (include_secret) d["password"] = cfg_.password;
    return d;
}

void FanvilManager::load_from_config(const ordered_json& list) {
    // Built aside and swapped in at the end, so a lookup sees either the old list or the new one,
    // never a partial one.
    std::vector<std::pair<std::string, std::shared_ptr<FanvilController>>> fresh;
    if (list.is_array())
        for (const auto& e : list) {
            if (!e.is_object() || common::field_text(e, "ip").empty()) continue;
            if (!common::is_device_address(common::field_text(e, "ip"))) {
                // The JSON dump escapes quotes and control characters, so a damaged value cannot
                // break up the log line.
                common::log("⚠️ Fanvil station skipped, its stored address is no device address: " +
                            ordered_json(common::log_excerpt(common::field_text(e, "ip"), 64)).dump());
                continue;
            }
            auto c = std::make_shared<FanvilController>(config_of(e));
            const std::string key = c->config().device_id;
            // A repeated id replaces the earlier station but keeps its place: ids A, B, A leave
            // the second A first, then B. The place matters because an empty address selects the
            // front station.
            const auto same =
                std::find_if(fresh.begin(), fresh.end(), [&](auto& p) { return p.first == key; });
            if (same != fresh.end())
                same->second = std::move(c);
            else
                fresh.emplace_back(key, std::move(c));
        }
    std::lock_guard lk(mu_);
    devices_ = std::move(fresh);
}

void FanvilManager::load_from_file(const std::filesystem::path& path) {
    // The list is swapped as the last step of load_from_config, so an exception before that leaves
    // the old stations registered.
    try {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            load_from_config(ordered_json::array());
            return;
        }
        ordered_json list = read_devices_file(path);
        for (auto& e : list) {
            if (!e.is_object()) continue;
            const auto it = e.find("password");
            if (it == e.end() || !it->is_string() || it->get<std::string>().empty()) continue;
            // A value that does not decode stays as stored and is then used as the password
            // itself.
            if (auto clear = common::base64_decode(it->get<std::string>())) *it = *clear;
        }
        load_from_config(list);
    } catch (const std::exception& err) {
        common::log(std::string("❌ Fanvil load error: ") + err.what());
    }
}

std::size_t FanvilManager::size() const {
    std::lock_guard lk(mu_);
    return devices_.size();
}

std::vector<std::pair<std::string, std::string>> FanvilManager::streams() const {
    std::vector<std::pair<std::string, std::string>> out;
    // get_all locks the mutex itself; it is not recursive, so it must not be held here.
    for (const auto& c : get_all())
        if (!c->config().rtsp_url.empty() && !c->config().go2rtc_stream.empty())
            out.emplace_back(c->config().go2rtc_stream, c->config().rtsp_url);
    return out;
}

std::shared_ptr<FanvilController> FanvilManager::get_device(const std::string& ip_or_id) const {
    std::lock_guard lk(mu_);
    // All ids are checked before any address, so an id wins over another station's equal address.
    for (const auto& [id, c] : devices_)
        if (id == ip_or_id) return c;
    for (const auto& [id, c] : devices_)
        if (c->config().ip == ip_or_id) return c;
    return nullptr;
}

std::shared_ptr<FanvilController> FanvilManager::match_by_caller(const std::string& caller) const {
    // A caller of the form sip:101@host:5060 with a dotted numeric host gives extension 101 and
    // the host without its port. With such a host but no leading "sip:", only the address is
    // compared; without one, the whole text is taken as the extension.
    std::string ext = caller, ip;
    static const auto dotted = [](const std::string& s) {
        // Tests the shape only, digits and exactly three dots, not the range of the numbers.
        return !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos &&
               std::count(s.begin(), s.end(), '.') == 3;
    };
    const auto at = caller.find('@');
    if (at != std::string::npos) {
        std::string host = caller.substr(at + 1);
        host = host.substr(0, host.find_first_of(":;>"));
        if (dotted(host)) {
            ip = host;
            if (caller.starts_with("sip:"))
                ext = caller.substr(4, at - 4);
            else
                ext.clear();
        }
    }
    std::lock_guard lk(mu_);
    for (const auto& [id, c] : devices_)
        if ((!ext.empty() && c->config().sip_ext == ext) || (!ip.empty() && c->config().ip == ip)) return c;
    // Finds a station whose sip_ext is the complete caller text, which the first pass misses when
    // the extension was cut out or cleared above.
    for (const auto& [id, c] : devices_)
        if (!caller.empty() && c->config().sip_ext == caller) return c;
    return nullptr;
}

std::vector<std::shared_ptr<FanvilController>> FanvilManager::get_all() const {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<FanvilController>> out;
    for (const auto& [id, c] : devices_) out.push_back(c);
    return out;
}

std::shared_ptr<FanvilController> FanvilManager::pick(const std::string& ip) const {
    // An unknown address gives null; the first station stands in only for an empty one.
    if (!ip.empty()) return get_device(ip);
    std::lock_guard lk(mu_);
    return devices_.empty() ? nullptr : devices_.front().second;
}

bool FanvilManager::open_door(const std::string& ip, int door_num) {
    auto c = pick(ip);
    if (!c) {
        common::log("⚠️ Fanvil device not found: " + (ip.empty() ? std::string("(none)") : ip));
        return false;
    }
    return c->open_door(door_num);
}

void FanvilManager::open_door_async(const std::string& ip, int door, std::function<void(bool ok)> done) {
    // Chosen now rather than in the job, so a reload while the job waits does not change which
    // station opens.
    auto c = pick(ip);
    if (!c) {
        common::log("⚠️ Fanvil device not found: " + (ip.empty() ? std::string("(none)") : ip));
        // Here `done` runs in the caller's thread, before this function returns.
        if (done) done(false);
        return;
    }
    // The client outlives its job even when a reload drops it from the registry.
    const auto posted = door_jobs_.post([c, door, done] {
        const bool ok = c->open_door(door);
        if (done) done(ok);
    });
    // A refused job never runs, so the failure has to be reported from here.
    if (posted == runtime::JobQueue::Posted::refused && done) done(false);
}

std::optional<bool> FanvilManager::send_dtmf_open(const std::string& ip, const std::string& code,
                                                  SIPClient& client) {
    auto c = pick(ip);
    // Kept apart from false, which means that the station exists but there was no call or the
    // digits were not sent.
    if (!c) return std::nullopt;
    return c->send_dtmf_open(client, code);
}

ordered_json FanvilManager::to_list(bool include_secret) const {
    ordered_json out = ordered_json::array();
    for (const auto& c : get_all()) out.push_back(c->to_dict(include_secret));
    return out;
}

}  // namespace qiv::telephony
