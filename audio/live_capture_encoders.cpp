/*
 * Starts a live capture and keeps its records until the encoder ends. start_streaming serialises
 * the work and hands it to start_locked, which finds the audio source, takes the speaker's RTP
 * port, starts or reuses an encoder and only then tells the speaker to play. Both encoder paths go
 * through register_capture, which fills the shared stream table and then sessions_, each under its
 * own lock. An ffmpeg capture also gets a reader thread that drains its output and clears the
 * records when ffmpeg exits. That reader compares process pointers first, because a newer capture
 * may hold the same client id.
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
#include "audio/encoder_factory.hpp"
#include "audio/ffmpeg_encoder.hpp"
#include "audio/music_service.hpp"
#include "audio/port_arbitration.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "audio/live_capture_internal.hpp"

namespace qiv::audio {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// ---- start ----

bool LiveCapture::start_streaming() {
    auto music = deps_.music ? deps_.music() : nullptr;
    if (!music) return false;
    // Held for the whole start, waits included, so the next start sees the session this one
    // registered. The mutex is recursive, so a thread that already holds it can call in.
    std::lock_guard op(op_mu_);
    try {
        return start_locked(*music);
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error starting streaming: ") + e.what());
        std::string mode;
        {
            // Only the mode is copied out under mu_; the clean-up below calls out and must run
            // without it.
            std::lock_guard lk(mu_);
            mode = online_music_data_ ? source_mode(*online_music_data_) : "online";
        }
        // The exception may come after a source was set up but before a session was registered for
        // it, so sources without a session are undone here.
        release_unused_sources();
        if (mode == "bluetooth" && deps_.bluetooth.cleanup_bluetooth_capture_sink) {
            bool bt_left = false;
            {
                std::lock_guard lk(mu_);
                for (const auto& [id, s] : sessions_) bt_left = bt_left || id.starts_with("bluetooth_");
            }
            if (!bt_left) deps_.bluetooth.cleanup_bluetooth_capture_sink();
        }
        return false;
    }
}

bool LiveCapture::start_locked(MusicService& music) {
    auto& backend = music.backend();
    // The target is copied once and used for the port, the URL and the record, so a set_vsync_NO
    // from another thread cannot split one start over two speakers.
    const std::string target = vsync_NO();
    if (target.empty()) {
        common::log("⚠️ Error: vsync_NO is empty, cannot start streaming");
        return false;
    }
    const std::string speaker = speaker_of(target);
    const ordered_json data = current_data(music);
    const std::string mode = source_mode(data);
    std::string client_id;
    if (mode == "bluetooth") {
        client_id = backend.make_bluetooth_client_id(speaker);
    } else {
        // A blank or missing site_id becomes nullopt, so the id is then built from the speaker
        // alone.
        const std::string site = common::trim(common::field_text(data, "site_id"));
        client_id = backend.make_online_music_client_id(
            speaker, site.empty() ? std::nullopt : std::optional<SiteId>(make_site_id(site)));
    }
    std::shared_ptr<SessionProcess> alive;
    {
        // A running encoder under the same client id is kept. This start then skips the source and
        // encoder steps, takes the port again and repeats the play command. A session whose
        // process has ended does not count and is replaced in register_capture.
        std::lock_guard lk(mu_);
        if (auto it = sessions_.find(client_id);
            it != sessions_.end() && it->second.process && it->second.process->is_running())
            alive = it->second.process;
    }

    // The source first: a capture that has nothing to read takes no port and tells no speaker.
    std::optional<std::string> device;
    // On Windows device stays empty here; start_ffmpeg passes a lookup for the Windows audio
    // device instead.
    if (!alive && !deps_.windows) {
        if (mode == "bluetooth") {
            if (deps_.bluetooth.setup_bluetooth_capture_sink)
                device = deps_.bluetooth.setup_bluetooth_capture_sink();
            if (!device) {
                common::log("❌ Bluetooth capture device not found; refusing to capture default audio");
                return false;
            }
        } else {
            // AirPlay reads the online-music monitor as well, never the room microphone.
            device = sink_.setup_pulseaudio_loopback();
            if (!device) {
                common::log("❌ Online music sink was not available; refusing to capture default audio");
                return false;
            }
        }
    }

    AcquireOptions acquire;
    acquire.source_type = "online_stream_" + mode;
    acquire.stopped_reason = mode == "bluetooth" ? "توقف برای شروع پخش بلوتوث / استریم"
                             : mode == "airplay" ? "توقف برای شروع پخش AirPlay / استریم"
                                                 : "توقف برای شروع پخش آنلاین / استریم";
    // The port is taken after the source is known and before any encoder sends to it. The acquire
    // runs for a reused encoder too.
    const auto got = music.arbitration().acquire_speaker_rtp(client_id, ordered_json::array({target}),
                                                             ordered_json(target), acquire);
    if (!got.ok) {
        common::log("⚠️ acquire_speaker_rtp (online stream): " + got.reason.value_or("refused"));
        // The source was set up a few lines above but has no session yet, so it is undone unless
        // another capture still uses it.
        release_unused_sources();
        return false;
    }
    const std::string url = _build_online_speaker_url(target);
    if (alive) {
        {
            std::lock_guard lk(mu_);
            // The reused encoder becomes the current process again, since another capture may have
            // replaced it in process_ meanwhile.
            process_ = alive;
            is_streaming_ = true;
        }
        _publish_online_stream_play(url, target);
        return true;
    }

    // Windows keeps the bare name for the system to resolve at launch. Elsewhere the fixed path is
    // a second guess, which the next check has to confirm.
    std::string ffmpeg = common::which("ffmpeg").value_or(deps_.windows ? "ffmpeg" : "/usr/bin/ffmpeg");
    if (!deps_.windows && !common::which(ffmpeg)) {
        common::log("❌ FFmpeg not found");
        return false;
    }
    const int volume = record_volume(data);
    if (!start_encoder(music, client_id, target, mode, volume, ffmpeg, device)) return false;
    // Reached only for a newly started encoder, after its session is registered; the reuse path
    // above has already returned.
    if (mode == "bluetooth" && deps_.bluetooth._start_bt_rtp_watchdog)
        deps_.bluetooth._start_bt_rtp_watchdog();
    // Published last, so a failed encoder start never tells the speaker to play a stream that does
    // not exist.
    _publish_online_stream_play(url, target);
    return true;
}

// Describes the session and hands make_encoder the callbacks for each path. The lambdas capture
// parameters and locals by reference, so the request must not be kept beyond this call.
bool LiveCapture::start_encoder(MusicService& music, const std::string& client_id, const std::string& target,
                                const std::string& mode, int volume, const std::string& ffmpeg,
                                std::optional<std::string> device) {
    const auto bt_cleanup = [&] {
        if (mode == "bluetooth" && deps_.bluetooth.cleanup_bluetooth_capture_sink)
            deps_.bluetooth.cleanup_bluetooth_capture_sink();
    };
    EncoderRequest request;
    request.session = [&] {
        GstSessionSpec spec;
        spec.stream_id = client_id;
        spec.host = RTP_MULTICAST_IP;
        // std::stoi throws when the port text does not begin with a number.
        spec.port = std::stoi(cut_port(target));
        // The record holds a percentage and the encoder takes a factor: 80 gives 0.8, while 250 is
        // capped at 2.0 and a negative value becomes 0.
        spec.volume = std::clamp(volume / 100.0, 0.0, 2.0);
        spec.bitrate = 192;
        // AirPlay counts as "online" here because it reads the same sink monitor.
        spec.source_mode = mode == "bluetooth" ? "bluetooth" : "online";
        spec.capture_device = device;
        return std::optional(spec);
    };
    request.start_wait = 1.2;
    request.clock = deps_.clock;
    request.start_ffmpeg = [&] {
        return start_ffmpeg(music, client_id, target, mode, volume, ffmpeg, device);
    };
    // Both named failures undo the Bluetooth routing, but only in Bluetooth mode; other reasons
    // pass without a log line. The answer is true in every case.
    request.fall_back = [&](EncoderFallback why, const std::string& error) {
        if (why == EncoderFallback::not_started) {
            bt_cleanup();
            common::log("❌ GStreamer online session failed to start (client=" + client_id +
                        ", source=" + mode + ")");
        } else if (why == EncoderFallback::failed) {
            common::log("❌ GStreamer capture failed: " + error);
            bt_cleanup();
        }
        return true;
    };
    const bool gst = !deps_.windows && music.backend().use_gstreamer_streams();
    // The process-wide engine is touched only when GStreamer is selected and no engine was
    // injected.
    GStreamerEngine* engine = gst ? (deps_.engine ? deps_.engine : &ENGINE()) : nullptr;
    const auto started = make_encoder({.use_gstreamer = gst, .engine = engine}, request);
    if (!started.process) return false;
    // ffmpeg's start registers its capture with the reader of its output.
    if (started.engine == EncoderEngine::gstreamer)
        register_capture(music, client_id, target, mode, volume,
                         std::make_shared<EncoderHandle>(started.process, true), true);
    return true;
}

// Launches ffmpeg, gives it a moment to fail, then registers the capture and attaches a reader.
// Returns null after an early exit and throws when the launch itself fails.
std::shared_ptr<EncoderProcess> LiveCapture::start_ffmpeg(MusicService& music, const std::string& client_id,
                                                          const std::string& target, const std::string& mode,
                                                          int volume, const std::string& ffmpeg,
                                                          std::optional<std::string> device) {
    CaptureInputs in;
    in.windows = deps_.windows;
    in.bluetooth = mode == "bluetooth";
    // Outside Windows start_locked has normally found the device already, so the callback returns
    // that one and sets up a source only when it is empty.
    in.online_source = [this, device] { return device ? device : sink_.setup_pulseaudio_loopback(); };
    in.bluetooth_source = [this, device] {
        if (device) return device;
        return deps_.bluetooth.setup_bluetooth_capture_sink ? deps_.bluetooth.setup_bluetooth_capture_sink()
                                                            : std::optional<std::string>();
    };
    in.windows_device = [ffmpeg](bool prefer_bt) { return get_windows_audio_device(ffmpeg, prefer_bt); };
    in.supports_azmq = [ffmpeg] { return ffmpeg_supports_azmq(ffmpeg); };
    in.multicast_ip = deps_.multicast_ip;
    in.install_root = music.backend().install_root();
    const auto argv = get_ffmpeg_command(ffmpeg, cut_port(target), volume, in);  // throws without input

    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.stderr_to_stdout = true;  // ffmpeg writes nothing else there: its output goes to RTP
    auto child = common::Child::spawn(argv, opts);
    if (!child) throw std::runtime_error("ffmpeg could not be started");
    // Must be read before child is moved into FfmpegProcess. The number is valid only as long as
    // that object lives, which is why the reader also holds ff.
    const int fd = child->stdout_fd();
    auto ff = std::make_shared<FfmpegProcess>(std::move(child));
    // A bad device or argument tends to end ffmpeg at once. Waiting 100 ms catches that before a
    // session is registered or the speaker is told anything.
    deps_.clock->sleep_for(100ms);
    if (auto rc = ff->poll()) {
        std::string output;
        char buf[512];
        pollfd p{fd, POLLIN, 0};
        // Collects the reason for the exit without hanging: it ends at end of file, after 200 ms
        // of silence, or once 4096 bytes are in. The size is checked before each read of up to 512
        // bytes, so the total can slightly pass the limit.
        while (output.size() < 4096 && ::poll(&p, 1, 200) > 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, static_cast<std::size_t>(n));
        }
        // The tail is kept because ffmpeg prints its banner first and the fatal message last.
        // Cutting by bytes can split a character, hence utf8_replace on the next line.
        if (output.size() > 500) output = output.substr(output.size() - 500);
        common::log("❌ FFmpeg exited at once (code " + std::to_string(*rc) +
                    "): " + common::utf8_replace(output));
        if (mode == "bluetooth" && deps_.bluetooth.cleanup_bluetooth_capture_sink)
            deps_.bluetooth.cleanup_bluetooth_capture_sink();
        release_unused_sources();
        return nullptr;
    }
    auto process = std::make_shared<EncoderHandle>(ff, false);
    // Registration comes before the reader. If ffmpeg died in between, a reader started first
    // could drop the session before it existed, and the dead entry would then stay.
    register_capture(music, client_id, target, mode, volume, process, false);
    spawn_reader([this, client_id, process, ff, fd](std::stop_token st) {
        common::name_this_thread("capture-reader");
        read_ffmpeg_output(st, client_id, process, ff, fd);
    });
    return ff;
}

// Publishes the capture in two places: the backend's stream table, which clients are told about,
// and sessions_, which this class uses for reuse and clean-up. Both hold the same process pointer,
// so later code can tell whether they still mean the same capture.
void LiveCapture::register_capture(MusicService& music, const std::string& client_id,
                                   const std::string& target, const std::string& mode, int volume,
                                   std::shared_ptr<SessionProcess> process, bool gstreamer) {
    auto& backend = music.backend();
    const ordered_json data = current_data(music);
    const std::string port = cut_port(target);
    ordered_json entry = {{"client_id", client_id},
                          {"speaker_no", target},
                          {"rtp_port", target},
                          {"speakers", ordered_json::array({speaker_element(target)})},
                          {"volume", volume},
                          {"is_playing", true},
                          {"start_time", backend.clock().wall_seconds()},
                          {"duration", 0},
                          {"server_id", backend.server_id()},
                          {"is_gstreamer", gstreamer}};
    if (mode == "bluetooth") {
        // The display name falls back from the record's site_name to the configured BT_Name and
        // then to "Bluetooth".
        std::string name = common::field_text(data, "site_name");
        if (name.empty()) {
            const ordered_json set = deps_.settings ? deps_.settings() : ordered_json::object();
            name = set.is_object() ? common::trim(common::field_text(set, "BT_Name")) : std::string();
        }
        if (name.empty()) name = "Bluetooth";
        entry.update(ordered_json{{"is_bluetooth", true},
                                  {"is_online_music", false},
                                  {"stream_type", "bluetooth"},
                                  {"file", "bluetooth://stream"},
                                  {"file_name", name},
                                  {"source", "bluetooth"}});
    } else {
        std::string name = common::field_text(data, "site_name");
        if (name.empty()) name = "Online Music";
        std::string source = common::field_text(data, "source");
        if (source.empty()) source = "web";
        entry.update(ordered_json{{"is_bluetooth", false},
                                  {"is_online_music", true},
                                  {"stream_type", "online_music"},
                                  {"file", name},
                                  {"file_name", name},
                                  {"source", source}});
        // Empty site fields are left out of the entry rather than stored as empty strings.
        for (const char* key : {"site_id", "site_url", "site_name"})
            if (!common::field_text(data, key).empty()) entry[key] = data[key];
    }
    {
        auto& table = backend.active_streams();
        std::lock_guard lk(backend.streams_lock());
        // One port keeps one capture entry. With an online capture listed on the same port, a new
        // Bluetooth capture removes that row, while entries of other kinds stay. Only the table
        // changes here; no encoder is stopped.
        for (const auto& [key, e] : table.items()) {
            if (key == client_id) continue;
            const auto* dict = std::get_if<std::shared_ptr<DictStreamEntry>>(&e);
            if (dict && capture_kind((*dict)->kind()) && record_port(*(*dict)->record()) == port)
                table.erase(key);
        }
        table.set(client_id, std::make_shared<DictStreamEntry>(std::move(entry), process));
    }
    {
        std::lock_guard lk(mu_);
        // Assignment replaces an ended session under the same id. The request data is stored as an
        // immutable snapshot, so later changes to the current record do not alter it.
        sessions_[client_id] = Session{process,
                                       port,
                                       mode,
                                       mode == "bluetooth" ? "bluetooth" : "online_music",
                                       std::make_shared<const ordered_json>(data),
                                       gstreamer};
        process_ = process;
        is_streaming_ = true;
        current_online_client_id_ = client_id;
    }
    // Sent after both locks are released, so the list already contains the new entry.
    backend.send_active_clients_list(true);
}

// Refuses new threads once shutdown has begun. std::jthread passes its own stop token to fn, which
// is how a reader learns that it should end.
void LiveCapture::spawn_reader(std::function<void(std::stop_token)> fn) {
    {
        std::lock_guard lk(queue_mu_);
        if (stopping_) return;
    }
    std::lock_guard lk(readers_mu_);
    readers_.emplace_back(std::move(fn));
}

// Drains ffmpeg's output for the life of the capture; left unread, the pipe would fill and block
// ffmpeg. The owner pointer keeps the process object, and with it fd, alive until the thread
// returns.
void LiveCapture::read_ffmpeg_output(std::stop_token st, std::string client_id,
                                     std::shared_ptr<SessionProcess> process, std::shared_ptr<void> owner,
                                     int fd) {
    auto ff = std::static_pointer_cast<FfmpegProcess>(owner);
    std::vector<std::string> remembered;
    // Holds an unfinished line between reads. Splitting at both "\n" and "\r" turns "a\r\nb" into
    // "a", an empty line that take_line drops, and "b", which waits for more.
    std::string pending;
    char buf[4096];
    const auto take_line = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = common::utf8_replace(line);
        // The progress line comes twice a second for as long as the capture runs.
        if (line.empty() || line.starts_with("size=")) return;
        common::log("[ffmpeg capture] " + common::utf8_cut(line, 100));
        const std::string lower = common::to_lower(line);
        // Keeps the last five suspicious lines for the exit report. The break stores a line once
        // even when it matches several words, as "connection failed" does.
        for (const char* w : {"error", "failed", "cannot", "connection", "timeout", "refused"}) {
            if (lower.find(w) != std::string::npos) {
                remembered.push_back(line);
                if (remembered.size() > 5) remembered.erase(remembered.begin());
                break;
            }
        }
    };
    while (!st.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        // The 200 ms timeout lets a silent capture notice a stop request; a timeout only goes
        // round the loop again.
        const int r = ::poll(&p, 1, 200);
        if (r < 0) break;
        if (r == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find_first_of("\n\r"); nl != std::string::npos;
             nl = pending.find_first_of("\n\r")) {
            take_line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    // On a requested stop the reader leaves the table entry and the session untouched.
    if (st.stop_requested()) return;
    // Text without a final line end is often the last error, so it is handled before the exit code
    // is read.
    take_line(pending);
    const auto rc = ff->wait(5s);
    if (!rc) return;  // output closed by a grandchild; the encoder still runs
    common::log("ℹ️ FFmpeg capture " + client_id + " ended with code " + std::to_string(*rc));
    if (*rc != 0)
        for (const auto& line : remembered) common::log("   " + common::utf8_cut(line, 200));
    if (auto music = deps_.music ? deps_.music() : nullptr) {
        if (auto entry = music->backend().active_streams().get(client_id)) {
            // The entry is changed only if it still belongs to this process; a restarted capture
            // under the same id keeps its playing state.
            if (auto* dict = std::get_if<std::shared_ptr<DictStreamEntry>>(&*entry);
                dict && (*dict)->process() == process)
                (*dict)->update([](ordered_json& rec) { rec["is_playing"] = false; });
        }
    }
    drop_session(client_id, process);
}

// Removes one session and recomputes the shared state from the rest. With a process given, an
// unknown id is looked up by process, and an id now held by a different process is left alone. A
// null process removes whatever the id holds.
void LiveCapture::drop_session(const std::string& client_id, const std::shared_ptr<SessionProcess>& process) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(client_id);
    if (it == sessions_.end() && process) {
        it = std::find_if(sessions_.begin(), sessions_.end(),
                          [&](const auto& s) { return s.second.process == process; });
    }
    if (it == sessions_.end()) return;
    if (process && it->second.process != process) return;
    if (process_ == it->second.process) process_.reset();
    sessions_.erase(it);
    // Ended sessions can still be in the map, so streaming is judged by running processes and not
    // by the map being non-empty.
    is_streaming_ = std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) {
        return s.second.process && s.second.process->is_running();
    });
    // If the current process was the one dropped, another session takes its place. The map is
    // ordered by client id, so this is the highest id, not the newest capture.
    if (!process_ && !sessions_.empty()) process_ = sessions_.rbegin()->second.process;
}

void LiveCapture::release_unused_sources() {
    bool online_left = false, bt_left = false;
    {
        // The flags are gathered under mu_ and the clean-up runs after it is released. AirPlay
        // sessions count as online because they share that sink, and a session counts until it is
        // dropped, even if its encoder has ended.
        std::lock_guard lk(mu_);
        for (const auto& [id, s] : sessions_) {
            if (s.source == "bluetooth") {
                bt_left = true;
            } else {
                online_left = true;
            }
        }
    }
    if (!online_left) sink_.cleanup_pulseaudio_loopback();
    if (!bt_left && deps_.bluetooth.cleanup_bluetooth_capture_sink)
        deps_.bluetooth.cleanup_bluetooth_capture_sink();
}

}  // namespace qiv::audio
