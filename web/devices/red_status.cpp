/*
 * Receives alert messages over MQTT, acts on them with a looping local sound, speaker requests and
 * relay commands, and raises alerts from web routes. The listener hook only checks and parses an
 * alert message, then queues it; one worker thread does the slow device work in order of arrival.
 * The alert routes mostly publish to the same topic, so speakers and relays move when the message
 * comes back through the listener. The queue, the player process and the alert state shown to
 * pages each have their own mutex. Shutdown has to go listener, worker, player, which is the order
 * stop() keeps.
 */
#include "web/devices/red_status.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "common/device_url.hpp"
#include "common/thread_name.hpp"
#include "common/excerpt.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/mqtt_hub.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/alarm_sos.hpp"
#include "web/devices/relay_backend.hpp"
#include "web/devices/speaker_play_url.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;
using core::Request;
using core::Response;

namespace {

// Beyond this many waiting messages enqueue() discards the oldest, so the latest state still gets
// through.
constexpr std::size_t kQueueLimit = 256;
constexpr std::size_t kHistoryLimit = 10;
// Handed to each speaker request and relay command. These run one after another on the worker, so
// a long limit would add up over silent devices and delay the next message too.
constexpr auto kDeviceTimeout = std::chrono::milliseconds(200);

std::string trimmed(const ordered_json& obj, const char* key) {
    return common::trim(common::field_text(obj, key));
}

// A missing key, or a body that is not an object, counts as false.
bool flag(const ordered_json& obj, const char* key) {
    return obj.is_object() && obj.contains(key) && runtime::setting_truth(obj[key]);
}

Response login_required() {
    return Response::json(ordered_json{{"error", "لطفاً ابتدا وارد شوید"}}, 401);
}

// A file name from a message or a setting names a file of the alarm folder and nothing else.
bool plain_name(const std::string& name) {
    // Both slashes are refused, so "../x.mp3" fails here, while dots inside a name, as in
    // "a..b.mp3", are fine because only the exact names "." and ".." are excluded.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && !common::contains_control(name);
}

// A stored value quoted in a log line: escaped, and short.
std::string shown(const ordered_json& value) {
    // By default dump() throws on invalid UTF-8; the replace handler keeps a damaged stored value
    // from turning a log line into an exception.
    return common::log_excerpt(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace), 200);
}

// Any other level, "normal" included, becomes white, and trigger_alert() takes white to mean
// inactive.
std::string color_of_level(const std::string& level) {
    if (level == "red" || level == "orange" || level == "yellow") return level;
    return "white";
}

}  // namespace

// History keeps the stored order, newest first. updated_at is null as long as no update has set a
// time.
ordered_json to_json(const AlertState& s) {
    ordered_json history = ordered_json::array();
    for (const auto& h : s.history)
        history.push_back({{"level", h.level}, {"message", h.message}, {"updated_at", h.updated_at}});
    return {{"active", s.active},
            {"level", s.level},
            {"color", s.color},
            {"title", s.title},
            {"message", s.message},
            {"updated_at", s.updated_at ? ordered_json(*s.updated_at) : ordered_json(nullptr)},
            {"history", history}};
}

// The thread starts in the constructor body, when all members already exist, and then sleeps until
// a message is queued.
RedStatus::RedStatus(RedStatusContext ctx) : ctx_(std::move(ctx)) {
    worker_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("red-status");
        worker_loop(st);
    });
}

// After an explicit stop() the worker is no longer joinable and the player handle is empty, so
// those steps do nothing the second time.
RedStatus::~RedStatus() {
    stop();
}

fs::path RedStatus::alarm_sos_file() const {
    return alarm_sos_path(ctx_.support_dir);
}

// ---------------------------------------------------------------- listener

void RedStatus::start_zem_alarm_listener() {
    const auto broker = ctx_.broker ? ctx_.broker() : std::nullopt;
    TopicListener::Hooks hooks;
    // The hook holds a bare this, so the listener has to be stopped before the object goes away.
    hooks.message = [this](const common::MqttMessage& m) { on_message(m.topic, m.payload); };
    hooks.connected = [] { common::log("✅ ZEM_Alarm listener connected"); };
    hooks.disconnected = [](int rc) {
        const std::string reason = rc == 0    ? "normal"
                                   : rc == 7  ? "no_connection"
                                   : rc == 14 ? "keepalive_timeout"
                                              : "rc=" + std::to_string(rc);
        common::log("⚠️ ZEM_Alarm listener disconnected: " + reason);
    };
    // In MQTT a "+" stands for exactly one level: "/QIV/a" and "/QIV/a/out/b" arrive here,
    // "/QIV/a/b" does not.
    listener_.start(broker, {kRedStatusTopic, "/QIV/+", "/QIV/+/out/+"}, std::move(hooks));
}

bool RedStatus::listening() {
    return listener_.listening();
}

// Called from the listener's message hook. Alert messages are handed to the worker, since acting
// on them can block for seconds; air readings are passed on directly.
void RedStatus::on_message(const std::string& topic, const std::string& payload) {
    // The size is judged before the payload is copied or parsed.
    if (!runtime::accept_mqtt_payload(topic, payload.size())) return;
    if (topic == kRedStatusTopic) {
        // The JSON parser refuses invalid UTF-8, so bad bytes are replaced first; otherwise one of
        // them in a text would cost the whole alert.
        auto message = common::parse_json(common::utf8_replace(payload));
        if (!message || !message->is_object()) {
            common::log("⚠️ ZEM_Alarm message dropped: not a JSON object");
            return;
        }
        // The parsed message is moved into the closure, so the worker does not depend on the
        // listener's buffers.
        enqueue([this, m = std::move(*message)] { _handle_zem_alarm_message(m); });
        return;
    }
    // The letters count anywhere in the topic and in either case: "/QIV/Air1" and
    // "/QIV/hall/out/air" pass, "/QIV/door" is ignored.
    const bool air = common::to_upper(topic).find("AIR") != std::string::npos ||
                     common::to_lower(topic).find("/air") != std::string::npos;
    if (topic.find("/QIV/") != std::string::npos && air && ctx_.air_quality.reading) {
        // A failing reading is logged here so that it does not escape into the listener.
        try {
            ctx_.air_quality.reading(topic, payload);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ air reading failed: ") + e.what());
        }
    }
}

// Never waits for room: the caller is the listener, which must go on receiving. The worker is
// notified after the lock is released, so it does not wake only to block on the mutex.
void RedStatus::enqueue(std::function<void()> work) {
    {
        std::lock_guard lk(queue_mu_);
        // With 256 waiting, the next message pushes out the first. Losing the oldest is the lesser
        // harm, because a later on or off overrides it anyway.
        if (queue_.size() >= kQueueLimit) {
            queue_.pop_front();
            common::log_throttled("red-status-queue",
                                  "⚠️ red status: too many messages waiting - oldest dropped");
        }
        queue_.push_back(std::move(work));
    }
    queue_cv_.notify_one();
}

void RedStatus::worker_loop(std::stop_token st) {
    while (true) {
        std::function<void()> work;
        {
            std::unique_lock lk(queue_mu_);
            // The wait returns false only when a stop is requested and the queue is empty. Work
            // queued before the stop is therefore still carried out before the thread ends.
            if (!queue_cv_.wait(lk, st, [this] { return !queue_.empty(); })) return;
            // Taken out under the lock but run after it is released, so new messages can be queued
            // while devices are being contacted.
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // An exception leaving the thread function would end the whole process.
        try {
            work();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ ZEM_Alarm handling failed: ") + e.what());
        }
    }
}

// The order matters. The listener goes first so that nothing new is queued, then the worker
// finishes what is left, and the player is stopped last because a queued "on" message may have
// started it during the join.
void RedStatus::stop() {
    listener_.stop();
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    stop_red_status_playback();
}

// ---------------------------------------------------------------- acting on a message

bool RedStatus::air_quality_suppressed() const {
    // Only a definite "no" suppresses the alarm. A missing hook, an empty answer or an exception
    // leaves it active, so an unknown state still sounds. The two questions have separate try
    // blocks, so a failure of the first does not skip the second.
    try {
        if (ctx_.air_quality.armed) {
            if (const auto armed = ctx_.air_quality.armed(); armed && !*armed) {
                common::log("⏸️ Air quality alarm is OFF (disarmed) — skipping playback");
                return true;
            }
        }
    } catch (const std::exception&) {
    }
    try {
        if (ctx_.air_quality.enabled) {
            if (const auto enabled = ctx_.air_quality.enabled(); enabled && !*enabled) {
                common::log("⏸️ Air quality alarm disabled in config — skipping playback");
                return true;
            }
        }
    } catch (const std::exception&) {
    }
    return false;
}

// The name is checked on its own first, and only then looked up under the alarm folder. An empty
// result means no sound is played, not that the alert fails.
std::optional<fs::path> RedStatus::alarm_file(const std::string& name) const {
    if (!plain_name(name)) return std::nullopt;
    return common::confined_file(ctx_.alarm_dir, name);
}

// A message's own alarm_file counts only when its name is "air_quality". If that file cannot be
// used, or for any other sender, the configured alarm sound is taken, and "Hoshdar.mp3" when none
// is configured.
std::optional<fs::path> RedStatus::choose_sound(const ordered_json& message) const {
    const std::string own = common::field_text(message, "alarm_file");
    if (!own.empty() && trimmed(message, "name") == "air_quality") {
        if (auto path = alarm_file(own)) return path;
    }
    const auto sos = load_alarm_sos_config(alarm_sos_file());
    std::string configured = common::field_text(sos, "alarm_file");
    if (configured.empty()) configured = "Hoshdar.mp3";
    return alarm_file(configured);
}

// Runs on the worker. An on message goes through suppression, local sound, speakers and relays in
// that order; an off message undoes all three outputs without looking at the addressee.
void RedStatus::_handle_zem_alarm_message(const ordered_json& message) {
    try {
        // A message without a state counts as off.
        const bool on = message.contains("state") && runtime::setting_truth(message["state"]);
        std::string color = common::to_lower(common::field_text(message, "color"));
        if (color.empty()) color = "white";
        // server_id takes precedence over name, and a message with neither is for everyone. The
        // comparison ignores case, so "Hall" reaches a console named "hall".
        std::string addressee = trimmed(message, "server_id");
        if (addressee.empty()) addressee = trimmed(message, "name");
        const std::string me = ctx_.console_name ? common::trim(ctx_.console_name()) : "";
        // Limits only the speakers and relays: the local sound also plays for an alert addressed
        // to another console.
        const bool applies = addressee.empty() || common::to_lower(addressee) == common::to_lower(me);

        if (!on) {
            // Off concerns everyone, whoever raised it.
            _send_redstatus_speakers("stop", color);
            _handle_relays("open");
            stop_red_status_playback();
            return;
        }
        // Checked after the off branch, so a disarmed air quality alarm can still be switched off.
        // Returning here skips the speakers and relays as well as the sound.
        if (common::to_lower(trimmed(message, "name")) == "air_quality" && air_quality_suppressed()) return;
        if (const auto sound = choose_sound(message)) {
            // A sound that cannot play must not keep the speakers and relays silent.
            try {
                start_red_status_playback(*sound);
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ red status sound not started: ") + e.what());
            }
        }
        if (applies) {
            _send_redstatus_speakers("start", color);
            // Only red closes the relays. For an addressed console, red gives sound, speakers and
            // relays, orange gives sound and speakers, and yellow gives the sound alone, because
            // the speaker step ignores a yellow start.
            if (color == "red") _handle_relays("close");
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ ZEM_Alarm handling failed: ") + e.what());
    }
}

// ---------------------------------------------------------------- local alarm loop

ordered_json RedStatus::type_config() const {
    // Read afresh at each call, so changed settings take effect with the next message. A failed
    // read or a record that is not an object yields an empty object, which is fine for lookups but
    // must not be written back; targets() reads the record directly for that reason.
    try {
        auto record = ctx_.read_type_config ? ctx_.read_type_config() : ordered_json::object();
        return record.is_object() ? record : ordered_json::object();
    } catch (const std::exception&) {
        return ordered_json::object();
    }
}

ordered_json RedStatus::red_status_config() const {
    const auto record = type_config();
    const auto it = record.find("red_status_config");
    return it != record.end() && it->is_object() ? *it : ordered_json::object();
}

// The alarm's own volume wins over the console's. A section or value that is missing or unusable
// moves the search on, and 50 is the last resort.
int RedStatus::alarm_volume() const {
    const auto record = type_config();
    for (const auto& [section, key] :
         {std::pair{"alarm_config", "alarm_volume"}, {"console_config", "volume"}}) {
        const auto it = record.find(section);
        if (it == record.end() || !it->is_object() || !it->contains(key)) continue;
        if (const auto v = common::clamped_percent((*it)[key])) return *v;
    }
    return 50;
}

// Replaces any player still held, so one sound loops at a time. The volume is read before the
// lock, which keeps the settings read from holding up a stop.
void RedStatus::start_red_status_playback(const fs::path& file) {
    const int volume = alarm_volume();
    std::lock_guard lk(playback_mu_);
    if (red_status_process_) {
        red_status_process_->terminate();
        // The old player gets one second to end on its own before it is killed.
        if (!red_status_process_->wait(std::chrono::seconds(1))) red_status_process_->kill();
        red_status_process_.reset();
    }
    // For ffplay a loop count of 0 means forever, so the sound goes on until the process is ended
    // and -autoexit does not cut it short after one pass.
    auto child = common::Child::spawn(
        {"ffplay", "-volume", std::to_string(volume), "-loop", "0", file.string(), "-nodisp", "-autoexit"});
    if (!child) {
        common::log("❌ ffplay could not start for " + file.filename().string());
        // The old handle is already reset at this point, so no player is recorded. The message
        // handler catches this and still goes on to the speakers and relays.
        throw std::runtime_error("ffplay could not start");
    }
    common::log("🔊 Red status sound playing: " + file.filename().string());
    red_status_process_ = std::move(child);
}

// Reached from the worker, from the toggle route and from stop(), hence the lock. With no player
// held it returns quietly, so repeated off messages do no harm.
void RedStatus::stop_red_status_playback() {
    std::lock_guard lk(playback_mu_);
    if (!red_status_process_) return;
    red_status_process_->terminate();
    if (!red_status_process_->wait(std::chrono::seconds(1))) {
        red_status_process_->kill();
        // Waits again after the kill, so that the process has time to end before its handle is
        // dropped.
        red_status_process_->wait(std::chrono::seconds(1));
    }
    red_status_process_.reset();
    common::log("🔇 Red status sound stopped");
}

std::optional<pid_t> RedStatus::red_status_pid() {
    std::lock_guard lk(playback_mu_);
    // A player that ended by itself keeps its handle until the next start or stop; polling it
    // tells this apart from one that is still running.
    if (!red_status_process_ || red_status_process_->poll()) return std::nullopt;
    return red_status_process_->pid();
}

// ---------------------------------------------------------------- speakers and relays

void RedStatus::_send_redstatus_speakers(const std::string& action, const std::string& color) {
    // Yellow never starts the speakers, but a stop is sent whatever the colour.
    if (action == "start" && color == "yellow") return;
    const auto record = type_config();
    const auto it = record.find("speakers");
    if (it == record.end() || !it->is_array()) return;
    common::HttpOptions opts;
    opts.timeout = kDeviceTimeout;
    // Entries come in two forms: a text holding a play address, or an object from whose fields the
    // address is built. Empty texts and other types are passed over without a log line.
    for (const auto& entry : *it) {
        std::optional<std::string> url;
        if (entry.is_string()) {
            if (entry.get<std::string>().empty()) continue;
            url = checked_speaker_play_url(entry.get<std::string>());
        } else if (entry.is_object()) {
            const auto s = ctx_.parse_speaker_url ? ctx_.parse_speaker_url(entry) : entry;
            url = speaker_play_url(trimmed(s, "ip"), action, common::field_text(s, "file"),
                                   common::field_text(s, "duration"), common::field_text(s, "volume"));
        } else {
            continue;
        }
        if (!url) {
            // Stored before addresses were checked: never a request to wherever it points.
            common::log("⚠️ Speaker skipped, not a speaker address: " + shown(entry));
            continue;
        }
        // Requests go out one at a time, and a failure is only logged, so one dead speaker does
        // not keep the rest from being called.
        const auto r = common::http_get(*url, opts);
        if (!r.error.empty()) common::log("⚠️ Speaker command failed: " + r.error);
    }
}

void RedStatus::_handle_relays(const std::string& action) {
    const auto record = type_config();
    const auto it = record.find("relays");
    if (it == record.end() || !it->is_array()) return;
    for (const auto& entry : *it) {
        std::string ip;
        std::string relay;
        // A relay is stored either as a pair [ip, relay] or as an object. A number is turned into
        // text with dump(), so 2 becomes "2"; texts are taken directly because dump() would put
        // quotes around them.
        if (entry.is_array() && entry.size() >= 2) {
            ip = common::trim(entry[0].is_string() ? entry[0].get<std::string>() : entry[0].dump());
            relay = common::trim(entry[1].is_string() ? entry[1].get<std::string>() : entry[1].dump());
        } else if (entry.is_object()) {
            ip = trimmed(entry, "ip");
            // The stored "port" is the relay's number on the board; the network port is the
            // constant kRelayPort.
            relay = trimmed(entry, "port");
        }
        // Entries of any other shape leave both texts empty and end here.
        if (ip.empty() || relay.empty()) continue;
        const std::string result = control_relay_backend(ip, action, relay, kRelayPort, kDeviceTimeout);
        common::log("🔌 Relay " + ip + " #" + relay + " " + action + ": " + result);
    }
}

// ---------------------------------------------------------------- alert state

AlertState RedStatus::alert_state() const {
    std::lock_guard lk(state_mu_);
    // Returned by value, so callers can turn it into JSON without holding the lock.
    return state_;
}

// Copies field by field because the stored history has to survive; the history inside the update
// is ignored.
void RedStatus::update_alert_state(const AlertState& update) {
    std::lock_guard lk(state_mu_);
    state_.active = update.active;
    state_.level = update.level;
    state_.color = update.color;
    state_.title = update.title;
    state_.message = update.message;
    state_.updated_at = update.updated_at;
    // Newest goes first, so the resize below cuts off the oldest: the eleventh alert pushes out
    // the first.
    state_.history.insert(state_.history.begin(),
                          {update.level, update.message, update.updated_at.value_or("")});
    if (state_.history.size() > kHistoryLimit) state_.history.resize(kHistoryLimit);
}

// Publishes the alert and records it for the pages. It starts no sound and calls no device itself;
// that follows when the message returns through the listener.
ordered_json RedStatus::trigger_alert(const std::string& level_in, const std::string& source,
                                      const std::optional<std::string>& custom_message) {
    std::string level = common::to_lower(level_in);
    if (level.empty()) level = "normal";
    const std::string color = color_of_level(level);
    const auto rs = red_status_config();
    std::string message;
    if (custom_message) {
        message = *custom_message;
    } else {
        // Without a custom message, "red" tries message_red, then the general message, and finally
        // the word "Alert". Levels that map to white skip the first step. A custom message is used
        // even when empty, and then also ends up as "Alert".
        if (color != "white") message = common::field_text(rs, ("message_" + level).c_str());
        if (message.empty()) message = common::field_text(rs, "message");
    }
    const bool active = color != "white";
    std::string title = common::field_text(rs, "title");
    if (title.empty()) title = "QIV Alert System";
    const std::string time = common::update_time(std::chrono::system_clock::now());
    const ordered_json published = {{"text", message.empty() ? "Alert" : message},
                                    {"color", color},
                                    {"state", active},
                                    {"time", time},
                                    {"name", source.empty() ? "web" : source}};
    try {
        // Sent without the retain flag, so a console that connects later is not handed an old
        // alert. An exception is only logged, and the state below is still updated.
        if (ctx_.publish) ctx_.publish(kRedStatusTopic, common::dumps(published), false);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ ZEM_Alarm publish failed: ") + e.what());
    }
    AlertState update;
    update.active = active;
    update.level = level;
    update.color = color;
    update.title = title;
    // Taken from the published message, so the pages show the same text as the receivers, the
    // "Alert" fallback included.
    update.message = published["text"].get<std::string>();
    update.updated_at = time;
    update_alert_state(update);
    return to_json(alert_state());
}

// ---------------------------------------------------------------- routes

void RedStatus::register_routes(core::Router& router) {
    // Wraps a handler so that it runs only after the access check. A missing check counts as a
    // refusal, so an incompletely filled context keeps these routes closed.
    const auto guarded = [this](auto handler) {
        return [this, handler](Request& req) -> Response {
            if (!ctx_.alert_access || !ctx_.alert_access(req)) return login_required();
            return handler(req);
        };
    };
    router.get("/api/alert/status", guarded([this](Request& req) { return status(req); }));
    router.post("/api/alert/status/toggle", guarded([this](Request& req) { return toggle(req); }));
    router.post("/api/alert/test", guarded([this](Request&) {
                    return Response::json(
                        ordered_json{{"success", true}, {"state", trigger_alert("red", "web-test")}});
                }));
    router.post("/api/alert/manual/<level>",
                guarded([this](Request& req) { return manual(req, req.param("level"), "web"); }));
    router.post(
        "/api/alert/reset", guarded([this](Request&) {
            // "normal" maps to white and is published with state false, which every receiver
            // running this handler treats as off.
            return Response::json(ordered_json{{"success", true}, {"state", trigger_alert("normal", "web")}});
        }));
    router.add("GET,POST", "/api/red_status/targets", guarded([this](Request& req) { return targets(req); }));
    router.add("GET,POST", "/alarm", [this](Request& req) { return url_trigger(req); });
}

Response RedStatus::status(Request&) {
    return Response::json(ordered_json{
        {"success", true}, {"state", to_json(alert_state())}, {"red_status", red_status_config()}});
}

// Switches a colour on or returns to normal by publishing a message. A body that is not a JSON
// object counts as empty, and that means normal.
Response RedStatus::toggle(Request& req) {
    try {
        const auto parsed = req.json_body();
        const ordered_json body = parsed && parsed->is_object() ? *parsed : ordered_json::object();
        std::string color = body.contains("color") ? common::to_lower(trimmed(body, "color")) : "normal";
        bool activate = flag(body, "activate");
        bool valid = false;
        if (color == "normal") {
            valid = true;
            activate = false;
        } else if (color == "red" || color == "orange" || color == "yellow") {
            // Exactly one colour flag must be set, and it must be the named one. Colour "red" with
            // activate and red set is accepted; setting orange as well makes the count 2 and gives
            // a 400.
            int set = 0;
            for (const char* c : {"red", "orange", "yellow"}) set += flag(body, c) ? 1 : 0;
            valid = set == 1 && flag(body, color.c_str());
        }
        // An invalid choice is refused only when it would activate something; with activate unset
        // it falls through to the return to normal.
        if (!valid && activate)
            return Response::json(ordered_json{{"error", "فقط یک رنگ میتواند فعال باشد"}}, 400);

        const std::string me = ctx_.console_name ? ctx_.console_name() : "";
        const std::string time = common::update_time(std::chrono::system_clock::now());
        ordered_json payload;
        std::string answer;
        if (valid && activate) {
            std::string text = common::field_text(red_status_config(), ("message_" + color).c_str());
            if (text.empty()) text = "هشدار وضعیت " + color + "!";
            // server_id names this console, so the handler's addressee test succeeds here when the
            // message comes back.
            payload = {{"text", text}, {"color", color}, {"state", true},
                       {"time", time}, {"name", me},     {"server_id", me}};
            answer = "وضعیت " + color + " فعال شد";
        } else {
            // The loop stops at once; speakers and relays follow when the message comes back.
            stop_red_status_playback();
            payload = {{"text", "وضعیت عادی"}, {"color", "white"}, {"state", false},
                       {"time", time},         {"name", me},       {"server_id", me}};
            answer = "وضعیت به حالت عادی برگشت";
        }
        if (ctx_.publish) ctx_.publish(kRedStatusTopic, common::dumps(payload), false);
        return Response::json(
            ordered_json{{"success", true}, {"message", answer}, {"mqtt_payload", payload}});
    } catch (const std::exception& e) {
        return Response::json(ordered_json{{"error", std::string("خطا در تغییر وضعیت: ") + e.what()}}, 500);
    }
}

Response RedStatus::manual(Request& req, const std::string& level, const std::string& default_source) {
    const auto parsed = req.json_body();
    const ordered_json body = parsed && parsed->is_object() ? *parsed : ordered_json::object();
    std::string source = common::field_text(body, "source");
    if (source.empty()) source = default_source;
    std::optional<std::string> message;
    // A null message counts as none given, so the configured texts apply; an empty text counts as
    // a custom message.
    if (body.contains("message") && !body["message"].is_null()) message = common::field_text(body, "message");
    return Response::json(ordered_json{{"success", true}, {"state", trigger_alert(level, source, message)}});
}

Response RedStatus::targets(Request& req) {
    // Accepts the same two stored forms as _handle_relays() and always gives back a pair, so pages
    // see one shape and a POST stores one shape.
    const auto relay_pair = [](const ordered_json& entry) -> std::optional<ordered_json> {
        std::string ip;
        std::string relay;
        if (entry.is_array() && entry.size() >= 2) {
            ip = entry[0].is_string() ? entry[0].get<std::string>() : entry[0].dump();
            relay = entry[1].is_string() ? entry[1].get<std::string>() : entry[1].dump();
        } else if (entry.is_object()) {
            ip = common::field_text(entry, "ip");
            relay = common::field_text(entry, "port");
        } else {
            return std::nullopt;
        }
        return ordered_json::array({common::trim(ip), common::trim(relay)});
    };
    const auto speaker_object = [](const ordered_json& entry) {
        ordered_json s = ordered_json::object();
        // Only these four keys are kept, each as trimmed text; anything else in the entry is
        // dropped.
        for (const char* key : {"ip", "file", "duration", "volume"}) s[key] = trimmed(entry, key);
        return s;
    };

    if (req.method == "GET") {
        const auto record = type_config();
        ordered_json speakers = ordered_json::array();
        ordered_json relays = ordered_json::array();
        if (const auto it = record.find("speakers"); it != record.end() && it->is_array()) {
            for (const auto& entry : *it) {
                // Speakers stored as text are split into fields for the page, so a later save
                // writes them back as objects.
                if (entry.is_string() && ctx_.parse_speaker_url) {
                    speakers.push_back(ctx_.parse_speaker_url(entry));
                } else if (entry.is_object()) {
                    speakers.push_back(speaker_object(entry));
                }
            }
        }
        if (const auto it = record.find("relays"); it != record.end() && it->is_array()) {
            for (const auto& entry : *it) {
                if (auto pair = relay_pair(entry)) relays.push_back(*pair);
            }
        }
        return Response::json(ordered_json{{"success", true}, {"speakers", speakers}, {"relays", relays}});
    }

    const auto body = req.json_body();
    if (!body || !body->is_object())
        return Response::json(ordered_json{{"success", false}, {"error", "invalid JSON body"}}, 400);
    // Both lists start empty and are both stored, so a body that leaves one out clears it.
    ordered_json speakers = ordered_json::array();
    ordered_json relays = ordered_json::array();
    if (const auto it = body->find("speakers"); it != body->end() && it->is_array()) {
        for (const auto& entry : *it) {
            if (!entry.is_object()) continue;
            auto s = speaker_object(entry);
            // The address goes into the console's own requests: nothing but an address is kept.
            if (!common::is_device_address(s["ip"].get<std::string>()))
                return Response::json(
                    ordered_json{{"success", false}, {"error", "invalid_speaker_address"}, {"ip", s["ip"]}},
                    400);
            speakers.push_back(std::move(s));
        }
    }
    if (const auto it = body->find("relays"); it != body->end() && it->is_array()) {
        for (const auto& entry : *it) {
            if (auto pair = relay_pair(entry)) relays.push_back(*pair);
        }
    }
    // Written as it stands: a read failure must not become an empty record on disk.
    const auto stored = ctx_.read_type_config ? ctx_.read_type_config() : ordered_json::object();
    // Starts from the stored record so that its other sections survive; only the two lists are
    // replaced.
    ordered_json record = stored.is_object() ? stored : ordered_json::object();
    record["speakers"] = speakers;
    record["relays"] = relays;
    // This text is the answer when no writer is set; otherwise the writer can put its own reason
    // here.
    std::string error = "no writer";
    if (!ctx_.write_type_config || !ctx_.write_type_config(record, &error))
        return Response::json(ordered_json{{"success", false}, {"error", error}}, 500);
    return Response::json(ordered_json{{"success", true}});
}

Response RedStatus::url_trigger(Request& req) {
    // Without a query the address shows the alarm page; any query parameter makes it a trigger.
    if (req.query.empty()) {
        // The page needs a login; only the console itself is let in without one.
        if (ctx_.require_login && ctx_.require_login(req) && ctx_.alarm_page) return ctx_.alarm_page(req);
        return Response::redirect("/login");
    }
    // An absent parameter goes into the message as null, so the keys are the same each time.
    const auto param = [&req](const char* name) {
        const auto v = req.query_param(name);
        return v ? ordered_json(*v) : ordered_json(nullptr);
    };
    // The match is exact: "Active" switches on, while "active", any other value or no state at all
    // sends the normal message.
    const bool active = req.query_param("state") == std::optional<std::string>("Active");
    const std::string time = common::update_time(std::chrono::system_clock::now(), true);
    const ordered_json message = {{"text", active ? "هشدار وضعیت قرمز" : "وضعیت عادی"},
                                  {"color", param("color")},
                                  {"state", active},
                                  {"time", time},
                                  {"name", param("name")}};
    if (ctx_.publish)
        ctx_.publish(kRedStatusTopic, common::dumps(message, common::JsonStyle::Spaced, true), false);
    return Response::text("Alarm triggered!");
}

}  // namespace qiv::web::devices
