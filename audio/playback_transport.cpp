#include "audio/playback_transport.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "audio/client_ids.hpp"
#include "audio/ffmpeg_encoder.hpp"
#include "audio/file_playback.hpp"
#include "audio/music_backend.hpp"
#include "audio/port_arbitration.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const std::string kStopped = "stopped";
const std::string kPlaying = "playing";
const std::string kPaused = "paused";
const std::string kError = "error";
const std::string kInfo = "info";
const std::string kNoStream = "استریم فعالی یافت نشد";
const std::string kNotPlaying = "استریم در حال پخش نیست";
const std::string kIsPlaying = "استریم در حال پخش است";
const std::string kPausedText = "پخش متوقف شد (مکث)";
const std::string kStoppedText = "پخش متوقف شد";
const std::string kUnknownKind = "نوع استریم نامشخص است";

// `is_playing` of a record; `absent` when it has none.
bool record_playing(const ordered_json& record, bool absent) {
    const auto* v = json_field(record, "is_playing");
    if (!v) return absent;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) return !v->get<std::string>().empty();
    return absent;
}

// A whole number as a JSON number (truncated) or as integer text.
std::optional<double> whole_value(const ordered_json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional(std::trunc(d)) : std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string t = common::trim(v.get<std::string>());
    const bool negative = !t.empty() && t.front() == '-';
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.erase(0, 1);
    if (!is_all_digits(t) || t.size() > 15) return std::nullopt;
    const double d = std::stod(t);
    return negative ? -d : d;
}

std::optional<double> number_value(const ordered_json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional(d) : std::nullopt;
    }
    if (v.is_string()) {
        auto d = parse_python_float(v.get<std::string>());
        if (d && std::isfinite(*d)) return d;
    }
    return std::nullopt;
}

std::string whole_seconds_text(double seconds) {
    return std::to_string(static_cast<long long>(std::nearbyint(seconds)));
}

// A record's port: rtp_port, else port, else speaker_no, up to any "#".
std::string record_port_text(const ordered_json& record) {
    std::string port = field_text(record, "rtp_port");
    if (port.empty()) port = field_text(record, "port");
    if (port.empty()) port = field_text(record, "speaker_no");
    return speaker_of(port);
}

std::shared_ptr<StreamInfo> as_info(const StreamEntry& entry) {
    const auto* p = std::get_if<std::shared_ptr<StreamInfo>>(&entry);
    return p ? *p : nullptr;
}

}  // namespace

PlaybackTransport::PlaybackTransport(PlaybackTransportDeps deps) : deps_(std::move(deps)) {
    worker_ = std::jthread([this](std::stop_token st) { run_worker(st); });
}

PlaybackTransport::~PlaybackTransport() {
    shutdown();
}

void PlaybackTransport::shutdown() {
    {
        std::lock_guard lk(queue_mu_);
        stopping_ = true;
        queue_.clear();
    }
    stop_.request_stop();
    if (worker_.joinable()) {
        worker_.request_stop();
        queue_cv_.notify_all();
        worker_.join();
    }
}

void PlaybackTransport::submit(const std::string& name, const ordered_json& command) {
    auto copy = std::make_shared<const ordered_json>(command);
    {
        std::lock_guard lk(queue_mu_);
        if (stopping_) return;
        queue_.emplace_back(name, std::move(copy));
    }
    queue_cv_.notify_one();
}

void PlaybackTransport::run_worker(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "music-transport");
    while (true) {
        std::pair<std::string, std::shared_ptr<const ordered_json>> item;
        {
            std::unique_lock lk(queue_mu_);
            queue_cv_.wait(lk, stop, [this] { return !queue_.empty() || stopping_; });
            if (stop.stop_requested() || stopping_) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        handle(item.first, *item.second);
    }
}

void PlaybackTransport::handle(const std::string& name, const ordered_json& command) {
    using Handler = void (PlaybackTransport::*)(const ordered_json&);
    static const std::pair<const char*, Handler> table[] = {
        {"next", &PlaybackTransport::handle_next_command},
        {"previous", &PlaybackTransport::handle_previous_command},
        {"play_next", &PlaybackTransport::handle_play_next_command},
        {"play_previous", &PlaybackTransport::handle_play_previous_command},
        {"pause", &PlaybackTransport::handle_pause_command},
        {"resume", &PlaybackTransport::handle_resume_command},
        {"seek", &PlaybackTransport::handle_seek_command},
        {"stop", &PlaybackTransport::handle_stop_command},
        {"volume", &PlaybackTransport::handle_volume_command},
    };
    try {
        for (const auto& [n, fn] : table)
            if (name == n) return (this->*fn)(command);
    } catch (const std::exception& e) {
        common::log("❌ Error handling music command " + name + ": " + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Helpers

void PlaybackTransport::status(const std::string& id, const std::string& st, const std::string& message) {
    deps_.backend.send_status_to_client(id, st, message);
}

bool PlaybackTransport::wait(double sec) {
    return deps_.backend.clock().sleep_for(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(sec)),
        stop_.get_token());
}

std::vector<std::string> PlaybackTransport::music_files() const {
    return deps_.get_music_files ? deps_.get_music_files() : std::vector<std::string>{};
}

std::shared_ptr<GStreamerSession> PlaybackTransport::engine_session(const std::string& client_id) const {
    if (!deps_.backend.use_gstreamer_streams() || !deps_.engine || !deps_.engine->available()) return nullptr;
    return deps_.engine->get(client_id);
}

void PlaybackTransport::end_file_encoder(const std::shared_ptr<StreamInfo>& info, double wait_sec) {
    deps_.playback.end_watchers(info, true);
    const auto handle = info->state().ffmpeg_process;
    if (handle) {
        deps_.playback.end_encoder(handle, wait_sec);
        auto enc = std::dynamic_pointer_cast<EncoderHandle>(handle);
        if (enc && enc->is_gstreamer() && deps_.engine) {
            auto* pseudo = dynamic_cast<GstPseudoProcess*>(&enc->process());
            if (pseudo && deps_.engine->get(info->client_id()) == pseudo->session())
                deps_.engine->remove(info->client_id());
        }
    }
    info->update([](StreamState& s) { s.ffmpeg_process.reset(); });
}

std::optional<std::pair<std::string, StreamEntry>> PlaybackTransport::named_entry(
    const ordered_json& command) {
    const std::string id = field_text(command, "client_id");
    if (id.empty()) return std::nullopt;
    auto entry = deps_.backend.active_streams().get(id);
    if (!entry) {
        status(id, kError, kNoStream);
        return std::nullopt;
    }
    return std::pair{id, *entry};
}

// ---------------------------------------------------------------------------------------------
// Next, previous and jumps

bool PlaybackTransport::play_next_song(const std::string& client_id) {
    return step_song(client_id, true);
}

bool PlaybackTransport::play_previous_song(const std::string& client_id) {
    return step_song(client_id, false);
}

bool PlaybackTransport::step_song(const std::string& client_id, bool forward) {
    auto& table = deps_.backend.active_streams();
    const auto entry = table.get(client_id);
    if (!entry) return false;
    const auto info = as_info(*entry);
    if (!info) {
        common::log(std::string("ℹ️ ") + (forward ? "next" : "previous") + " does not apply to " +
                    client_id);
        return false;
    }
    if (info->state().available_files.empty()) {
        const auto files = music_files();
        info->update([&](StreamState& s) {
            s.available_files = files;
            const auto it = std::find(files.begin(), files.end(), s.file_name);
            s.current_file_index = it == files.end() ? 0 : static_cast<int>(it - files.begin());
        });
    }
    const auto chosen = forward ? deps_.playback.get_next_file_for_stream(*info)
                                : deps_.playback.get_previous_file_for_stream(*info);
    if (!chosen) {
        if (forward) status(client_id, kStopped, "پخش تمام شد");
        return false;
    }
    // The next record sends to the same ports: their leases stay, so no other console sees
    // them free for a moment.
    const auto before = info->state();
    StopOptions opts;
    opts.skip_call_topic_stop = true;
    opts.keep_lease_ports = stream_entry_port_set(session_view(client_id, info));
    deps_.playback.stop_stream(client_id, opts);
    {
        std::lock_guard lk(deps_.backend.streams_lock());
        if (auto now = table.get(client_id); now && as_info(*now) == info) table.erase(client_id);
    }
    if (!wait(0.3)) return false;
    // play_next_file takes the list context from the record it follows; the stopped record
    // would read as a session that someone stopped.
    auto context = std::make_shared<StreamInfo>(client_id, before.speakers, before.file_path, before.rtp_port,
                                                before.volume, info->created_time());
    context->update([&](StreamState& s) { s = info->state(); });
    return deps_.playback.play_next_file(client_id, *chosen, before.speakers, before.rtp_port, before.volume,
                                         StreamEntry(context));
}

bool PlaybackTransport::play_specific_next_file(const std::string& client_id, const std::string& file) {
    return jump_to_file(client_id, file);
}

bool PlaybackTransport::play_specific_previous_file(const std::string& client_id, const std::string& file) {
    return jump_to_file(client_id, file);
}

bool PlaybackTransport::jump_to_file(const std::string& client_id, const std::string& file) {
    auto& table = deps_.backend.active_streams();
    const auto entry = table.get(client_id);
    if (!entry) return false;
    const auto info = as_info(*entry);
    if (!info) {
        status(client_id, kError, "خطا در پخش: " + file);
        return false;
    }
    const auto before = info->state();
    std::vector<std::string> files = before.available_files;
    if (files.empty()) files = music_files();
    std::string name = file;
    if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
    auto it = std::find(files.begin(), files.end(), name);
    if (it == files.end()) {
        const std::string lower = common::to_lower(name);
        it = std::find_if(files.begin(), files.end(),
                          [&](const std::string& f) { return common::to_lower(f) == lower; });
        if (it == files.end()) return false;
        name = *it;
    }
    const int index = static_cast<int>(it - files.begin());
    const auto path = deps_.playback.media_path(name);
    std::error_code ec;
    if (!path || !std::filesystem::is_regular_file(*path, ec)) return false;

    const SessionView old_view = session_view(client_id, info);
    StopOptions opts;
    opts.keep_lease_ports = stream_entry_port_set(old_view);
    deps_.playback.stop_stream_position_tracking(*info);
    deps_.playback.stop_stream(client_id, opts);

    auto next = std::make_shared<StreamInfo>(client_id, before.speakers, path->string(), before.rtp_port,
                                             before.volume, deps_.backend.clock().wall_seconds());
    next->update([&](StreamState& s) {
        s.playlist_id = before.playlist_id;
        s.current_playlist_index = index;
        s.current_file_index = index;
        s.play_mode = before.play_mode;
        s.available_files = files;
        if (before.play_mode == "shuffle") s.shuffled_indices = before.shuffled_indices;
    });
    table.set(client_id, next);
    // The ports are this session's again only when its encoder runs; otherwise they go free.
    const auto give_up = [&] {
        {
            std::lock_guard lk(deps_.backend.streams_lock());
            if (auto now = table.get(client_id); now && as_info(*now) == next) table.erase(client_id);
        }
        deps_.speakers.send_stop_to_speakers_stream(old_view);
        deps_.arbitration._clear_rtp_lease_for_stream(old_view);
    };
    try {
        deps_.speakers.send_speaker_command_to_stream(session_view(client_id, next));
        if (!wait(0.5)) return false;
        if (deps_.playback.start_stream_playback(next)) {
            status(client_id, kPlaying, "در حال پخش: " + name);
            wait(0.2);
            deps_.backend.send_active_clients_list(false);
            return true;
        }
        status(client_id, kError, "خطا در پخش: " + name);
        give_up();
        wait(0.2);
        deps_.backend.send_active_clients_list(true);
        return false;
    } catch (const std::exception& e) {
        common::log("❌ jump of " + client_id + " to " + name + ": " + e.what());
        status(client_id, kError, "خطا در پخش: " + name);
        give_up();
        wait(0.2);
        deps_.backend.send_active_clients_list(false);
        return false;
    }
}

void PlaybackTransport::handle_next_command(const ordered_json& command) {
    step_or_jump(command, true, false);
}

void PlaybackTransport::handle_previous_command(const ordered_json& command) {
    step_or_jump(command, false, false);
}

void PlaybackTransport::handle_play_next_command(const ordered_json& command) {
    step_or_jump(command, true, true);
}

void PlaybackTransport::handle_play_previous_command(const ordered_json& command) {
    step_or_jump(command, false, true);
}

void PlaybackTransport::step_or_jump(const ordered_json& command, bool forward, bool named) {
    const std::string id = field_text(command, "client_id");
    if (id.empty()) return;
    const std::string file = named ? field_text(command, "file") : std::string();
    if (!file.empty()) {
        forward ? play_specific_next_file(id, file) : play_specific_previous_file(id, file);
    } else {
        forward ? play_next_song(id) : play_previous_song(id);
    }
}

// ---------------------------------------------------------------------------------------------
// Pause and resume

void PlaybackTransport::handle_pause_command(const ordered_json& command) {
    const auto named = named_entry(command);
    if (!named) return;
    if (auto info = as_info(named->second)) {
        pause_file(named->first, info);
    } else {
        toggle_record(named->first, std::get<std::shared_ptr<DictStreamEntry>>(named->second), false);
    }
}

void PlaybackTransport::toggle_record(const std::string& id, const std::shared_ptr<DictStreamEntry>& entry,
                                      bool resume) {
    // A record without the flag counts as playing for a pause and as paused for a resume.
    if (record_playing(*entry->record(), !resume) == resume) {
        status(id, kInfo, resume ? kIsPlaying : kNotPlaying);
        return;
    }
    const auto kind = entry->kind();
    auto& capture = deps_.hooks.capture;
    if ((kind == RecordKind::OnlineMusic || kind == RecordKind::Bluetooth) && capture) {
        try {
            if (resume && !capture->start_streaming()) {
                status(id, kError, "شروع مجدد پخش آنلاین انجام نشد (پورت اشغال یا خطا در استریم)");
                return;
            }
            if (!resume) capture->stop_streaming("pause");
            entry->update([resume](ordered_json& r) { r["is_playing"] = resume; });
            status(id, resume ? kPlaying : kPaused, resume ? "پخش از سر گرفته شد" : kPausedText);
            deps_.backend.send_active_clients_list(false);
        } catch (const std::exception& e) {
            status(id, kError, std::string(resume ? "خطا در از سرگیری: " : "خطا در مکث: ") + e.what());
        }
    } else if (kind == RecordKind::Microphone) {
        status(id, kInfo, resume ? "استریم میکروفون قابل از سرگیری نیست" : "استریم میکروفون قابل مکث نیست");
    } else {
        status(id, kError, kUnknownKind);
    }
}

void PlaybackTransport::pause_file(const std::string& id, const std::shared_ptr<StreamInfo>& info) {
    const auto s = info->state();
    if (!s.is_playing) {
        status(id, kInfo, kNotPlaying);
        return;
    }
    auto& clock = deps_.backend.clock();
    if (auto session = engine_session(id)) {
        try {
            // The engine keeps its pipeline and the monitor keeps watching it; only the
            // tracker ends, and the engine's own position is the one reached.
            deps_.playback.end_watchers(info, false);
            const double position = session->get_position_seconds();
            session->pause();
            const double now = clock.wall_seconds();
            info->update([&](StreamState& st) {
                st.file_start_offset = position;
                st.playback_start_time.reset();
                st.is_playing = false;
                st.paused_at = now;
            });
            status(id, kPaused, kPausedText);
            return;
        } catch (const std::exception& e) {
            common::log("⚠️ GStreamer pause of " + id + " failed, ending the encoder: " + e.what());
        }
    }
    if (s.ffmpeg_process) {
        try {
            end_file_encoder(info, 2.0);
            const double now = clock.wall_seconds();
            info->update([&](StreamState& st) {
                st.is_playing = false;
                st.paused_at = now;
            });
            status(id, kPaused, kPausedText);
        } catch (const std::exception& e) {
            status(id, kError, std::string("خطا در مکث: ") + e.what());
        }
        return;
    }
    info->update([](StreamState& st) { st.is_playing = false; });
    status(id, kPaused, kPausedText);
}

void PlaybackTransport::handle_resume_command(const ordered_json& command) {
    const auto named = named_entry(command);
    if (!named) return;
    if (auto info = as_info(named->second)) {
        resume_file(named->first, info);
    } else {
        toggle_record(named->first, std::get<std::shared_ptr<DictStreamEntry>>(named->second), true);
    }
}

void PlaybackTransport::resume_file(const std::string& id, const std::shared_ptr<StreamInfo>& info) {
    const auto s = info->state();
    if (s.is_playing) {
        status(id, kInfo, kIsPlaying);
        return;
    }
    if (auto session = engine_session(id)) {
        try {
            const auto r = session->play();
            if (!r.ok) throw std::runtime_error(r.error);
            info->update([](StreamState& st) {
                st.is_playing = true;
                st.paused_at.reset();
            });
            if (deps_.hooks.speaker_sync_watch) {
                const std::string port = speaker_of(port_text(s.rtp_port));
                if (is_all_digits(port) && port.size() < 6)
                    deps_.hooks.speaker_sync_watch(MusicBackend::rtp_ip, std::stoi(port));
            }
            deps_.playback.start_stream_position_tracking(info);
            status(id, kPlaying, "در حال پخش: " + s.file_name);
            return;
        } catch (const std::exception& e) {
            common::log("⚠️ GStreamer resume of " + id + " failed, starting a new encoder: " + e.what());
        }
    }
    try {
        end_file_encoder(info, 1.0);
        if (deps_.playback.start_stream_playback(info)) {
            info->update([](StreamState& st) { st.paused_at.reset(); });
            status(id, kPlaying, "در حال پخش: " + s.file_name);
        } else {
            status(id, kError, "خطا در از سرگیری پخش");
        }
    } catch (const std::exception& e) {
        status(id, kError, std::string("خطا در از سرگیری پخش: ") + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Seek

void PlaybackTransport::handle_seek_command(const ordered_json& command) {
    const auto named = named_entry(command);
    if (!named) return;
    if (auto info = as_info(named->second)) {
        seek_file(named->first, info, command);
    } else {
        common::log("ℹ️ seek does not apply to " + named->first);
    }
}

void PlaybackTransport::seek_file(const std::string& id, const std::shared_ptr<StreamInfo>& info,
                                  const ordered_json& command) {
    auto& clock = deps_.backend.clock();
    const auto s = info->state();
    double target = 0;
    if (const auto* position = json_field(command, "position")) {
        const auto v = number_value(*position);
        if (!v) {
            status(id, kError, "مقدار position نامعتبر است");
            return;
        }
        target = *v;
    } else {
        double delta = 0;
        if (const auto* seconds = json_field(command, "seconds")) {
            const auto v = whole_value(*seconds);
            if (!v) {
                status(id, kError, "مقدار seconds نامعتبر است");
                return;
            }
            delta = *v;
        }
        double current = s.file_start_offset;
        if (s.is_playing && s.playback_start_time) current += clock.wall_seconds() - *s.playback_start_time;
        target = current + delta;
    }
    if (target < 0) target = 0;
    // A file shorter than a second has nowhere to go but its start.
    if (s.file_duration && *s.file_duration > 0 && target > *s.file_duration)
        target = std::max(0.0, *s.file_duration - 1.0);
    const std::string moved = "موقعیت به " + whole_seconds_text(target) + " ثانیه تغییر کرد";

    if (auto session = engine_session(id)) {
        try {
            if (!deps_.engine->call([session, target] { session->seek(target); }))
                throw std::runtime_error("engine loop unavailable");
            const bool playing = s.is_playing;
            const double now = clock.wall_seconds();
            info->update([&](StreamState& st) {
                st.file_start_offset = target;
                st.paused_at.reset();
                if (playing) {
                    st.playback_start_time = now;
                } else {
                    st.playback_start_time.reset();
                }
                st._next_song_triggered = false;
            });
            status(id, playing ? kPlaying : kPaused, moved);
            return;
        } catch (const std::exception& e) {
            common::log("⚠️ GStreamer seek of " + id + " failed, restarting the encoder: " + e.what());
        }
    }
    const bool was_playing = s.is_playing;
    if (was_playing) end_file_encoder(info, 2.0);
    info->update([&](StreamState& st) {
        st.file_start_offset = target;
        st.paused_at.reset();
        st.playback_start_time.reset();
    });
    if (!was_playing) {
        status(id, kInfo, moved);
        return;
    }
    if (deps_.playback.start_stream_playback(info)) {
        status(id, kPlaying, "در حال پخش: " + s.file_name);
    } else {
        status(id, kError, "خطا در از سرگیری پخش بعد از seek");
    }
}

// ---------------------------------------------------------------------------------------------
// Stop

void PlaybackTransport::handle_stop_command(const ordered_json& command) {
    auto& table = deps_.backend.active_streams();
    std::string id = field_text(command, "client_id");
    const bool preempt = json_truthy(command, "cross_console_preempt");
    if (preempt) common::log("🔀 Cross-console preemption stop for " + (id.empty() ? std::string("all") : id));
    if (id.empty()) {
        for (const auto& [key, entry] : table.items()) {
            try {
                deps_.playback.stop_stream(key);
            } catch (const std::exception& e) {
                common::log("⚠️ stop of " + key + " failed: " + e.what());
            }
            table.erase(key);
        }
        return;
    }
    const std::string reason = common::to_lower(common::trim(field_text(command, "reason")));
    const bool capture_restart = reason == "speaker_change" || reason == "volume_change";
    if (id.starts_with("online_music_")) {
        if (auto key = _resolve_online_music_client_id_active_key(table, id)) id = *key;
    } else if (id.starts_with("bluetooth_")) {
        if (auto key = _resolve_bluetooth_client_id_active_key(table, id)) id = *key;
    }
    if (auto entry = table.get(id)) {
        stop_entry(id, *entry, preempt, capture_restart);
    } else {
        stop_unknown(id, preempt);
    }
}

void PlaybackTransport::stop_entry(const std::string& id, const StreamEntry& entry, bool preempt,
                                   bool capture_restart) {
    auto& table = deps_.backend.active_streams();
    const auto remove = [&] {
        std::lock_guard lk(deps_.backend.streams_lock());
        if (auto now = table.get(id); now && *now == entry) table.erase(id);
    };
    StopOptions opts;
    opts.skip_call_topic_stop = preempt;
    if (as_info(entry)) {
        deps_.playback.stop_stream(id, opts);
        remove();
        status(id, kStopped, kStoppedText);
        deps_.backend.send_active_clients_list(false);
        return;
    }
    const auto record = std::get<std::shared_ptr<DictStreamEntry>>(entry);
    switch (record->kind()) {
        case RecordKind::OnlineMusic:
        case RecordKind::Bluetooth:
            opts.skip_onlinemusic_notify = capture_restart;
            deps_.playback.stop_stream(id, opts);
            remove();
            status(id, kStopped, kStoppedText);
            deps_.backend.send_active_clients_list(true);
            return;
        case RecordKind::Microphone:
            stop_microphone(id, *record->record());
            remove();
            status(id, kStopped, "استریم میکروفون متوقف شد");
            deps_.backend.send_active_clients_list(false);
            return;
        case RecordKind::Azan:
            if (deps_.hooks.stop_azan_playback) {
                try {
                    deps_.hooks.stop_azan_playback(id);
                    return;
                } catch (const std::exception& e) {
                    common::log("⚠️ call to prayer stop of " + id + " failed: " + e.what());
                }
            }
            remove();
            status(id, kStopped, "پخش اذان متوقف شد");
            deps_.backend.send_active_clients_list(false);
            return;
        case RecordKind::Unknown:
            remove();
            status(id, kStopped, kStoppedText);
            deps_.backend.send_active_clients_list(false);
            return;
    }
}

void PlaybackTransport::stop_microphone(const std::string& id, const ordered_json& record) {
    std::string port = field_text(record, "rtp_port");
    if (port.empty()) port = field_text(record, "port");
    port = common::trim(port);
    if (port.empty()) return;
    const auto number = whole_value(ordered_json(port));
    if (!number || *number < 0 || *number > 65535) {
        common::log("⚠️ microphone " + id + " has no usable port: " + port);
        return;
    }
    const ordered_json body = {{"specific_port", true}, {"port", static_cast<int>(*number)}};
    const auto urls = deps_.hooks.local_web_urls ? deps_.hooks.local_web_urls("/api/stop_rtp_stream")
                                                 : std::vector<std::string>{};
    common::HttpOptions opts;
    opts.timeout = 1500ms;
    opts.own_web_console = true;  // the loopback addresses of this console's web ports
    for (const auto& url : urls) {
        if (stop_.stop_requested()) return;
        const auto r = common::http_post_json(url, body, opts);
        if (r.status == 200) return;
    }
    common::log("⚠️ No local web console answered the microphone stop of " + id);
}

void PlaybackTransport::stop_unknown(const std::string& id, bool preempt) {
    auto& capture = deps_.hooks.capture;
    const bool online = id.starts_with("online_music_");
    if ((online || id.starts_with("bluetooth_")) && capture) {
        std::string speaker, server;
        if (online) {
            const auto parts = parse_online_music_client_id(id);
            speaker = parts.speaker.value_or("");
            server = parts.server.value_or("");
        } else {
            const auto parts = parse_bluetooth_client_id(id);
            speaker = parts.speaker;
            server = parts.server;
        }
        const auto process = capture->process();
        const bool running = capture->_is_streaming() || (process && process->is_running());
        if (!speaker.empty() && (server.empty() || server == deps_.backend.server_id()) && running &&
            speaker_of(capture->vsync_NO()) == speaker) {
            SessionView port_view;
            port_view.client_id = id;
            port_view.rtp_port = speaker;
            deps_.arbitration._clear_rtp_lease_for_stream(port_view);
            capture->set_vsync_NO(speaker);
            if (preempt) {
                if (process) {
                    process->stop();
                    auto enc = std::dynamic_pointer_cast<EncoderHandle>(process);
                    auto* pseudo = enc ? dynamic_cast<GstPseudoProcess*>(&enc->process()) : nullptr;
                    if (pseudo && pseudo->session() && deps_.engine)
                        deps_.engine->remove(pseudo->session()->stream_id());
                }
                capture->set_process(nullptr);
                capture->set_is_streaming(false);
            } else {
                capture->stop_streaming("stop");
            }
            auto& table = deps_.backend.active_streams();
            for (const auto& [key, entry] : table.items()) {
                const auto* rec = std::get_if<std::shared_ptr<DictStreamEntry>>(&entry);
                if (!rec) continue;
                const auto kind = (*rec)->kind();
                if ((kind == RecordKind::OnlineMusic || kind == RecordKind::Bluetooth) &&
                    record_port_text(*(*rec)->record()) == speaker)
                    table.erase(key);
            }
            deps_.backend.send_active_clients_list(true);
            return;
        }
    }
    status(id, kStopped, kStoppedText);
}

// ---------------------------------------------------------------------------------------------
// Volume

void PlaybackTransport::handle_volume_command(const ordered_json& command) {
    const std::string id = field_text(command, "client_id");
    if (id.empty()) return;
    double value = 80;
    if (const auto* v = json_field(command, "volume")) {
        const auto parsed = whole_value(*v);
        if (!parsed) {
            common::log("❌ Error handling music command volume: invalid volume " + json_text(*v));
            return;
        }
        value = *parsed;
    }
    const int volume = static_cast<int>(std::clamp(value, 0.0, 100.0));
    const auto key = find_volume_target(id);
    if (!key) {
        status(id, kInfo, "هنوز استریمی شروع نشده است. لطفاً ابتدا فایلی را پخش کنید.");
        return;
    }
    const auto entry = deps_.backend.active_streams().get(*key);
    if (!entry) {
        status(id, kInfo, "هنوز استریمی شروع نشده است. لطفاً ابتدا فایلی را پخش کنید.");
        return;
    }
    if (auto info = as_info(*entry)) {
        volume_file(*key, info, volume);
    } else {
        volume_record(*key, std::get<std::shared_ptr<DictStreamEntry>>(*entry), volume);
    }
}

std::optional<std::string> PlaybackTransport::find_volume_target(const std::string& client_id) {
    const auto& table = deps_.backend.active_streams();
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (table.contains(client_id)) return client_id;
        std::optional<std::string> key;
        if (client_id.starts_with("online_music_")) {
            key = _resolve_online_music_client_id_active_key(table, client_id);
        } else if (client_id.starts_with("bluetooth_")) {
            key = _resolve_bluetooth_client_id_active_key(table, client_id);
        }
        if (key) return key;
        if (attempt < 5 && !wait(attempt < 4 ? 0.2 : 0.3)) return std::nullopt;
    }
    return std::nullopt;
}

void PlaybackTransport::volume_record(const std::string& id, const std::shared_ptr<DictStreamEntry>& entry,
                                      int volume) {
    const std::string applied = "حجم تنظیم شد به " + std::to_string(volume) + "%";
    const auto kind = entry->kind();
    if (kind != RecordKind::OnlineMusic && kind != RecordKind::Bluetooth) {
        entry->update([&](ordered_json& r) { r["volume"] = volume; });
        status(id, kInfo, applied);
        deps_.backend.send_active_clients_list(false);
        return;
    }
    entry->update([&](ordered_json& r) { r["volume"] = volume; });
    bool engine_gain = false;
    if (auto session = engine_session(id)) {
        const double gain = std::min(volume / 100.0, 2.0);
        engine_gain = deps_.engine->call([session, gain] { session->set_volume(gain); });
        if (engine_gain) entry->update([](ordered_json& r) { r["is_gstreamer"] = true; });
    }
    const double until = deps_.backend.clock().wall_seconds() + 6.0;
    const auto mark = [&](ordered_json data) {
        if (!data.is_object()) data = ordered_json::object();
        data["volume"] = volume;
        data["volume_changing_until"] = until;
        return data;
    };
    deps_.backend.set_online_music_data(mark(deps_.backend.online_music_data()));
    auto& capture = deps_.hooks.capture;
    if (capture) capture->set_online_music_data(mark(capture->online_music_data()));
    if (!engine_gain && capture) {
        const auto record = *entry->record();
        std::string speaker = field_text(record, "rtp_port");
        if (speaker.empty()) speaker = field_text(record, "speaker_no");
        speaker = speaker_of(speaker);
        std::string name = field_text(record, "site_name");
        if (name.empty()) name = field_text(record, "file_name");
        std::string server = field_text(record, "server_id");
        if (server.empty()) server = deps_.backend.server_id();
        ordered_json start = json_field(record, "start_time") ? record["start_time"] : ordered_json();
        if (start.is_null() && json_field(record, "created_time")) start = record["created_time"];
        if (start.is_null()) start = deps_.backend.clock().wall_seconds();
        std::string source = kind == RecordKind::Bluetooth ? "bluetooth" : field_text(record, "source");
        if (source.empty()) source = "web";
        capture->set_vsync_NO(speaker);
        capture->set_online_music_data(ordered_json{{"speaker_no", speaker},
                                                    {"site_url", field_text(record, "site_url")},
                                                    {"site_name", name},
                                                    {"site_id", field_text(record, "site_id")},
                                                    {"server_id", server},
                                                    {"volume", volume},
                                                    {"start_time", start},
                                                    {"source", source}});
        capture->set_process(entry->process());
        bool live = false;
        if (deps_.backend.os_name() == "Windows" && capture->update_online_speaker_volume(volume)) {
            entry->update([&](ordered_json& r) { r["volume"] = volume; });
            live = true;
        }
        if (!live) {
            const auto process = entry->process();
            if (process) process->stop();
            capture->_mark_capture_session_stopped(id, process);
            {
                std::lock_guard lk(deps_.backend.streams_lock());
                auto& table = deps_.backend.active_streams();
                if (auto now = table.get(id); now && *now == StreamEntry(entry)) table.erase(id);
            }
            wait(0.15);
            if (capture->start_streaming()) {
                if (auto again = deps_.backend.active_streams().get(id))
                    if (auto* rec = std::get_if<std::shared_ptr<DictStreamEntry>>(&*again))
                        (*rec)->update([&](ordered_json& r) { r["volume"] = volume; });
            }
        }
    }
    status(id, kInfo, applied);
    deps_.backend.send_active_clients_list(true);
}

void PlaybackTransport::volume_file(const std::string& id, const std::shared_ptr<StreamInfo>& info,
                                    int volume) {
    const std::string applied = "حجم تنظیم شد به " + std::to_string(volume) + "%";
    if (auto session = engine_session(id)) {
        try {
            const double gain = volume / 100.0;
            if (!deps_.engine->call([session, gain] { session->set_volume(gain); }))
                throw std::runtime_error("engine loop unavailable");
            info->update([&](StreamState& s) { s.volume = volume; });
            status(id, kInfo, applied);
            deps_.backend.send_active_clients_list(true);
            return;
        } catch (const std::exception& e) {
            common::log("⚠️ GStreamer volume of " + id + " failed, restarting the encoder: " + e.what());
        }
    }
    if (deps_.backend.os_name() == "Windows" &&
        set_stream_volume_live(port_text(info->state().rtp_port), volume)) {
        info->update([&](StreamState& s) { s.volume = volume; });
        status(id, kInfo, applied);
        deps_.backend.send_active_clients_list(true);
        return;
    }
    if (!info->state().is_playing) {
        // The next encoder start takes it.
        info->update([&](StreamState& s) { s.volume = volume; });
        status(id, kInfo, applied);
        return;
    }
    auto& table = deps_.backend.active_streams();
    deps_.playback.stop_stream_position_tracking(*info);
    const auto before = info->state();
    const SessionView old_view = session_view(id, info);
    StopOptions opts;
    opts.keep_lease_ports = stream_entry_port_set(old_view);
    deps_.playback.stop_stream(id, opts);
    {
        std::lock_guard lk(deps_.backend.streams_lock());
        if (auto now = table.get(id); now && as_info(*now) == info) table.erase(id);
    }
    if (!wait(0.3)) return;
    auto next = std::make_shared<StreamInfo>(id, before.speakers, before.file_path, before.rtp_port, volume,
                                             deps_.backend.clock().wall_seconds());
    next->update([&](StreamState& s) {
        s = before;  // same file, position and list context
        s.volume = volume;
        s.ffmpeg_process.reset();
        s.is_playing = false;
        s.playback_start_time.reset();
        s.paused_at.reset();
        s._next_song_triggered = false;
    });
    table.set(id, next);
    deps_.speakers.send_speaker_command_to_stream(session_view(id, next));
    if (!wait(0.2)) return;
    if (deps_.playback.start_stream_playback(next)) {
        status(id, kPlaying, "در حال پخش: " + before.file_name + " (حجم: " + std::to_string(volume) + "%)");
        return;
    }
    status(id, kError, "خطا در راهاندازی مجدد پخش");
    {
        std::lock_guard lk(deps_.backend.streams_lock());
        if (auto now = table.get(id); now && as_info(*now) == next) table.erase(id);
    }
    deps_.speakers.send_stop_to_speakers_stream(old_view);
    deps_.arbitration._clear_rtp_lease_for_stream(old_view);
}

}  // namespace qiv::audio
