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
#include "common/store_file.hpp"
#include "common/text.hpp"
#include "telephony/baresip_engine.hpp"
#include "telephony/sip_account_fields.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"

namespace qiv::web::devices {

namespace {

namespace fs = std::filesystem;
using core::Request;
using core::Response;
using nlohmann::ordered_json;

constexpr double kStaleAfterSeconds = 90;
constexpr std::size_t kMessagesShown = 50;
constexpr std::size_t kBodyLimit = 2000;  // characters of a text
constexpr int kDefaultRingVolume = 80;
constexpr const char* kSelfViewDevice = "x11grab,:22.0";
constexpr const char* kPublishFailed = "mqtt_publish_failed";

ordered_json default_codecs() {
    return ordered_json::array({"G722", "PCMU", "PCMA"});
}

Response answer(ordered_json body, int status = 200) {
    return Response::json(body, status);
}
Response failure(const std::string& error, int status = 200) {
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

bool flag(const ordered_json& v, bool fallback) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        const std::string t = common::to_lower(common::trim(v.get<std::string>()));
        return t == "1" || t == "true" || t == "yes" || t == "on";
    }
    return fallback;
}

ordered_json list_or(const ordered_json& v, ordered_json fallback) {
    return v.is_array() ? v : std::move(fallback);
}

int ring_volume_of(const ordered_json& settings) {
    return common::clamped_percent(member(settings, "sip_ring_volume")).value_or(kDefaultRingVolume);
}

// [server, extension, password] of `sip_account`, missing cells empty.
std::vector<std::string> sip_account(const ordered_json& settings) {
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

bool is_hd_codec(const std::string& codec) {
    const std::string c = common::to_upper(codec);
    return c == "G722" || c == "OPUS";
}

class SipRoutes {
public:
    explicit SipRoutes(std::shared_ptr<const SipRoutesContext> ctx) : ctx_(std::move(ctx)) {}

    // Every handler holds `self`: the routes live as long as the router.
    void register_routes(core::Router& router, const std::shared_ptr<SipRoutes>& self);

private:
    bool logged_in(Request& req) const { return ctx_->require_login && ctx_->require_login(req); }
    fs::path support(const char* name) const { return ctx_->support_dir / name; }
    std::string console_name() const { return ctx_->console_name ? ctx_->console_name() : std::string(); }
    // The record; {} when missing, nullopt (with `error`) when unreadable.
    std::optional<ordered_json> settings(std::string* error = nullptr) const {
        std::string e;
        auto rec = ctx_->read_settings ? ctx_->read_settings(&e) : std::nullopt;
        if (error) *error = e;
        return rec;
    }
    bool publish(const std::string& topic, const ordered_json& payload, bool retain = false) const {
        const bool sent = ctx_->publish && ctx_->publish(topic, common::dumps(payload), retain);
        if (!sent) common::log("⚠️ " + topic + " not published");
        return sent;
    }
    bool publish_call(const ordered_json& command) const {
        return publish("qiv/sip/call", ordered_json::array({console_name(), command}));
    }
    static ordered_json call_command(const std::string& action, const std::string& number) {
        return ordered_json::array({action, number, "1", 100, 100, "0"});
    }

    ordered_json status();
    ordered_json mqtt_status() const;
    ordered_json settings_view() const;
    Response save_settings(const ordered_json& body) const;
    Response ring_volume_post(const ordered_json& body) const;
    Response dial(const ordered_json& body) const;
    Response hangup();
    Response volume_post(const ordered_json& body) const;
    ordered_json groups() const;
    ordered_json mse_status() const;

    // The routes' handlers.
    Response handle_mqtt_status(Request& req);
    Response handle_mse_status(Request& req);
    Response handle_status(Request& req);
    Response handle_set_status(Request& req);
    Response handle_send_message(Request& req);
    Response handle_messages(Request& req);
    Response handle_ring_volume(Request& req);
    Response handle_set_ring_volume(Request& req);
    Response handle_settings(Request& req);
    Response handle_save_settings(Request& req);
    Response handle_ringtones(Request& req);
    Response handle_call(Request& req);
    Response handle_answer(Request& req);
    Response handle_hangup(Request& req);
    Response handle_volume(Request& req);
    Response handle_set_volume(Request& req);
    Response handle_p2p_call(Request& req);
    Response handle_play_music(Request& req);
    Response handle_stop_music(Request& req);
    Response handle_mute_remote(Request& req);
    Response handle_groups(Request& req);

    std::shared_ptr<const SipRoutesContext> ctx_;
    std::mutex mu_;  // guards the in-memory status
    bool registered_ = false;
    bool in_call_ = false;
    std::string call_info_;
};

ordered_json SipRoutes::status() {
    const auto file = read_doc(support("sip_status.json"));
    const ordered_json rec = file && file->is_object() ? *file : ordered_json::object();
    ordered_json out = {{"success", true}};
    {
        std::lock_guard lk(mu_);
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
    bool is_hd = hd.is_boolean() ? hd.get<bool>() : is_hd_codec(codec);
    if (codec.empty()) {
        const auto cfg = settings().value_or(ordered_json::object());
        const auto codecs = list_or(member(cfg, "sip_codecs"), default_codecs());
        codec = codecs.empty() ? std::string() : common::json_text(codecs.front());
        is_hd = is_hd_codec(codec);
    }
    out["codec"] = codec;
    out["is_hd"] = is_hd;
    out["music_playing"] = flag(member(rec, "music_playing"), false);
    out["fanvil_id"] = member(rec, "fanvil_id").is_null() ? ordered_json("") : member(rec, "fanvil_id");
    return out;
}

ordered_json SipRoutes::mqtt_status() const {
    const auto file = read_doc(support("mqtt_status.json"));
    if (!file || !file->is_object()) return {{"success", true}, {"connected", false}, {"stale", false}};
    bool connected = flag(member(*file, "connected"), false);
    bool stale = false;
    if (const auto ts = common::number_value(member(*file, "timestamp")); ts && *ts > 0) {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (now - *ts > kStaleAfterSeconds) {
            stale = true;
            connected = false;
        }
    }
    return {{"success", true}, {"connected", connected}, {"stale", stale}};
}

ordered_json SipRoutes::settings_view() const {
    const auto cfg = settings().value_or(ordered_json::object());
    const auto account = sip_account(cfg);
    const auto text_or = [&](const char* key, const char* fallback) {
        const std::string t = text_of(member(cfg, key));
        return t.empty() ? std::string(fallback) : t;
    };
    ordered_json out = {
        {"success", true},
        {"server", account[0]},
        {"username", account[1]},
        {"password", account[2].empty() ? "" : "***"},
        {"sip_enabled", flag(member(cfg, "sip_enabled"), true)},
        {"ringtone", text_or("sip_ringtone", "ring.mp3")},
        {"codecs", list_or(member(cfg, "sip_codecs"), default_codecs())},
        {"noise_cancel", flag(member(cfg, "sip_noise_cancel"), false)},
        {"echo_cancel", flag(member(cfg, "sip_echo_cancel"), false)},
        {"auto_answer_intercom", flag(member(cfg, "auto_answer_intercom"), false)},
        {"auto_answer_paging", flag(member(cfg, "auto_answer_paging"), false)},
        {"intercom_numbers", list_or(member(cfg, "intercom_numbers"), ordered_json::array())},
        {"paging_numbers", list_or(member(cfg, "paging_numbers"), ordered_json::array())},
        {"dss_keys", list_or(member(cfg, "sip_dss_keys"), ordered_json::array())},
        {"ring_volume", ring_volume_of(cfg)},
        {"sip_engine", text_or("sip_engine", "baresip")},
        {"sip_audio_device", text_or("sip_audio_device", "alsa,plughw:0")},
        {"sip_local_ip", text_of(member(cfg, "sip_local_ip"))},
        {"p2p_enabled", flag(member(cfg, "p2p_enabled"), true)},
        {"p2p_auto_answer", flag(member(cfg, "p2p_auto_answer"), false)},
        {"sip_video_enabled", flag(member(cfg, "sip_video_enabled"), false)},
        {"sip_video_selfview", text_of(member(cfg, "sip_video_device")).rfind("x11grab", 0) == 0}};
    try {
        const auto caps = telephony::video_capabilities();
        out["video_available"] = caps.available;
        out["video_reason"] = caps.reason;
        out["video_can_send"] = caps.can_send;
    } catch (const std::exception&) {
        out["video_available"] = false;
        out["video_reason"] = "probe_failed";
        out["video_can_send"] = false;
    }
    return out;
}

// Values that reach the SIP agent's configuration: no line breaks or control characters, and an
// account the agent's account line takes as it is.
std::optional<std::string> bad_setting(const ordered_json& body) {
    const std::string password = text_of(member(body, "password"));
    if (auto fault =
            telephony::sip_account_fault(text_of(member(body, "server")), text_of(member(body, "username")),
                                         password == "***" ? "" : password))
        return fault;
    for (const char* key : {"ringtone", "sip_audio_device", "sip_local_ip"})
        if (common::contains_control(text_of(member(body, key)))) return key;
    for (const char* key : {"codecs", "intercom_numbers", "paging_numbers"}) {
        const auto& list = member(body, key);
        if (!list.is_array()) continue;
        for (const auto& v : list)
            if (!v.is_string() && !v.is_number())
                return key;
            else if (v.is_string() && common::contains_control(v.get<std::string>()))
                return key;
    }
    return std::nullopt;
}

Response SipRoutes::save_settings(const ordered_json& body) const {
    if (!body.is_object()) return failure("invalid_json", 400);
    if (const auto bad = bad_setting(body))
        return answer({{"success", false}, {"error", "invalid_value"}, {"detail", *bad}}, 400);
    std::string error;
    auto stored = settings(&error);
    // An unreadable record is not replaced by one that holds only the SIP members.
    if (!stored) return failure("config_unreadable: " + error, 500);
    ordered_json cfg = stored->is_object() ? *stored : ordered_json::object();

    std::string password = text_of(member(body, "password"));
    if (password == "***") password = sip_account(cfg)[2];
    const std::string server = text_of(member(body, "server"));
    const std::string username = text_of(member(body, "username"));
    cfg["sip_account"] = ordered_json::array({server, username, password});

    const auto text_or = [&](const char* key, const char* fallback) {
        const std::string t = text_of(member(body, key));
        return t.empty() ? std::string(fallback) : t;
    };
    cfg["sip_enabled"] = flag(member(body, "sip_enabled"), true);
    cfg["sip_ringtone"] = text_or("ringtone", "ring.mp3");
    cfg["sip_codecs"] = list_or(member(body, "codecs"), default_codecs());
    cfg["sip_noise_cancel"] = flag(member(body, "noise_cancel"), false);
    cfg["sip_echo_cancel"] = flag(member(body, "echo_cancel"), false);
    cfg["auto_answer_intercom"] = flag(member(body, "auto_answer_intercom"), false);
    cfg["auto_answer_paging"] = flag(member(body, "auto_answer_paging"), false);
    cfg["intercom_numbers"] = list_or(member(body, "intercom_numbers"), ordered_json::array());
    cfg["paging_numbers"] = list_or(member(body, "paging_numbers"), ordered_json::array());

    if (const auto& keys = member(body, "dss_keys"); keys.is_array()) {
        ordered_json kept = ordered_json::array();
        for (const auto& k : keys) {
            if (!k.is_object()) continue;
            const std::string number = text_of(member(k, "number"));
            if (number.empty()) continue;
            kept.push_back({{"label", text_of(member(k, "label"))}, {"number", number}});
        }
        cfg["sip_dss_keys"] = std::move(kept);
    }
    if (body.contains("ring_volume"))
        if (const auto v = common::clamped_percent(body["ring_volume"]);
            v && !body["ring_volume"].is_string())
            cfg["sip_ring_volume"] = *v;
    if (const auto engine = text_of(member(body, "sip_engine")); engine == "rezaze" || engine == "baresip")
        cfg["sip_engine"] = engine;
    if (const auto& dev = member(body, "sip_audio_device");
        dev.is_string() && !common::trim(dev.get<std::string>()).empty())
        cfg["sip_audio_device"] = common::trim(dev.get<std::string>());
    if (const auto& ip = member(body, "sip_local_ip"); ip.is_string())
        cfg["sip_local_ip"] = common::trim(ip.get<std::string>());
    for (const char* key : {"p2p_enabled", "p2p_auto_answer", "sip_video_enabled"})
        if (body.contains(key) && !body[key].is_null()) cfg[key] = flag(body[key], false);
    const bool selfview_given = body.contains("sip_video_selfview") && !body["sip_video_selfview"].is_null();
    if (selfview_given)
        cfg["sip_video_device"] = flag(body["sip_video_selfview"], false) ? kSelfViewDevice : "";

    if (!ctx_->save_settings || !ctx_->save_settings(cfg, &error))
        return failure("config_write_failed: " + error, 500);

    if (selfview_given && ctx_->regenerate_go2rtc) {
        try {
            const auto applied = ctx_->regenerate_go2rtc();
            if (!flag(member(applied, "success"), false))
                common::log("⚠️ go2rtc regen after self-view change failed: " +
                            common::json_text(member(applied, "error")));
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ go2rtc regen after self-view change failed: ") + e.what());
        }
    }

    // The backend reloads the account from the file; the password never goes over the broker.
    const ordered_json notice = {{"console_name", console_name()},
                                 {"server", server},
                                 {"username", username},
                                 {"password", password.empty() ? "" : "***"},
                                 {"ringtone", cfg["sip_ringtone"]},
                                 {"codecs", cfg["sip_codecs"]},
                                 {"noise_cancel", cfg["sip_noise_cancel"]},
                                 {"echo_cancel", cfg["sip_echo_cancel"]},
                                 {"auto_answer_intercom", cfg["auto_answer_intercom"]},
                                 {"auto_answer_paging", cfg["auto_answer_paging"]},
                                 {"intercom_numbers", cfg["intercom_numbers"]},
                                 {"paging_numbers", cfg["paging_numbers"]}};
    if (!publish("qiv/sip/settings", notice)) return failure(kPublishFailed);
    return answer({{"success", true}, {"message", "تنظیمات SIP ذخیره شد و SIP راهاندازی مجدد شد"}});
}

Response SipRoutes::ring_volume_post(const ordered_json& body) const {
    const int volume = common::clamped_percent(member(body, "volume")).value_or(kDefaultRingVolume);
    std::string error;
    auto cfg = settings(&error);
    if (!cfg) return failure("config_unreadable: " + error, 500);
    if (!cfg->is_object() || cfg->empty()) return failure("config_empty", 500);
    (*cfg)["sip_ring_volume"] = volume;
    if (!ctx_->save_settings || !ctx_->save_settings(*cfg, &error))
        return failure("config_write_failed: " + error, 500);
    if (!publish("qiv/sip/ring_volume", {{"volume", volume}, {"console_name", console_name()}}))
        return failure(kPublishFailed);
    return answer({{"success", true}, {"volume", volume}});
}

Response SipRoutes::dial(const ordered_json& body) const {
    const std::string number = text_of(member(body, "number"));
    if (const auto cfg = settings()) {
        const std::string own = own_extension(*cfg);
        if (!own.empty() && number == own)
            return failure("شماره مقصد نباید با داخلی خودتان یکسان باشد (جلوگیری از لوپ)", 400);
    }
    if (number.empty()) return failure("شماره وارد نشده");
    const std::string kind = text_of(member(body, "type")) == "paging" ? "paging" : "call";
    if (!publish_call(call_command(kind, number))) return failure(kPublishFailed);
    return answer({{"success", true}, {"message", "تماس با " + number + " در حال برقراری..."}});
}

Response SipRoutes::hangup() {
    bool sent = publish_call(call_command("discal", ""));
    sent = publish_call(call_command("bye", "")) && sent;
    sent = publish("qiv/sip/music", {{"console_name", console_name()}, {"action", "stop_music"}}) && sent;
    try {
        if (ctx_->stop_microphones) ctx_->stop_microphones();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ stopping microphone streams on hang-up failed: ") + e.what());
    }
    bool registered = false;
    {
        std::lock_guard lk(mu_);
        in_call_ = false;
        call_info_.clear();
        registered = registered_;
    }
    const fs::path file = support("sip_status.json");
    if (auto rec = read_doc(file); rec && rec->is_object()) {
        if (rec->contains("registered")) registered = flag((*rec)["registered"], registered);
        (*rec)["in_call"] = false;
        (*rec)["call_info"] = "";
        common::write_store(file, common::dumps(*rec));
    }
    const std::string ext = [&] {
        const auto cfg = settings();
        return cfg ? common::trim(sip_account(*cfg)[1]) : std::string();
    }();
    sent = publish("qiv/sip/status",
                   {{"console_name", console_name()},
                    {"sip_ext", ext},
                    {"registered", registered},
                    {"in_call", false},
                    {"call_info", ""},
                    {"codec", ""},
                    {"is_hd", false},
                    {"music_playing", false}},
                   true) &&
           sent;
    if (!sent) return failure(kPublishFailed);
    return answer({{"success", true}, {"message", "تماس قطع شد"}});
}

std::optional<int> level_from(const ordered_json& body, const char* key, const char* alias, bool& present,
                              bool& bad) {
    const ordered_json* v = common::json_field(body, key);
    if (!v) v = common::json_field(body, alias);
    if (!v) return std::nullopt;
    present = true;
    const auto level = sip_volume_level(*v);
    if (!level) bad = true;
    return level;
}

Response SipRoutes::volume_post(const ordered_json& body) const {
    bool present = false, bad = false;
    auto tx = level_from(body, "tx_volume", "tx", present, bad);
    auto rx = level_from(body, "rx_volume", "rx", present, bad);
    if (!present) {
        const ordered_json* v = common::json_field(body, "volume");
        const auto both = v ? sip_volume_level(*v) : std::optional<int>(100);
        if (!both) bad = true;
        tx = rx = both;
    }
    if (bad) return failure("invalid_volume");
    const int t = tx.value_or(-1), r = rx.value_or(-1);
    if (!publish_call(ordered_json::array({"volume", t, r}))) return failure(kPublishFailed);
    return answer(
        {{"success", true},
         {"message", "Volume تنظیم شد: TX=" + std::to_string(t) + "%, RX=" + std::to_string(r) + "%"},
         {"tx_volume", t},
         {"rx_volume", r}});
}

ordered_json SipRoutes::groups() const {
    std::string error;
    const auto cfg = settings(&error);
    if (!cfg) return {{"success", false}, {"error", error}, {"groups", ordered_json::array()}};
    ordered_json out = ordered_json::array();
    if (const auto& list = member(*cfg, "G_ext"); list.is_array()) {
        for (const auto& g : list) {
            if (!g.is_object()) continue;
            const auto name = member(g, "G.Name");
            const auto number = member(g, "G.No");
            out.push_back({{"name", name.is_null() ? ordered_json("گروه") : name},
                           {"number", number.is_null() ? ordered_json("") : number},
                           {"extensions", list_or(member(g, "Extension.List"), ordered_json::array())}});
        }
    }
    if (out.empty())
        out.push_back(
            {{"name", "گروه پیجینگ اصلی"}, {"number", "600"}, {"extensions", ordered_json::array()}});
    return {{"success", true}, {"groups", out}};
}

ordered_json SipRoutes::mse_status() const {
    ordered_json off = {{"available", false}, {"stream", ""}, {"self_stream", ""}};
    try {
        if (!ctx_->sip_video_offered || !ctx_->sip_video_offered() || !ctx_->go2rtc_config_path) return off;
        const auto text = common::read_file(ctx_->go2rtc_config_path());
        if (!text) return off;
        const bool peer = text->find("sip_peer:") != std::string::npos;
        const bool self = text->find("sip_self:") != std::string::npos;
        return {
            {"available", peer}, {"stream", peer ? "sip_peer" : ""}, {"self_stream", self ? "sip_self" : ""}};
    } catch (const std::exception&) {
        return off;
    }
}

ordered_json body_object(const Request& req) {
    auto body = req.json_body();
    return body && body->is_object() ? *body : ordered_json::object();
}

// A router handler that calls `route` of `routes` and holds them: the routes live as long as the
// router.
core::Handler bound(const std::shared_ptr<SipRoutes>& routes, Response (SipRoutes::*route)(Request&)) {
    return [routes, route](Request& req) { return (routes.get()->*route)(req); };
}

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

Response SipRoutes::handle_set_status(Request& req) {
    try {
        const auto body = body_object(req);
        std::lock_guard lk(mu_);
        registered_ = flag(member(body, "registered"), false);
        in_call_ = flag(member(body, "in_call"), false);
        call_info_ = common::json_text(member(body, "call_info"));
        return answer({{"success", true}});
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

Response SipRoutes::handle_send_message(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    const auto body = body_object(req);
    const std::string to = text_of(member(body, "to"));
    const std::string text = text_of(member(body, "body"));
    if (to.empty() || text.empty()) return failure("to_and_body_required", 400);
    if (!publish("qiv/sip/message_send", {{"to", to},
                                          {"body", common::utf8_substr(text, 0, kBodyLimit)},
                                          {"console_name", console_name()}}))
        return failure(kPublishFailed);
    return answer({{"success", true}});
}

Response SipRoutes::handle_messages(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    const auto file = read_doc(support("sip_messages.json"));
    ordered_json messages = ordered_json::array();
    if (file && file->is_array()) {
        const std::size_t from = file->size() > kMessagesShown ? file->size() - kMessagesShown : 0;
        for (std::size_t i = from; i < file->size(); ++i) messages.push_back((*file)[i]);
    }
    return answer({{"success", true}, {"messages", messages}});
}

Response SipRoutes::handle_ring_volume(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    int volume = kDefaultRingVolume;
    try {
        if (const auto cfg = settings()) volume = ring_volume_of(*cfg);
    } catch (const std::exception&) {
    }
    return answer({{"success", true}, {"volume", volume}});
}

Response SipRoutes::handle_set_ring_volume(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    return ring_volume_post(body_object(req));
}

Response SipRoutes::handle_settings(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    return answer(settings_view());
}

Response SipRoutes::handle_save_settings(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    const auto body = req.json_body();
    return save_settings(body.value_or(ordered_json()));
}

Response SipRoutes::handle_ringtones(Request&) {
    try {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(ctx_->alarm_dir)) {
            const std::string name = e.path().filename().string();
            const std::string lower = common::to_lower(name);
            for (const char* ext : {".mp3", ".wav", ".ogg", ".m4a"})
                if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ext) == 0 && e.is_regular_file())
                    names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return answer({{"success", true}, {"ringtones", names}});
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

Response SipRoutes::handle_call(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    return dial(body_object(req));
}

Response SipRoutes::handle_answer(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    if (!publish_call(call_command("call", ""))) return failure(kPublishFailed);
    return answer({{"success", true}, {"message", "تماس پاسخ داده شد"}});
}

Response SipRoutes::handle_hangup(Request&) {
    return hangup();
}

Response SipRoutes::handle_volume(Request&) {
    const auto file = read_doc(support("sip_volume.json")).value_or(ordered_json::object());
    const auto level = [&](const char* key) {
        const auto& v = member(file, key);
        return common::json_whole_as<int>(v).value_or(100);
    };
    return answer({{"success", true}, {"tx_volume", level("tx")}, {"rx_volume", level("rx")}});
}

Response SipRoutes::handle_set_volume(Request& req) {
    return volume_post(body_object(req));
}

Response SipRoutes::handle_p2p_call(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    const auto body = body_object(req);
    std::string ip = text_of(member(body, "target_ip"));
    if (ip.empty()) ip = text_of(member(body, "ip"));
    if (ip.empty()) return failure("target_ip_required", 400);
    int port = 5060;
    if (const auto* p = common::json_field(body, "target_port")) {
        const auto n = common::number_value(*p);
        if (!n || *n < 1 || *n > 65535) return failure("invalid_port");
        port = static_cast<int>(*n);
    }
    if (!publish("qiv/sip/p2p_call", {{"console_name", console_name()},
                                      {"target_ip", ip},
                                      {"target_port", port},
                                      {"extension", text_of(member(body, "extension"))}}))
        return failure(kPublishFailed);
    return answer({{"success", true}, {"target", ip + ":" + std::to_string(port)}});
}

Response SipRoutes::handle_play_music(Request& req) {
    const std::string path = text_of(member(body_object(req), "music_path"));
    if (path.empty()) return failure("مسیر موزیک مشخص نشده");
    if (!publish("qiv/sip/music", {{"console_name", console_name()},
                                   {"action", "play_music"},
                                   {"music_path", path},
                                   {"mute_remote", true}}))
        return failure(kPublishFailed);
    return answer({{"success", true}, {"message", "پخش موزیک شروع شد"}});
}

Response SipRoutes::handle_stop_music(Request&) {
    bool sent = publish("qiv/sip/music", {{"console_name", console_name()}, {"action", "stop_music"}});
    sent = publish_call(call_command("discal", "")) && sent;
    if (!sent) return failure(kPublishFailed);
    return answer({{"success", true}, {"message", "پخش موزیک متوقف شد و تماس قطع شد"}});
}

Response SipRoutes::handle_mute_remote(Request& req) {
    const bool mute = flag(member(body_object(req), "mute_remote"), false);
    if (!publish("qiv/sip/music",
                 {{"console_name", console_name()}, {"action", "mute_remote"}, {"mute_remote", mute}}))
        return failure(kPublishFailed);
    return answer({{"success", true},
                   {"message", mute ? "صدای مقابل قطع شد" : "صدای مقابل فعال شد"},
                   {"mute_remote", mute}});
}

Response SipRoutes::handle_groups(Request&) {
    try {
        return answer(groups());
    } catch (const std::exception& e) {
        return answer({{"success", false}, {"error", e.what()}, {"groups", ordered_json::array()}});
    }
}

}  // namespace

std::optional<int> sip_volume_level(const ordered_json& value) {
    if (value.is_boolean()) return std::nullopt;
    const auto d = common::number_value(value);
    if (!d) return std::nullopt;
    const double whole = std::trunc(*d);
    if (whole < 0) return -1;
    return static_cast<int>(std::min(whole, 100.0));
}

std::string sip_own_extension(const ordered_json& settings) {
    return own_extension(settings);
}

void register_sip_routes(core::Router& router, std::shared_ptr<const SipRoutesContext> ctx) {
    auto routes = std::make_shared<SipRoutes>(std::move(ctx));
    routes->register_routes(router, routes);
}

}  // namespace qiv::web::devices
