/*
 * Starts a session's encoder and runs the two threads that notice the end of its track.
 * start_stream_playback puts an encoder on record, then starts both watchers: the monitor polls
 * the encoder for its exit, the tracker compares the time played with the duration. Whichever sees
 * the end first claims it through claim_track_end, so one thread alone goes on to
 * advance_after_track, which plays the next file or finishes the session. The stop events and
 * alive flags are shared under threads_mu_; end_watchers requests the stop and waits for the flags
 * to fall.
 */
#include "audio/file_playback.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>

#include "audio/encoder_factory.hpp"
#include "audio/ffmpeg_encoder.hpp"
#include "audio/music_backend.hpp"
#include "audio/radio_nowplaying.hpp"
#include "audio/port_arbitration.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/excerpt.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "audio/file_playback_internal.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Encoder start and watchers

void FilePlayback::start_watchers(const std::shared_ptr<StreamInfo>& info) {
    // Must come before the tracker starts, whose loop ends at once while is_playing is false.
    info->update([](StreamState& s) { s.is_playing = true; });
    start_stream_monitoring(info);
    start_stream_position_tracking(info);
}

// Works from the snapshot s, so the encoder gets the volume that start_stream_playback later
// compares with the stored one. The volume is a percentage here, not the 0 to 1 factor GStreamer
// gets.
std::shared_ptr<EncoderProcess> FilePlayback::start_ffmpeg(const std::shared_ptr<StreamInfo>& info,
                                                          const StreamState& s) {
    StreamEncoderInput in{info->client_id(), s.file_path, port_text(s.rtp_port),
                          static_cast<double>(s.volume), s.file_start_offset};
    FfmpegCommandContext ctx;
    ctx.install_root = deps_.install_root;
    auto argv = build_stream_ffmpeg_command(in, ctx);
    if (!argv) {
        common::log("❌ no encoder command for port " + in.rtp_port);
        return nullptr;
    }
    return start_ffmpeg_encoder(*argv);
}

bool FilePlayback::start_stream_playback(const std::shared_ptr<StreamInfo>& info) {
    if (shutting_down()) return false;
    try {
        // A volume command during the start is stored without an encoder to apply it to: the
        // start applies it once the encoder is on record, or starts ffmpeg again with it.
        for (int attempt = 0;; ++attempt) {
            const auto s = info->state();
            auto handle = start_encoder(info, s);
            if (!handle) return false;
            int wanted = s.volume;
            // Storing the encoder and reading the volume in one update leaves no gap: a volume
            // change comes either before it and shows in wanted, or after it, when there is an
            // encoder to apply it to.
            info->update([&](StreamState& st) {
                st.encoder = handle;
                wanted = st.volume;
            });
            // With 40 in the snapshot and a command for 70 during the start, wanted is 70 and 0.7
            // goes to the running encoder. If that fails, the encoder is ended and the next
            // attempt reads 70 from the state. The third attempt keeps its encoder at the old
            // volume rather than end the play.
            if (wanted == s.volume || handle->process().set_volume(wanted / 100.0)) break;
            if (attempt == 2 || shutting_down()) {
                common::log("⚠️ volume " + std::to_string(wanted) + "% of " + info->client_id() +
                            " came during its encoder start and was not applied");
                break;
            }
            // Taken off the record before it is ended, and only while it is still the one stored,
            // so an encoder put there meanwhile stays.
            info->update([&](StreamState& st) {
                if (st.encoder == handle) st.encoder.reset();
            });
            end_encoder(handle, 1.0);
        }
        // The monitor returns at once when no encoder is on record, so the watchers start after it
        // is stored.
        start_watchers(info);
        return true;
    } catch (const std::exception& e) {
        common::log(std::string("❌ start_stream_playback: ") + e.what());
        return false;
    }
}

// The lambdas hold references to info and s, so the request must not be used after this call
// returns.
std::shared_ptr<EncoderHandle> FilePlayback::start_encoder(const std::shared_ptr<StreamInfo>& info,
                                                           const StreamState& s) {
    const bool remote = is_http(s.file_path);
    EncoderRequest request;
    request.session = [&]() -> std::optional<GstSessionSpec> {
        const auto port = udp_port(port_text(s.rtp_port));
        if (!port) {
            common::log("❌ invalid RTP port for " + info->client_id() + ": " + port_text(s.rtp_port));
            return std::nullopt;
        }
        GstSessionSpec spec;
        spec.stream_id = info->client_id();
        spec.audio_path = s.file_path;
        spec.host = MusicBackend::rtp_ip;
        spec.port = *port;
        spec.volume = s.volume / 100.0;
        spec.bitrate = 192;
        return spec;
    };
    request.start_wait = remote ? 9.0 : 2.5;
    request.start_offset = s.file_start_offset;
    request.start_ffmpeg = [&] { return start_ffmpeg(info, s); };
    // True allows ffmpeg. A missing engine allows it for every source; a failed start allows it
    // only for http addresses, so a local file GStreamer could not start gives no encoder.
    request.fall_back = [&](EncoderFallback why, const std::string& error) {
        if (why == EncoderFallback::unavailable) {
            common::log("⚠️ GStreamer engine unavailable, using FFmpeg for " + info->client_id());
            return true;
        }
        if (!remote) {
            common::log("❌ GStreamer did not start " + s.file_path + (error.empty() ? "" : ": " + error));
            return false;
        }
        common::log("⚠️ GStreamer did not start the stream, falling back to FFmpeg");
        return true;
    };
    const auto started = make_encoder(
        {.use_gstreamer = deps_.backend.use_gstreamer_streams(), .engine = deps_.engine}, request);
    if (!started.process) return nullptr;
    return std::make_shared<EncoderHandle>(started.process, started.engine == EncoderEngine::gstreamer);
}

// The caller has already set the flag that alive points to. The body gets two tokens: one for its
// loop, and one for shutdown alone, because the change of track must go on after the session's own
// event has fired.
void FilePlayback::spawn_watcher(const std::shared_ptr<StreamInfo>& info, std::stop_token event,
                                 bool Watchers::*alive, WatcherBody body) {
    spawn([this, info, event, alive, body](std::stop_token st) {
        // The loop ends on the session's event or on shutdown.
        std::stop_source both;
        // A stop requested before this thread ran is not missed: a stop_callback made on a stopped
        // token runs at once.
        std::stop_callback a(st, [&] { both.request_stop(); });
        std::stop_callback b(event, [&] { both.request_stop(); });
        // Reset even when the body throws, or the session could never get this watcher again.
        struct Alive {
            FilePlayback& self;
            const StreamInfo* info;
            bool Watchers::*alive;
            ~Alive() {
                std::lock_guard lk(self.threads_mu_);
                (*self.watchers_of(info)).*alive = false;
            }
        } reset{*this, info.get(), alive};
        (this->*body)(info, both.get_token(), st);
    });
}

void FilePlayback::start_stream_monitoring(const std::shared_ptr<StreamInfo>& info) {
    std::stop_token token;
    {
        std::lock_guard lk(threads_mu_);
        if (stopping_) return;
        auto w = watchers_of(info.get());
        // watchers_ is keyed by address, which a later record may reuse. A set flag whose owner
        // has expired belongs to a dead record and does not block this one.
        if (w->monitor_alive && !w->owner.expired()) return;
        w->owner = info;
        // Set under the same lock as the check and before the thread exists, so two callers cannot
        // both start a monitor.
        w->monitor_alive = true;
        // A stop_source cannot be reset, so a session that was stopped needs a new one or its
        // monitor would end at once.
        if (info->stop_event.stop_requested()) info->stop_event = std::stop_source{};
        token = info->stop_event.get_token();
    }
    spawn_watcher(info, token, &Watchers::monitor_alive, &FilePlayback::monitor_stream_process);
}

void FilePlayback::start_stream_position_tracking(const std::shared_ptr<StreamInfo>& info) {
    std::stop_token token;
    bool start = false;
    {
        std::lock_guard lk(threads_mu_);
        if (stopping_) return;
        if (info->position_tracking_event.stop_requested())
            info->position_tracking_event = std::stop_source{};
        token = info->position_tracking_event.get_token();
        auto w = watchers_of(info.get());
        if (!w->tracker_alive || w->owner.expired()) {
            w->owner = info;
            w->tracker_alive = true;
            start = true;
        }
    }
    // Set even when a tracker is already running: the position is file_start_offset plus the time
    // since this moment.
    const double now = deps_.backend.clock().wall_seconds();
    info->update([&](StreamState& s) { s.playback_start_time = now; });
    if (!start) return;
    spawn_watcher(info, token, &Watchers::tracker_alive, &FilePlayback::track_stream_position);
}

void FilePlayback::stop_stream_position_tracking(StreamInfo& info) {
    {
        std::lock_guard lk(threads_mu_);
        info.position_tracking_event.request_stop();
    }
    const double now = deps_.backend.clock().wall_seconds();
    // Folds the time played into the offset: offset 30, started at 1000, now 1012.5 gives 42.5.
    // Clearing the start time makes a second call add nothing, and a wall clock set back adds 0
    // instead of a negative time.
    info.update([&](StreamState& s) {
        if (s.playback_start_time) {
            s.file_start_offset += std::max(0.0, now - *s.playback_start_time);
            s.playback_start_time.reset();
        }
    });
}

bool FilePlayback::shutting_down() {
    std::lock_guard lk(threads_mu_);
    return stopping_;
}

// Takes the lock because start_stream_monitoring may replace the event itself. The mutex is not
// recursive, so a caller must not hold it.
bool FilePlayback::stop_requested(const StreamInfo& info) {
    std::lock_guard lk(threads_mu_);
    return info.stop_event.stop_requested();
}

// Marks the end of the track as handled; false when the record was replaced or stopped, or
// another watcher got there first.
bool FilePlayback::claim_track_end(const std::shared_ptr<StreamInfo>& info) {
    // streams_lock is held from the check to the claim, so the table entry cannot be replaced
    // between them by a thread that takes that lock. The first watcher turns the flag to true and
    // wins; the second finds it set and gets false.
    std::lock_guard lk(deps_.backend.streams_lock());
    auto entry = deps_.backend.active_streams().get(info->client_id());
    const auto* p = entry ? std::get_if<std::shared_ptr<StreamInfo>>(&*entry) : nullptr;
    if (!p || *p != info || stop_requested(*info)) return false;
    bool claimed = false;
    info->update([&](StreamState& s) {
        if (!s._next_song_triggered) claimed = s._next_song_triggered = true;
    });
    return claimed;
}

void FilePlayback::monitor_stream_process(std::shared_ptr<StreamInfo> info, std::stop_token stop,
                                          std::stop_token shutdown) {
    while (!stop.stop_requested()) {
        const auto s = info->state();
        if (!s.encoder) return;
        if (!is_current(info)) return;
        std::optional<int> rc;
        if (auto handle = std::dynamic_pointer_cast<EncoderHandle>(s.encoder)) {
            rc = handle->exit_code();
        } else if (!s.encoder->is_running()) {
            // Another kind of process gives no exit code, so its end counts as a normal one.
            rc = 0;
        }
        if (!rc) {
            sleep(0.5, stop);
            continue;
        }
        if (stop.stop_requested()) return;  // ended by a stop, not by itself
        info->update([](StreamState& st) { st.is_playing = false; });
        // An error exit within the last 2 s still counts as the end of the track: of 200 s, an
        // exit at 198.5 moves on, one at 120 ends the session with an error. Without a known
        // duration an error exit is always an error.
        if (*rc != 0) {
            const double duration = current_duration(info);
            const auto now_state = info->state();
            double elapsed = now_state.file_start_offset;
            if (now_state.playback_start_time)
                elapsed += deps_.backend.clock().wall_seconds() - *now_state.playback_start_time;
            if (!(duration > 0 && elapsed >= duration - 2.0)) {
                if (stop.stop_requested() || !claim_track_end(info)) return;
                common::log("❌ encoder of " + info->client_id() + " exited with " + std::to_string(*rc));
                finish_session(info, kError, "خطا در پخش: " + now_state.file_name);
                return;
            }
        }
        if (stop.stop_requested() || !claim_track_end(info)) return;
        // Gets the shutdown token, not the session's, for the waits of the track change.
        advance_after_track(info, 0.5, shutdown);
        return;
    }
}

// Finds the end by time, which is needed for ffmpeg because it keeps running after its file ends.
// It looks once a second, so the end may be noticed about a second late.
void FilePlayback::track_stream_position(std::shared_ptr<StreamInfo> info, std::stop_token stop,
                                         std::stop_token shutdown) {
    while (!stop.stop_requested() && info->state().is_playing) {
        if (!is_current(info)) return;
        const auto s = info->state();
        if (s.playback_start_time) {
            const double elapsed =
                s.file_start_offset + (deps_.backend.clock().wall_seconds() - *s.playback_start_time);
            const double duration = current_duration(info);
            if (duration > 0 && elapsed >= duration) {
                // The claim must come before the encoder is ended: the monitor then sees the exit
                // but fails to claim it, instead of reporting an error or starting a second track
                // change.
                if (stop.stop_requested() || !claim_track_end(info)) return;
                {
                    std::lock_guard lk(threads_mu_);
                    // This is the tracker's own event, so stop is set from here on; passing it to
                    // advance_after_track instead of shutdown would cut the wait there short and
                    // the next track would not play.
                    info->position_tracking_event.request_stop();
                }
                auto handle = std::dynamic_pointer_cast<EncoderHandle>(info->state().encoder);
                if (handle && handle->lingers_after_end()) end_encoder(handle, 1.0);
                info->update([](StreamState& st) { st.is_playing = false; });
                advance_after_track(info, 0.5, shutdown);
                return;
            }
        }
        sleep(1.0, stop);
    }
}

// Without monitor only the tracker is ended. A watcher that waits here for its own flag uses up
// the full 3 s, since the flag falls only when its thread leaves the body.
void FilePlayback::end_watchers(const std::shared_ptr<StreamInfo>& info, bool monitor) {
    if (monitor) {
        std::lock_guard lk(threads_mu_);
        info->stop_event.request_stop();
    }
    stop_stream_position_tracking(*info);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
        {
            // Held only for each look, because a finishing watcher needs the same lock to clear
            // its flag. No entry in the map means there is no watcher to wait for.
            std::lock_guard lk(threads_mu_);
            auto it = watchers_.find(info.get());
            if (it == watchers_.end() ||
                (!it->second->tracker_alive && (!monitor || !it->second->monitor_alive)))
                return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            common::log("⚠️ watchers of " + info->client_id() + " did not end");
            return;
        }
        // The watchers are real threads: their end is waited for in real time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The handle must not be null: one that is not an EncoderHandle is stopped through the pointer. A
// wait_sec of 0.5 allows 500 ms before the kill, which is given one more second to take effect.
void FilePlayback::end_encoder(const std::shared_ptr<SessionProcess>& handle, double wait_sec) {
    auto enc = std::dynamic_pointer_cast<EncoderHandle>(handle);
    if (!enc) {
        handle->stop();
        return;
    }
    auto& p = enc->process();
    p.terminate();
    if (!p.wait(std::chrono::milliseconds(static_cast<long long>(wait_sec * 1000)))) {
        p.kill();
        p.wait(std::chrono::seconds(1));
    }
}

// Called with the track end already claimed. The stop token covers shutdown alone.
void FilePlayback::advance_after_track(const std::shared_ptr<StreamInfo>& info, double end_wait_sec,
                                       std::stop_token stop) {
    const auto next = get_next_file_for_stream(*info);
    if (!next) {
        finish_session(info, kStopped, "پخش تمام شد");
        return;
    }
    const auto s = info->state();
    // Frees the client's slot, without which play_next_file would drop the next track. The
    // snapshot above is what carries speakers, port and volume over.
    erase_if_current(info);
    auto handle = std::dynamic_pointer_cast<EncoderHandle>(s.encoder);
    if (handle && handle->lingers_after_end()) end_encoder(handle, end_wait_sec);
    // A stop of the session during this wait does not cut it short; play_next_file finds it
    // through the ended record passed as previous.
    if (!sleep(0.3, stop)) return;
    play_next_file(info->client_id(), *next, s.speakers, s.rtp_port, s.volume, StreamEntry(info));
}

void FilePlayback::finish_session(const std::shared_ptr<StreamInfo>& info, const std::string& status,
                                  const std::string& message) {
    // A session that ends by itself frees its speakers and ports like a stop does, so speakers
    // do not keep listening to a dead port and other consoles see the port free.
    erase_if_current(info);
    stop_file_session(info, {});
    // The record goes along with the status, as it has already been taken out of the table.
    deps_.backend.send_status_to_client(info->client_id(), status, message, StreamEntry(info));
}

}  // namespace qiv::audio
