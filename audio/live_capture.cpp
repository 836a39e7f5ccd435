/*
 * Runs the console's live captures of online music or Bluetooth towards speakers. Request payloads
 * are queued by submit and handled one at a time by a worker thread, which checks that they are
 * meant for this console and then starts a capture or stops the matching ones. op_mu_ serialises
 * whole start and stop operations, while mu_ guards the fields and is held only briefly; where
 * both are needed, op_mu_ is taken first. The description of the current music is kept here and in
 * the music backend, so code that sets or clears it has to deal with both copies.
 */
#include "audio/live_capture.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

#include "audio/call_topic.hpp"
#include "audio/client_ids.hpp"
#include "audio/ffmpeg_encoder.hpp"
#include "audio/music_service.hpp"
#include "audio/port_arbitration.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "audio/live_capture_internal.hpp"

namespace qiv::audio {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

LiveCapture::LiveCapture(LiveCaptureDeps deps) : deps_(std::move(deps)), sink_(deps_.clock) {
    if (!deps_.clock) deps_.clock = common::system_clock();
    // Set before the thread starts, because the worker's wait condition reads it; no lock is
    // needed while no other thread exists.
    held_ = deps_.start_held;
    worker_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("live-capture");
        run_worker(st);
    });
}

LiveCapture::~LiveCapture() {
    shutdown();
}

// Can be called more than once, and the destructor relies on that: after the first call the worker
// is no longer joinable and the reader list is empty. Requests still queued are dropped, but one
// already being handled runs to its end before the join returns.
void LiveCapture::shutdown() {
    {
        std::lock_guard lk(queue_mu_);
        // Set in the same locked step that empties the queue, so submit cannot add a request
        // afterwards.
        stopping_ = true;
        queue_.clear();
    }
    queue_cv_.notify_all();
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    std::vector<std::jthread> readers;
    {
        std::lock_guard lk(readers_mu_);
        // The threads are moved out so that joining them happens without readers_mu_ held. All are
        // asked to stop before the first join, which lets them wind down side by side instead of
        // one after another.
        readers.swap(readers_);
    }
    for (auto& r : readers) r.request_stop();
    readers.clear();  // joins
}

void LiveCapture::release_held() {
    {
        std::lock_guard lk(queue_mu_);
        held_ = false;
    }
    queue_cv_.notify_all();
}

// Never waits for the request in progress, because the worker handles payloads outside queue_mu_.
// Requests are dropped without a log line once shutdown has begun or 64 are waiting; while the
// worker is held, the 65th submit is therefore lost.
void LiveCapture::submit(const std::string& payload) {
    {
        std::lock_guard lk(queue_mu_);
        if (stopping_ || queue_.size() >= 64) return;
        queue_.push_back(payload);
    }
    queue_cv_.notify_one();
}

void LiveCapture::run_worker(std::stop_token st) {
    while (true) {
        std::string payload;
        {
            std::unique_lock lk(queue_mu_);
            // Wakes for a stop request or for a payload that may be handled now. While held_ is
            // set, payloads pile up in order and release_held lets them through.
            queue_cv_.wait(lk, st, [this] { return !queue_.empty() && !held_; });
            // A stop wins over waiting payloads, since the wait can end with both true.
            if (st.stop_requested() || queue_.empty() || held_) return;
            payload = std::move(queue_.front());
            queue_.pop_front();
        }
        _handle_online_music(payload);
    }
}

// ---- fields ----

std::string LiveCapture::vsync_NO() const {
    std::lock_guard lk(mu_);
    return vsync_NO_;
}
void LiveCapture::set_vsync_NO(const std::string& value) {
    std::lock_guard lk(mu_);
    vsync_NO_ = value;
}
std::shared_ptr<SessionProcess> LiveCapture::process() const {
    std::lock_guard lk(mu_);
    return process_;
}
void LiveCapture::set_process(std::shared_ptr<SessionProcess> process) {
    std::lock_guard lk(mu_);
    process_ = std::move(process);
}
bool LiveCapture::_is_streaming() const {
    std::lock_guard lk(mu_);
    return is_streaming_;
}
void LiveCapture::set_is_streaming(bool value) {
    std::lock_guard lk(mu_);
    is_streaming_ = value;
}
ordered_json LiveCapture::online_music_data() const {
    std::lock_guard lk(mu_);
    // The stored record may be null, which callers see as an empty object.
    return online_music_data_ ? *online_music_data_ : ordered_json::object();
}
void LiveCapture::set_online_music_data(const ordered_json& data) {
    std::lock_guard lk(mu_);
    // A fresh const object replaces the old one on each change; nothing edits the stored record in
    // place.
    online_music_data_ = std::make_shared<const ordered_json>(data);
}
std::vector<std::string> LiveCapture::session_ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [id, s] : sessions_) out.push_back(id);
    return out;
}

ordered_json LiveCapture::current_data(MusicService& music) {
    {
        std::lock_guard lk(mu_);
        // An empty record counts as missing, so the backend's copy is fetched and cached here. The
        // lock is released first because set_online_music_data takes mu_ itself.
        if (online_music_data_ && !online_music_data_->empty()) return *online_music_data_;
    }
    const ordered_json data = music.backend().online_music_data();
    set_online_music_data(data);
    return data;
}

// Drops the local record and, when a music service is given, empties the backend's copy too. If
// the backend kept its copy, current_data would bring the old record back.
void LiveCapture::clear_data(MusicService* music) {
    {
        std::lock_guard lk(mu_);
        online_music_data_.reset();
    }
    if (music) music->backend().set_online_music_data(ordered_json::object());
}

std::string LiveCapture::console_name() const {
    // A missing settings callback, an account that is not an object and a blank name all end in
    // "Console", so the result is never empty.
    const ordered_json set = deps_.settings ? deps_.settings() : ordered_json::object();
    if (set.is_object()) {
        if (auto it = set.find("console_account"); it != set.end() && it->is_object()) {
            const std::string name = common::trim(common::field_text(*it, "Sp_Name"));
            if (!name.empty()) return name;
        }
    }
    return "Console";
}

// ---- what the music side borrows ----

PlaybackCaptureHooks LiveCapture::playback_hooks() {
    // The hooks capture this object by pointer, so it must outlive whoever keeps them.
    PlaybackCaptureHooks h;
    h.capture_session_stopped = [this](const std::string& port, const std::string& client_id,
                                       const std::shared_ptr<SessionProcess>& process) {
        (void)port;
        // The session is dropped before unused sources are released, the same order the stop paths
        // below follow.
        drop_session(client_id, process);
        release_unused_sources();
    };
    h.capture_sessions_running = [this] {
        std::lock_guard lk(mu_);
        return std::any_of(sessions_.begin(), sessions_.end(),
                           [](const auto& s) { return s.second.process && s.second.process->is_running(); });
    };
    h.clear_capture_data = [this] {
        std::lock_guard lk(mu_);
        online_music_data_.reset();
    };
    h.stop_capture = [this] { stop_streaming("stop"); };
    return h;
}

CaptureProbe LiveCapture::probe() {
    CaptureProbe p;
    p.capture_running = [this] {
        // The local shared_ptr keeps the process object alive for the check even if another thread
        // resets process_ meanwhile.
        auto proc = process();
        return proc && proc->is_running();
    };
    p.volume_changing_until = [this] {
        std::lock_guard lk(mu_);
        if (!online_music_data_) return 0.0;
        const auto* v = common::json_field(*online_music_data_, "volume_changing_until");
        // Without a record, or with a value that is not a number, the answer is 0.0.
        return v && v->is_number() ? v->get<double>() : 0.0;
    };
    return p;
}

// Looks first at the backend's stream table, where a Bluetooth entry counts unless its is_playing
// is false. If that finds nothing, or there is no music service, this object's own streaming flag
// and the source in its record decide.
bool LiveCapture::_is_bluetooth_stream_active() {
    if (auto music = deps_.music ? deps_.music() : nullptr)
        for (const auto& [key, entry] : music->backend().active_streams().items()) {
            const auto view = session_view(key, entry);
            if (view.is_bluetooth && view.is_playing != false) return true;
        }
    std::lock_guard lk(mu_);
    return is_streaming_ && online_music_data_ &&
           common::to_lower(common::field_text(*online_music_data_, "source")) == "bluetooth";
}

void LiveCapture::stop_bluetooth_capture() {
    // Held across both steps so that no start or stop request can change vsync_NO_ between
    // choosing the port and stopping it. stop_streaming locks op_mu_ again on the same thread, so
    // this mutex has to be recursive.
    std::lock_guard op(op_mu_);
    {
        std::lock_guard lk(mu_);
        for (const auto& [id, session] : sessions_)
            if (id.starts_with("bluetooth_")) {
                // stop_streaming takes no port argument and works on vsync_NO_, so the first
                // Bluetooth session's port is put there.
                vsync_NO_ = session.rtp_port;
                break;
            }
    }
    stop_streaming("stop");
}

CaptureState LiveCapture::capture_state() const {
    // One lock covers the three values, so they belong to the same moment.
    std::lock_guard lk(mu_);
    return {vsync_NO_, process_ && process_->is_running(), is_streaming_};
}

std::string LiveCapture::capture_play_url(const SessionView& record) {
    std::string port = record.rtp_port.empty() ? record.speaker_no : record.rtp_port;
    return _build_online_speaker_url(cut_port(port));
}

// ---- the request ----

void LiveCapture::_handle_online_music(const std::string& payload) {
    try {
        auto music = deps_.music ? deps_.music() : nullptr;
        if (!music) return;
        auto request = common::lenient_parse_object(payload);
        if (!request) return;
        auto& backend = music->backend();
        const std::string action = common::to_lower(common::trim(common::field_text(*request, "action")));
        const std::string speaker_no = common::trim(common::field_text(*request, "speaker_no"));
        std::string source = common::trim(common::field_text(*request, "source"));
        if (source.empty()) source = "web";
        const std::string lower_source = common::to_lower(source);
        std::string their_server = common::trim(common::field_text(*request, "server_id"));
        // The sender is identified by server_id, or by console_name when that is blank, and our
        // own side falls back the same way. A request naming neither is accepted; one from "Hall"
        // is ignored when this console is "Lobby".
        if (their_server.empty()) their_server = common::trim(common::field_text(*request, "console_name"));
        std::string own_server = backend.server_id();
        if (own_server.empty()) own_server = console_name();
        if (!their_server.empty() && !own_server.empty() && their_server != own_server) {
            common::log("ℹ️ Ignoring online music command: server_id mismatch (payload: " + their_server +
                        ", this: " + own_server + ")");
            return;
        }
        const bool bluetooth = lower_source == "bluetooth";
        if (bluetooth) {
            // These calls have their own handler so that a failure in the Bluetooth console
            // speaker is logged and the start or stop still goes ahead.
            try {
                auto& bt = deps_.bluetooth;
                if (action == "stop") {
                    if (bt.set_bluetooth_console_speaker) bt.set_bluetooth_console_speaker(false, true);
                    if (bt.disable_bluetooth_mic_profile) bt.disable_bluetooth_mic_profile();
                } else if (action == "start" && bt.set_bluetooth_console_speaker) {
                    bt.set_bluetooth_console_speaker(false, false);
                }
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ Bluetooth console speaker: ") + e.what());
            }
        }
        std::string site_url = common::trim(common::field_text(*request, "site_url"));
        std::string site_name = common::field_text(*request, "site_name");
        std::string site_id = common::trim(common::field_text(*request, "site_id"));
        if (!bluetooth) {
            // A web request may arrive without a usable address, for example with the site's name
            // in site_url. The address of the current record is then used if it is an http URL,
            // and site_name and site_id are filled from it only where the request left them empty.
            // If the current record has none either, the request's value stays.
            if (site_url.empty() || site_url == site_name || !is_http_url(site_url)) {
                const ordered_json prev = current_data(*music);
                const std::string prev_url = common::field_text(prev, "site_url");
                if (is_http_url(prev_url)) {
                    site_url = prev_url;
                    if (site_name.empty()) site_name = common::field_text(prev, "site_name");
                    if (site_id.empty()) site_id = common::field_text(prev, "site_id");
                }
            }
            if (site_url.find('%') != std::string::npos) site_url = percent_decode(site_url);
        }
        // Taken only after the request has been parsed, and kept until the start or stop is
        // complete.
        std::lock_guard op(op_mu_);
        if (action == "start") {
            if (bluetooth && site_name.empty()) {
                const ordered_json set = deps_.settings ? deps_.settings() : ordered_json::object();
                site_name =
                    set.is_object() ? common::trim(common::field_text(set, "BT_Name")) : std::string();
                if (site_name.empty()) site_name = "Bluetooth";
            }
            const ordered_json* vol = common::json_field(*request, "volume");
            ordered_json record = {{"speaker_no", speaker_no},
                                   {"site_url", site_url},
                                   {"site_name", site_name},
                                   {"site_id", site_id},
                                   {"server_id", their_server},
                                   {"volume", vol ? *vol : ordered_json(80)},
                                   {"start_time", backend.clock().wall_seconds()},
                                   {"source", source}};
            backend.set_online_music_data(record);
            set_online_music_data(record);
            // A start without a speaker only records the chosen music in both places; no capture
            // is begun.
            if (speaker_no.empty()) return;
            {
                std::lock_guard lk(mu_);
                const bool alive = std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) {
                    return s.second.process && s.second.process->is_running();
                });
                // The flag can outlive its encoders, for instance when a process has exited by
                // itself. It is cleared here if no session has a running one.
                if (is_streaming_ && !alive) is_streaming_ = false;
                vsync_NO_ = speaker_no;
                // Marks this start as coming from a message. While it is set, stop_streaming sends
                // no stop notice of its own; toggle_streaming clears it once the start attempt is
                // over.
                skip_mqtt_publish_ = true;
                mqtt_vsync_no_ = speaker_no;
            }
            toggle_streaming(true);
            if (_is_streaming()) {
                common::log("✅ Capture streaming started/refreshed for speaker " + speaker_no +
                            " source=" + source);
            } else {
                common::log("❌ Capture streaming failed for speaker " + speaker_no +
                            " (check acquire_speaker_rtp / FFmpeg / GStreamer logs above)");
            }
        } else if (action == "stop") {
            ordered_json req = *request;
            // The id may have been filled in from the current record above. stop_request builds
            // the client id from it, so a stop that names only the speaker still finds the stream
            // of the current site.
            req["site_id"] = site_id;
            stop_request(*music, req, lower_source, own_server);
        }
    } catch (const std::exception& e) {
        common::log(std::string("Error handling music/onlinemusic: ") + e.what());
    }
}

// Works from the narrowest match to the widest: one client id, then streams on the speaker's port,
// then this server's online music entries, then running online music sessions. A wider step runs
// only while nothing has been settled, and the last two are never used for Bluetooth. Whatever was
// found, the music record is cleared and the client list is sent again.
void LiveCapture::stop_request(MusicService& music, const ordered_json& request, const std::string& source,
                               const std::string& own_server) {
    auto& backend = music.backend();
    auto& table = backend.active_streams();
    const bool bluetooth = source == "bluetooth";
    const std::string speaker_no = common::trim(common::field_text(request, "speaker_no"));
    const auto stop_entry = [&](const std::string& id) {
        // A capture whose encoder has already ended is being stopped elsewhere (this very notice
        // may be the echo of that stop): nothing more to tell the speakers.
        if (auto e = table.get(id)) {
            const auto* dict = std::get_if<std::shared_ptr<DictStreamEntry>>(&*e);
            if (dict && (*dict)->process() && !(*dict)->process()->is_running() &&
                common::field_flag(*(*dict)->record(), "is_playing"))
                return;
        }
        // A failing stop is logged and the entry is erased regardless, so it does not linger in
        // the table and the remaining matches are still handled.
        try {
            music.playback().stop_stream(id);
        } catch (const std::exception& e) {
            common::log("⚠️ capture stop of " + id + " failed: " + e.what());
        }
        table.erase(id);
    };
    std::string target = common::trim(common::field_text(request, "client_id"));
    // Without a client_id, the id is rebuilt from the speaker and, for web music, the site, which
    // has to match how the stream was named when it started.
    if (target.empty() && !speaker_no.empty()) {
        if (bluetooth) {
            target = backend.make_bluetooth_client_id(speaker_no);
        } else {
            const std::string site = common::field_text(request, "site_id");
            target = backend.make_online_music_client_id(
                speaker_no, site.empty() ? std::nullopt : std::optional<SiteId>(make_site_id(site)));
        }
    }
    bool done = false;
    if (!target.empty()) {
        if (table.contains(target)) stop_entry(target);
        // A known id settles the matter even if the table no longer has it. A late stop for a
        // stream that is already gone therefore does not spread to the server's other streams.
        done = true;
    }
    if (!done && !speaker_no.empty()) {
        for (const auto& [key, entry] : table.items()) {
            const auto* dict = std::get_if<std::shared_ptr<DictStreamEntry>>(&entry);
            if (!dict) continue;
            const auto kind = (*dict)->kind();
            // The kind is compared as well as the port, so a Bluetooth stop leaves online music on
            // the same port alone, and the other way round.
            if (kind != (bluetooth ? RecordKind::Bluetooth : RecordKind::OnlineMusic)) continue;
            if (record_port(*(*dict)->record()) != cut_port(speaker_no)) continue;
            stop_entry(key);
            done = true;
        }
    }
    if (!done && !bluetooth) {
        const std::string server = own_server.empty() ? common::field_text(request, "server_id") : own_server;
        for (const auto& [key, entry] : table.items()) {
            const auto* dict = std::get_if<std::shared_ptr<DictStreamEntry>>(&entry);
            if (!dict || (*dict)->kind() != RecordKind::OnlineMusic) continue;
            if (common::field_text(*(*dict)->record(), "server_id") != server) continue;
            stop_entry(key);
            done = true;
        }
    }
    if (!done && !bluetooth) {
        // Reaches encoders that run without a table entry. They are collected under mu_ and ended
        // after it is released, since each may be given 2 seconds and the accessors above need the
        // same lock.
        std::vector<std::pair<std::string, std::shared_ptr<SessionProcess>>> ending;
        {
            std::lock_guard lk(mu_);
            for (const auto& [id, s] : sessions_)
                if (id.starts_with("online_music_") && s.process && s.process->is_running())
                    ending.emplace_back(id, s.process);
        }
        for (const auto& [id, proc] : ending) {
            end_encoder(proc, 2s);
            drop_session(id, proc);
        }
        if (!ending.empty()) release_unused_sources();
    }
    // A Bluetooth stop that names neither client nor speaker ends no stream here; it only lets go
    // of sources that are no longer used.
    if (bluetooth && target.empty() && speaker_no.empty()) release_unused_sources();
    clear_data(&music);
    backend.send_active_clients_list(true);
}

void LiveCapture::toggle_streaming(bool on) {
    // False does nothing here; stopping goes through stop_streaming.
    if (!on) return;
    std::string target;
    bool from_mqtt = false;
    {
        std::lock_guard lk(mu_);
        target = vsync_NO_;
        from_mqtt = skip_mqtt_publish_;
    }
    if (target.empty()) return;
    // Runs without mu_ held. Its result becomes the streaming flag, so a failed start also clears
    // a flag left over from before, and the message marks are reset in both cases.
    const bool ok = start_streaming();
    std::lock_guard lk(mu_);
    is_streaming_ = ok;
    if (from_mqtt) {
        skip_mqtt_publish_ = false;
        mqtt_vsync_no_.clear();
    }
}

// ---- play command ----

std::string LiveCapture::_build_online_speaker_url(const std::string& target) {
    // The defaults apply when there is no music service to ask for equalizer settings.
    std::string preamp = DEFAULT_EQ_PREAMP, bands = DEFAULT_EQ_BANDS;
    auto music = deps_.music ? deps_.music() : nullptr;
    if (music) {
        const auto eq = music->speakers().equalizer_settings();
        preamp = eq->equalizer_preamp;
        bands = eq->equalizer_bands;
    }
    std::string mode = "online";
    {
        std::lock_guard lk(mu_);
        if (online_music_data_) mode = source_mode(*online_music_data_);
    }
    // Caching depends on the source of the current record: Bluetooth uses the "bt" value, and any
    // other source, or no record, uses "online".
    const int caching = caching_ms_for(mode == "bluetooth" ? "bt" : "online");
    return build_speaker_play_url(RTP_MULTICAST_IP, target, caching, preamp, bands);
}

void LiveCapture::_publish_online_stream_play(const std::string& url, const std::string& target) {
    CallTopicPublisher* pub = deps_.publisher ? deps_.publisher() : nullptr;
    if (!pub) return;
    // Group ports have their own command path and skip both the retry and the watchdog below.
    if (is_group_port(cut_port(target))) {
        pub->G_speaker_connect(4, url, "play", target, "stream");
        return;
    }
    // Fields are joined with '#', for example url#play#[12]#Lobby for target 12 on a console named
    // Lobby.
    const std::string message = url + "#play#[" + target + "]#" + console_name();
    // A second attempt, with 0.5 in place of 0.35, is made only if the first reports failure. The
    // watchdog is given the message whatever the outcome.
    if (!pub->_publish_call_topic_robust(message, true, 1, 0.35))
        pub->_publish_call_topic_robust(message, true, 1, 0.5);
    pub->_update_call_topic_watchdog(message, target, "play");
}

// ---- stop and pause ----

void LiveCapture::stop_streaming(const std::string& mode_in) {
    // Anything other than "pause" is treated as "stop". Both end the encoder on the port, but a
    // pause keeps the table entry, marked as not playing, as well as the music record.
    const std::string mode = mode_in == "pause" ? "pause" : "stop";
    auto music = deps_.music ? deps_.music() : nullptr;
    std::lock_guard op(op_mu_);
    std::string target, current_id, notice_source;
    bool skip_notice = false;
    {
        std::lock_guard lk(mu_);
        // Read now because clear_data may remove the record before the stop notice that needs the
        // source is sent.
        if (online_music_data_)
            notice_source = common::to_lower(common::field_text(*online_music_data_, "source"));
        // The speaker from a message-driven start stands in when no target is set. If both are
        // empty, the steps that need a port are skipped.
        if (vsync_NO_.empty() && !mqtt_vsync_no_.empty()) vsync_NO_ = mqtt_vsync_no_;
        target = vsync_NO_;
        current_id = current_online_client_id_;
        skip_notice = skip_mqtt_publish_;
    }
    const std::string port = cut_port(target);
    std::shared_ptr<SessionProcess> first_ended;
    if (music && !port.empty()) {
        auto& backend = music->backend();
        auto& table = backend.active_streams();
        // Matches are gathered first because the next loop erases from the table; the shared
        // pointers keep each entry alive after its erase.
        std::vector<std::pair<std::string, std::shared_ptr<DictStreamEntry>>> hits;
        for (const auto& [key, e] : table.items()) {
            const auto* dict = std::get_if<std::shared_ptr<DictStreamEntry>>(&e);
            if (dict && capture_kind((*dict)->kind()) && record_port(*(*dict)->record()) == port)
                hits.emplace_back(key, *dict);
        }
        for (const auto& [key, dict] : hits) {
            // Caught per entry, so one failing capture does not keep the others on this port
            // running.
            try {
                if (mode == "stop") {
                    if (auto p = dict->process(); p && p->is_running()) {
                        end_encoder(p, 2s);
                        // Remembered so that the fallback further down does not pick another
                        // session to end.
                        if (!first_ended) first_ended = p;
                    }
                    if (common::field_flag(*dict->record(), "is_gstreamer") && !deps_.windows)
                        (deps_.engine ? *deps_.engine : ENGINE()).remove(key);
                    drop_session(key, dict->process());
                    table.erase(key);
                } else {
                    dict->update([](ordered_json& rec) { rec["is_playing"] = false; });
                }
            } catch (const std::exception& e) {
                common::log("⚠️ capture " + mode + " of " + key + " failed: " + e.what());
            }
        }
        if (mode == "stop" && !current_id.empty()) {
            // The current client's entry goes even if its port did not match above.
            table.erase(current_id);
            std::lock_guard lk(mu_);
            current_online_client_id_.clear();
        }
    }
    // The speakers are told before the fallback ends the encoder. A failed command is only logged,
    // so the teardown below still happens.
    try {
        if (CallTopicPublisher* pub = deps_.publisher ? deps_.publisher() : nullptr; pub && !port.empty()) {
            if (is_group_port(port)) {
                pub->G_speaker_connect(4, mode, mode, target, "ffm_pro");
            } else {
                pub->speaker_connect(4, mode, mode, target, "ffm_pro");
            }
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ capture speaker command failed: ") + e.what());
    }
    if (mode == "pause" && !current_id.empty() && music && music->backend().use_gstreamer_streams()) {
        try {
            (deps_.engine ? *deps_.engine : ENGINE()).remove(current_id);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ capture engine removal failed: ") + e.what());
        }
    }
    std::shared_ptr<SessionProcess> to_end = first_ended;
    std::string to_end_id;
    {
        std::lock_guard lk(mu_);
        // No encoder was ended through the table, which is normal for a pause and also happens
        // when a capture has no entry. The first session on this port is used instead, and
        // process_ only when there are no sessions at all, so a capture on another port is not
        // ended by mistake.
        if (!to_end) {
            for (const auto& [id, s] : sessions_)
                if (s.rtp_port == port) {
                    to_end = s.process;
                    to_end_id = id;
                    break;
                }
        }
        if (!to_end && sessions_.empty()) to_end = process_;
    }
    if (to_end && to_end->is_running()) end_encoder(to_end, 3s);
    if (to_end) {
        drop_session(to_end_id, to_end);
        std::lock_guard lk(mu_);
        // process_ is cleared only if it is the one just ended; it may already belong to another
        // capture.
        if (process_ == to_end) process_.reset();
    }
    bool none_left = false;
    {
        std::lock_guard lk(mu_);
        none_left = sessions_.empty();
        if (none_left) is_streaming_ = false;
    }
    if (mode == "stop") {
        // The record is shared by the captures, so it is cleared only with the last session. With
        // sessions on ports 12 and 14, stopping 12 leaves the record and the streaming flag for
        // 14.
        if (none_left) clear_data(music.get());
        release_unused_sources();
    }
    // Local teardown is complete by now; the remaining steps all need the music service.
    if (!music) return;
    music->backend().send_active_clients_list(true);
    if (mode == "stop" && !port.empty()) {
        try {
            // Only the client id, port and speaker are filled in to describe the lease being given
            // up.
            SessionView lease;
            lease.client_id = current_id;
            lease.rtp_port = port;
            lease.speakers = {port};
            music->arbitration()._clear_rtp_lease_for_stream(lease);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ capture lease clear failed: ") + e.what());
        }
        // The flag was read on entry, so a stop that happens during a message-driven start stays
        // silent.
        if (!skip_notice) publish_notice_stop(*music, target, notice_source);
    }
}

// Announces a stop made here. It carries our own server id, derived as in _handle_online_music, so
// if the notice comes back it passes the id check there and is handled as an ordinary stop.
void LiveCapture::publish_notice_stop(MusicService& music, const std::string& target, std::string source) {
    auto client = music.backend().client();
    if (!client || !client->is_connected()) {
        common::log("⚠️ MQTT client not connected");
        return;
    }
    if (source.empty())
        source = common::to_lower(common::field_text(music.backend().online_music_data(), "source"));
    // "website" is reported as "web", and any source not listed, including an empty one, as
    // "headless".
    const std::string shown = source == "bluetooth"                    ? "bluetooth"
                              : source == "web" || source == "website" ? "web"
                                                                       : "headless";
    std::string server = music.backend().server_id();
    if (server.empty()) server = console_name();
    const ordered_json notice = {{"action", "stop"},
                                 {"speaker_no", cut_port(target)},
                                 {"source", shown},
                                 {"server_id", server},
                                 {"timestamp", music.backend().clock().wall_seconds()}};
    client->publish("music/onlinemusic", common::dumps(notice, common::JsonStyle::Compact), 1, true);
}

// ---- transport ----

bool LiveCapture::update_online_speaker_volume(int volume) {
    const std::string target = vsync_NO();
    // Without a target port there is nothing to adjust, and the record is left unchanged.
    if (cut_port(target).empty()) return false;
    {
        std::lock_guard lk(mu_);
        // The stored record is const, so a copy is changed and swapped in. Without a record, a new
        // one holding only the volume is created.
        ordered_json data = online_music_data_ ? *online_music_data_ : ordered_json::object();
        data["volume"] = volume;
        online_music_data_ = std::make_shared<const ordered_json>(std::move(data));
    }
    // Sent after the lock is released. The new volume stays recorded even if sending fails; only
    // the return value tells the caller.
    return send_azmq_volume(_online_azmq_port(target), volume, target);
}

void LiveCapture::_mark_capture_session_stopped(const std::string& client_id,
                                                const std::shared_ptr<SessionProcess>& process) {
    // Unlike the capture_session_stopped hook, this does not release unused sources.
    drop_session(client_id, process);
}

}  // namespace qiv::audio
