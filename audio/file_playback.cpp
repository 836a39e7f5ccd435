/*
 * Carries out play and stop commands for music sessions and keeps the table of active streams in
 * step with them. A play is read, checked, given its ports, resolved to a station, file or
 * playlist, put in place of the client's own session and started; playlists branch off into
 * playlist_start. Sessions are compared by pointer instead of client id, so a step that resumes
 * after a wait can tell whether its session was stopped or replaced meanwhile. A client's play
 * lock is taken before any port locks. Background work runs on threads from spawn, which shutdown
 * stops and joins.
 */
#include "audio/file_playback.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>

#include "audio/ffmpeg_encoder.hpp"
#include "audio/music_backend.hpp"
#include "audio/music_command.hpp"
#include "audio/radio_nowplaying.hpp"
#include "audio/port_arbitration.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/exception_text.hpp"
#include "common/excerpt.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "audio/file_playback_internal.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Pure rules

std::string normalize_play_mode(std::string_view mode) {
    // Modes without an alias pass through trimmed and in lower case, so " Repeat_One " becomes
    // "one" and an unknown mode is kept as given.
    const std::string m = common::to_lower(common::trim(mode));
    if (m.empty() || m == "none" || m == "no_repeat") return "off";
    if (m == "repeat_one") return "one";
    return m;
}

// Accepts a list or a single value; null gives an empty list. Order and duplicates are kept, which
// matters because the first speaker may later supply the RTP port.
std::vector<std::string> normalize_play_speakers(const ordered_json& value) {
    std::vector<std::string> raw;
    if (value.is_array()) {
        for (const auto& v : value) raw.push_back(common::json_text(v));
    } else if (!value.is_null()) {
        if (auto t = common::json_text(value); !t.empty()) raw.push_back(t);
    }
    std::vector<std::string> out;
    for (const auto& text : raw) {
        // Text without " : " is taken as the speaker itself and is not checked here. From "Hall :
        // 601 : on" the part between the first two separators, "601", goes through speaker_of and
        // is dropped unless the result is all digits.
        const auto sep = text.find(" : ");
        if (sep == std::string::npos) {
            out.push_back(text);
            continue;
        }
        std::string number = text.substr(sep + 3);
        if (auto next = number.find(" : "); next != std::string::npos) number.resize(next);
        number = speaker_of(number);
        if (is_all_digits(number)) out.push_back(number);
    }
    return out;
}

// Flattens both kinds of table entry into one snapshot, so the speaker and arbitration code need
// not know which kind they serve. Later changes to the session do not show in the view.
SessionView session_view(const std::string& key, const StreamEntry& entry) {
    SessionView v;
    v.client_id = key;
    if (const auto* info = std::get_if<std::shared_ptr<StreamInfo>>(&entry)) {
        const auto s = (*info)->state();
        v.is_stream_info = true;
        v.speakers = s.speakers;
        v.rtp_port = port_text(s.rtp_port);
        v.is_playing = s.is_playing;
        v.process_running = s.encoder && s.encoder->is_running();
        return v;
    }
    const auto& dict = std::get<std::shared_ptr<DictStreamEntry>>(entry);
    const auto record = dict->record();
    // Without a usable record only the client id is filled in; the other fields keep their
    // defaults.
    if (!record || !record->is_object()) return v;
    if (const auto* sp = common::json_field(*record, "speakers")) v.speakers = speaker_list(*sp);
    v.rtp_port = common::field_text(*record, "rtp_port");
    v.port = common::field_text(*record, "port");
    v.speaker_no = common::field_text(*record, "speaker_no");
    v.is_online_music = common::field_flag(*record, "is_online_music");
    v.is_bluetooth = common::field_flag(*record, "is_bluetooth");
    // A missing or non-boolean is_playing leaves the view's default, so it is not the same as an
    // explicit false.
    if (const auto* p = common::json_field(*record, "is_playing"); p && p->is_boolean())
        v.is_playing = p->get<bool>();
    const auto process = dict->process();
    v.process_running = process && process->is_running();
    return v;
}

// Asks politely first, then forces the end. It can block for about four seconds, three after
// terminate and one after kill, and it does not report whether the process was still running after
// that.
void EncoderHandle::stop() {
    process_->terminate();
    if (!process_->wait(std::chrono::seconds(3))) {
        process_->kill();
        process_->wait(std::chrono::seconds(1));
    }
}

// A GStreamer session can finish with code 0 although its pipeline reported an error. That case is
// turned into 1, so callers can tell a track that played to its end from one that broke off.
std::optional<int> EncoderHandle::exit_code() const {
    auto rc = process_->poll();
    if (rc == 0 && gstreamer_) {
        auto* gst = dynamic_cast<GstPseudoProcess*>(process_.get());
        if (gst && gst->session() && gst->session()->ended_with_error()) rc = 1;
    }
    return rc;
}

void EncoderHandle::remove_engine_session(GStreamerEngine* engine, const std::string& client_id) const {
    if (!gstreamer_ || !engine) return;
    auto* pseudo = dynamic_cast<GstPseudoProcess*>(process_.get());
    // The engine is keyed by client id, and a newer session may already sit under the same id.
    // Comparing the session first keeps the end of the old encoder from removing its successor.
    if (pseudo && engine->get(client_id) == pseudo->session()) engine->remove(client_id);
}

FilePlayback::FilePlayback(FilePlaybackDeps deps) : deps_(std::move(deps)) {}

// The workers use this object, so they must be joined before its members are destroyed.
FilePlayback::~FilePlayback() {
    shutdown();
}

void FilePlayback::shutdown() {
    std::vector<Worker> workers;
    {
        // The flag and the swap share one lock, so spawn either adds its worker before the swap or
        // sees stopping_ and starts nothing. A second call finds an empty list and does no harm.
        std::lock_guard lk(threads_mu_);
        stopping_ = true;
        workers.swap(workers_);
    }
    // Stop is requested of all workers before the first join, so they wind down side by side. The
    // join happens outside the lock, since a worker may need threads_mu_ to finish.
    for (auto& w : workers) w.thread.request_stop();
    workers.clear();  // joins
}

bool FilePlayback::sleep(double sec, std::stop_token stop) {
    // A wait of zero still reports a pending stop, because callers read false as shutdown and give
    // up what they were doing.
    if (sec <= 0) return !stop.stop_requested();
    return deps_.backend.clock().sleep_for(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(sec)), stop);
}

// Runs fn on its own thread with a stop token that shutdown triggers. After shutdown has begun the
// call does nothing.
void FilePlayback::spawn(std::function<void(std::stop_token)> fn) {
    std::lock_guard lk(threads_mu_);
    if (stopping_) return;
    // Erasing a finished worker joins its thread. That is quick, as done is the last thing the
    // thread sets; without this step the list would grow with every watcher started.
    std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
    // Shared between the list entry and the thread, so the flag stays valid however the vector
    // moves or drops its entries.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                                  common::name_this_thread("file-playback");
                                  // An exception that leaves a thread function ends the whole
                                  // process, so it is logged here instead.
                                  try {
                                      fn(st);
                                  } catch (const std::exception& e) {
                                      common::log(std::string("❌ playback watcher: ") + e.what());
                                  }
                                  done->store(true);
                              })});
}

std::shared_ptr<FilePlayback::Watchers> FilePlayback::watchers_of(const StreamInfo* info) {
    // Caller holds threads_mu_.
    std::erase_if(watchers_, [](const auto& kv) {
        return kv.second->owner.expired() && !kv.second->monitor_alive && !kv.second->tracker_alive;
    });
    // The map is keyed by address, which a later session may reuse; pruning first clears out
    // entries of sessions that are gone. A fresh entry has no owner set here, so the caller has to
    // set it while it still holds the lock, or a later call may prune the entry.
    auto& w = watchers_[info];
    if (!w) w = std::make_shared<Watchers>();
    return w;
}

std::optional<fs::path> FilePlayback::media_path(const std::string& name, const std::string& folder) const {
    // Trailing separators are cut because parent_path of "/srv/music/" is "/srv/music" itself.
    // Without the cut, folder "alarm" would resolve to "/srv/music/alarm" instead of its sibling
    // "/srv/alarm". A lone "/" is kept.
    std::string music = deps_.backend.music_folder();
    while (music.size() > 1 && (music.back() == '/' || music.back() == '\\')) music.pop_back();
    fs::path base = music;
    if (folder != "music") {
        // A sibling of the music folder, named by one plain component.
        if (!common::is_plain_name(folder)) return std::nullopt;
        base = base.parent_path() / folder;
    }
    // Judged by its real path: a link may lead elsewhere inside the folder, never out of it. The
    // session keeps the name it was asked for.
    if (!common::confined_file(base, name)) return std::nullopt;
    return common::safe_join(base, name);
}

// The injected shuffle, when set, decides the order, which allows a repeatable one.
std::vector<int> FilePlayback::draw_permutation(int n) {
    return deps_.shuffle ? deps_.shuffle(n) : random_permutation(n);
}

std::vector<SessionView> FilePlayback::list_sessions() const {
    std::vector<SessionView> out;
    for (const auto& [key, entry] : deps_.backend.active_streams().items())
        out.push_back(session_view(key, entry));
    return out;
}

// Returns the lowest port of the range that no table entry uses. The port is not reserved: it
// counts as taken only once a session carrying it is in the table.
int FilePlayback::get_available_rtp_port() {
    std::set<long long> used;
    const auto items = deps_.backend.active_streams().items();
    for (const auto& [key, entry] : items) {
        std::string text;
        if (const auto* info = std::get_if<std::shared_ptr<StreamInfo>>(&entry)) {
            text = port_text((*info)->state().rtp_port);
        } else if (auto record = std::get<std::shared_ptr<DictStreamEntry>>(entry)->record();
                   record && record->is_object()) {
            text = common::field_text(*record, "rtp_port");
            // Records may name their port under either field; rtp_port wins when both are filled.
            if (text.empty()) text = common::field_text(*record, "port");
        }
        // Text that is not a whole number marks no port as used.
        if (auto n = whole_number(text)) used.insert(*n);
    }
    const int base = MusicBackend::base_rtp_port;
    // The range holds ten ports for every stream allowed, so it normally has a free one.
    const int last = base + 10 * static_cast<int>(MusicBackend::max_streams) - 1;
    for (int port = base; port <= last; ++port)
        if (!used.count(port)) return port;
    return base + static_cast<int>(items.size());
}

// Compares the pointer, not just the client id: a newer session of the same client makes this
// false for the old one.
bool FilePlayback::is_current(const std::shared_ptr<StreamInfo>& info) const {
    auto entry = deps_.backend.active_streams().get(info->client_id());
    if (!entry) return false;
    const auto* p = std::get_if<std::shared_ptr<StreamInfo>>(&*entry);
    return p && *p == info;
}

bool FilePlayback::erase_if_current(const std::shared_ptr<StreamInfo>& info) {
    // The lock makes the comparison and the erase one step. Without it, a new session registered
    // between the two would be erased in place of the old one.
    std::lock_guard lk(deps_.backend.streams_lock());
    if (!is_current(info)) return false;
    return deps_.backend.active_streams().erase(info->client_id());
}

// Returns the track length in seconds, or 0 when it is unknown or the source is an HTTP stream.
double FilePlayback::current_duration(const std::shared_ptr<StreamInfo>& info) {
    const auto s = info->state();
    if (s.file_duration && *s.file_duration > 0) return *s.file_duration;
    if (s._duration_calculated || is_http(s.file_path)) return 0;
    double d = 0;
    // A lookup that fails counts as 0, and _duration_calculated is set all the same, so later
    // calls do not repeat a possibly slow read of the file.
    try {
        if (deps_.library.get_audio_duration) d = deps_.library.get_audio_duration(s.file_path);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ duration lookup failed: ") + e.what());
    }
    info->update([&](StreamState& st) {
        st.file_duration = std::max(d, 0.0);
        st._duration_calculated = true;
    });
    return std::max(d, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Stopping

void FilePlayback::stop_encoder(const std::shared_ptr<StreamInfo>& info) {
    const auto s = info->state();
    if (s.encoder) {
        try {
            s.encoder->stop();
            if (auto enc = std::dynamic_pointer_cast<EncoderHandle>(s.encoder))
                enc->remove_engine_session(deps_.engine, info->client_id());
        } catch (const std::exception& e) {
            common::log("⚠️ stopping the encoder of " + info->client_id() + " failed: " + e.what());
        }
    }
    info->update([](StreamState& st) {
        st.encoder.reset();
        st.is_playing = false;
    });
}

// Ends a file session but leaves its table entry alone; callers erase it where needed.
void FilePlayback::stop_file_session(const std::shared_ptr<StreamInfo>& info, const StopOptions& opts) {
    // The watchers learn of the stop before the encoder ends: a stopped encoder looks like a
    // finished track.
    {
        std::lock_guard lk(threads_mu_);
        info->stop_event.request_stop();
    }
    stop_stream_position_tracking(*info);
    const auto s = info->state();
    // Taken before stop_encoder clears the state, so that the stop message and the lease release
    // both work from the session as it was.
    const SessionView view = session_view(info->client_id(), info);
    if (!opts.skip_call_topic_stop && !s.speakers.empty()) {
        deps_.speakers.send_stop_to_speakers_stream(view);
        // Gives the speakers a moment to act on the stop before the stream itself falls silent.
        sleep(0.2);
    }
    stop_encoder(info);
    SessionView lease = view;
    // When a replacement already holds some of these ports, only the others are released. With old
    // ports 601 and 602 and 602 kept, the view lists just 601. rtp_port has to be cleared too, or
    // the release could still name a port that was kept.
    if (!opts.keep_lease_ports.empty()) {
        // Only the ports that the replacing session does not hold now.
        lease.speakers.clear();
        lease.rtp_port.clear();
        for (const auto& p : stream_entry_port_set(view))
            if (!opts.keep_lease_ports.count(p)) lease.speakers.push_back(p);
    }
    deps_.arbitration._clear_rtp_lease_for_stream(lease);
}

// Ends a session that is held as a JSON record. Online music and Bluetooth, microphone, and other
// records take different paths, and all of them end in the lease release at the bottom. The table
// entry stays for the caller to erase.
void FilePlayback::stop_record(const std::string& key, const std::shared_ptr<DictStreamEntry>& entry,
                               const StopOptions& opts) {
    const auto record_ptr = entry->record();
    // A missing record becomes an empty object, so the field lookups below find nothing instead of
    // failing.
    const ordered_json record = record_ptr ? *record_ptr : ordered_json::object();
    const SessionView view = session_view(key, entry);
    auto client = deps_.backend.client();
    const bool connected = client && client->is_connected();
    const std::string server_id = deps_.backend.server_id();
    const auto stop_process = [&] {
        if (auto p = entry->process(); p && p->is_running()) {
            try {
                p->stop();
            } catch (const std::exception& e) {
                common::log("⚠️ stopping " + key + " failed: " + e.what());
            }
        }
    };
    // When the record lists no speakers, the port itself stands in for them in the stop message.
    const auto speakers_text = [&](const std::string& port) {
        std::vector<std::string> fallback =
            view.speakers.empty() ? std::vector<std::string>{port} : view.speakers;
        return deps_.speakers._music_call_topic_stop_speaker_str(port, fallback);
    };
    if (view.is_online_music || view.is_bluetooth) {
        std::string port = view.rtp_port.empty() ? view.speaker_no : view.rtp_port;
        port = cut_port(port);
        if (common::field_flag(record, "is_gstreamer") && deps_.backend.use_gstreamer_streams() &&
            deps_.engine && deps_.engine->available()) {
            // The engine session is filed under the record's own client_id, which may differ from
            // the table key; the key serves when that field is empty.
            std::string id = common::field_text(record, "client_id");
            deps_.engine->remove(id.empty() ? key : id);
        }
        stop_process();
        if (deps_.capture.capture_session_stopped)
            deps_.capture.capture_session_stopped(port, key, entry->process());
        const bool app_running =
            deps_.capture.capture_sessions_running && deps_.capture.capture_sessions_running();
        // The capture data is shared by the capture sessions, so it is cleared only when none of
        // them is running any more.
        if (!app_running) {
            if (deps_.capture.clear_capture_data) deps_.capture.clear_capture_data();
            deps_.backend.set_online_music_data(ordered_json::object());
        }
        // Published as retained, so it takes the place of the retained play command and a speaker
        // that connects later does not start on a dead stream.
        if (!opts.skip_call_topic_stop && connected)
            client->publish("call_topic", "stop#stop#[" + speakers_text(port) + "]#" + server_id, 1, true);
        if (!opts.skip_onlinemusic_notify && connected) {
            ordered_json notice = {{"action", "stop"},
                                   {"speaker_no", port},
                                   {"source", view.is_bluetooth ? "bluetooth" : "backend"},
                                   {"server_id", server_id},
                                   {"timestamp", deps_.backend.clock().wall_seconds()}};
            client->publish("music/onlinemusic", common::dumps(notice, common::JsonStyle::Compact), 1, true);
        }
    } else if (common::field_flag(record, "is_microphone")) {
        stop_process();
        const std::string port = view.rtp_port.empty() ? view.speaker_no : view.rtp_port;
        if (!port.empty() && connected) {
            client->publish("call_topic", "stop#stop#[" + speakers_text(cut_port(port)) + "]#" + server_id, 0,
                            true);
            const auto* port_json = common::json_field(record, "rtp_port");
            // port is not empty, so it came from one of these two fields and the pointer is valid
            // below. The JSON value is sent on as it is, so a number stays a number.
            if (!port_json) port_json = common::json_field(record, "speaker_no");
            ordered_json stop = {{"client_id", key}, {"port", *port_json}, {"server_id", server_id}};
            client->publish("qiv/mc_stream/stop", common::dumps(stop, common::JsonStyle::Compact), 0, false);
        }
    }
    SessionView lease = view;
    // As in stop_file_session, ports the replacement holds are left out; records can also name a
    // port in the port field, so that one is cleared as well.
    if (!opts.keep_lease_ports.empty()) {
        lease.speakers.clear();
        lease.rtp_port.clear();
        lease.port.clear();
        for (const auto& p : stream_entry_port_set(view))
            if (!opts.keep_lease_ports.count(p)) lease.speakers.push_back(p);
    }
    deps_.arbitration._clear_rtp_lease_for_stream(lease);
}

// Passes the stop to the path for the entry's kind; an unknown client id is ignored. The entry
// stays in the table, so a caller that replaces the session must erase it itself.
void FilePlayback::stop_stream(const std::string& client_id, const StopOptions& opts) {
    auto entry = deps_.backend.active_streams().get(client_id);
    if (!entry) return;
    if (const auto* info = std::get_if<std::shared_ptr<StreamInfo>>(&*entry)) {
        stop_file_session(*info, opts);
    } else {
        stop_record(client_id, std::get<std::shared_ptr<DictStreamEntry>>(*entry), opts);
    }
}

void FilePlayback::cleanup_all_streams() {
    for (const auto& [id, entry] : deps_.backend.active_streams().items()) {
        // Caught per stream, so one stop that fails does not leave the rest running.
        try {
            stop_stream(id);
        } catch (const std::exception& e) {
            common::log("⚠️ cleanup: stop of " + id + " failed: " + e.what());
        }
    }
    deps_.backend.active_streams().clear();
    if (deps_.capture.stop_capture) {
        try {
            deps_.capture.stop_capture();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ cleanup: capture stop failed: ") + e.what());
        }
    }
    deps_.backend.set_online_music_data(ordered_json::object());
}

// ---------------------------------------------------------------------------------------------
// Play command

std::shared_ptr<std::mutex> FilePlayback::play_lock(const std::string& client_id) {
    // Copies of a lock are handed out under keys_mu_ only, so a use count of 1 means the table is
    // its sole holder and that cannot change while the prune runs. A lock in use is kept, and a
    // second play of that client meets the same mutex.
    std::lock_guard lk(keys_mu_);
    // Locks no play holds or waits for go, so client ids that came once do not pile up.
    if (play_locks_.size() >= kPrunePlayLocksFrom)
        std::erase_if(play_locks_, [](const auto& kv) { return kv.second.use_count() == 1; });
    auto& lock = play_locks_[client_id];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

// Tells whether the same play command arrived within the last five seconds, and remembers it if
// not. The command_id identifies it, then request_id, and failing both a hash over the fields that
// define the play.
bool FilePlayback::is_duplicate(const ordered_json& command, const std::string& client_id) {
    std::string key;
    try {
        std::string id = common::trim(common::field_text(command, "command_id"));
        if (id.empty()) id = common::trim(common::field_text(command, "request_id"));
        if (!id.empty()) {
            key = "id:" + common::sha256_hex(id);
        } else {
            const auto value = [&](const char* name) -> nlohmann::json {
                const auto* v = common::json_field(command, name);
                // The round trip through text turns ordered objects into sorted ones at every
                // depth, so two commands that differ only in key order hash alike.
                return v ? nlohmann::json::parse(v->dump()) : nlohmann::json();
            };
            nlohmann::json rec;  // sorted keys
            rec["client_id"] = client_id;
            rec["timestamp"] =
                common::json_field(command, "timestamp") ? value("timestamp") : nlohmann::json(0);
            for (const char* name : {"file", "playlist_id", "speakers", "rtp_port", "volume", "play_mode"})
                rec[name] = value(name);
            rec["server_id"] =
                common::json_field(command, "server_id") ? value("server_id") : value("console_name");
            // Hashed: the fields may be long, and the key is kept for seconds.
            key = "payload:" + common::sha256_hex(rec.dump());
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ play de-duplication failed: ") + e.what());
        // When no key can be formed the command counts as new: playing twice is preferred to
        // losing a play.
        return false;
    }
    const double now = deps_.backend.clock().monotonic_seconds();
    std::lock_guard lk(keys_mu_);
    // Expired keys go before the lookup, and a repeat does not renew the time. After a play at
    // second 0, a repeat at 4 is dropped and one at 6 is accepted.
    std::erase_if(recent_play_keys_, [&](const auto& kv) { return now - kv.second > 5.0; });
    if (recent_play_keys_.count(key)) return true;
    recent_play_keys_[key] = now;
    return false;
}

void FilePlayback::register_new_session(const std::shared_ptr<StreamInfo>& info) {
    deps_.backend.active_streams().set(info->client_id(), info);
}

bool FilePlayback::register_starting_session(const std::shared_ptr<StreamInfo>& info, std::stop_token stop) {
    if (deps_.backend.register_play_session(stop, [&] { register_new_session(info); })) return true;
    // Stopped while it waited for its ports: the lease it took is given back and nothing starts.
    deps_.arbitration._clear_rtp_lease_for_stream(session_view(info->client_id(), info));
    common::log("⏹️ play of " + common::log_excerpt(info->client_id(), 64) +
                " stopped before it started");
    return false;
}

// ---------------------------------------------------------------------------------------------
// A play command: validate -> arbitrate -> resolve -> replace -> start

// What a play command asks for, read once; `resolve_play` refines it.
struct FilePlayback::PlayRequest {
    // The id after it was matched to a running session, so locks, table and status messages all
    // use the same one.
    std::string client_id;
    // The raw JSON as sent, null when absent; it is normalised where it is used.
    ordered_json speakers_value;
    // Null means that no port was given and the first speaker's number is to serve as one.
    ordered_json port_value;
    std::string stream_type;
    std::string play_mode;
    std::string playlist_id;
    std::string file;
    std::string folder;
    std::string preset_name;
    std::string nowplaying;
    std::string art_url;
    int volume = 80;
    // Set by arbitration: the ports played on, and whether this play took their lease.
    PortSet targets{};
    bool leased = false;
};

// The single file or stream a play resolved to.
struct FilePlayback::PlaySource {
    std::vector<std::string> speakers;
    std::string file_path;
    bool remote = false;
};

// What is left of the client's own session that the play replaced.
struct FilePlayback::ReplacedTrack {
    // Empty when there was no earlier session or it had no file path.
    std::string file_path;
    // Seconds into the file; used only when the new play is for the same file.
    double offset = 0;
};

// A client's play lock, held for the whole play.
struct FilePlayback::ClientPlayLock {
    std::shared_ptr<std::mutex> mutex;  // kept: the lock table may drop it meanwhile
    // Declared after the mutex so that it is destroyed first: it unlocks while the mutex is still
    // kept alive.
    std::unique_lock<std::mutex> guard;
};

namespace {

// The port locks of a play, taken in ascending order; given back at the end of the play, or
// before a playlist takes over.
class PortLocks {
public:
    PortLocks(PortArbitration& arbitration, const ordered_json& speakers, const ordered_json& port)
        : arbitration_(arbitration), held_(arbitration._hold_rtp_port_locks(speakers, port)) {}
    ~PortLocks() { arbitration_._release_rtp_port_locks(held_); }
    PortLocks(const PortLocks&) = delete;
    PortLocks& operator=(const PortLocks&) = delete;
    // Clearing the list leaves the destructor nothing to give back a second time.
    void release() {
        arbitration_._release_rtp_port_locks(held_);
        held_.clear();
    }

private:
    PortArbitration& arbitration_;
    std::vector<std::string> held_;
};

}  // namespace

// Runs the steps of a play in order, each ending the command when it fails. The client lock is
// declared before the port locks, so the port locks are given back first.
void FilePlayback::handle_play_command(const ordered_json& command, std::stop_token stop) {
    PlayRequest request = read_play_request(command);
    ClientPlayLock client_lock;
    if (!validate_play(command, request, client_lock)) return;
    PortLocks ports(deps_.arbitration, request.speakers_value, request.port_value);
    if (!arbitrate_play(request)) return;
    PlaySource source;
    switch (resolve_play(request, source)) {
        case PlayRoute::refused:
            return;
        case PlayRoute::playlist:
            // playlist_start takes the port locks itself, so holding on to them here would make
            // the play wait for itself. The client's play lock stays held throughout the playlist
            // start.
            ports.release();
            if (request.playlist_id == "all_music") {
                play_all_music(request.speakers_value, request.port_value, request.volume, request.client_id,
                               request.play_mode, request.file, stop);
            } else {
                play_playlist(request.playlist_id, request.speakers_value, request.port_value, request.volume,
                              request.client_id, request.play_mode, request.file, stop);
            }
            return;
        case PlayRoute::single:
            break;
    }
    ReplacedTrack replaced;
    if (!replace_own_session(request, replaced, stop)) return;  // shutdown
    start_play_session(request, new_play_session(command, request, source, replaced), source.remote, stop);
}

FilePlayback::PlayRequest FilePlayback::read_play_request(const ordered_json& command) {
    auto& backend = deps_.backend;
    const MusicCommand c = read_music_command(command);
    PlayRequest r{.client_id = c.client_id,
                  .speakers_value = c.speakers ? *c.speakers : ordered_json(),
                  .port_value = c.rtp_port ? *c.rtp_port : ordered_json(),
                  .stream_type = c.stream_type,
                  .play_mode = normalize_play_mode(c.play_mode),
                  .playlist_id = c.playlist_id,
                  .file = c.file,
                  .folder = c.folder,
                  .preset_name = c.preset_name,
                  .nowplaying = c.nowplaying_api_url,
                  .art_url = c.art_url,
                  .volume = c.volume};
    if (r.client_id.empty()) {
        // A play without a client id gets one from the wall clock, in whole seconds, such as
        // "music_1700000000".
        r.client_id = "music_" + std::to_string(static_cast<long long>(backend.clock().wall_seconds()));
    } else if (deps_.library.resolve_existing_logical_client_id) {
        // The library matches the given id against the running ones, so that a play under a
        // variant of an id replaces that session instead of starting beside it.
        std::vector<std::string> running;
        for (const auto& [key, entry] : backend.active_streams().items()) running.push_back(key);
        r.client_id = deps_.library.resolve_existing_logical_client_id(r.client_id, running);
    }
    return r;
}

// Checks that touch neither speakers nor leases. On success the caller holds the client's play
// lock through `lock` until its own scope ends.
bool FilePlayback::validate_play(const ordered_json& command, const PlayRequest& request,
                                 ClientPlayLock& lock) {
    const std::string& client_id = request.client_id;
    if (is_duplicate(command, client_id)) {
        common::log("⏭️ duplicate play command for " + client_id + " ignored");
        return false;
    }
    // One play per client at a time.
    lock.mutex = play_lock(client_id);
    // try_to_lock drops a second play instead of queueing it, so rapid commands do not pile up
    // behind a start that may take many seconds.
    lock.guard = std::unique_lock(*lock.mutex, std::try_to_lock);
    if (!lock.guard.owns_lock()) {
        common::log("⏭️ play for " + client_id + " dropped: a play of this client is still running");
        return false;
    }
    // Before any lease, stop or speaker command names the port.
    if (!play_port_valid(request.port_value, normalize_play_speakers(request.speakers_value))) {
        refuse_invalid_port(client_id, request.port_value, request.file);
        return false;
    }
    return true;
}

// Takes the lease for the ports this play targets. Without a target there is nothing to lease and
// the play goes on.
bool FilePlayback::arbitrate_play(PlayRequest& request) {
    request.targets = normalize_rtp_target_ports(request.speakers_value, request.port_value);
    if (request.targets.empty()) return true;
    try {
        AcquireOptions opts;
        opts.source_type = request.stream_type;
        // A session of this client that plays on keeps the lease it already held.
        const bool playing_before = deps_.backend.active_streams().contains(request.client_id);
        auto r = deps_.arbitration.acquire_speaker_rtp(request.client_id, request.speakers_value,
                                                       request.port_value, opts);
        if (!r.ok) {
            deps_.backend.send_status_to_client(request.client_id, kError,
                                                r.reason.value_or("پورت بلندگو / RTP در حال استفاده است"));
            return false;
        }
        // Must come from the table as it was before the acquire. If the client was already playing
        // on 601 and this play is then refused, refuse_play leaves the lease of 601 with the
        // running session.
        request.leased = !playing_before;
    } catch (const std::exception& e) {
        // leased stays false here, so a later refusal does not release a lease this play may not
        // own.
        common::log(std::string("⚠️ port arbitration failed, playing anyway: ") + e.what());
    }
    return true;
}

void FilePlayback::refuse_play(const PlayRequest& request, const std::string& message) {
    deps_.backend.send_status_to_client(request.client_id, kError, message);
    // A play refused after its ports were taken gives their lease back: none is left behind.
    if (!request.leased) return;
    // No session object exists yet at this point, so the view is put together by hand, with the
    // target ports listed as speakers.
    SessionView taken;
    taken.client_id = request.client_id;
    taken.is_stream_info = true;
    taken.speakers.assign(request.targets.begin(), request.targets.end());
    deps_.arbitration._clear_rtp_lease_for_stream(taken);
}

// Turns a station name into its stream URL. It returns true when the play may go on, including
// when no station is involved, and false after it has refused the play.
bool FilePlayback::resolve_station(PlayRequest& request) {
    std::optional<ordered_json> station;
    const auto resolve = [&](const std::string& value) -> std::optional<ordered_json> {
        if (!deps_.library.resolve_radio_station) return std::nullopt;
        return deps_.library.resolve_radio_station(value);
    };
    if (request.playlist_id == "radio") {
        station = resolve(request.file);
        if (!station) {
            refuse_play(request, "ایستگاه رادیو یافت نشد");
            return false;
        }
    } else if (request.playlist_id.empty() && !request.file.empty() && !is_http(request.file)) {
        // A bare file name may also be a station's name. The station is taken only if no such file
        // lies in the music folder, so a local track wins over a station of the same name.
        if (auto found = resolve(request.file)) {
            const auto local = media_path(request.file);
            std::error_code ec;
            if (!local || !fs::is_regular_file(*local, ec)) station = std::move(found);
        }
    }
    if (!station) return true;
    const std::string url = common::field_text(*station, "stream_url");
    if (common::trim(url).empty()) {
        refuse_play(request, "آدرس استریم رادیو نامعتبر است");
        return false;
    }
    // From here the request looks like a play of a plain URL. The station's URLs overwrite those
    // from the command, even with empty text, while the preset name is replaced only if the
    // station has a name.
    request.file = url;
    request.nowplaying = common::field_text(*station, "nowplaying_api_url");
    request.art_url = common::field_text(*station, "icon_url");
    std::string name = common::field_text(*station, "name");
    if (name.empty()) name = common::field_text(*station, "station_name");
    if (!name.empty()) request.preset_name = name;
    // Left at "radio", the id would send resolve_play down the playlist route.
    request.playlist_id.clear();
    return true;
}

// Decides between playlist, single source and refusal. Stations come first, since they rewrite
// file and playlist_id. A playlist leaves before the checks on file, speakers and stream limit, as
// playlist_start makes its own.
FilePlayback::PlayRoute FilePlayback::resolve_play(PlayRequest& request, PlaySource& source) {
    if (!resolve_station(request)) return PlayRoute::refused;
    if (!request.playlist_id.empty()) return PlayRoute::playlist;
    if (request.file.empty()) {
        refuse_play(request, "نام فایل مشخص نشده");
        return PlayRoute::refused;
    }
    source.speakers = normalize_play_speakers(request.speakers_value);
    if (source.speakers.empty()) {
        refuse_play(request, "بلندگو انتخاب نشده");
        return PlayRoute::refused;
    }
    if (deps_.backend.active_streams().size() >= MusicBackend::max_streams) {
        refuse_play(request,
                    "حداکثر " + std::to_string(MusicBackend::max_streams) + " استریم همزمان امکانپذیر است");
        return PlayRoute::refused;
    }
    const bool alarm = request.folder == "alarm";
    if (alarm) {
        // An alarm plays one sound and must not run on into other tracks. Only the type "music" is
        // changed to "alarm"; a more specific type is kept.
        request.play_mode = "single";
        if (request.stream_type == "music") request.stream_type = "alarm";
    }
    source.remote = is_http(request.file);
    if (source.remote) {
        source.file_path = request.file;
        return PlayRoute::single;
    }
    const auto path = media_path(request.file, request.folder);
    std::error_code ec;
    // The error_code form reports an unreadable path as false instead of throwing, so the client
    // gets the not-found message.
    if (!path || !fs::is_regular_file(*path, ec)) {
        refuse_play(request, (alarm ? "فایل الارم یافت نشد: " : "فایل یافت نشد: ") + request.file);
        return PlayRoute::refused;
    }
    source.file_path = path->string();
    return PlayRoute::single;
}

// Stops what the client played before and waits for its encoder to end, so that two encoders do
// not send to the same port. It returns true at once when there was no session, and false on
// shutdown.
bool FilePlayback::replace_own_session(const PlayRequest& request, ReplacedTrack& replaced,
                                       std::stop_token stop) {
    auto& backend = deps_.backend;
    const std::string& client_id = request.client_id;
    auto old = backend.active_streams().get(client_id);
    if (!old) return true;
    // Fetched before the stop, because stop_encoder clears the handle in the session's state and
    // the wait below still needs it.
    std::shared_ptr<SessionProcess> old_handle;
    if (const auto* info = std::get_if<std::shared_ptr<StreamInfo>>(&*old)) {
        stop_stream_position_tracking(**info);
        const auto s = (*info)->state();
        replaced.file_path = s.file_path;
        replaced.offset = s.file_start_offset;
        old_handle = s.encoder;
    } else {
        const auto& dict = std::get<std::shared_ptr<DictStreamEntry>>(*old);
        if (auto rec = dict->record(); rec && rec->is_object())
            replaced.file_path = common::field_text(*rec, "file_path");
        old_handle = dict->process();
    }
    if (!replaced.file_path.empty()) {
        StopOptions opts;
        // The ports the new play has just been granted must survive the old session's stop. If the
        // old one used 601 and 602 and the new one wants 602, only 601 is released.
        opts.keep_lease_ports = request.targets;
        stop_stream(client_id, opts);
        backend.active_streams().erase(client_id);
    }
    if (!old_handle) return true;
    const double start = backend.clock().monotonic_seconds();
    // Looks every 0.2 seconds for at most ten; a shutdown breaks off the wait but still reaches
    // the kill below.
    while (old_handle->is_running() && backend.clock().monotonic_seconds() - start < 10.0)
        if (!sleep(0.2, stop)) break;
    if (old_handle->is_running()) {
        common::log("⚠️ old encoder of " + client_id + " still running, killing it");
        if (auto enc = std::dynamic_pointer_cast<EncoderHandle>(old_handle)) {
            // stop() would go through terminate and its three-second wait again, so the handle's
            // process is killed directly.
            enc->process().kill();
        } else {
            old_handle->stop();
        }
    }
    return sleep(0.3, stop);
}

// Builds the session object with everything the watchers and the encoder start will read, but does
// not register it, so no other thread sees it half filled.
std::shared_ptr<StreamInfo> FilePlayback::new_play_session(const ordered_json& command,
                                                           const PlayRequest& request,
                                                           const PlaySource& source,
                                                           const ReplacedTrack& replaced) {
    auto& backend = deps_.backend;
    const std::string& file_path = source.file_path;
    PortValue rtp_port;
    if (request.port_value.is_null()) {
        // front() is valid because resolve_play refused an empty speaker list. Speaker "601" gives
        // port 601; a name that is not a whole number gets the first free port.
        if (auto n = whole_number(source.speakers.front())) {
            rtp_port = *n;
        } else {
            rtp_port = static_cast<long long>(get_available_rtp_port());
        }
    } else {
        rtp_port = port_from_json(request.port_value);
    }
    auto info = std::make_shared<StreamInfo>(request.client_id, source.speakers, file_path, rtp_port,
                                             request.volume, backend.clock().wall_seconds());
    if (source.remote) {
        const std::string& preset_name = request.preset_name;
        const std::string& art_url = request.art_url;
        const std::string file_name = !preset_name.empty() ? preset_name : url_display_name(file_path);
        // A stream has no length and no neighbours: marking the duration as calculated prevents a
        // lookup, and the file list holds just the URL.
        info->update([&](StreamState& s) {
            s.file_name = file_name;
            s.file_duration = 0;
            s._duration_calculated = true;
            s.play_mode = "single";
            s.available_files = {file_path};
            s.current_file_index = 0;
            if (!art_url.empty()) {
                s.album_cover = art_url;
                s.radio_art_source_url = art_url;
                const std::string hash =
                    radio_art_hash(art_url, preset_name.empty() ? file_name : preset_name);
                s.radio_art_source_hash = hash;
                s.album_cover_hash = hash;
            }
        });
    } else {
        double duration = 0;
        try {
            if (deps_.library.get_audio_duration) duration = deps_.library.get_audio_duration(file_path);
        } catch (...) {
            // An unreadable length does not prevent the play; the session then carries 0, which
            // stands for unknown.
            common::log("⚠️ Duration of " + file_path + " unknown: " + common::current_exception_text());
        }
        std::vector<std::string> files;
        // The client's own list has priority and may hold plain names or objects with a name;
        // empty names are skipped. Next comes the whole music folder, and for another folder just
        // the requested file.
        if (const auto* given = common::json_field(command, "available_files"); given && given->is_array()) {
            for (const auto& item : *given) {
                std::string name =
                    item.is_object() ? common::field_text(item, "name") : common::json_text(item);
                if (!name.empty()) files.push_back(std::move(name));
            }
        }
        if (files.empty()) {
            if (request.folder == "music") {
                if (deps_.library.get_music_files) files = deps_.library.get_music_files();
            } else {
                files = {request.file};
            }
        }
        const int index = index_of(files, request.file);
        // Drawn over the final list, so its size matches the number of files; other modes leave it
        // empty.
        const std::vector<int> shuffled = request.play_mode == "shuffle"
                                              ? draw_permutation(static_cast<int>(files.size()))
                                              : std::vector<int>{};
        info->update([&](StreamState& s) {
            s.file_duration = std::max(duration, 0.0);
            s._duration_calculated = true;
            s.play_mode = request.play_mode;
            s.available_files = files;
            s.current_file_index = index;
            s.shuffled_indices = shuffled;
        });
    }
    // Common to streams and files. Empty command fields leave the session's defaults in place. If
    // the replaced track was the same file with an offset of 42 seconds, the new session starts at
    // 42; for another file it starts at 0.
    info->update([&](StreamState& s) {
        s.stream_type = request.stream_type;
        if (auto v = common::field_text(command, "preset_id"); !v.empty()) s.preset_id = v;
        if (!request.preset_name.empty()) s.preset_name = request.preset_name;
        if (!request.nowplaying.empty()) s.nowplaying_api_url = request.nowplaying;
        // The same file again goes on from where it was.
        s.file_start_offset = replaced.file_path == file_path ? replaced.offset : 0.0;
    });
    return info;
}

// Registers the session, commands the speakers, lets them settle and then starts the encoder. The
// client may stop or replace the session during the waits, so the table is asked again after each
// one.
void FilePlayback::start_play_session(const PlayRequest& request, const std::shared_ptr<StreamInfo>& info,
                                      bool remote, std::stop_token stop) {
    auto& backend = deps_.backend;
    const std::string& client_id = request.client_id;
    const std::string file_name = info->state().file_name;
    if (!register_starting_session(info, stop)) return;
    backend.send_status_to_client(client_id, "preparing", "در حال آمادهسازی: " + file_name);
    // Sent before the encoder starts, so that the speakers are already listening when the first
    // packets arrive.
    deps_.speakers.send_speaker_command_to_stream(session_view(client_id, info));
    if (!sleep(backend.music_speaker_settle_wait_sec(), stop)) {
        erase_if_current(info);  // shutdown
        return;
    }
    // A stop (or a newer play of this client) while the speakers settled has ended the session:
    // an encoder started now would stream with nothing left to stop it.
    if (!is_current(info)) {
        common::log("⏹️ play of " + common::log_excerpt(client_id, 64) +
                    " ended before its encoder started");
        return;
    }
    if (!start_stream_playback(info)) {
        backend.send_status_to_client(client_id, kError, "خطا در شروع پخش: " + file_name, StreamEntry(info));
        // Does the clean-up for a session the table still holds; the status goes out first with
        // the entry attached.
        end_failed_start(info);
        return;
    }
    if (!is_current(info)) {
        // Ended while the encoder started: the stop found no encoder to end.
        stop_encoder(info);
        // This second check matters because start_stream_playback takes time too: a stop in that
        // span saw a session without an encoder and could not end what was just being started.
        common::log("⏹️ play of " + common::log_excerpt(client_id, 64) +
                    " ended while its encoder started");
        return;
    }
    backend.send_status_to_client(client_id, kPlaying, "در حال پخش: " + file_name);
    if (remote) _start_radio_nowplaying_tracking(info);
    // Left until the new stream is running, so a play that failed does not sweep other sessions
    // off the port.
    deps_.arbitration._sweep_same_port_streams(client_id, request.speakers_value, request.port_value);
}

// Starts one background poller per session that fetches what the station is playing. Without a
// now-playing URL nothing is started.
void FilePlayback::_start_radio_nowplaying_tracking(const std::shared_ptr<StreamInfo>& info) {
    const auto url = info->state().nowplaying_api_url;
    if (!url || url->empty()) return;
    bool first = false;
    info->update([&](StreamState& s) {
        // Test and set happen in the same update, so of two callers only one sees first as true
        // and starts a poller.
        first = !s._nowplaying_tracking_started;
        s._nowplaying_tracking_started = true;
    });
    if (!first) return;
    // The lambda holds the session by shared_ptr, so it stays valid until the poller notices that
    // it was replaced, at the latest after the current fetch and wait. Capturing `this` relies on
    // shutdown joining the thread.
    spawn([this, info, url = *url](std::stop_token stop) {
        // Ends once the table no longer holds this very session (stopped or replaced).
        while (is_current(info)) {
            try {
                const auto fetched = fetch_nowplaying_radio_payload(url);
                // The table is asked once more after the fetch, because the session may have ended
                // meanwhile and a "playing" status would then be wrong.
                if (fetched.value("success", false) &&
                    apply_radio_nowplaying_meta(*info,
                                                radio_meta_from_nowplaying_payload(fetched["payload"])) &&
                    is_current(info)) {
                    const auto st = info->state();
                    const std::string label = st.preset_name.value_or(st.file_name);
                    deps_.backend.send_status_to_client(info->client_id(), kPlaying, "در حال پخش: " + label,
                                                        StreamEntry(info));
                } else if (!fetched.value("success", false)) {
                    // Throttled by URL, since a station whose service is down would otherwise log
                    // at every poll.
                    common::log_throttled("nowplaying:" + url, "⚠️ Now-playing of " + url + " failed: " +
                                                                   fetched.value("error_key", "") + " " +
                                                                   fetched.value("detail", ""));
                }
            } catch (const std::exception& e) {
                // Caught inside the loop, so one bad answer costs a single round and does not end
                // the polling.
                common::log(std::string("❌ Now-playing poller: ") + e.what());
            }
            if (!sleep(deps_.backend.radio_nowplaying_poll_interval(), stop)) return;
        }
    });
}

// Used before any lease is taken, so nothing has to be given back. The logged value is cut to 64
// characters because it comes from the command as sent.
void FilePlayback::refuse_invalid_port(const std::string& client_id, const ordered_json& port_value,
                                       const std::string& file) {
    common::log(
        "❌ invalid RTP port for " + client_id + ": " +
        common::log_excerpt(port_value.is_null() ? "(first speaker)" : common::json_text(port_value), 64));
    deps_.backend.send_status_to_client(client_id, kError, "خطا در شروع پخش: " + file);
}

// Erasing decides who cleans up: when a stop or a newer play has already taken the table entry,
// nothing more is done, and the newer session keeps its speakers and lease.
void FilePlayback::end_failed_start(const std::shared_ptr<StreamInfo>& info) {
    // The speakers were told to play: they are told to stop, which also replaces the retained
    // play command, and the port leases go, as when a session stops.
    if (erase_if_current(info)) stop_file_session(info, StopOptions{});
}

// ---------------------------------------------------------------------------------------------
// Playlists

void FilePlayback::play_playlist(const std::string& playlist_id, const ordered_json& speakers,
                                 const ordered_json& rtp_port, int volume, const std::string& client_id,
                                 const std::string& play_mode, const std::string& start_file,
                                 std::stop_token stop) {
    std::vector<std::string> files;
    // If the library offers no lookup, the list stays empty and playlist_start reports it as an
    // empty playlist.
    if (deps_.library.get_playlist_files) files = deps_.library.get_playlist_files(playlist_id);
    playlist_start(playlist_id, playlist_id, std::move(files), speakers, rtp_port, volume, client_id,
                   play_mode, start_file, stop);
}

void FilePlayback::play_all_music(const ordered_json& speakers, const ordered_json& rtp_port, int volume,
                                  const std::string& client_id, const std::string& play_mode,
                                  const std::string& start_file, std::stop_token stop) {
    std::vector<std::string> files;
    if (deps_.library.get_music_files) files = deps_.library.get_music_files();
    playlist_start("all_music", "all_music", std::move(files), speakers, rtp_port, volume, client_id,
                   play_mode, start_file, stop);
}

// Starts a playlist at the chosen file and returns whether it plays. The checks come before the
// old session is touched, so a bad request leaves it running. From then on a failed start tries to
// bring the previous file session back.
bool FilePlayback::playlist_start(const std::string& kind, const std::string& list_id,
                                  std::vector<std::string> files, const ordered_json& speakers_value,
                                  const ordered_json& port_value, int volume, const std::string& client_id,
                                  const std::string& play_mode, const std::string& start_file,
                                  std::stop_token stop) {
    auto& backend = deps_.backend;
    const bool all_music = kind == "all_music";
    const auto status = [&](const std::string& st, const std::string& msg) {
        backend.send_status_to_client(client_id, st, msg);
    };
    // Set only when a file session was put aside; a JSON record such as a microphone session is
    // not restored.
    std::shared_ptr<StreamInfo> previous;
    try {
        if (files.empty()) {
            status(kError, all_music ? "فایل موسیقی یافت نشد" : "پلیلیست " + list_id + " خالی است");
            return false;
        }
        // An exact match wins, then the first entry with the same base name: "b/song.mp3" finds
        // "a/song.mp3". With no match the list starts at 0, which is valid because an empty list
        // was refused above.
        int start = 0;
        if (!common::trim(start_file).empty()) {
            auto exact = std::find(files.begin(), files.end(), start_file);
            if (exact != files.end()) {
                start = static_cast<int>(exact - files.begin());
            } else {
                const std::string wanted = base_name(start_file);
                for (std::size_t i = 0; i < files.size(); ++i)
                    if (base_name(files[i]) == wanted || files[i] == start_file) {
                        start = static_cast<int>(i);
                        break;
                    }
            }
        }
        const auto speakers = normalize_play_speakers(speakers_value);
        // All-music may run without speakers; its port then comes from the command or from the
        // free range.
        if (!all_music && speakers.empty()) {
            status(kError, "بلندگو انتخاب نشده");
            return false;
        }
        if (!play_port_valid(port_value, speakers)) {
            refuse_invalid_port(client_id, port_value, files[static_cast<std::size_t>(start)]);
            return false;
        }
        if (backend.active_streams().size() >= MusicBackend::max_streams) {
            status(kError,
                   "حداکثر " + std::to_string(MusicBackend::max_streams) + " استریم همزمان امکانپذیر است");
            return false;
        }
        const std::string first = files[static_cast<std::size_t>(start)];
        const auto first_path = media_path(first);
        std::error_code ec;
        if (!first_path || !fs::is_regular_file(*first_path, ec)) {
            status(kError, "فایل یافت نشد: " + first);
            return false;
        }
        // The normalised speakers name the ports from here on.
        ordered_json speakers_json = ordered_json::array();
        for (const auto& s : speakers) speakers_json.push_back(s);

        std::shared_ptr<StreamInfo> info;
        {
            // Held from the lease through registration, so no other play can claim these ports
            // while the old session is being stopped. They are released before the speakers
            // settle.
            auto held = deps_.arbitration._hold_rtp_port_locks(speakers_json, port_value);
            // Gives the locks back on every way out of the block, including the early returns and
            // an exception.
            struct Release {
                PortArbitration& arb;
                std::vector<std::string>& held;
                ~Release() { arb._release_rtp_port_locks(held); }
            } release{deps_.arbitration, held};
            const PortSet targets = normalize_rtp_target_ports(speakers_json, port_value);
            if (!targets.empty()) {
                AcquireOptions opts;
                opts.source_type = "music";
                auto r = deps_.arbitration.acquire_speaker_rtp(client_id, speakers_json, port_value, opts);
                if (!r.ok) {
                    status(kError, r.reason.value_or("پورت بلندگو / RTP در حال استفاده است"));
                    return false;
                }
            }
            if (auto old = backend.active_streams().get(client_id)) {
                if (const auto* p = std::get_if<std::shared_ptr<StreamInfo>>(&*old)) {
                    stop_stream_position_tracking(**p);
                    previous = *p;
                }
                StopOptions opts;
                // The lease was renewed for these ports just above, so the old session's stop must
                // not clear them.
                opts.keep_lease_ports = targets;
                stop_stream(client_id, opts);
                backend.active_streams().erase(client_id);
            }
            // Lets the old encoder's port become free before the new session is set up on it.
            if (!sleep(backend.music_port_release_wait_sec(), stop)) return false;  // shutdown
            PortValue rtp_port;
            if (port_value.is_null()) {
                // The speaker list may be empty here for all-music, so front() is guarded; the
                // free port then serves.
                const auto n = speakers.empty() ? std::nullopt : whole_number(speakers.front());
                rtp_port = n ? *n : static_cast<long long>(get_available_rtp_port());
            } else {
                rtp_port = port_from_json(port_value);
            }
            info = std::make_shared<StreamInfo>(client_id, speakers, first_path->string(), rtp_port, volume,
                                                backend.clock().wall_seconds());
            const std::vector<int> shuffled = play_mode == "shuffle"
                                                  ? draw_permutation(static_cast<int>(files.size()))
                                                  : std::vector<int>{};
            info->update([&](StreamState& s) {
                // Setting playlist_id and both indexes ties the session to its list; the shuffled
                // order, if any, is drawn over the same files.
                s.playlist_id = list_id;
                s.current_playlist_index = start;
                s.current_file_index = start;
                s.play_mode = play_mode;
                s.available_files = files;
                s.shuffled_indices = shuffled;
            });
            if (!register_starting_session(info, stop)) return false;
        }
        deps_.speakers.send_speaker_command_to_stream(session_view(client_id, info));
        if (!sleep(backend.music_speaker_settle_wait_sec(), stop)) {
            erase_if_current(info);  // shutdown
            return false;
        }
        if (start_stream_playback(info)) {
            status(kPlaying, "در حال پخش: " + first + (all_music ? " (همه موزیکها)" : " (پلیلیست)"));
            backend.send_active_clients_list(true);
            return true;
        }
        backend.send_status_to_client(client_id, kError, "خطا در شروع پخش: " + first, StreamEntry(info));
        end_failed_start(info);
        // Comes after end_failed_start, which frees the client's place in the table for the
        // restored session.
        if (previous) restore_previous(previous, stop);
        return false;
    } catch (const std::exception& e) {
        status(kError,
               std::string(all_music ? "خطا در پخش همه موزیکها: " : "خطا در پخش پلیلیست: ") + e.what());
        // An exception may strike before the old session was removed or after the new one was
        // registered. The previous one is restored only if the client has no entry, so nothing
        // that still stands is overwritten.
        if (previous && !backend.active_streams().contains(client_id)) restore_previous(previous, stop);
        return false;
    }
}

// Brings back the session a failed playlist start had put aside. It needs a new StreamInfo,
// because the old one's stop_event was triggered when it was stopped and cannot be reset.
void FilePlayback::restore_previous(const std::shared_ptr<StreamInfo>& previous, std::stop_token stop) {
    if (!sleep(0.8, stop)) return;
    const auto s = previous->state();
    auto info = std::make_shared<StreamInfo>(previous->client_id(), s.speakers, s.file_path, s.rtp_port,
                                             s.volume, deps_.backend.clock().wall_seconds());
    info->update([&](StreamState& st) {
        // The whole state is copied, so position, list and mode survive; the fields tied to the
        // ended run are then cleared, as the next start has to set them anew.
        st = s;
        st.encoder.reset();
        st.is_playing = false;
        st.playback_start_time.reset();
        st._next_song_triggered = false;
    });
    register_new_session(info);
    // Its speakers were told to stop when it was set aside.
    deps_.speakers.send_speaker_command_to_stream(session_view(info->client_id(), info));
    if (start_stream_playback(info)) {
        deps_.backend.send_status_to_client(info->client_id(), kPlaying, "بازگردانی پخش قبلی");
        deps_.backend.send_active_clients_list(true);
    } else {
        // The speakers were just told to play again, so a failed restore has to stop them and
        // release the ports as well.
        end_failed_start(info);
    }
}

}  // namespace qiv::audio
