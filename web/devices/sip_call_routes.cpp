// The SIP routes of calls: dialling, answering, hanging up, call volumes, texts, peer-to-peer
// calls and music into a call.
#include <string>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/store_file.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/devices/sip_routes_internal.hpp"

namespace qiv::web::devices::sip_detail {

namespace {

constexpr std::size_t kMessagesShown = 50;
constexpr std::size_t kBodyLimit = 2000;  // characters of a text

// Reads one level under its key or, failing that, its alias. The flags are only ever raised, so
// the caller can pass the same pair for both levels; nullopt alone does not tell a missing level
// from an unreadable one.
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

}  // namespace

// Order matters for the error shown: the console's own extension is refused first, then an empty
// number. When the settings cannot be read the first check is skipped and the call still goes out.
Response SipRoutes::dial(const ordered_json& body) const {
    const std::string number = text_of(member(body, "number"));
    if (const auto cfg = settings()) {
        const std::string own = own_extension(*cfg);
        // Without the test for an empty extension, an empty number would match an unset one and
        // get the wrong message.
        if (!own.empty() && number == own)
            return failure("شماره مقصد نباید با داخلی خودتان یکسان باشد (جلوگیری از لوپ)", 400);
    }
    if (number.empty()) return failure("شماره وارد نشده");
    // Any type other than "paging", a missing one included, is an ordinary call.
    const std::string kind = text_of(member(body, "type")) == "paging" ? "paging" : "call";
    if (!publish_call(call_command(kind, number))) return failure(kPublishFailed);
    return answer({{"success", true}, {"message", "تماس با " + number + " در حال برقراری..."}});
}

// Runs each step even when an earlier one failed, and collects the publish results in `sent`. The
// local state is cleared in any case, so a failure answer here means that a message was not
// published, not that the console still counts itself in a call.
Response SipRoutes::hangup() {
    bool sent = publish_call(call_command("discal", ""));
    // The publish stands left of && so that it runs even when `sent` is already false; swapped,
    // one failure would skip the rest.
    sent = publish_call(call_command("bye", "")) && sent;
    sent = publish("qiv/sip/music", {{"console_name", console_name()}, {"action", "stop_music"}}) && sent;
    try {
        if (ctx_->stop_microphones) ctx_->stop_microphones();
    } catch (const std::exception& e) {
        // A microphone that cannot be stopped is only logged, because the state below must still
        // be cleared.
        common::log(std::string("⚠️ stopping microphone streams on hang-up failed: ") + e.what());
    }
    bool registered = false;
    {
        // The lock covers only the members; the file and broker work happens after it is released.
        std::lock_guard lk(mu_);
        in_call_ = false;
        call_info_.clear();
        registered = registered_;
    }
    // status() lets this file override the members, so a leftover in_call of true would bring the
    // ended call back at the next read.
    const fs::path file = support("sip_status.json");
    if (auto rec = read_doc(file); rec && rec->is_object()) {
        // Hanging up does not change the registration: the file's value is preferred, and the
        // member's stands in when the file has none.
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

// Takes separate levels for the two directions, or one "volume" for both when neither is given;
// with no level at all both become 100. One unreadable level refuses the whole request, so nothing
// is published by halves.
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
    // A direction that was not given is sent as -1: {"tx_volume": 30} publishes ["volume", 30,
    // -1], while {"volume": 150} publishes 100 for both.
    const int t = tx.value_or(-1), r = rx.value_or(-1);
    if (!publish_call(ordered_json::array({"volume", t, r}))) return failure(kPublishFailed);
    return answer(
        {{"success", true},
         {"message", "Volume تنظیم شد: TX=" + std::to_string(t) + "%, RX=" + std::to_string(r) + "%"},
         {"tx_volume", t},
         {"rx_volume", r}});
}

Response SipRoutes::handle_send_message(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    const auto body = body_object(req);
    const std::string to = text_of(member(body, "to"));
    const std::string text = text_of(member(body, "body"));
    if (to.empty() || text.empty()) return failure("to_and_body_required", 400);
    // A long text is cut to the limit rather than refused, counted in characters so that a
    // multi-byte one is not split.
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
        // Shows the tail of the file in its stored order: with 120 messages `from` is 70 and
        // entries 70 to 119 are sent. The size is compared first because the unsigned subtraction
        // would wrap for a short file.
        const std::size_t from = file->size() > kMessagesShown ? file->size() - kMessagesShown : 0;
        for (std::size_t i = from; i < file->size(); ++i) messages.push_back((*file)[i]);
    }
    return answer({{"success", true}, {"messages", messages}});
}

Response SipRoutes::handle_call(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    return dial(body_object(req));
}

Response SipRoutes::handle_answer(Request& req) {
    if (!logged_in(req)) return not_logged_in();
    // Answering is the "call" command with an empty number, which dial() never sends because it
    // refuses empty numbers.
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
        // A missing file, a missing level or one that is not a whole number reads as 100, the same
        // default volume_post uses.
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
    // 5060 is the standard SIP port, used when the request names none.
    int port = 5060;
    if (const auto* p = common::json_field(body, "target_port")) {
        const auto n = common::number_value(*p);
        // The range is checked before the cast, so the value fits an int; a port that is present
        // but invalid is refused instead of falling back to the default.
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
    // Starting music also asks for the far side to be muted; handle_mute_remote switches that by
    // itself.
    if (!publish("qiv/sip/music", {{"console_name", console_name()},
                                   {"action", "play_music"},
                                   {"music_path", path},
                                   {"mute_remote", true}}))
        return failure(kPublishFailed);
    return answer({{"success", true}, {"message", "پخش موزیک شروع شد"}});
}

// Stopping the music also ends the call, but unlike hangup() it leaves the members and
// sip_status.json untouched. As there, the second publish runs even if the first failed.
Response SipRoutes::handle_stop_music(Request&) {
    bool sent = publish("qiv/sip/music", {{"console_name", console_name()}, {"action", "stop_music"}});
    sent = publish_call(call_command("discal", "")) && sent;
    if (!sent) return failure(kPublishFailed);
    return answer({{"success", true}, {"message", "پخش موزیک متوقف شد و تماس قطع شد"}});
}

Response SipRoutes::handle_mute_remote(Request& req) {
    // A missing or unrecognised value counts as false and so unmutes.
    const bool mute = flag(member(body_object(req), "mute_remote"), false);
    if (!publish("qiv/sip/music",
                 {{"console_name", console_name()}, {"action", "mute_remote"}, {"mute_remote", mute}}))
        return failure(kPublishFailed);
    return answer({{"success", true},
                   {"message", mute ? "صدای مقابل قطع شد" : "صدای مقابل فعال شد"},
                   {"mute_remote", mute}});
}

}  // namespace qiv::web::devices::sip_detail
