// The SOS slots (the web's own RTP sender) and the SOS buttons (the backend's music service).
#include "web/devices/sos_alarms.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/store_file.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/stores.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/alarm_sos.hpp"
#include "web/devices/lan_setup.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;
using core::Request;
using core::Response;

namespace {

// Slots are numbered from 1 to 7. The payload, the save and the play route all use this bound, and
// the number is part of each setting's key.
constexpr int kSlots = 7;
// Shared by all slots: the slot's speaker number is used as the port, so the port alone tells the
// speakers apart.
constexpr const char* kRtpDestination = "239.255.1.1";

Response error_json(int status, const std::string& error) {
    return Response::json(ordered_json{{"error", error}}, status);
}

Response login_required() {
    return error_json(401, "لطفاً ابتدا وارد شوید");
}

// Gives null for a missing key and also when obj is not an object, so callers can chain lookups
// without checking types. A stored null cannot be told from a missing key. The result is a copy
// and does not depend on obj staying alive.
ordered_json member(const ordered_json& obj, const std::string& key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? ordered_json() : *it;
}

// A whole number of a setting or a button, `fallback` when missing or not a number.
long long whole_or(const ordered_json& value, long long fallback) {
    return lan_whole_number(value).value_or(fallback);
}

// An alarm name as a setting may hold it: empty, or one plain file name.
bool storable_name(const std::string& name) {
    // The empty name must stay storable, because saving it is how a slot or button is left without
    // a file.
    return name.empty() || common::is_plain_name(name);
}

Response invalid_name(const std::string& name) {
    return error_json(400, "نام فایل نامعتبر است: " + name);
}

}  // namespace

// Turns the flat settings into a list of exactly seven slots, whether or not they were ever saved.
// Slot 3 is read from sos3_hoshdar, sos3_No, sos3_active and sosvol3.
ordered_json build_sos_buttons_payload(const ordered_json& settings, int volume_scale) {
    ordered_json slots = ordered_json::array();
    for (int i = 1; i <= kSlots; ++i) {
        const std::string n = std::to_string(i);
        const std::string file = common::field_text(settings, ("sos" + n + "_hoshdar").c_str());
        const ordered_json speaker = member(settings, "sos" + n + "_No");
        const ordered_json active = member(settings, "sos" + n + "_active");
        // A slot shows as active only if its flag is set, it has a file and its speaker number is
        // above zero. These are the conditions play_slot tests before it looks for the file, so
        // keep the two in step.
        const bool on = !active.is_null() && runtime::setting_truth(active) && !file.empty() &&
                        lan_whole_number(speaker).value_or(0) > 0;
        // The speaker goes out as stored, null included. The volume is stored in steps up to 10
        // and multiplied for the caller: with a scale of 10, a stored 7 becomes 70 and a missing
        // one 50.
        slots.push_back({{"index", i},
                         {"active", on},
                         {"file", file},
                         {"speaker", speaker},
                         {"volume", whole_or(member(settings, "sosvol" + n), 5) * volume_scale}});
    }
    return slots;
}

// ctx has been moved from once ctx_ is built, so the other members read ctx_ instead. This needs
// ctx_ to be declared before clock_ and alarms_, because members are initialised in declaration
// order. Without a given clock the system clock is used.
SosAlarms::SosAlarms(SosContext ctx)
    : ctx_(std::move(ctx)),
      clock_(ctx_.clock ? ctx_.clock : common::system_clock()),
      alarms_(ctx_.alarm_dir, "Alarm") {}

SosAlarms::~SosAlarms() = default;

// Holds the buttons only. The slots live in the separate file named by alarm_sos_file, so saving
// one kind leaves the other untouched.
fs::path SosAlarms::sos_file() const {
    return ctx_.support_dir / "sos.txt";
}

fs::path SosAlarms::alarm_sos_file() const {
    return alarm_sos_path(ctx_.support_dir);
}

// Sent as server_id and console_name in the music commands and built into the trigger's client id.
// An unset function or a blank name gives the fixed default, so those fields are not empty.
std::string SosAlarms::console_name() const {
    const std::string name = ctx_.console_name ? common::trim(ctx_.console_name()) : "";
    return name.empty() ? "QIV_Console" : name;
}

// Rounded down to whole milliseconds, so 12.3456 s gives 12345. The value ends the client ids,
// which tells repeated plays of the same slot or button apart.
long long SosAlarms::now_ms() const {
    return static_cast<long long>(std::floor(clock_->wall_seconds() * 1000.0));
}

double SosAlarms::now_seconds() const {
    return clock_->wall_seconds();
}

// The handlers registered here capture this, so the object must outlive the router's use of them.
void SosAlarms::register_routes(core::Router& router) {
    register_slot_routes(router);
    register_button_routes(router);
    register_library_routes(router);
    register_image_routes(router);
}

// ---------------------------------------------------------------- slots

void SosAlarms::register_slot_routes(core::Router& router) {
    // An unset alert_access refuses the request instead of letting it through.
    const auto allowed = [this](Request& req) { return ctx_.alert_access && ctx_.alert_access(req); };

    router.get("/api/alert/sos", [this, allowed](Request& req) {
        if (!allowed(req)) return login_required();
        // The settings are loaded anew for each request, so a save takes effect on the next call
        // without any cache to refresh.
        const auto settings = load_alarm_sos_config(alarm_sos_file());
        return Response::json(
            ordered_json{{"success", true}, {"buttons", build_sos_buttons_payload(settings, 10)}});
    });
    // The editing view of the slots: it passes no scale of its own for the volumes and adds the
    // common alarm_file, which the plain list leaves out.
    router.get("/api/alert/sos/config", [this, allowed](Request& req) {
        if (!allowed(req)) return login_required();
        const auto settings = load_alarm_sos_config(alarm_sos_file());
        return Response::json(ordered_json{{"success", true},
                                           {"buttons", build_sos_buttons_payload(settings)},
                                           {"config", {{"alarm_file", member(settings, "alarm_file")}}}});
    });
    router.post("/api/alert/sos/config", [this, allowed](Request& req) {
        if (!allowed(req)) return login_required();
        return save_slots(req);
    });
    router.post("/api/alert/sos/<index>", [this, allowed](Request& req) {
        // Refuses text that is no whole number as well as anything outside 1 to 7, so play_slot
        // can rely on a valid slot and the cast to int cannot overflow.
        const auto index = lan_whole_number(ordered_json(req.param("index")));
        if (!index || *index < 1 || *index > kSlots) return error_json(400, "شماره نامعتبر");
        if (!allowed(req)) return login_required();
        return play_slot(static_cast<int>(*index));
    });
}

// Loads the current settings, changes the posted parts in that copy and saves the whole. Slots not
// in the list keep their values, and a refused name returns before the save, so no part of the
// request is stored.
Response SosAlarms::save_slots(Request& req) {
    try {
        const auto parsed = req.json_body();
        const ordered_json body = parsed && parsed->is_object() ? *parsed : ordered_json::object();
        auto settings = load_alarm_sos_config(alarm_sos_file());
        const ordered_json buttons = member(body, "buttons");
        if (buttons.is_array()) {
            for (const auto& b : buttons) {
                const auto index = lan_whole_number(member(b, "index"));
                // An entry without a valid index is skipped, and the rest of the list is still
                // applied.
                if (!index || *index < 1 || *index > kSlots) continue;
                const std::string n = std::to_string(*index);
                const std::string file = common::trim(common::field_text(b, "file"));
                if (!storable_name(file)) return invalid_name(file);
                const ordered_json active = member(b, "active");
                // Fields missing from a posted slot are reset, not kept: active becomes false, the
                // file empty, the speaker 0 and the volume 5. The page therefore has to send each
                // slot complete.
                settings["sos" + n + "_active"] = !active.is_null() && runtime::setting_truth(active);
                settings["sos" + n + "_hoshdar"] = file;
                settings["sos" + n + "_No"] = whole_or(member(b, "speaker"), 0);
                // Expects the stored scale of 0 to 10. A volume taken from the list scaled by 10,
                // such as 50, would be clamped to 10.
                settings["sosvol" + n] = std::clamp(whole_or(member(b, "volume"), 5), 0LL, 10LL);
            }
        }
        const ordered_json config = member(body, "config");
        if (config.is_object() && config.contains("alarm_file")) {
            const ordered_json& chosen = config["alarm_file"];
            // The type test comes first because get<std::string> throws on any other type. An
            // empty string passes and clears the choice.
            if (!chosen.is_string() || !storable_name(chosen.get<std::string>()))
                return invalid_name(common::field_text(config, "alarm_file"));
            settings["alarm_file"] = chosen;
        }
        std::string error;
        if (!save_alarm_sos_config(alarm_sos_file(), settings, &error))
            return error_json(500, "خطا در ذخیره: " + error);
        // Built from the settings just saved, so the page sees the clamped volumes and the
        // defaults that were filled in.
        return Response::json(
            ordered_json{{"success", true}, {"buttons", build_sos_buttons_payload(settings)}});
    } catch (const std::exception& e) {
        return error_json(500, std::string("خطا در ذخیره: ") + e.what());
    }
}

// `play_sos_alarm`: the slot's file to its speaker port through the web's own sender.
Response SosAlarms::play_slot(int i) {
    // The steps run from cheap to lasting: check the slot, find the file, free and claim the port,
    // start the sender, then register and announce it. A refusal in the checks leaves whatever is
    // playing on the port alone.
    const std::string n = std::to_string(i);
    // Playback failures share one general message for the user, with the cause in "detail" and in
    // the log. Setup mistakes return a 400 directly and are not logged here.
    const auto failed = [](const std::string& detail) {
        common::log("⚠️ SOS alarm not played: " + detail);
        return Response::json(ordered_json{{"error", "خطا در اجرای هشدار اضطراری"}, {"detail", detail}}, 500);
    };
    try {
        const auto settings = load_alarm_sos_config(alarm_sos_file());
        const ordered_json active = member(settings, "sos" + n + "_active");
        if (active.is_null() || !runtime::setting_truth(active)) return error_json(400, "این کلید فعال نیست");
        const std::string file = common::trim(common::field_text(settings, ("sos" + n + "_hoshdar").c_str()));
        const long long speaker = whole_or(member(settings, "sos" + n + "_No"), 0);
        if (file.empty() || speaker <= 0) return error_json(400, "sos configuration incomplete");
        // The settings hold only a name; the library turns it into a path and gives nothing when
        // it has no such file.
        const auto path = alarms_.file(file);
        if (!path) return error_json(400, "فایل یافت نشد: Alarm file " + file + " not found");
        if (!ctx_.media) return failed("no RTP sender");

        auto& media = *ctx_.media;
        const int port = static_cast<int>(speaker);
        // Maps the stored 0 to 10 onto a gain of 0.0 to 1.0, so 7 gives 0.7. The clamp is still
        // needed after the one on saving, since a settings file may hold another number: 15 gives
        // 1.0.
        const double gain =
            std::clamp(static_cast<double>(whole_or(member(settings, "sosvol" + n), 5)) / 10.0, 0.0, 1.0);
        const std::string client_id = "sos_" + n + "_" + std::to_string(now_ms());

        // One sender per port: the web's own earlier one there goes first.
        media._stop_web_sources_on_port(port, "", false);
        // A refusal and an exception are treated differently. If the port is denied, the alarm is
        // not played; if the arbitration itself breaks, that is logged and the alarm goes ahead.
        try {
            const auto acquired =
                media._rtp_acquire_for_web_play(client_id, ordered_json::array({port}), port, "sos_alarm");
            if (!acquired.ok)
                return failed(acquired.reason && !acquired.reason->empty() ? *acquired.reason
                                                                           : "پورت بلندگو اشغال است");
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ RTP arbitration failed, playing anyway: ") + e.what());
        }

        // The claim above and the sender use the same client id. Only a sender that reports
        // success is registered and announced below.
        auto started =
            media.start_ffmpeg_stream(path->string(), kRtpDestination, port, gain, "192k", client_id);
        if (!started.success)
            return failed(started.error.empty() ? "Unable to start playback" : started.error);
        media::WebStreamEntry entry = media.entry_of(started, kRtpDestination, port, path->string(), gain);
        // The type has to be set before the entry is moved into the registration on the next line.
        // From there on, the stream is known under the client id that the sender reported.
        entry.type = "sos";
        media.register_stream(started.client_id, std::move(entry));
        media.publish_play(kRtpDestination, port, "sos");
        common::log("🚨 SOS alarm " + n + " playing " + file + " on " + std::to_string(port));
        return Response::json(ordered_json{{"success", true},
                                           {"client_id", started.client_id},
                                           {"message", "هشدار اضطراری " + n + " در حال پخش"}});
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

// ---------------------------------------------------------------- buttons

ordered_json SosAlarms::load_sos_buttons() {
    // The same mutex is taken in save_sos_buttons, so reads and writes of the file through this
    // object do not overlap. It is released on return, and callers must not hold it already.
    std::lock_guard lk(buttons_mu_);
    std::error_code ec;
    // No file yet is the normal state before the first save, so it gives an empty list without a
    // log line. An unreadable or misshapen record also gives an empty list, but is logged.
    if (!fs::exists(sos_file(), ec)) return ordered_json::array();
    // A record emptied or cut short gives the last good copy this process read.
    const auto text = runtime::read_store(sos_file());
    const auto doc = text ? common::parse_json(*text) : std::nullopt;
    if (!doc || !doc->is_object() || !doc->contains("buttons") || !(*doc)["buttons"].is_array()) {
        common::log("❌ Error loading sos.txt: " +
                    std::string(!text ? "cannot read the file" : "not a {\"buttons\": [...]} record"));
        return ordered_json::array();
    }
    return (*doc)["buttons"];
}

// Reports a failed write by throwing, unlike the load, which falls back to an empty list. Callers
// have to catch it, or the page would be told nothing useful about the loss.
void SosAlarms::save_sos_buttons(const ordered_json& buttons) {
    std::lock_guard lk(buttons_mu_);
    std::string error;
    if (!common::write_store(sos_file(),
                             common::dumps(ordered_json{{"buttons", buttons}}, common::JsonStyle::Indent2),
                             &error)) {
        common::log("❌ Error saving sos.txt: " + error);
        throw std::runtime_error(error);
    }
}

void SosAlarms::register_button_routes(core::Router& router) {
    const auto allowed = [this](Request& req) { return ctx_.alert_access && ctx_.alert_access(req); };

    router.get("/api/sos/buttons", [this](Request&) {
        try {
            return Response::json(ordered_json{{"success", true}, {"buttons", load_sos_buttons()}});
        } catch (const std::exception& e) {
            return error_json(500, e.what());
        }
    });
    router.post("/api/sos/buttons", [this, allowed](Request& req) {
        if (!allowed(req)) return login_required();
        return save_buttons(req);
    });
    router.add("DELETE", "/api/sos/buttons/<button_id>", [this, allowed](Request& req) {
        if (!allowed(req)) return login_required();
        try {
            const std::string id = req.param("button_id");
            ordered_json kept = ordered_json::array();
            // Keeps entries that are not objects and drops each one with the given id. An unknown
            // id changes nothing, yet the list is written again and the reply is a success.
            for (const auto& b : load_sos_buttons())
                if (!(b.is_object() && common::field_text(b, "id") == id)) kept.push_back(b);
            save_sos_buttons(kept);
            return Response::json(ordered_json{{"success", true}, {"buttons", kept}});
        } catch (const std::exception& e) {
            return error_json(500, e.what());
        }
    });
    router.post("/api/sos/trigger/<button_id>",
                [this](Request& req) { return trigger_button(req.param("button_id")); });
    // Stopping goes by the client_id in the body, as returned by the trigger; the button id in the
    // path is not read.
    router.post("/api/sos/stop/<button_id>", [this](Request& req) { return stop_button(req); });
}

// The posted list replaces the stored one completely. Each button is checked and filled in first,
// and the first bad one ends the request before anything is written.
Response SosAlarms::save_buttons(Request& req) {
    const auto parsed = req.json_body();
    const ordered_json buttons = parsed && parsed->is_object() ? member(*parsed, "buttons") : ordered_json();
    if (!buttons.is_array()) return error_json(400, "buttons must be an array");
    ordered_json saved = ordered_json::array();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // Positions in the messages count from 0, so the third button is reported as "Button 2".
        const std::string at = "Button " + std::to_string(i);
        const auto& b = buttons[i];
        if (!b.is_object()) return error_json(400, at + " must be an object");
        if (common::field_text(b, "id").empty() || common::field_text(b, "name").empty())
            return error_json(400, at + " missing required fields (id, name)");
        // Starts from a copy of the posted button, so fields this code does not know are stored as
        // well.
        ordered_json button = b;
        const std::string file = common::field_text(b, "file");
        if (!storable_name(file)) return error_json(400, at + " has an invalid file name");
        button["file"] = file;
        // A missing or null number takes its default, speaker 0 or volume 50, but a value that is
        // present and not a whole number refuses the save.
        for (const auto& [key, fallback] :
             {std::pair<const char*, long long>{"speaker", 0}, {"volume", 50}}) {
            const ordered_json given = member(b, key);
            const auto value = given.is_null() ? std::optional<long long>(fallback) : lan_whole_number(given);
            if (!value)
                return error_json(500,
                                  at + ": " + key + " is not a whole number: " + common::field_text(b, key));
            // Button volumes run from 0 to 100, unlike the slots' 0 to 10, so 130 is stored as
            // 100. The speaker is not limited here; the trigger refuses zero and negative numbers.
            button[key] = std::string(key) == "volume" ? std::clamp(*value, 0LL, 100LL) : *value;
        }
        saved.push_back(std::move(button));
    }
    try {
        save_sos_buttons(saved);
    } catch (const std::exception& e) {
        return error_json(500, e.what());
    }
    return Response::json(ordered_json{{"success", true}, {"buttons", saved}});
}

// Does not play anything itself: it checks the button, claims the port and publishes a play
// command. Success means that the command was published, not that sound has started.
Response SosAlarms::trigger_button(const std::string& id) {
    try {
        ordered_json button;
        for (const auto& b : load_sos_buttons()) {
            // The first entry with the id wins, since saving does not check ids for duplicates.
            if (b.is_object() && common::field_text(b, "id") == id) {
                button = b;
                break;
            }
        }
        // A match is always an object, so null here can only mean that no button had the id.
        if (button.is_null()) return error_json(404, "Button not found");
        const std::string file = common::field_text(button, "file");
        const ordered_json speaker_value = member(button, "speaker");
        const auto speaker = lan_whole_number(speaker_value);
        // Catches a button that was never set up: no file, no speaker or speaker 0. A negative or
        // unreadable speaker number is a different mistake and gets its own message after the file
        // check.
        if (file.empty() || speaker_value.is_null() || (speaker && *speaker == 0))
            return error_json(400, "فایل یا شماره بلندگو تنظیم نشده");
        if (!alarms_.file(file)) return error_json(404, "فایل یافت نشد: " + file);
        if (!speaker || *speaker < 0) return error_json(400, "شماره بلندگو نامعتبر است");

        const std::string name = console_name();
        // For speaker 5 on a console named Hall this gives "alarm_controller_Hall_Speaker-5_"
        // followed by the time in milliseconds.
        const std::string client_id = "alarm_controller_" + name + "_Speaker-" + std::to_string(*speaker) +
                                      "_" + std::to_string(now_ms());
        // The arbiter is optional here, because the command can be published without it, whereas
        // play_slot needs it to send the sound. As there, a refusal stops the request and an
        // exception does not.
        if (ctx_.media) {
            try {
                const auto acquired = ctx_.media->_rtp_acquire_for_web_play(
                    client_id, ordered_json::array({*speaker}), *speaker, "web_sos_alarm_trigger");
                if (!acquired.ok)
                    return Response::json(ordered_json{{"error", acquired.reason && !acquired.reason->empty()
                                                                     ? *acquired.reason
                                                                     : "پورت بلندگو / RTP اشغال است"},
                                                       {"error_key", "rtp_port_busy"}},
                                          409);
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ RTP arbitration failed, playing anyway: ") + e.what());
            }
        }
        // The speaker number appears twice, as the only entry of "speakers" and as the RTP port.
        // The volume is the button's own 0 to 100 value, with 50 for a stored button that has
        // none.
        const ordered_json command = {
            {"command", "play"},      {"timestamp", now_seconds()},
            {"file", file},           {"speakers", ordered_json::array({*speaker})},
            {"rtp_port", *speaker},   {"volume", whole_or(member(button, "volume"), 50)},
            {"client_id", client_id}, {"server_id", name},
            {"console_name", name},   {"path", "alarm"},
            {"play_mode", "single"}};
        if (!ctx_.publish || !ctx_.publish("music/command", command.dump(), false))
            return error_json(500, "music/command not published");
        // The page has to keep this client_id, because stop_button needs it to name the playback.
        return Response::json(
            ordered_json{{"success", true},
                         {"client_id", client_id},
                         {"message", "پخش " + common::field_text(button, "name") + " آغاز شد"}});
    } catch (const std::exception& e) {
        return error_json(500, e.what());
    }
}

Response SosAlarms::stop_button(Request& req) {
    try {
        const auto parsed = req.json_body();
        const ordered_json client_id = parsed ? member(*parsed, "client_id") : ordered_json();
        // Refuses a missing, null or empty id, so that no stop command goes out without naming a
        // playback.
        if (common::json_text(client_id).empty()) return error_json(400, "client_id ارسال نشده");
        const std::string name = console_name();
        // The id is passed on with the JSON type it arrived in. The console name is worked out
        // again here, so it matches the play command only while the setting stays the same.
        const ordered_json command = {{"command", "stop"},
                                      {"timestamp", now_seconds()},
                                      {"client_id", client_id},
                                      {"server_id", name},
                                      {"console_name", name}};
        if (!ctx_.publish || !ctx_.publish("music/command", command.dump(), false))
            return error_json(500, "music/command not published");
        return Response::json(ordered_json{{"success", true}, {"message", "پخش الارم متوقف شد"}});
    } catch (const std::exception& e) {
        return error_json(500, e.what());
    }
}

}  // namespace qiv::web::devices
