// The SIP routes' table, the call state read back from the backend's files, and the readings and
// answers the SIP route files share.
#include "web/devices/sip_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/sip_routes_internal.hpp"

namespace qiv::web::devices {

namespace sip_detail {

namespace {

// Age in seconds beyond which mqtt_status() no longer believes a recorded "connected".
constexpr double kStaleAfterSeconds = 90;

// The two wideband codecs; the comparison ignores case, so "opus" counts too.
bool is_hd_codec(const std::string& codec) {
    const std::string c = common::to_upper(codec);
    return c == "G722" || c == "OPUS";
}

}  // namespace

// Stands in when the settings hold no codec list. The order counts: status() shows the first entry
// while no codec is reported.
ordered_json default_codecs() {
    return ordered_json::array({"G722", "PCMU", "PCMA"});
}

Response answer(ordered_json body, int status) {
    return Response::json(body, status);
}
Response failure(const std::string& error, int status) {
    return answer({{"success", false}, {"error", error}}, status);
}
Response not_logged_in() {
    return failure("not_logged_in", 401);
}

// A file the backend writes; nullopt when missing or not JSON.
std::optional<ordered_json> read_doc(const fs::path& path) {
    const auto text = common::read_file(path);
    if (!text) return std::nullopt;
    return common::parse_json(*text);
}

// Gives a shared null for a missing key or a value that is not an object, so lookups can be nested
// without checks. The result refers into `obj`, so it must not be kept longer than `obj` lives.
const ordered_json& member(const ordered_json& obj, const char* key) {
    static const ordered_json none;
    if (!obj.is_object()) return none;
    const auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

// Text of a string or number member, trimmed; empty otherwise (booleans too, unlike common::json_text).
std::string text_of(const ordered_json& v) {
    if (v.is_string()) return common::trim(v.get<std::string>());
    if (v.is_number()) return v.dump();
    return "";
}

// The fallback applies only to null, arrays and objects. A string outside the four accepted words
// is false even when the fallback is true.
bool flag(const ordered_json& v, bool fallback) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        const std::string t = common::to_lower(common::trim(v.get<std::string>()));
        return t == "1" || t == "true" || t == "yes" || t == "on";
    }
    return fallback;
}

// An empty array is kept as it is; only a value that is not an array gets the fallback.
ordered_json list_or(const ordered_json& v, ordered_json fallback) {
    return v.is_array() ? v : std::move(fallback);
}

// [server, extension, password] of `sip_account`, missing cells empty.
std::vector<std::string> sip_account(const ordered_json& settings) {
    // Three cells exist whatever the settings hold, so callers can index them unchecked. Strings
    // are kept untrimmed, which leaves trimming to the caller; a numeric extension 101 becomes
    // "101".
    std::vector<std::string> cells(3);
    const auto& account = member(settings, "sip_account");
    if (account.is_array())
        for (std::size_t i = 0; i < 3 && i < account.size(); ++i)
            cells[i] = account[i].is_string() ? account[i].get<std::string>() : text_of(account[i]);
    return cells;
}

// The console's own extension, also looked for under SIP.sip_account.
std::string own_extension(const ordered_json& settings) {
    std::string ext = common::trim(sip_account(settings)[1]);
    if (ext.empty()) ext = common::trim(sip_account(member(settings, "SIP"))[1]);
    return ext;
}

// A missing, malformed or non-object body becomes an empty object, so handlers deal with absent
// fields only.
ordered_json body_object(const Request& req) {
    auto body = req.json_body();
    return body && body->is_object() ? *body : ordered_json::object();
}

// Merges the backend's file into the members and answers from the result. Each key the file holds
// overwrites its member; a key it lacks keeps the last known value, which may come from
// handle_set_status. The remaining fields are not remembered and come from the file at each call.
ordered_json SipRoutes::status() {
    const auto file = read_doc(support("sip_status.json"));
    const ordered_json rec = file && file->is_object() ? *file : ordered_json::object();
    ordered_json out = {{"success", true}};
    {
        std::lock_guard lk(mu_);
        // The contains() test is required: operator[] on a const object with a missing key is
        // undefined in nlohmann::json.
        if (rec.contains("registered")) registered_ = flag(rec["registered"], false);
        if (rec.contains("in_call")) in_call_ = flag(rec["in_call"], false);
        if (rec.contains("call_info")) call_info_ = common::json_text(rec["call_info"]);
        out["registered"] = registered_;
        out["in_call"] = in_call_;
        out["call_info"] = call_info_;
    }
    out["peer_ip"] = common::json_text(member(rec, "peer_ip"));
    std::string codec = common::json_text(member(rec, "codec"));
    const auto& hd = member(rec, "is_hd");
    // The backend's own boolean wins; the codec name decides only when there is none.
    bool is_hd = hd.is_boolean() ? hd.get<bool>() : is_hd_codec(codec);
    // With no codec reported, the first one configured is shown and is_hd follows it, whatever the
    // file said: ["PCMA", "G722"] gives PCMA and false. An absent list falls back to G722 and
    // true, while an empty list gives no codec and false.
    if (codec.empty()) {
        const auto cfg = settings().value_or(ordered_json::object());
        const auto codecs = list_or(member(cfg, "sip_codecs"), default_codecs());
        codec = codecs.empty() ? std::string() : common::json_text(codecs.front());
        is_hd = is_hd_codec(codec);
    }
    out["codec"] = codec;
    out["is_hd"] = is_hd;
    out["music_playing"] = flag(member(rec, "music_playing"), false);
    // Null is turned into an empty string; other values pass through with their type.
    out["fanvil_id"] = member(rec, "fanvil_id").is_null() ? ordered_json("") : member(rec, "fanvil_id");
    return out;
}

// Reads the connection state the backend left on disk and distrusts it when it is old. Without a
// usable file the answer is disconnected but not stale, since there is no old reading to speak of.
ordered_json SipRoutes::mqtt_status() const {
    const auto file = read_doc(support("mqtt_status.json"));
    if (!file || !file->is_object()) return {{"success", true}, {"connected", false}, {"stale", false}};
    bool connected = flag(member(*file, "connected"), false);
    bool stale = false;
    // Without a positive timestamp the age is unknown and the recorded flag is taken as it stands.
    if (const auto ts = common::number_value(member(*file, "timestamp")); ts && *ts > 0) {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // Written at 1000 and read at 1091, the record is 91 seconds old: stale, and reported as
        // disconnected even if it says otherwise. At exactly 90 seconds it still counts.
        if (now - *ts > kStaleAfterSeconds) {
            stale = true;
            connected = false;
        }
    }
    return {{"success", true}, {"connected", connected}, {"stale", stale}};
}

// Turns the G_ext entries of the settings into name, number and extensions. Unreadable settings
// are an error with an empty list, whereas readable settings without a usable group yield the
// default one below.
ordered_json SipRoutes::groups() const {
    std::string error;
    const auto cfg = settings(&error);
    if (!cfg) return {{"success", false}, {"error", error}, {"groups", ordered_json::array()}};
    ordered_json out = ordered_json::array();
    if (const auto& list = member(*cfg, "G_ext"); list.is_array()) {
        for (const auto& g : list) {
            // A malformed entry is skipped, so it does not cost the other groups.
            if (!g.is_object()) continue;
            const auto name = member(g, "G.Name");
            const auto number = member(g, "G.No");
            out.push_back({{"name", name.is_null() ? ordered_json("گروه") : name},
                           {"number", number.is_null() ? ordered_json("") : number},
                           {"extensions", list_or(member(g, "Extension.List"), ordered_json::array())}});
        }
    }
    // Guarantees at least one group in a successful answer, here number 600 without extensions.
    if (out.empty())
        out.push_back(
            {{"name", "گروه پیجینگ اصلی"}, {"number", "600"}, {"extensions", ordered_json::array()}});
    return {{"success", true}, {"groups", out}};
}

// Tells which SIP video streams go2rtc has configured, by searching its configuration text for the
// stream names. A feature not offered, an unreadable file and an exception all give the same "off"
// answer.
ordered_json SipRoutes::mse_status() const {
    ordered_json off = {{"available", false}, {"stream", ""}, {"self_stream", ""}};
    try {
        // Both hooks may be unset, and calling an empty std::function throws, so each is tested
        // before its call.
        if (!ctx_->sip_video_offered || !ctx_->sip_video_offered() || !ctx_->go2rtc_config_path) return off;
        const auto text = common::read_file(ctx_->go2rtc_config_path());
        if (!text) return off;
        const bool peer = text->find("sip_peer:") != std::string::npos;
        const bool self = text->find("sip_self:") != std::string::npos;
        // The two streams are independent: with only sip_self present, available is false while
        // self_stream is still filled.
        return {
            {"available", peer}, {"stream", peer ? "sip_peer" : ""}, {"self_stream", self ? "sip_self" : ""}};
    } catch (const std::exception&) {
        return off;
    }
}

// A router handler that calls `route` of `routes` and holds them: the routes live as long as the
// router.
core::Handler bound(const std::shared_ptr<SipRoutes>& routes, Response (SipRoutes::*route)(Request&)) {
    // shared_ptr has no ->* operator, hence the get().
    return [routes, route](Request& req) { return (routes.get()->*route)(req); };
}

// `self` must own this very object, because the handlers keep copies of it and call through them
// later.
void SipRoutes::register_routes(core::Router& router, const std::shared_ptr<SipRoutes>& self) {
    // Reads of small files answer at once; anything that publishes may wait on the broker (a
    // broker that is down costs a connect attempt), and the hang-up ends senders.
    const core::SlowRoute slow{.max_pending = 4};

    router.get("/api/mqtt/status", bound(self, &SipRoutes::handle_mqtt_status));
    router.get("/api/sip/video/mse_status", bound(self, &SipRoutes::handle_mse_status));

    router.get("/api/sip/status", bound(self, &SipRoutes::handle_status));
    router.post("/api/sip/status", bound(self, &SipRoutes::handle_set_status));

    router.slow("POST", "/api/sip/message", slow, bound(self, &SipRoutes::handle_send_message));
    router.get("/api/sip/messages", bound(self, &SipRoutes::handle_messages));

    router.get("/api/sip/ring_volume", bound(self, &SipRoutes::handle_ring_volume));
    router.slow("POST", "/api/sip/ring_volume", slow, bound(self, &SipRoutes::handle_set_ring_volume));

    router.get("/api/sip/settings", bound(self, &SipRoutes::handle_settings));
    router.slow("POST", "/api/sip/settings", slow, bound(self, &SipRoutes::handle_save_settings));

    router.get("/api/sip/ringtones", bound(self, &SipRoutes::handle_ringtones));

    // Placing and answering calls needs a session (the kiosk logs in by itself): otherwise any
    // host on the LAN could make the console dial or page the building.
    router.slow("POST", "/api/sip/call", slow, bound(self, &SipRoutes::handle_call));
    router.slow("POST", "/api/sip/answer", slow, bound(self, &SipRoutes::handle_answer));
    router.slow("POST", "/api/sip/hangup", slow, bound(self, &SipRoutes::handle_hangup));

    router.get("/api/sip/volume", bound(self, &SipRoutes::handle_volume));
    router.slow("POST", "/api/sip/volume", slow, bound(self, &SipRoutes::handle_set_volume));

    router.slow("POST", "/api/sip/p2p_call", slow, bound(self, &SipRoutes::handle_p2p_call));

    router.slow("POST", "/api/sip/play_music", slow, bound(self, &SipRoutes::handle_play_music));
    router.slow("POST", "/api/sip/stop_music", slow, bound(self, &SipRoutes::handle_stop_music));
    router.slow("POST", "/api/sip/mute_remote", slow, bound(self, &SipRoutes::handle_mute_remote));

    router.get("/api/sip/groups", bound(self, &SipRoutes::handle_groups));
}

Response SipRoutes::handle_mqtt_status(Request&) {
    try {
        return answer(mqtt_status());
    } catch (const std::exception& e) {
        // Keeps `connected` in the error answer, so a client reading that field sees false rather
        // than nothing.
        return answer({{"success", false}, {"connected", false}, {"error", e.what()}});
    }
}

Response SipRoutes::handle_mse_status(Request&) {
    return answer(mse_status());
}

Response SipRoutes::handle_status(Request&) {
    try {
        return answer(status());
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

// Replaces all three members at once: a field missing from the body is reset to false or empty,
// not left alone. The values last only until status() finds the same keys in sip_status.json.
Response SipRoutes::handle_set_status(Request& req) {
    try {
        const auto body = body_object(req);
        // Taken after the body is parsed, so a large request does not hold up status() or
        // hangup().
        std::lock_guard lk(mu_);
        registered_ = flag(member(body, "registered"), false);
        in_call_ = flag(member(body, "in_call"), false);
        call_info_ = common::json_text(member(body, "call_info"));
        return answer({{"success", true}});
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

Response SipRoutes::handle_groups(Request&) {
    try {
        return answer(groups());
    } catch (const std::exception& e) {
        // The error answer carries an empty list, so the client can go through `groups` in either
        // case.
        return answer({{"success", false}, {"error", e.what()}, {"groups", ordered_json::array()}});
    }
}

}  // namespace sip_detail

using namespace sip_detail;

// Reduces a value to a whole level from 0 to 100, or -1 for anything negative. nullopt means that
// it is no number at all; booleans are refused outright, so true does not become level 1.
std::optional<int> sip_volume_level(const ordered_json& value) {
    if (value.is_boolean()) return std::nullopt;
    const auto d = common::number_value(value);
    if (!d) return std::nullopt;
    // The fraction goes before the sign test, so -0.5 gives 0 and -3 gives -1.
    const double whole = std::trunc(*d);
    if (whole < 0) return -1;
    // Capped while still a double, so a huge number becomes 100 instead of overflowing the cast.
    return static_cast<int>(std::min(whole, 100.0));
}

// Offers the lookup to callers outside sip_detail, with the same fallback to the SIP section.
std::string sip_own_extension(const ordered_json& settings) {
    return own_extension(settings);
}

void register_sip_routes(core::Router& router, std::shared_ptr<const SipRoutesContext> ctx) {
    // One object serves every route, so they share the call state and its lock. It is passed
    // twice, as the object and as its owner; the handlers' copies keep it alive once this local
    // pointer is gone.
    auto routes = std::make_shared<SipRoutes>(std::move(ctx));
    routes->register_routes(router, routes);
}

}  // namespace qiv::web::devices
