// The web's file and microphone encoders: start, watcher (end of file, auto-next) and stop.
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>

#include "audio/encoder_factory.hpp"
#include "audio/encoder_process.hpp"
#include "audio/ffmpeg_encoder.hpp"
#include "audio/music_library.hpp"
#include "audio/rtp_output.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "web/media/rtp_stream.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTailLines = 25;
constexpr std::size_t kTailLineChars = 500;

bool use_gstreamer() {
    return common::env_flag("QIV_WEB_USE_GSTREAMER", true, {}, {"0", "false", "off", "no"});
}

// Takes "192k", "192K" or "192" and returns 192. What is left after one trailing k must be a whole
// positive number, so "0k", "128 k" and "1.5M" all fall back to 192.
int bitrate_kbps(const std::string& bitrate) {
    std::string t = common::trim(bitrate);
    if (!t.empty() && (t.back() == 'k' || t.back() == 'K')) t.pop_back();
    try {
        std::size_t used = 0;
        // stoi throws when there are no digits or the number overflows an int, and both cases land
        // on the fallback. It also stops quietly at the first odd character, which the comparison
        // with used catches.
        const int v = std::stoi(t, &used);
        if (used == t.size() && v > 0) return v;
    } catch (const std::exception&) {
    }
    return 192;
}

// Shortens the six decimals of to_string: 0.5 gives "0.500000", then "0.5". For 1.0 the zeros go
// first, leaving "1.", and the zero put back makes it "1.0".
std::string decimal(double v) {
    std::string s = std::to_string(v);
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s += '0';
    return s;
}

// The microphone input of ffmpeg on Linux.
std::vector<std::string> linux_mic_input() {
    // Sources are tried in order: PulseAudio when pactl is found, then a device named by arecord,
    // and last the plain ALSA default.
    if (common::which("pactl")) return {"-f", "pulse", "-i", "default"};
    if (common::which("arecord")) {
        common::RunOptions o;
        o.timeout = std::chrono::seconds(5);
        const auto r = common::run({"arecord", "-L"}, o);
        std::vector<std::string> names;
        if (r.ok()) {
            for (const auto& line : common::split(r.out, '\n')) {
                // arecord -L prints device names at the start of a line and indents their
                // descriptions below. Names with a colon, such as "plughw:CARD=0", are passed over
                // as well, which leaves plain ones such as "default".
                if (line.empty() || line[0] == ' ' || line[0] == '\t' || line.find(':') != std::string::npos)
                    continue;
                names.push_back(common::trim(line));
            }
        }
        if (!names.empty()) {
            // "default" wins wherever it stands in the list; without it the first plain name is
            // taken.
            const bool has_default = std::find(names.begin(), names.end(), "default") != names.end();
            return {"-f", "alsa", "-i", has_default ? "default" : names.front()};
        }
    }
    return {"-f", "alsa", "-i", "default"};
}

// The last non-empty lines of an encoder's report, each cut to its length limit.
std::vector<std::string> last_lines(const std::string& path) {
    // Opening at the end makes tellg give the file's size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const auto size = static_cast<long long>(in.tellg());
    // Reads no more than the last 64 KiB, so a long report costs little: with 100000 bytes reading
    // starts at 34464, and a shorter file is read from 0. The first line read may therefore be a
    // fragment.
    in.seekg(std::max(0LL, size - 65536));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Lines are stored when their end is met, so this newline saves a last line that the encoder
    // left unfinished.
    text += '\n';
    std::deque<std::string> lines;
    std::string line;
    for (char c : text) {
        // A carriage return ends a line too, because ffmpeg rewrites its progress line with it.
        // The empty line that CR LF produces is dropped below.
        if (c != '\n' && c != '\r') {
            if (line.size() < kTailLineChars) line += c;
            continue;
        }
        if (!common::trim(line).empty()) lines.push_back(line);
        // The oldest line leaves as the 26th arrives, so the newest 25 remain.
        if (lines.size() > kTailLines) lines.pop_front();
        line.clear();
    }
    return {lines.begin(), lines.end()};
}

// The shared payload of "stream_stopped" and "stream_ended"; a sender without a file, such as a
// microphone, reports null.
ordered_json event_of(const std::string& client_id, const WebStreamEntry& e) {
    return {{"client_id", client_id},
            {"port", e.port},
            {"destination", e.destination},
            {"file", e.file ? ordered_json(*e.file) : ordered_json(nullptr)}};
}

// Deletes the report and, only for a temporary upload, the audio file; a music library file stays.
// A file already gone is no error here, so a second call for the same entry does no harm.
void remove_files(const WebStreamEntry& e) {
    std::error_code ec;
    if (e.log_file) fs::remove(*e.log_file, ec);
    if (e.is_temp_file && e.file) fs::remove(*e.file, ec);
}

}  // namespace

// Resolves the input, then gives make_encoder three callbacks that describe or start the encoder
// and write errors and the report path into r. They capture locals by reference and must not be
// called after this method returns. The new stream is not registered here: the caller passes the
// result on to register_stream, as auto_next does.
FfmpegStreamResult WebMedia::start_ffmpeg_stream(const std::optional<std::string>& input_file,
                                                 const std::string& dest_ip, int dest_port, double volume,
                                                 const std::string& bitrate, const std::string& given_id) {
    FfmpegStreamResult r;
    r.client_id = given_id.empty()
                      ? "client_" + std::to_string(static_cast<long long>(clock_->wall_seconds()))
                      : given_id;
    // An id stands for one sender at a time, so a sender already running under it is ended and its
    // entry removed first.
    if (stream(r.client_id)) stop_ffmpeg_stream(r.client_id);

    std::optional<std::string> path;
    if (input_file) {
        std::string name = *input_file;
        // The prefix is 6 characters long: "music/a.mp3" becomes "a.mp3", which is then looked up
        // inside the music folder.
        if (name.starts_with("music/")) name = name.substr(6);
        std::error_code ec;
        if (fs::exists(name, ec)) {
            path = name;
        } else if (auto in_music = common::confined_file(ctx_.music_dir, name)) {
            path = in_music->string();
        } else {
            r.error = "فایل " + name + " یافت نشد";
            return r;
        }
    }

    audio::EncoderRequest request;
    // Describes the same stream for GStreamer. Here the bitrate is a number, while ffmpeg gets the
    // text as given, and a missing path means the microphone in both.
    request.session = [&] {
        audio::GstSessionSpec spec;
        spec.stream_id = r.client_id;
        spec.audio_path = path;
        spec.host = dest_ip;
        spec.port = dest_port;
        spec.volume = volume;
        spec.bitrate = bitrate_kbps(bitrate);
        spec.source_mode = path ? "file" : "mic";
        return std::optional(spec);
    };
    request.start_ffmpeg = [&]() -> std::shared_ptr<audio::EncoderProcess> {
        std::vector<std::string> argv{"ffmpeg"};
        if (path) {
            // -re makes ffmpeg read the file at its playing speed; without it the packets would go
            // out as fast as they can be encoded.
            argv.insert(argv.end(), {"-re", "-i", *path});
        } else {
            for (auto& a : linux_mic_input()) argv.push_back(std::move(a));
        }
        // The volume becomes an audio filter for ffmpeg, for example "volume=0.5".
        const audio::Mp3RtpOutput rtp{.host = dest_ip,
                                      .port = std::to_string(dest_port),
                                      .bitrate = bitrate,
                                      .bufsize = "192k",
                                      .filter = "volume=" + decimal(volume),
                                      .buffered_mux = true};
        for (auto& a : audio::mp3_rtp_output_args(rtp)) argv.push_back(std::move(a));
        // The encoder's diagnostic output goes to a report file of its own, read at its end.
        common::Child::Options opts;
        std::error_code ec;
        const fs::path log_dir = ctx_.install_root / "temp";
        fs::create_directories(log_dir, ec);
        // Counts through all starts of this process and is atomic because watcher threads start
        // streams too, through auto_next. With the process id it gives each report its own name,
        // such as "encoder_812_3.log".
        static std::atomic<unsigned> serial{0};
        const fs::path log =
            log_dir / ("encoder_" + std::to_string(::getpid()) + "_" + std::to_string(++serial) + ".log");
        // FFREPORT separates its options with colons, expands percent signs and treats quotes and
        // backslashes specially. With such a character in the path no report is asked for and
        // log_file stays unset, but the stream still starts.
        if (log.string().find_first_of(":%\\'") == std::string::npos) {
            opts.extra_env["FFREPORT"] = "file=" + log.string() + ":level=32";
            r.log_file = log.string();
        }
        auto child = common::Child::spawn(argv, opts);
        if (!child) {
            r.error = "خطا در شروع FFmpeg: could not run ffmpeg";
            return nullptr;
        }
        return std::make_shared<audio::FfmpegProcess>(std::move(child));
    };
    // The web console streams through GStreamer alone when it is set to.
    request.fall_back = [&](audio::EncoderFallback why, const std::string& error) {
        r.error = why == audio::EncoderFallback::unavailable
                      ? "GStreamer is not available on this system: install GStreamer to stream from the web "
                        "console"
                      : "GStreamer start failed: " + error;
        // Returning false declines ffmpeg as a substitute, so the caller gets the error set above
        // instead of a process.
        return false;
    };
    const bool gst = use_gstreamer();
    // With GStreamer switched off the engine pointer is null and ENGINE() is not called at all.
    const auto started =
        audio::make_encoder({.use_gstreamer = gst, .engine = gst ? &audio::ENGINE() : nullptr}, request);
    if (!started.process) return r;
    r.process = started.process;
    // monitor_encoder and stop_ffmpeg_stream compare this text to choose their path, so the two
    // spellings must match theirs.
    r.engine = started.engine == audio::EncoderEngine::gstreamer ? "gstreamer" : "ffmpeg";
    r.success = true;
    return r;
}

// Stores the entry, then starts the thread that watches its process. The order matters: a watcher
// that ran first could find no entry of its own and would skip the clean-up.
void WebMedia::register_stream(const std::string& client_id, WebStreamEntry entry) {
    entry.watched = true;
    // Both are copied before the entry is moved away. Copies of a stop_source share one state, so
    // a stop requested through the stored entry also reaches the watcher.
    const auto process = entry.process;
    const auto stop_event = entry.stop_event;
    {
        std::lock_guard lk(mu_);
        web_streams_[client_id] = std::move(entry);
    }
    watchers_.spawn("web_stream_mon", [this, client_id, process, stop_event](std::stop_token st) {
        monitor_encoder(client_id, process, stop_event, st);
    });
}

// Polls the encoder until it exits, the web stops it or the program shuts down, and treats the
// three ends differently. Only an exit of its own is announced as "stream_ended" and can lead to
// the next file.
void WebMedia::monitor_encoder(std::string client_id, std::shared_ptr<audio::EncoderProcess> process,
                               std::stop_source stop_event, std::stop_token shutdown) {
    std::optional<int> code;
    try {
        while (!shutdown.stop_requested() && !stop_event.stop_requested()) {
            code = process->poll();
            if (code) break;
            // The pause is given only the shutdown token, so a stop from the web is noticed on the
            // next turn of the loop.
            sleep_sec(0.5, shutdown);
        }
        // On shutdown the watcher leaves at once, without events and without touching the entry or
        // its files.
        if (shutdown.stop_requested()) return;
        const auto current = stream(client_id);
        // The process is compared, not just the id: a newer sender may have taken the same id, and
        // this watcher must not remove it.
        const bool ours = current && current->process == process;
        // A requested stop takes precedence over an exit code. The exit that stop_ffmpeg_stream
        // causes is therefore not mistaken for the end of the file.
        if (stop_event.stop_requested() || !code) {
            // The web stopped it: only an entry still registered is cleaned up.
            if (ours) {
                broadcast("stream_stopped", event_of(client_id, *current));
                end_sender(client_id, *current);
            }
            return;
        }
        common::log("⚠️ stream " + client_id + " ended (exit code " + std::to_string(*code) + ")");
        // The report has to be read here, because end_sender deletes it.
        if (current && current->log_file)
            for (const auto& line : last_lines(*current->log_file)) common::log("   " + line);
        if (!ours) return;
        const WebStreamEntry entry = *current;
        if (entry.port) publish_call_topic_stop(entry.port);
        if (entry.is_microphone) publish_mc_stream_stop(client_id, entry.port, "");
        broadcast("stream_ended", event_of(client_id, entry));
        // A GStreamer session reports its end like ffmpeg but plays no next file.
        if (entry.file && !entry.is_microphone && entry.engine == "ffmpeg") auto_next(client_id, entry);
        // The next file runs under an id of its own, so removing this entry leaves it alone.
        end_sender(client_id, entry);
    } catch (const std::exception& e) {
        common::log("⚠️ stream watcher " + client_id + ": " + e.what());
        if (const auto current = stream(client_id); current && current->process == process)
            end_sender(client_id, *current);
    }
}

// Removes the entry when it is still this sender's, its engine session and its uploaded file.
void WebMedia::end_sender(const std::string& client_id, const WebStreamEntry& entry) {
    {
        std::lock_guard lk(mu_);
        const auto it = web_streams_.find(client_id);
        // The entry goes only if it still holds this process; a successor under the same id stays
        // registered.
        if (it != web_streams_.end() && it->second.process == entry.process) web_streams_.erase(it);
    }
    // The cast gives null for an ffmpeg process, which has no engine session. For GStreamer the
    // sessions are compared, so a newer one with the same id is not removed.
    if (const auto* pseudo = dynamic_cast<audio::GstPseudoProcess*>(entry.process.get());
        pseudo && audio::ENGINE().get(client_id) == pseudo->session())
        audio::ENGINE().remove(client_id);
    remove_files(entry);
}

// Plays the file that follows the ended one by name in the music folder. With a.mp3, b.mp3 and
// c.mp3, the end of b starts c, and the end of c starts nothing.
void WebMedia::auto_next(const std::string& client_id, const WebStreamEntry& ended) {
    const fs::path ended_path(*ended.file);
    const std::string name = ended_path.filename().string();
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(ctx_.music_dir, ec)) {
        const std::string n = item.path().filename().string();
        // A link that leads out of the folder is no file of it.
        if (audio::is_audio_name(n) && common::confined_file(ctx_.music_dir, n)) names.push_back(n);
    }
    // Plain text order, in which "10.mp3" comes before "2.mp3".
    std::sort(names.begin(), names.end());
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end() || it + 1 == names.end()) return;
    // The name comes from the music folder's list, but it is looked up beside the ended file; if
    // it is not found there, the chain ends.
    const auto next_path = common::confined_file(ended_path.parent_path(), *(it + 1));
    if (!next_path) return;
    const std::string next = next_path->string();
    // Each step wraps the id before it: "c1" is followed by "auto_c1_100", and that by
    // "auto_auto_c1_100_280".
    const std::string id =
        "auto_" + client_id + "_" + std::to_string(static_cast<long long>(clock_->wall_seconds()));
    auto r = start_ffmpeg_stream(next, ended.destination, ended.port, ended.volume, "192k", id);
    if (!r.success) {
        common::log("⚠️ auto-next of " + client_id + " failed: " + r.error);
        return;
    }
    // Registered before anyone is told, so a client that reacts to "new_track" can already stop
    // the stream by its id.
    register_stream(id, entry_of(r, ended.destination, ended.port, next, ended.volume));
    publish_play(ended.destination, ended.port, "web_file");
    broadcast("new_track", {{"client_id", id},
                            {"port", ended.port},
                            {"destination", ended.destination},
                            {"file", next},
                            {"prev_client_id", client_id},
                            {"auto_play", true}});
}

// Returns false only for an unknown id; trouble while ending the process is logged and the
// clean-up still follows.
bool WebMedia::stop_ffmpeg_stream(const std::string& client_id) {
    const auto entry = stream(client_id);
    if (!entry) return false;
    // Must come before the process is ended, or the watcher could see the exit first and start the
    // next file.
    entry->stop_event.request_stop();
    if (entry->process) {
        try {
            if (entry->engine == "gstreamer") {
                entry->process->terminate();
            } else if (!entry->process->poll()) {
                entry->process->terminate();
                // ffmpeg gets half a second to finish after terminate, then it is killed and
                // waited for up to one second more, so the caller can be held for about 1.5
                // seconds.
                if (!entry->process->wait(std::chrono::milliseconds(500))) {
                    entry->process->kill();
                    entry->process->wait(std::chrono::seconds(1));
                }
            }
        } catch (const std::exception& e) {
            common::log("⚠️ stopping stream " + client_id + " failed: " + e.what());
        }
    }
    // The watcher may clean up the same entry at the same time; end_sender tolerates that, since
    // it checks for the entry and its files may already be gone.
    end_sender(client_id, *entry);
    return true;
}

void WebMedia::stop_all_ffmpeg_streams() {
    for (const auto& id : stream_ids()) stop_ffmpeg_stream(id);
}

// Ends the microphone streams, then the casts of the other senders, then the A-law senders. File
// streams go on playing.
void WebMedia::_stop_all_microphone_streams_on_hangup() {
    for (const auto& id : stream_ids()) {
        const auto entry = stream(id);
        // The ids were gathered beforehand, so a stream may have ended by itself in the meantime.
        if (!entry || !entry->is_microphone) continue;
        broadcast("stream_stop_mic",
                  {{"client_id", id}, {"port", entry->port}, {"destination", entry->destination}});
        stop_ffmpeg_stream(id);
        publish_call_topic_stop(entry->port);
        publish_mc_stream_stop(id, entry->port, "");
    }
    if (ctx_.others) {
        for (const auto& [port, kind] : ctx_.others->active_ports())
            if (kind == "cast") ctx_.others->stop_cast_on_port(port, "");
    }
    // Keys are gathered under the lock and used after it, because stopping a sender removes it
    // from the map this loop walks.
    std::vector<std::string> keys;
    {
        std::lock_guard lk(mu_);
        for (const auto& [key, sender] : rtp_streams_) keys.push_back(key);
    }
    for (const auto& key : keys) stop_chunk_sender(key, true);
}

// Stops one A-law sender and forgets it with its web client id; with `publish_stops` the
// speakers and the backend are told.
void WebMedia::stop_chunk_sender(const std::string& key, bool publish_stops) {
    // Nothing comes back when the key is already gone, so a repeated stop sends no second notice.
    const auto removed = remove_rtp_stream(key);
    if (!removed || !publish_stops) return;
    const auto& [port, web_client_id] = *removed;
    publish_call_topic_stop(port);
    publish_mc_stream_stop("microphone_" + std::to_string(port), port, web_client_id);
}

}  // namespace qiv::web::media
