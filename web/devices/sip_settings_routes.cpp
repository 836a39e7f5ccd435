// The SIP routes of the settings: the account and call options, the ring volume and the ring tones.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "telephony/baresip_engine.hpp"
#include "telephony/sip_account_fields.hpp"
#include "web/core/http.hpp"
#include "web/devices/sip_routes_internal.hpp"

namespace qiv::web::devices::sip_detail {

namespace {

// Used for a stored ring volume that is missing or unusable, and for a posted volume that cannot
// be read as a percentage.
constexpr int kDefaultRingVolume = 80;
// Stored in sip_video_device when the self-view is switched on. settings_view recognises the
// switch by the "x11grab" prefix, so a new value here must keep that prefix or the page will show
// the self-view as off.
constexpr const char* kSelfViewDevice = "x11grab,:22.0";

int ring_volume_of(const ordered_json& settings) {
    return common::clamped_percent(member(settings, "sip_ring_volume")).value_or(kDefaultRingVolume);
}

// The page's SIP members written into `cfg`; `password` is the one stored ("***" keeps cfg's).
void apply_settings(const ordered_json& body, ordered_json& cfg, std::string& password) {
    // The old password has to be read before the next statement overwrites sip_account. With
    // ["srv", "101", "abc"] stored, a posted "***" stays "abc", a posted "xyz" replaces it, and a
    // missing or empty password clears it. The result also goes back to the caller through the
    // reference, for its notice.
    password = text_of(member(body, "password"));
    if (password == "***") password = sip_account(cfg)[2];
    cfg["sip_account"] = ordered_json::array({text_of(member(body, "server")), text_of(member(body, "username")),
                                              password});
    const auto text_or = [&](const char* key, const char* fallback) {
        const std::string t = text_of(member(body, key));
        return t.empty() ? std::string(fallback) : t;
    };
    // From here to paging_numbers each key is written on every save: a member absent from the body
    // goes back to its default instead of keeping the stored value. save_settings copies most of
    // these keys into its notice, so they have to exist in the record.
    cfg["sip_enabled"] = flag(member(body, "sip_enabled"), true);
    cfg["sip_ringtone"] = text_or("ringtone", "ring.mp3");
    cfg["sip_codecs"] = list_or(member(body, "codecs"), default_codecs());
    cfg["sip_noise_cancel"] = flag(member(body, "noise_cancel"), false);
    cfg["sip_echo_cancel"] = flag(member(body, "echo_cancel"), false);
    cfg["auto_answer_intercom"] = flag(member(body, "auto_answer_intercom"), false);
    cfg["auto_answer_paging"] = flag(member(body, "auto_answer_paging"), false);
    cfg["intercom_numbers"] = list_or(member(body, "intercom_numbers"), ordered_json::array());
    cfg["paging_numbers"] = list_or(member(body, "paging_numbers"), ordered_json::array());

    // The stored keys are replaced only when the body brings an array, and an empty array clears
    // them. Entries that are not objects or have no number are dropped: [{"label": "Door",
    // "number": 12}, {"label": "Hall"}] is stored as the single key "Door" with the number "12".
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
    // The body is const, where operator[] requires the key to exist, so contains() has to come
    // first. A volume sent as text, such as "80", is ignored and the stored one stays.
    if (body.contains("ring_volume"))
        if (const auto v = common::clamped_percent(body["ring_volume"]);
            v && !body["ring_volume"].is_string())
            cfg["sip_ring_volume"] = *v;
    // A name other than these two is ignored, not refused, and the stored engine stays.
    if (const auto engine = text_of(member(body, "sip_engine")); engine == "rezaze" || engine == "baresip")
        cfg["sip_engine"] = engine;
    // A blank device keeps the stored one, since a blank would leave the agent's audio device
    // unnamed.
    if (const auto& dev = member(body, "sip_audio_device");
        dev.is_string() && !common::trim(dev.get<std::string>()).empty())
        cfg["sip_audio_device"] = common::trim(dev.get<std::string>());
    // Unlike the audio device, a blank text is stored here, which lets the page clear the address.
    // A missing or non-text member leaves it as it was.
    if (const auto& ip = member(body, "sip_local_ip"); ip.is_string())
        cfg["sip_local_ip"] = common::trim(ip.get<std::string>());
    // Null counts as not given, so a page that does not know these switches leaves them untouched.
    for (const char* key : {"p2p_enabled", "p2p_auto_answer", "sip_video_enabled"})
        if (body.contains(key) && !body[key].is_null()) cfg[key] = flag(body[key], false);
}

// Values that reach the SIP agent's configuration: no line breaks or control characters, and an
// account the agent's account line takes as it is.
std::optional<std::string> bad_setting(const ordered_json& body) {
    // The "***" placeholder is checked as an empty password, because it stands for the stored one
    // and is not itself a value to save.
    const std::string password = text_of(member(body, "password"));
    if (auto fault =
            telephony::sip_account_fault(text_of(member(body, "server")), text_of(member(body, "username")),
                                         password == "***" ? "" : password))
        return fault;
    // The name of the offending member is returned, and save_settings sends it to the page as the
    // detail.
    for (const char* key : {"ringtone", "sip_audio_device", "sip_local_ip"})
        if (common::contains_control(text_of(member(body, key)))) return key;
    // A single bad entry refuses the whole save: ["101", null] under intercom_numbers returns that
    // key. A member that is not an array is passed over here, since apply_settings puts it through
    // list_or with a fallback.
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

}  // namespace

// A missing or unreadable record is shown as defaults, so the page can still open; save_settings
// is stricter and refuses to write over an unreadable one.
ordered_json SipRoutes::settings_view() const {
    const auto cfg = settings().value_or(ordered_json::object());
    const auto account = sip_account(cfg);
    const auto text_or = [&](const char* key, const char* fallback) {
        const std::string t = text_of(member(cfg, key));
        return t.empty() ? std::string(fallback) : t;
    };
    // The stored password leaves only as "***", which the page can post back unchanged to keep it.
    // The self-view test, rfind at position 0, matches only a device that begins with "x11grab",
    // so an empty or other device reads as off.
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
    // A failing video probe must not cost the page its settings. The catch sets all three members
    // again, so none is left over from a half-finished probe.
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

// The order matters: the body is checked before anything is touched, the record is written before
// the relay is regenerated, and the backend is told last because it reads the file on that notice.
Response SipRoutes::save_settings(const ordered_json& body) const {
    if (!body.is_object()) return failure("invalid_json", 400);
    if (const auto bad = bad_setting(body))
        return answer({{"success", false}, {"error", "invalid_value"}, {"detail", *bad}}, 400);
    // This read only proves that the record is readable. The edit itself works on the record that
    // update_settings hands to the callback.
    std::string error;
    auto stored = settings(&error);
    // An unreadable record is not replaced by one that holds only the SIP members.
    if (!stored) return failure("config_unreadable: " + error, 500);

    const std::string server = text_of(member(body, "server"));
    const std::string username = text_of(member(body, "username"));
    std::string password;
    // When the self-view is missing or null, the stored video device stays and the relay is not
    // restarted.
    const bool selfview_given = body.contains("sip_video_selfview") && !body["sip_video_selfview"].is_null();
    ordered_json cfg;
    // Applied to the record as it is on disk when saved, so a save of other settings meanwhile
    // (the cast token on a first page, another page) is kept.
    const auto apply = [&](ordered_json& record) {
        // A missing or empty record arrives as null and becomes an object here, so a first save
        // can create it.
        if (!record.is_object()) record = ordered_json::object();
        apply_settings(body, record, password);
        if (selfview_given)
            record["sip_video_device"] = flag(body["sip_video_selfview"], false) ? kSelfViewDevice : "";
        // The copy outlives the callback and feeds the notice below with the values as they were
        // saved, defaults included.
        cfg = record;
        return true;
    };
    if (!ctx_->update_settings || !ctx_->update_settings(apply, &error))
        return failure("config_write_failed: " + error, 500);

    // A relay failure is only logged: the settings are already on disk, and the backend still has
    // to hear of them.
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
    // The record is already saved at this point, so this failure means that the backend was not
    // notified, not that the settings were lost. It goes out with status 200, and the page has to
    // look at the success member.
    if (!publish("qiv/sip/settings", notice)) return failure(kPublishFailed);
    return answer({{"success", true}, {"message", "تنظیمات SIP ذخیره شد و SIP راهاندازی مجدد شد"}});
}

// Stores the volume in an existing record, then publishes it. A volume that cannot be read becomes
// 80 instead of an error.
Response SipRoutes::ring_volume_post(const ordered_json& body) const {
    const int volume = common::clamped_percent(member(body, "volume")).value_or(kDefaultRingVolume);
    std::string error;
    auto cfg = settings(&error);
    if (!cfg) return failure("config_unreadable: " + error, 500);
    if (!cfg->is_object() || cfg->empty()) return failure("config_empty", 500);
    // The record may have changed since the check above, so emptiness is tested again on the one
    // about to be written. Returning false writes nothing, which keeps the volume from becoming
    // the only content of a record.
    bool empty = false;
    const auto apply = [&](ordered_json& record) {
        empty = !record.is_object() || record.empty();
        if (empty) return false;
        record["sip_ring_volume"] = volume;
        return true;
    };
    if (!ctx_->update_settings || !ctx_->update_settings(apply, &error))
        return failure("config_write_failed: " + error, 500);
    // Reached when update_settings reports success although the callback declined to write;
    // without the flag the page would be told that the volume was stored.
    if (empty) return failure("config_empty", 500);
    if (!publish("qiv/sip/ring_volume", {{"volume", volume}, {"console_name", console_name()}}))
        return failure(kPublishFailed);
    return answer({{"success", true}, {"volume", volume}});
}

// A missing or unreadable record, or an exception while reading it, still gives a successful
// answer with 80.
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
    // A body that is not JSON becomes null, which save_settings answers with invalid_json and
    // status 400.
    const auto body = req.json_body();
    return save_settings(body.value_or(ordered_json()));
}

Response SipRoutes::handle_ringtones(Request&) {
    try {
        std::vector<std::string> names;
        // The iterator throws when the folder is missing or cannot be opened, and the catch below
        // turns that into a failure answer.
        for (const auto& e : fs::directory_iterator(ctx_->alarm_dir)) {
            const std::string name = e.path().filename().string();
            const std::string lower = common::to_lower(name);
            // The ending is compared in lower case but the name is listed as it is on disk, so
            // "Bell.MP3" matches ".mp3" and stays "Bell.MP3". The length test keeps size() - 4
            // from wrapping around on short names and leaves out a file called just ".mp3".
            for (const char* ext : {".mp3", ".wav", ".ogg", ".m4a"})
                if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ext) == 0 && e.is_regular_file())
                    names.push_back(name);
        }
        // Directory order is unspecified; sorting gives the page a stable list, with capitals
        // ahead of small letters.
        std::sort(names.begin(), names.end());
        return answer({{"success", true}, {"ringtones", names}});
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

}  // namespace qiv::web::devices::sip_detail
