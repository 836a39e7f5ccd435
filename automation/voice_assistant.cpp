/*
 * Runs one voice command from microphone to spoken reply. listen_once() loads the settings,
 * records, transcribes, parses the intent, resolves a switch name when a relay is meant, executes,
 * and stores the result that status() later shows. Each stage can end the cycle early with an
 * error code and, except when voice is disabled, a spoken sentence. The intent's slots carry the
 * data between stages: resolving writes the serial and number that executing reads. Replies play
 * on threads of their own, which must be joined before the object goes away.
 */
#include "automation/voice_assistant.hpp"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "automation/relay_string.hpp"
#include "automation/tts_engine.hpp"
#include "automation/voice_app.hpp"
#include "automation/voice_audio.hpp"
#include "automation/voice_config.hpp"
#include "automation/voice_intents.hpp"
#include "automation/voice_stt_client.hpp"
#include "automation/voice_switches.hpp"
#include "automation/voice_text.hpp"
#include "automation/voice_tts_client.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "runtime/layout.hpp"
#include "runtime/local_broker.hpp"

namespace qiv::automation {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

namespace {

// Replies spoken when a step fails.
constexpr const char* kSayBlocked = "در حال تماس هستید";
constexpr const char* kSayNoMic = "میکروفون در دسترس نیست";
constexpr const char* kSayNothingHeard = "صدایی شنیده نشد";
constexpr const char* kSaySttFailed = "تشخیص گفتار ناموفق بود";
constexpr const char* kSayNotUnderstood = "متوجه نشدم";
constexpr const char* kSayLowConfidence = "متوجه نشدم، دوباره بگویید";
constexpr const char* kSayUnknownIntent = "دستور شناخته نشد";
// Spoken for either error of _resolve_relay_slots(), a missing target included; it asks for the
// names of the group and the switch.
constexpr const char* kSayNoSwitch = "کلید پیدا نشد. نام گروه و کلید را بگویید";
constexpr const char* kSayFailed = "انجام نشد";

// A missing key, a value that is no number and zero all give the fallback. So min_confidence 0
// means 0.35 here and doesn't switch the check off; a tiny positive value would.
double number_or(const ordered_json& cfg, const char* key, double fallback) {
    const auto it = cfg.find(key);
    if (it == cfg.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    return v == 0 ? fallback : v;
}

// Accepts booleans and numbers, where nonzero is true. Text is not interpreted: "enabled" stored
// as the string "true" gives the fallback, which is false for that key.
bool flag(const ordered_json& cfg, const char* key, bool fallback) {
    const auto it = cfg.find(key);
    if (it == cfg.end() || it->is_null()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return fallback;
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Trimmed, so a slot of nothing but spaces counts as empty in the checks of the callers.
std::string text_slot(const ordered_json& slots, const char* key) {
    return unicode_trim(voice_text(slots, key));
}

}  // namespace

// Any state other than "ON", in whatever letter case, becomes "OFF". For number 3 and "on" the
// command has 32 characters, with only the third position set.
std::string voice_relay_command(long long number, const std::string& state) {
    const std::string upper = common::to_upper(state);
    return build_relay_string_command(32, {{static_cast<int>(number), upper == "ON" ? "ON" : "OFF"}},
                                      [](int) { return false; });
}

VoiceAssistant::VoiceAssistant(VoiceApp& app) : app_(app), mic_(std::make_unique<MicCapture>()) {}

// Reply threads use this object, so they have to end before its members are destroyed. The
// definition also sits here because the header only forward-declares MicCapture.
VoiceAssistant::~VoiceAssistant() {
    join_replies(true);
}

// Loads the settings and logs the state; recording begins only in listen_once(), which doesn't
// depend on this call.
void VoiceAssistant::start() {
    const auto cfg = reload_config();
    stopped_ = false;
    common::log(std::string("VoiceAssistant ready (enabled=") +
                (flag(cfg, "enabled", false) ? "True" : "False") + ", mic=" + mic_->backend_name() + ")");
}

void VoiceAssistant::stop() {
    stopped_ = true;
    join_replies(true);
}

// Loading happens before the lock, which therefore covers only the swap of the stored copy. The
// caller gets its own copy and can use it for a whole cycle while another thread reloads.
ordered_json VoiceAssistant::reload_config() {
    auto cfg = load_voice_config(&app_);
    std::lock_guard lk(state_mu_);
    config_ = std::make_unique<ordered_json>(cfg);
    return cfg;
}

ordered_json VoiceAssistant::status() {
    const auto cfg = reload_config();
    // A failing playback probe leaves this an empty object, so the rest of the status is still
    // reported.
    ordered_json playback = ordered_json::object();
    try {
        playback = playback_tools_status();
    } catch (const std::exception&) {
    }
    std::string tts_mode = voice_text(cfg, "tts_mode");
    // Stays null until a first cycle has finished.
    ordered_json last;
    {
        std::lock_guard lk(state_mu_);
        if (last_result_) last = *last_result_;
    }
    return {{"enabled", flag(cfg, "enabled", false)},
            {"mic_backend", mic_->backend_name()},
            {"mic_available", mic_->is_available()},
            {"stt_mode", voice_text(cfg, "stt_mode")},
            {"tts_mode", tts_mode.empty() ? "local" : tts_mode},
            {"tts_playback", playback},
            {"language", voice_text(cfg, "language")},
            {"pending_confirm", false},
            {"last_result", last}};
}

// Reads the call state from sip_status.json in the support directory. A missing file, text that
// doesn't parse or an "in_call" that isn't a boolean all count as no call, so voice control also
// works where that file is never written.
bool VoiceAssistant::_sip_blocks_mic() const {
    const auto path = std::filesystem::path(runtime::resolve_support_dir(app_.s_path())) / "sip_status.json";
    const auto text = common::read_file(path);
    if (!text) return false;
    const auto parsed = common::lenient_parse_object(*text);
    if (!parsed) return false;
    const auto it = parsed->find("in_call");
    return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

ordered_json VoiceAssistant::listen_once() {
    // A second caller waits here until the running cycle has returned, so two cycles never record
    // from the microphone together.
    std::lock_guard cycle(cycle_mu_);
    const auto cfg = reload_config();
    ordered_json result = {{"success", false},    {"stage", "init"}, {"text", ""},
                           {"intent", "unknown"}, {"message", ""},   {"confidence", 0.0}};
    // Common exit of the cycle: fills in stage and message, starts the reply unless `say` is null,
    // and keeps a copy for status(). It works on `result` by reference, so fields set earlier,
    // such as the text and confidence, are part of what is stored.
    auto finish = [&](const char* stage, const std::string& message, const char* say) {
        result["stage"] = stage;
        result["message"] = message;
        if (say) _speak(say, cfg);
        std::lock_guard lk(state_mu_);
        last_result_ = std::make_unique<ordered_json>(result);
        return result;
    };

    // These checks come before recording, so a disabled assistant or a call in progress never
    // opens the microphone. Disabled is the one refusal that stays silent.
    if (!flag(cfg, "enabled", false)) return finish("disabled", "voice_disabled", nullptr);
    if (_sip_blocks_mic()) return finish("blocked", "sip_active", kSayBlocked);
    if (!mic_->is_available()) return finish("mic", "mic_unavailable", kSayNoMic);

    std::string wav;
    try {
        // The cast drops the fraction and record_seconds() sets the limits: 7.9 records 7 s and 40
        // records 15 s. A value of 0.5 passes number_or(), becomes 0 and ends up as 5 s.
        wav = mic_->record_seconds(static_cast<int>(number_or(cfg, "record_seconds", 5)));
    } catch (const MicCaptureError& e) {
        return finish("record", e.what(), kSayNothingHeard);
    }

    STTResult stt;
    try {
        stt = transcribe_wav(wav, cfg);
    } catch (const VoiceSTTError& e) {
        return finish("stt", e.what(), kSaySttFailed);
    }
    // Stored before the checks below, so a refused transcript can still be seen in the result.
    result["text_raw"] = stt.text;
    result["confidence"] = stt.confidence;
    if (stt.text.empty()) return finish("stt", "empty_transcript", kSayNotUnderstood);
    // The limit itself passes: with the default, 0.34 is refused and 0.35 goes on.
    if (stt.confidence < number_or(cfg, "min_confidence", 0.35)) {
        result["text"] = stt.text;
        return finish("confidence", "low_confidence", kSayLowConfidence);
    }

    // Aliases are applied before parsing, so the intent is read from the replaced wording.
    // "text_converted" appears only when that changed something.
    const auto aliases = cfg.contains("voice_aliases") ? cfg["voice_aliases"] : ordered_json::object();
    const std::string text = apply_voice_alias_text(stt.text, aliases);
    result["text"] = text;
    if (text != stt.text) result["text_converted"] = text;
    auto parsed = parse_intent(text);
    const std::string intent = voice_text(parsed, "intent");
    result["intent"] = intent;
    if (intent == INTENT_UNKNOWN) return finish("intent", "unknown_intent", kSayUnknownIntent);

    // Anything but an object is replaced by an empty one, because value() on another JSON type
    // throws.
    ordered_json slots =
        parsed.contains("slots") && parsed["slots"].is_object() ? parsed["slots"] : ordered_json::object();
    // Only relay intents need a switch; for music the target is a file name. An unresolved switch
    // ends the cycle before a command is sent.
    if (intent == INTENT_RELAY_ON || intent == INTENT_RELAY_OFF)
        if (auto error = _resolve_relay_slots(slots, cfg); !error.empty())
            return finish("resolve", error, kSayNoSwitch);

    const auto outcome = _execute_action(intent, slots, cfg);
    result["success"] = outcome.ok;
    // Here the result is stored first and the reply started afterwards; `finish` updates `result`
    // itself, so its return value isn't needed.
    if (outcome.ok) {
        finish("execute", outcome.message, nullptr);
        _speak(outcome.message, cfg);
        return result;
    }
    return finish("execute", outcome.error, kSayFailed);
}

std::string VoiceAssistant::_resolve_relay_slots(ordered_json& slots, const ordered_json& cfg) {
    // Slots that already name a serial and a whole number are kept as they are, without a search.
    if (!text_slot(slots, "serial").empty() && whole_number(slots.value("number", ordered_json()))) return {};
    const std::string target = text_slot(slots, "target");
    if (target.empty()) return "target_missing";
    const auto aliases = cfg.contains("voice_aliases") ? cfg["voice_aliases"] : ordered_json::object();
    // Matches scoring below the configured minimum, 0.45 by default, are left to the resolver to
    // refuse; it reports no match as null. The slots are changed only after this point, so a
    // failed search leaves them untouched.
    const auto match =
        resolve_switch_target(&app_, target, number_or(cfg, "min_switch_match", 0.45), &aliases);
    if (match.is_null()) return "switch_not_found";
    const std::string label = voice_text(match, "label");
    const std::string group = voice_text(match, "group");
    const std::string key = voice_text(match, "key_name");
    slots["serial"] = match["serial"];
    slots["number"] = match["number"];
    slots["target_label"] = label;
    slots["target_group"] = group;
    slots["target_key_name"] = key;
    // Built now for the reply of _execute_action(); what the user said stands in when the match
    // has no label.
    slots["target_spoken_label"] =
        spoken_label_for_switch(group, key, label.empty() ? target : label, &aliases);
    slots["match_score"] = match["match_score"];
    return {};
}

bool VoiceAssistant::_publish_relay_on_off(const std::string& raw_serial, long long number,
                                           const std::string& state) {
    const std::string serial = common::trim(raw_serial);
    // The trimmed serial becomes part of the topic, so an empty one is refused, and channel
    // numbers start at 1.
    if (serial.empty() || number < 1) return false;
    // Three routes are tried in order: the lent hook, the scenario engine, the local broker. An
    // answer from the hook is final even when it is false; only an exception moves on to the next
    // route.
    if (auto hook = app_.voice_relay_publish()) {
        try {
            return hook(serial, number, state);
        } catch (const std::exception& e) {
            common::log(std::string("voice_relay_publish failed: ") + e.what());
        }
    }
    // nullopt means there is no engine, and like an exception it leads on to the broker. A plain
    // false ends the attempt here.
    try {
        if (auto r = app_.publish_relay_string_changes(serial, {{static_cast<int>(number), state}}))
            return *r;
    } catch (const std::exception&) {
    }
    // The console's own broker refuses anonymous clients: its account goes with the command.
    const auto b = app_.local_broker();
    std::string error;
    if (common::one_shot_publish(runtime::one_shot_options({b.host, b.port, b.username, b.password}),
                                 "/QIV/relay" + serial + "/in/string", voice_relay_command(number, state), 1,
                                 false, 3s, &error))
        return true;
    common::log("relay mqtt publish failed: " + error);
    return false;
}

VoiceAssistant::ActionOutcome VoiceAssistant::music_command(const std::string& command,
                                                            const ordered_json& slots) {
    if (!app_.has_music_backend()) return {false, "", "music_backend_missing"};
    const auto session = app_.first_music_session();
    std::string server_id = app_.music_server_id();
    if (server_id.empty()) server_id = "Console";
    // Without a session the id is made from the current time in whole seconds.
    const std::string client_id =
        session ? session->client_id
                : "voice_assistant_" + std::to_string(static_cast<long long>(unix_now()));
    ordered_json msg = {
        {"command", command}, {"server_id", server_id}, {"client_id", client_id}, {"timestamp", unix_now()}};
    if (command == "play")
        if (auto target = text_slot(slots, "target"); !target.empty()) msg["file"] = target;
    // An absolute volume wins over a change. A delta needs the session's known volume: 95 with +10
    // is clamped to 100. If neither can be used, 50 is sent.
    if (command == "volume") {
        int volume = 50;
        if (auto v = whole_number(slots.value("volume", ordered_json())))
            volume = static_cast<int>(*v);
        else if (auto d = whole_number(slots.value("delta", ordered_json())); d && session && session->volume)
            volume = std::clamp(*session->volume + static_cast<int>(*d), 0, 100);
        msg["volume"] = volume;
    }
    if (!app_.publish_music_command_raw(msg.dump())) return {false, "", "mqtt_publish_failed"};
    return {true, "", ""};
}

VoiceAssistant::ActionOutcome VoiceAssistant::_execute_action(const std::string& intent, ordered_json& slots,
                                                              const ordered_json& cfg) {
    // Maps each music intent to the command that is published and the sentence spoken on success.
    static const std::map<std::string, std::pair<const char*, const char*>> music = {
        {INTENT_MUSIC_PLAY, {"play", "موسیقی پخش شد"}},    {INTENT_MUSIC_PAUSE, {"pause", "مکث شد"}},
        {INTENT_MUSIC_STOP, {"stop", "توقف شد"}},          {INTENT_MUSIC_NEXT, {"next", "ترک بعدی"}},
        {INTENT_MUSIC_PREVIOUS, {"previous", "ترک قبلی"}}, {INTENT_MUSIC_VOLUME, {"volume", "صدا تنظیم شد"}}};
    // Exceptions become a failed outcome, so listen_once() still stores a result and speaks its
    // failure sentence.
    try {
        if (auto it = music.find(intent); it != music.end()) {
            auto outcome = music_command(it->second.first, slots);
            if (outcome.ok) outcome.message = it->second.second;
            return outcome;
        }
        if (intent == INTENT_RELAY_ON || intent == INTENT_RELAY_OFF) {
            const bool on = intent == INTENT_RELAY_ON;
            const auto number = whole_number(slots.value("number", ordered_json()));
            if (!number || !_publish_relay_on_off(voice_text(slots, "serial"), *number, on ? "ON" : "OFF"))
                return {false, "", "relay_publish_failed"};
            const auto aliases =
                cfg.contains("voice_aliases") ? cfg["voice_aliases"] : ordered_json::object();
            // The first name that isn't empty is spoken: the label from resolving, one composed
            // from group and key, the matched label, the spoken target, and last a general word
            // for a switch. This also covers slots that arrived with serial and number and skipped
            // resolving.
            std::string label = text_slot(slots, "target_spoken_label");
            if (label.empty())
                label = spoken_label_for_switch(voice_text(slots, "target_group"),
                                                voice_text(slots, "target_key_name"), "", &aliases);
            for (const char* key : {"target_label", "target"})
                if (label.empty()) label = text_slot(slots, key);
            if (label.empty()) label = "کلید";
            return {true, label + " " + (on ? "روشن" : "خاموش") + " شد", ""};
        }
        return {false, "", "unsupported_intent"};
    } catch (const std::exception& e) {
        common::log(std::string("voice execute failed: ") + e.what());
        return {false, "", e.what()};
    }
}

void VoiceAssistant::_speak(const std::string& text, const ordered_json& cfg) {
    if (text.empty() || !flag(cfg, "tts_feedback", true)) return;
    // Collects the threads that have finished, so the list doesn't grow with every reply.
    join_replies(false);
    // Shared by the thread and its list entry, so the flag stays valid while entries move inside
    // the vector.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The text is copied and the settings are loaded again inside, because `cfg` belongs to a
    // caller that may return long before the speech ends.
    std::thread t([this, text, done] {
        common::name_this_thread("voice-speak");
        try {
            const auto settings = reload_config();
            std::string mode = voice_text(settings, "tts_mode");
            common::log("🔊 Voice TTS speak (" + (mode.empty() ? std::string("local") : mode) +
                        "): " + common::utf8_substr(text, 0, 80));
            // Waits for the playback, so that joining this thread also means the reply has been
            // spoken.
            if (!tts_engine::speak_config(text, settings, true))
                common::log("⚠️ Voice TTS playback returned false");
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Voice TTS failed: ") + e.what());
        }
        *done = true;
    });
    std::lock_guard lk(replies_mu_);
    replies_.push_back({done, std::move(t)});
}

// With `all` it waits for each reply, otherwise it takes only those whose flag is set, which are
// at their end and join almost at once.
void VoiceAssistant::join_replies(bool all) {
    std::vector<Reply> ending;
    {
        std::lock_guard lk(replies_mu_);
        for (auto it = replies_.begin(); it != replies_.end();) {
            if (all || *it->done) {
                ending.push_back(std::move(*it));
                it = replies_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined after the lock is released, so a long reply doesn't keep _speak() from adding
    // another.
    for (auto& r : ending)
        if (r.thread.joinable()) r.thread.join();
}

}  // namespace qiv::automation
