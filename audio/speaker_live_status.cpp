/*
 * Keeps one JSON record per speaker, merged from health messages, events and HTTP status replies,
 * and publishes them together as one retained table. The message handlers change a record under
 * _spk_lock and, after releasing it, start a detail request or arm the publish timer, both of
 * which take that lock themselves. Detail requests run on their own threads and write back into a
 * record that already exists. The timer's task turns the records into the published rows, and the
 * tick arms it again after a quiet spell. A free function works out which console stream a speaker
 * plays.
 */
#include "audio/speaker_live_status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "audio/call_topic.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/stream_table.hpp"
#include "common/fs.hpp"
#include "common/clock.hpp"
#include "common/device_url.hpp"
#include "common/excerpt.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

namespace {

constexpr const char* kTimerKey = "spk_status_publish";
// Least time between two detail requests to the same speaker, counted from when they were asked
// for.
constexpr double kDetailMinGapSec = 3.0;
constexpr double kEventDetailDelaySec = 1.5;
// The tick publishes again once the last publish is this old, which keeps the ages and stale flags
// in the table moving.
constexpr double kTickGapSec = 30.0;

// Taken over from a health message when present. Radio and call details are not among them; those
// come from events and the HTTP reply.
constexpr const char* kHealthFields[] = {
    "spno", "mac", "ip",   "name", "model",          "brand",      "fw",      "build",  "platform", "source",
    "vol",  "amp", "mute", "mqtt", "sip_registered", "relay_role", "cpu_pct", "temp_c", "uptime_s"};
constexpr const char* kHttpFields[] = {"source",         "radio_name",   "radio_state", "call_state",
                                       "call_peer",      "call_dir",     "tts_state",   "relay_role",
                                       "relay_state",    "relay_leader", "vol",         "mute",
                                       "sip_registered", "fw",           "build"};
// A change to one of these sources triggers a detail request. "rtp-music" is absent because its
// label comes from the console's own streams.
constexpr const char* kDetailSources[] = {"radio", "sip", "relay", "tts", "clip"};

}  // namespace

// Finds the label of the first playing stream whose port is the speaker's number or a group it
// belongs to. "105#2" is looked up as "105"; an empty number or no match gives "".
std::string _spk_console_stream_label(const ActiveStreams& streams, const std::filesystem::path& group_file,
                                      const std::string& spno) {
    const std::string number = common::trim(spno.substr(0, spno.find('#')));
    if (number.empty()) return "";
    // A stream may be sent to a group port, so the numbers of the groups that contain this speaker
    // are collected next to its own. An unreadable or malformed group file leaves just the
    // speaker's own number.
    std::vector<std::string> ports{number};
    if (auto text = common::read_file(group_file))
        if (auto groups = common::parse_json(*text); groups && groups->is_array())
            for (const auto& g : *groups) {
                if (!g.is_object() || group_entry_deleted(g)) continue;
                const std::string no = common::trim(port_value_text(g.value("G.No", ordered_json())));
                const auto members = _get_group_members(group_file, no);
                // A group without a number is skipped, or an empty port would match streams that
                // have none.
                if (!no.empty() && std::find(members.begin(), members.end(), number) != members.end())
                    ports.push_back(no);
            }
    auto on_port = [&](const std::string& port) {
        return std::find(ports.begin(), ports.end(), common::trim(port)) != ports.end();
    };
    for (const auto& [id, entry] : streams.items()) {
        std::string label;
        if (const auto* info = std::get_if<std::shared_ptr<StreamInfo>>(&entry)) {
            const StreamState st = (*info)->state();
            if (!st.is_playing || !on_port(port_text(st.rtp_port))) continue;
            label = st.file_name.empty() ? base_name(st.file_path) : st.file_name;
        } else {
            const auto rec = std::get<std::shared_ptr<DictStreamEntry>>(entry)->record();
            const auto* port = common::json_field(*rec, "rtp_port");
            if (!port || !on_port(common::json_text(*port))) continue;
            // A record without is_playing counts as playing; it is passed over when the field is
            // there and false.
            if (const auto* playing = common::json_field(*rec, "is_playing");
                playing && !common::field_flag(*rec, "is_playing"))
                continue;
            // The first non-empty field gives the label. When all four are empty the label stays
            // empty and is still the answer, as the search ends at the first matching stream.
            for (const char* key : {"station_name", "name", "file", "url"})
                if (label = common::field_text(*rec, key); !label.empty()) break;
        }
        return common::utf8_substr(label, 0, 80);
    }
    return "";
}

// Two locks with separate duties: _spk_lock guards the records, the publish bookkeeping and
// fetch_times, threads_mu guards stopping and the list of fetches. The methods take them one after
// the other, not nested.
struct SpeakerLiveStatus::State {
    std::mutex _spk_lock;
    ordered_json _spk_status = ordered_json::object();
    std::optional<double> _spk_last_pub;
    bool timer_pending = false;
    std::map<std::string, double> fetch_times;

    std::mutex threads_mu;
    bool stopping = false;
    struct Fetch {
        std::jthread thread;
        // Set by the thread as its last step, so a later fetch can tell finished entries and
        // remove them.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Fetch> fetches;
};

SpeakerLiveStatus::SpeakerLiveStatus(SpeakerLiveStatusConfig config)
    : config_(std::move(config)), state_(std::make_unique<State>()) {
    if (!config_.clock) config_.clock = common::system_clock();
}

// The order matters. `stopping` is set under the lock so that no new fetch can join the list after
// it was taken over. All threads are asked to stop before the first join, so their waits end
// together instead of one by one. The join happens outside the lock, and a request already under
// way is waited for.
SpeakerLiveStatus::~SpeakerLiveStatus() {
    if (config_.scheduler) config_.scheduler->cancel(kTimerKey);
    std::list<State::Fetch> fetches;
    {
        std::lock_guard lk(state_->threads_mu);
        state_->stopping = true;
        fetches.swap(state_->fetches);
    }
    for (auto& f : fetches) f.thread.request_stop();
    fetches.clear();  // joins
}

// The number before "#" is the key, so "105#2" and "105" share a record. Without a number the MAC
// in lower case stands in, and an empty result tells the handlers to ignore the message.
std::string SpeakerLiveStatus::_spk_key(const std::string& spno, const std::string& mac) {
    const std::string key = common::trim(spno.substr(0, spno.find('#')));
    return key.empty() ? common::to_lower(common::trim(mac)) : key;
}

std::pair<std::string, std::string> SpeakerLiveStatus::_spk_playback(const ordered_json& rec) {
    const std::string source = port_field_text(rec, "source");
    const std::string call_state = port_field_text(rec, "call_state");
    static const char* const kCallStates[] = {"ringing", "active", "calling", "answered", "invite"};
    // Calls are checked before the other sources, so a record with source "radio" and call_state
    // "ringing" is shown as a call.
    if (source == "sip" ||
        std::find(std::begin(kCallStates), std::end(kCallStates), call_state) != std::end(kCallStates)) {
        std::string peer = port_field_text(rec, "call_peer");
        const std::string dir = port_field_text(rec, "call_dir");
        if (!peer.empty()) {
            if (dir == "in") peer = "← " + peer;
            if (dir == "out") peer = "→ " + peer;
        }
        return {"sip", peer};
    }
    if (source == "rtp-music") return {"music", port_field_text(rec, "console_stream")};
    if (source == "radio") return {"radio", port_field_text(rec, "radio_name")};
    if (source == "relay") {
        const std::string role = port_field_text(rec, "relay_role");
        // Any role other than "leader" reads as follower, but a missing role stays empty.
        return {"relay", role.empty() ? "" : role == "leader" ? "leader" : "follower"};
    }
    for (const char* s : {"clip", "tts", "alarm", "dlna", "airplay"})
        if (source == s) return {source, ""};
    // Unknown sources, "none" and a missing source all end up as idle.
    return {"idle", ""};
}

void SpeakerLiveStatus::_handle_spk_health(const std::string& topic, const std::string& payload) {
    try {
        auto msg = common::lenient_parse_object(payload);
        if (!msg) return;
        std::string spno = port_field_text(*msg, "spno");
        // The last part of the topic stands in for a missing number; a topic without "/" is used
        // whole, because npos + 1 is 0.
        if (spno.empty()) spno = topic.substr(topic.rfind('/') + 1);
        const std::string key = _spk_key(spno, port_field_text(*msg, "mac"));
        if (key.empty()) return;
        bool source_changed = false;
        std::string ip, source;
        {
            std::lock_guard lk(state_->_spk_lock);
            // operator[] creates a null entry for a new speaker, which the next line turns into an
            // object.
            auto& rec = state_->_spk_status[key];
            if (!rec.is_object()) rec = ordered_json::object();
            const std::string old_source = port_field_text(rec, "source");
            // Just the fields in the message are overwritten, so a partial message keeps what was
            // known before.
            for (const char* f : kHealthFields)
                if (msg->contains(f)) rec[f] = (*msg)[f];
            rec["ts"] = config_.clock->wall_seconds();
            source = port_field_text(rec, "source");
            source_changed = msg->contains("source") && source != old_source;
            // These details belong to the old source. None of them is in kHealthFields, so nothing
            // this message brought is lost.
            if (source_changed)
                for (const char* f : {"radio_name", "call_state", "call_peer", "call_dir"}) rec.erase(f);
            // Worked out again for each health message, because the stream can change while the
            // source stays the same. The hook runs with _spk_lock held, so it must not call back
            // into a method that takes this lock.
            if (source == "rtp-music")
                rec["console_stream"] =
                    config_.console_stream_label
                        ? config_.console_stream_label(
                              port_field_text(rec, "spno").empty() ? key : port_field_text(rec, "spno"))
                        : "";
            // Copied so that the fetch below can start after the lock is released; it locks the
            // same non-recursive mutex.
            ip = port_field_text(rec, "ip");
        }
        if (source_changed && std::find(std::begin(kDetailSources), std::end(kDetailSources), source) !=
                                  std::end(kDetailSources))
            _spk_fetch_detail_async(key, ip, 0);
        _spk_schedule_publish(source_changed);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ spk health: ") + e.what());
    }
}

void SpeakerLiveStatus::_handle_spk_event(const std::string& payload) {
    try {
        auto msg = common::lenient_parse_object(payload);
        if (!msg) return;
        std::string event = port_field_text(*msg, "event");
        if (event.empty()) event = port_field_text(*msg, "name");
        const std::string spno = port_field_text(*msg, "spno"), mac = port_field_text(*msg, "mac");
        const std::string key = _spk_key(spno, mac);
        if (key.empty()) return;
        // Kept apart from an empty value: a call event without a value leaves the stored call_peer
        // alone, one with "" clears it.
        const bool has_value = msg->contains("value") && !(*msg)["value"].is_null();
        const std::string value = has_value ? port_field_text(*msg, "value") : "";
        std::string ip;
        {
            std::lock_guard lk(state_->_spk_lock);
            auto& rec = state_->_spk_status[key];
            // An event may be the first sign of a speaker, so the new record gets its identity
            // here. A known record takes just a new ip from the event.
            if (!rec.is_object())
                rec = ordered_json{
                    {"spno", spno.empty() ? key : spno}, {"mac", mac}, {"ip", port_field_text(*msg, "ip")}};
            if (msg->contains("ip") && !(*msg)["ip"].is_null()) rec["ip"] = (*msg)["ip"];
            auto call = [&](const char* state, const char* dir) {
                rec["source"] = "sip";
                rec["call_state"] = state;
                if (dir) rec["call_dir"] = dir;
                if (has_value) rec["call_peer"] = value;
            };
            if (event == "sip.call.in" || event == "sip.call.ringing") {
                call("ringing", "in");
            } else if (event == "sip.call.out") {
                call("calling", "out");
            } else if (event == "sip.call.answered") {
                // No direction is passed, so the one set by the ringing or calling event stays.
                call("active", nullptr);
            } else if (event == "sip.call.failed" || event == "sip.call.end" || event == "sip.call.hangup") {
                // The source is reset just when it was the call; if a health message has meanwhile
                // reported "radio", that stays. The call fields go in either case, or
                // _spk_playback would still show a call.
                if (port_field_text(rec, "source") == "sip") rec["source"] = "none";
                for (const char* f : {"call_state", "call_peer", "call_dir"}) rec.erase(f);
            } else if (event == "boot") {
                rec["source"] = "none";
                rec["booted"] = true;
            } else if (event == "cmd.run") {
                rec["last_cmd"] = common::utf8_substr(value, 0, 40);
            }
            rec["ts"] = config_.clock->wall_seconds();
            rec["event"] = event;
            ip = port_field_text(rec, "ip");
        }
        // The request waits 1.5 s, so the reply describes the speaker after the event and can
        // correct what was set here. rfind with position 0 is a prefix test.
        if (event.rfind("sip.call.", 0) == 0 || event == "cmd.run")
            _spk_fetch_detail_async(key, ip, kEventDetailDelaySec);
        _spk_schedule_publish(true);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ spk event: ") + e.what());
    }
}

// Starts a background request for /api/status unless one was asked for less than 3 s ago. With one
// at 10.0 s, a call at 12.5 s is dropped, not queued, and one at 13.5 s goes ahead. The time is
// noted before the request runs, so a failed request counts too, and any delay is part of the gap.
void SpeakerLiveStatus::_spk_fetch_detail_async(const std::string& key, const std::string& ip, double delay) {
    if (ip.empty()) return;
    const double mono = config_.clock->monotonic_seconds();
    {
        std::lock_guard lk(state_->_spk_lock);
        auto it = state_->fetch_times.find(key);
        if (it != state_->fetch_times.end() && mono - it->second < kDetailMinGapSec) return;
        state_->fetch_times[key] = mono;
    }
    std::lock_guard lk(state_->threads_mu);
    if (state_->stopping) return;
    // Removing an entry joins its thread; as done is the last thing the thread sets, that wait is
    // short.
    state_->fetches.remove_if([](const State::Fetch& f) { return f.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    state_->fetches.push_back(
        {std::jthread([this, key, ip, delay, done](std::stop_token st) {
             const std::string name = "spk-detail-" + key;
             // Linux takes at most 15 characters plus the terminator for a thread name and refuses
             // a longer one.
             pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
             // The stop token ends this wait early, so the destructor does not sit through the
             // delay; the request is then not made.
             if (delay > 0 && !config_.clock->sleep_for(
                                  std::chrono::milliseconds(static_cast<long long>(delay * 1000)), st)) {
                 done->store(true);
                 return;
             }
             common::HttpOptions opts;
             opts.timeout = std::chrono::seconds(4);
             opts.bypass_proxy = true;
             // The address comes from the speaker's own message: an address, never a path.
             const auto url = common::device_url(ip, "/api/status", config_.http_port);
             if (!url) {
                 // The replace handler is needed because dump throws by default on text that is
                 // not valid UTF-8, and this address came in from outside.
                 common::log(
                     "ℹ️ spk detail skipped, not a speaker address: " +
                     common::log_excerpt(
                         ordered_json(ip).dump(-1, ' ', false, ordered_json::error_handler_t::replace), 100));
                 done->store(true);
                 return;
             }
             const auto r = common::http_get(*url, opts);
             auto body = r.ok() ? common::lenient_parse_object(r.body) : std::nullopt;
             if (!body) {
                 // Names the cause in this order: transport error, a reply that is not a JSON
                 // object, the HTTP status.
                 common::log("ℹ️ spk detail " + ip + ": " +
                             (!r.error.empty() ? r.error
                              : r.ok()         ? std::string("not a JSON object")
                                               : "HTTP " + std::to_string(r.status)));
             } else {
                 bool exists = false;
                 {
                     // Taken after the request has finished, so a slow speaker does not block the
                     // message handlers.
                     std::lock_guard lk2(state_->_spk_lock);
                     // find, not operator[], so a reply does not create a record.
                     auto it = state_->_spk_status.find(key);
                     if (it != state_->_spk_status.end()) {
                         exists = true;
                         auto& rec = *it;
                         for (const char* f : kHttpFields)
                             if (body->contains(f)) rec[f] = (*body)[f];
                         if (port_field_text(rec, "source") == "rtp-music")
                             rec["console_stream"] =
                                 config_.console_stream_label
                                     ? config_.console_stream_label(port_field_text(rec, "spno"))
                                     : "";
                         rec["ts"] = config_.clock->wall_seconds();
                     }
                 }
                 // Called once the lock above is released, since it takes the same one.
                 if (exists) _spk_schedule_publish(true);
             }
             done->store(true);
         }),
         done});
}

void SpeakerLiveStatus::_spk_schedule_publish(bool force) {
    std::lock_guard lk(state_->_spk_lock);
    if (state_->timer_pending || !config_.scheduler) return;
    const double mono = config_.clock->monotonic_seconds();
    double delay = force || !state_->_spk_last_pub || mono - *state_->_spk_last_pub >= _SPK_PUB_MIN_GAP_S
                       ? 0
                       : _SPK_PUB_MIN_GAP_S;
    delay = std::max(0.05, delay);
    state_->timer_pending = true;
    config_.scheduler->run_after(kTimerKey, std::chrono::milliseconds(static_cast<long long>(delay * 1000)),
                                 [this] { _spk_publish_now(); });
}

void SpeakerLiveStatus::_spk_publish_now() {
    try {
        ordered_json speakers = ordered_json::object();
        const double now = config_.clock->wall_seconds();
        {
            std::lock_guard lk(state_->_spk_lock);
            // Cleared under the same lock as the snapshot, so a change that comes after it arms a
            // new timer and is not lost. The publish time is noted before sending, so a failed
            // attempt counts towards the gap as well.
            state_->timer_pending = false;
            state_->_spk_last_pub = config_.clock->monotonic_seconds();
            for (const auto& [key, rec] : state_->_spk_status.items()) {
                const auto [code, detail] = _spk_playback(rec);
                // Fields the speaker never reported are published as null, so the rows keep the
                // same members.
                auto or_null = [&](const char* f) { return rec.contains(f) ? rec[f] : ordered_json(); };
                // A record without ts counts as fresh. With ts 100.5 and now 108.0 the age is 7; a
                // wall clock set back gives 0, not a negative age.
                const double ts = rec.value("ts", now);
                const long long age = static_cast<long long>(std::max(0.0, now - ts));
                const std::string spno = port_field_text(rec, "spno"),
                                  source = port_field_text(rec, "source");
                speakers[key] = ordered_json{{"spno", spno.empty() ? key : spno},
                                             {"mac", port_field_text(rec, "mac")},
                                             {"ip", port_field_text(rec, "ip")},
                                             {"source", source.empty() ? "none" : source},
                                             {"code", code},
                                             {"detail", detail},
                                             {"vol", or_null("vol")},
                                             {"mute", or_null("mute")},
                                             {"sip", or_null("sip_registered")},
                                             {"fw", or_null("fw")},
                                             {"build", or_null("build")},
                                             {"platform", or_null("platform")},
                                             {"age", age},
                                             {"stale", now - ts > _SPK_STALE_S}};
            }
        }
        auto client = config_.client ? config_.client() : nullptr;
        // Ends in the handler below, so a missing client is logged like a failed publish and
        // nothing leaves the timer's task.
        if (!client) throw std::runtime_error("no local MQTT client");
        const ordered_json msg{{"ts", static_cast<long long>(now)}, {"speakers", speakers}};
        // Retained, so a console that connects later gets the last table at once; QoS 0 is enough
        // because each message carries the full table and replaces the one before.
        client->publish(_SPK_STATUS_TOPIC, common::dumps(msg), 0, true);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ spk status publish: ") + e.what());
    }
}

// Meant to be called repeatedly. It does nothing until a speaker is known, and the due check
// closes its lock scope before arming the timer, which locks again.
void SpeakerLiveStatus::_spk_status_tick() {
    bool due = false;
    {
        std::lock_guard lk(state_->_spk_lock);
        due = !state_->_spk_status.empty() &&
              (!state_->_spk_last_pub ||
               config_.clock->monotonic_seconds() - *state_->_spk_last_pub >= kTickGapSec);
    }
    if (due) _spk_schedule_publish(true);
}

}  // namespace qiv::audio
