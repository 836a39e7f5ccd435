/*
 * Carries out music transport commands on sessions: steps and jumps between songs, pause, resume
 * and seek. submit() queues a command within a byte limit, and one worker thread takes the
 * commands in order and finds the handler by name, so queued commands do not overlap. A handler
 * looks the session up in the backend's stream table, works from a snapshot of its state and
 * reports the outcome as a status. Pause, resume and seek try the running engine first and fall
 * back to ending or restarting the encoder. shutdown() drops the queue, cuts waits short and joins
 * the worker.
 */
#include "audio/playback_transport.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "audio/client_ids.hpp"
#include "audio/ffmpeg_encoder.hpp"
#include "audio/file_playback.hpp"
#include "audio/music_backend.hpp"
#include "audio/music_command.hpp"
#include "audio/port_arbitration.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/excerpt.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "audio/playback_transport_internal.hpp"
#include "common/json.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

PlaybackTransport::PlaybackTransport(PlaybackTransportDeps deps) : deps_(std::move(deps)) {
    // Started in the body, when the other members are ready, since the worker uses the queue at
    // once.
    worker_ = std::jthread([this](std::stop_token st) { run_worker(st); });
}

PlaybackTransport::~PlaybackTransport() {
    shutdown();
}

// The destructor calls this again after an explicit call; the worker is then no longer joinable
// and the join is skipped. It must not be called from a command handler, because the worker would
// be joining itself.
void PlaybackTransport::shutdown() {
    {
        std::lock_guard lk(queue_mu_);
        // Set under the same lock that empties the queue, so a submit() cannot slip a command in
        // behind it.
        stopping_ = true;
        queue_.clear();
        queued_bytes_ = 0;
    }
    // There are two stop sources: stop_ ends a wait() inside the command being handled, and the
    // worker's own token ends the wait for the next command. Without the first, the join would
    // last until the waits of the current command had run out.
    stop_.request_stop();
    if (worker_.joinable()) {
        worker_.request_stop();
        queue_cv_.notify_all();
        worker_.join();
    }
}

void PlaybackTransport::submit(const std::string& name, const ordered_json& command) {
    // A command weighs its name plus its compact JSON text: `next` with {"client_id":"a"} counts 4
    // + 17 = 21 bytes. The replace handler keeps invalid UTF-8 in a command from throwing in the
    // caller's thread.
    const std::size_t bytes =
        name.size() + command.dump(-1, ' ', false, ordered_json::error_handler_t::replace).size();
    bool refused = false;
    {
        std::lock_guard lk(queue_mu_);
        if (stopping_) return;
        // The new command is included in the test, so the queue stays at or below the limit, and
        // one command larger than the limit is refused even when the queue is empty.
        refused = queued_bytes_ + bytes > kMaxQueuedBytes;
        if (!refused) {
            queue_.push_back(Queued{name, std::make_shared<const ordered_json>(command), bytes});
            queued_bytes_ += bytes;
        }
    }
    if (!refused) {
        queue_cv_.notify_one();
        return;
    }
    // The refusal is logged and sent on the caller's thread after the lock is released, so it does
    // not hold up the worker.
    const std::string id = read_music_command(command).client_id;
    common::log_throttled("music-transport-queue-full", "⚠️ " + common::log_excerpt(name, 32) + " for " +
                                                            common::log_excerpt(id, 64) +
                                                            " refused: the command queue is full");
    status(id, kError, "سیستم مشغول است، لطفاً دوباره تلاش کنید");
}

std::size_t PlaybackTransport::queued_bytes() {
    std::lock_guard lk(queue_mu_);
    return queued_bytes_;
}

void PlaybackTransport::run_worker(std::stop_token stop) {
    common::name_this_thread("music-transport");
    while (true) {
        Queued item;
        {
            std::unique_lock lk(queue_mu_);
            queue_cv_.wait(lk, stop, [this] { return !queue_.empty() || stopping_; });
            // A stop wins over waiting commands: what is still queued is not run.
            if (stop.stop_requested() || stopping_) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            // Only waiting commands count against the limit; the one about to be handled gives its
            // bytes back here.
            queued_bytes_ -= item.bytes;
        }
        // Runs without the queue lock, so submit() is not blocked while a handler waits or stops
        // an encoder.
        handle(item.name, *item.command);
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
    // An exception leaving the thread function would end the process, so a failing handler is
    // logged and the worker goes on with the next command. A name that is not in the table does
    // nothing.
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

// Sleeps on the backend's clock and can be cut short through stop_. Callers that still have
// playback to start take false as the sign to give up; the short waits before a client list ignore
// it.
bool PlaybackTransport::wait(double sec) {
    return deps_.backend.clock().sleep_for(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(sec)),
        stop_.get_token());
}

std::vector<std::string> PlaybackTransport::music_files() const {
    return deps_.get_music_files ? deps_.get_music_files() : std::vector<std::string>{};
}

// Null sends the caller to the encoder path: engine streams are switched off, the engine is
// missing or unavailable, or it holds no session for this client.
std::shared_ptr<GStreamerSession> PlaybackTransport::engine_session(const std::string& client_id) const {
    if (!deps_.backend.use_gstreamer_streams() || !deps_.engine || !deps_.engine->available()) return nullptr;
    return deps_.engine->get(client_id);
}

// Ends what plays the file but keeps the session, so that playback can start again on it. The
// local handle keeps the encoder object alive until its engine session is removed as well; the
// session lets go of it last.
void PlaybackTransport::end_file_encoder(const std::shared_ptr<StreamInfo>& info, double wait_sec) {
    deps_.playback.end_watchers(info, true);
    const auto handle = info->state().encoder;
    if (handle) {
        deps_.playback.end_encoder(handle, wait_sec);
        if (auto enc = std::dynamic_pointer_cast<EncoderHandle>(handle))
            enc->remove_engine_session(deps_.engine, info->client_id());
    }
    info->update([](StreamState& s) { s.encoder.reset(); });
}

// An empty client id is dropped without an answer, as there is nobody to report to, while an
// unknown id gets an error status. In both cases the caller simply returns.
std::optional<std::pair<std::string, StreamEntry>> PlaybackTransport::named_entry(
    const ordered_json& command) {
    const std::string id = read_music_command(command).client_id;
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

// The next song is chosen before anything is stopped, so a step that finds none leaves the present
// encoder alone. Only a step forward reports this to the client, as stopped.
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
    // A session without a list gets the present music files, and its index is set to the song it
    // plays, so the step starts from there. With files a, b, c and b playing the index is 1; a
    // song not in the list counts as 0.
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
        // Erased only while the table still holds this very session, since another one may have
        // taken the client id before the lock was acquired.
        if (auto now = table.get(client_id); now && as_info(*now) == info) table.erase(client_id);
    }
    // When a shutdown cuts the wait short, the old song is stopped and no new one starts.
    if (!wait(0.3)) return false;
    // play_next_file takes the list context from the record it follows; the stopped record
    // would read as a session that someone stopped.
    auto context = std::make_shared<StreamInfo>(client_id, before.speakers, before.file_path, before.rtp_port,
                                                before.volume, info->created_time());
    // The constructor takes only the basic fields; this copy brings the list, the index and the
    // play mode along.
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

// The name and the file are checked before the old song is stopped, so a wrong name leaves it
// playing. After that a new session replaces the old one under the same client id, with the same
// speakers, port and volume.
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
    // Cuts at either kind of separator: `music/A.mp3` and `D:\music\A.mp3` both become `A.mp3`.
    if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
    auto it = std::find(files.begin(), files.end(), name);
    // The exact spelling wins, and only then is case ignored. The spelling of the list replaces
    // the one asked for, so a request for `a.MP3` goes on as `A.mp3`.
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

    // Taken before the stop, because give_up needs the old session's speakers and ports after its
    // table entry has been replaced.
    const SessionView old_view = session_view(client_id, info);
    StopOptions opts;
    // The new session uses the same port, so its lease is held through the stop.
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
        // The shuffled order means something only in shuffle mode; there the new session keeps the
        // order already drawn.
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
        // The speakers are told about the new session half a second before its encoder starts.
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
        // The same clean-up as after a failed start, so an exception leaves neither a dead entry
        // nor a held lease behind.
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
    const MusicCommand read = read_music_command(command);
    const std::string& id = read.client_id;
    if (id.empty()) return;
    // Plain next and previous ignore a `file` in the command. The named forms without a file fall
    // back to a single step.
    const std::string file = named ? read.file : std::string();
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

// Serves both directions: `resume` is the state asked for, and a record already in that state gets
// only an info status.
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
            // The capture is switched before the record is changed, so a start that fails leaves
            // the record marked as paused.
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

// There are three ways to pause, tried in order: pause the engine session and keep it, end the
// encoder, or, with no encoder at all, just clear the playing flag. A failed engine pause goes on
// to the second.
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
            // The position is read before the pause and becomes the offset, with the start time
            // cleared. stream_position() then returns just that number: reached 42.5, it reports
            // 42.5 however long the pause lasts.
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
    if (s.encoder) {
        try {
            end_file_encoder(info, 2.0);
            const double now = clock.wall_seconds();
            // Here the start time is not cleared and paused_at freezes the count instead: offset
            // 0, start 100 and pause 160 give position 60.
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

// Continues the engine session where there is one. If that fails, or there is none, the old
// encoder is cleared away and a new one is started on the same session.
void PlaybackTransport::resume_file(const std::string& id, const std::shared_ptr<StreamInfo>& info) {
    const auto s = info->state();
    if (s.is_playing) {
        status(id, kInfo, kIsPlaying);
        return;
    }
    if (auto session = engine_session(id)) {
        try {
            const auto r = session->play();
            // Made an exception so that a refused play takes the same way to the new encoder as a
            // thrown error.
            if (!r.ok) throw std::runtime_error(r.error);
            info->update([](StreamState& st) {
                st.is_playing = true;
                st.paused_at.reset();
            });
            if (deps_.hooks.speaker_sync_watch) {
                const std::string port = speaker_of(port_text(s.rtp_port));
                // A port may be given as text, so it is checked before std::stoi: digits only, and
                // at most five of them, which keeps the value at 99999 or below and within an int.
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
            // Cleared only after a successful start, so a failed start does not wipe the time of
            // the pause here.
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

// `position` is an absolute target and wins over `seconds`, which moves relative to the present
// position; with neither, the target is the present position. An invalid value is refused before
// the session is touched. The seek then tries the running encoder and restarts it only when that
// does not work.
void PlaybackTransport::seek_file(const std::string& id, const std::shared_ptr<StreamInfo>& info,
                                  const ordered_json& command) {
    auto& clock = deps_.backend.clock();
    const auto s = info->state();
    double target = 0;
    if (const auto* position = common::json_field(command, "position")) {
        const auto v = number_value(*position);
        if (!v) {
            status(id, kError, "مقدار position نامعتبر است");
            return;
        }
        target = *v;
    } else {
        double delta = 0;
        if (const auto* seconds = common::json_field(command, "seconds")) {
            const auto v = whole_value(*seconds);
            if (!v) {
                status(id, kError, "مقدار seconds نامعتبر است");
                return;
            }
            delta = *v;
        }
        double current = s.file_start_offset;
        // With offset 30 and playback started 12 seconds ago the present position is 42, so
        // `seconds` 10 aims at 52 and `seconds` -50 at -8, which is raised to 0 below.
        if (s.is_playing && s.playback_start_time) current += clock.wall_seconds() - *s.playback_start_time;
        target = current + delta;
    }
    // With a duration of 200 a target of 250 becomes 199, while exactly 200 is left as it is. An
    // unknown duration sets no upper limit.
    if (target < 0) target = 0;
    // A file shorter than a second has nowhere to go but its start.
    if (s.file_duration && *s.file_duration > 0 && target > *s.file_duration)
        target = std::max(0.0, *s.file_duration - 1.0);
    const std::string moved = "موقعیت به " + whole_seconds_text(target) + " ثانیه تغییر کرد";

    std::string error;
    // True means the encoder moved without a restart. False with an empty error, or no encoder at
    // all, goes on to the restart without a log line.
    if (auto* encoder = encoder_of(s.encoder); encoder && encoder->seek(target, &error)) {
        const bool playing = s.is_playing;
        const double now = clock.wall_seconds();
        info->update([&](StreamState& st) {
            // Offset and start time have to change together, since the position is their sum with
            // the time passed. With target 90 and a start time left at 40 seconds ago, the session
            // would report 130.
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
    }
    if (!error.empty())
        common::log("⚠️ GStreamer seek of " + id + " failed, restarting the encoder: " + error);
    const bool was_playing = s.is_playing;
    // The old encoder ends before the target is stored, and the target is stored before the new
    // start, because start_stream_playback() is given nothing but the session and must find the
    // offset there.
    if (was_playing) end_file_encoder(info, 2.0);
    info->update([&](StreamState& st) {
        st.file_start_offset = target;
        st.paused_at.reset();
        st.playback_start_time.reset();
    });
    // A paused session keeps the new offset and stays paused; no encoder is started for it here.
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

}  // namespace qiv::audio
