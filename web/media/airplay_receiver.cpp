/*
 * Turns this machine into an AirPlay receiver whose sound goes to network speakers. A start
 * creates a FIFO, launches the shairport-sync daemon that writes PCM into it, and runs an encoder
 * that sends it on as RTP. GStreamer reads the FIFO itself; ffmpeg, the fallback, is fed by a
 * bridge thread that also applies the volume. Session fields are guarded by mu_, and MQTT messages
 * go through outbox_ instead of being published on the spot. Stopping takes the session out of the
 * manager under the lock and ends the slow parts outside it. The route functions at the end put
 * this on HTTP, and the mirror route also serves a second receiver of the same class.
 */
#include "web/media/airplay_receiver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "audio/call_topic.hpp"
#include "audio/capture_sources.hpp"
#include "audio/encoder_factory.hpp"
#include "audio/rtp_output.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/proc.hpp"
#include "common/sigpipe.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/media/receiver_util.hpp"
#include "web/media/web_media.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qiv::web::media {

namespace {

using receiver::end_child;
using receiver::gain_of;
using receiver::gain_text;
using receiver::temp_dir;
using receiver::whole_number;


fs::path shairport_log() {
    return temp_dir() / "qiv_airplay_shairport_stderr.txt";
}

// Gives the last n bytes of the file, or all of a shorter one. An unreadable file gives an empty
// string, so a health message is still logged without its tail.
std::string log_tail(const fs::path& p, std::size_t n) {
    const auto text = common::read_file(p);
    if (!text) return "";
    return text->size() > n ? text->substr(text->size() - n) : *text;
}




// Scales 16-bit samples in place by `g` (0..2).
void scale_samples(char* data, std::size_t bytes, double g) {
    // Unity gain leaves the buffer untouched, which is the common case and saves a pass over every
    // chunk.
    if (std::fabs(g - 1.0) <= 1e-6) return;
    if (g <= 1e-9) {
        std::memset(data, 0, bytes);
        return;
    }
    // The memcpy pair avoids reading the char buffer through a misaligned or wrongly typed
    // pointer. The product is clamped so that loud samples saturate instead of wrapping: 20000 at
    // gain 2 gives 40000, stored as 32767.
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        std::int16_t s;
        std::memcpy(&s, data + i, 2);
        const long v = std::lround(s * g);
        s = static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
        std::memcpy(data + i, &s, 2);
    }
}

// Repeats write() until everything is out, since a pipe may take only part of a large block. A
// signal is no failure; any other error returns false with errno still set for the caller's log
// line. Zero bytes succeed at once.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}


}  // namespace

// The running encoder of a session: ffmpeg fed by the PCM bridge, or a GStreamer session that
// reads the FIFO itself.
struct AirPlayManager::Encoder {
    // Either ffmpeg or gst is set, depending on which engine start-up settled on; ended() and
    // end() choose by that.
    std::unique_ptr<common::Child> ffmpeg;
    std::shared_ptr<audio::GStreamerSession> gst;
    std::string gst_id;
    // Our own writer on the FIFO: the engine's reader opens it without waiting for the daemon,
    // and the daemon closing it between phones is no end of stream.
    int keeper = -1;
    std::jthread bridge;
    // Set by pcm_bridge as its last step. It lets end() wait with a time limit, which join()
    // cannot do.
    std::atomic<bool> bridge_done{false};

    ~Encoder() { end(); }

    // True once the engine has reported an end or the child has exited. An encoder with neither
    // engine also counts as ended.
    bool ended() {
        if (gst) return gst->poll().has_value();
        return !ffmpeg || ffmpeg->poll().has_value();
    }

    // The order matters: ask the bridge to stop, give it up to 8 s, end ffmpeg so that a blocked
    // write fails, and only then join. Joining first could wait for as long as ffmpeg leaves its
    // stdin unread. The keeper is closed last, after the GStreamer session that reads the FIFO is
    // gone. Every step checks its own handle, so a second call finds nothing left to do.
    void end() {
        if (bridge.joinable()) {
            bridge.request_stop();
            const auto deadline = std::chrono::steady_clock::now() + 8s;
            while (!bridge_done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            if (!bridge_done) common::log("⚠️ AirPlay: PCM bridge thread did not exit cleanly (stdin path)");
        }
        // A bridge stuck in a write ends once ffmpeg has gone.
        end_child(ffmpeg);
        if (bridge.joinable()) bridge.join();
        if (gst) {
            // stop() runs this outside mu_, so a new start may already have registered another
            // session under the same id. Comparing the pointers keeps that newer session in the
            // engine.
            if (audio::ENGINE().get(gst_id) == gst) audio::ENGINE().remove(gst_id);
            gst.reset();
        }
        if (keeper >= 0) ::close(keeper);
        keeper = -1;
    }
};

// These texts are all that ties the manager to one kind of receiver. Some are also used to build
// other names: stream_type gives the event "airplay_started" and the result key "airplay_name",
// and mirror_key gives the setting "AirPlay_Local_Speaker_Volume".
ReceiverFlavour ReceiverFlavour::airplay() {
    return {.label = "AirPlay",
            .client_prefix = "airplay_rtp_",
            .file = "airplay://iOS",
            .file_name = "AirPlay (iOS)",
            .stream_type = "airplay",
            .pipe_name = "qiv_airplay_pipe",
            .gst_stream_id = "qiv_console_airplay_rtp",
            .mirror_key = "AirPlay_Local_Speaker",
            .mirror_stream = "QIV_AirPlay_Mirror",
            .ffmpeg_log = "qiv_airplay_ffmpeg_stderr.txt"};
}

AirPlayManager::AirPlayManager(WebMedia& media,
                               std::function<void(const std::string&, const ordered_json&)> broadcast)
    : AirPlayManager(media, std::move(broadcast), ReceiverFlavour::airplay()) {}

AirPlayManager::AirPlayManager(WebMedia& media,
                               std::function<void(const std::string&, const ordered_json&)> broadcast,
                               ReceiverFlavour flavour)
    : media_(media), broadcast_(std::move(broadcast)), flavour_(std::move(flavour)) {}

// Clearing active first makes a health check that is waiting for mu_ return without doing
// anything. The join happens without the lock, because that thread needs the lock to finish.
// cleanup() comes after it, when no health thread can touch the session any more.
AirPlayManager::~AirPlayManager() {
    {
        auto lk = outbox_.hold(mu_);
        active = false;
    }
    health_.request_stop();
    if (health_.joinable()) health_.join();
    AirPlayManager::cleanup();
}

fs::path AirPlayManager::pipe_path() const {
    return temp_dir() / flavour_.pipe_name;
}

fs::path AirPlayManager::ffmpeg_log() const {
    return temp_dir() / flavour_.ffmpeg_log;
}

// The fixed paths help when the PATH of this process does not list them.
bool AirPlayManager::is_available() const {
    if (common::which("shairport-sync")) return true;
    for (const char* p : {"/usr/bin/shairport-sync", "/usr/local/bin/shairport-sync"})
        if (::access(p, X_OK) == 0) return true;
    return false;
}

void AirPlayManager::broadcast(const std::string& type, const ordered_json& data) const {
    if (broadcast_) broadcast_(type, data);
}

// Text for the brackets of a call message: speakers 5 and 7 give "5, 7". Without speakers the port
// stands in, and with neither the text is empty, which publish_end takes as "send no stop
// message". It reads session fields, so stop() has to call it before clearing them.
std::string AirPlayManager::targets_text() const {
    if (current_speakers.empty()) return current_port ? std::to_string(current_port) : "";
    std::vector<std::string> s;
    for (int n : current_speakers) s.push_back(std::to_string(n));
    return common::join(s, ", ");
}

// The caller holds mu_, as the session fields are read here. An inactive status carries a null
// client. Port 605 on a console named Hall gives the client_id "airplay_rtp_605_Hall". Elapsed
// time and duration stay 0, because a live stream has neither a position nor a length.
void AirPlayManager::publish_status(bool is_active) const {
    ordered_json client = nullptr;
    if (is_active) {
        ordered_json speakers = ordered_json::array();
        for (int n : current_speakers) speakers.push_back(std::to_string(n));
        client = {{"client_id", flavour_.client_prefix + std::to_string(current_port) + "_" + airplay_name},
                  {"file", flavour_.file},
                  {"file_name", flavour_.file_name},
                  {"speakers", speakers},
                  {"rtp_port", current_port},
                  {"volume", playback_volume.load()},
                  {"elapsed_time", 0},
                  {"duration", 0},
                  {"created_time", start_time},
                  {"is_playing", true},
                  {"server_id", airplay_name},
                  {"stream_type", flavour_.stream_type},
                  {"is_airplay", true}};
    }
    post_publish("music/airplay_status",
                 ordered_json{{"server_id", media_.console_name()}, {"client", client}}.dump(), false);
}

// The lambda captures copies of the texts, so it does not depend on the caller's variables when it
// runs.
void AirPlayManager::post_publish(const std::string& topic, const std::string& payload, bool retain) const {
    outbox_.post([this, topic, payload, retain] { media_.publish(topic, payload, retain); });
}

// Port and targets are passed in because stop() has reset the fields by the time this is called.
// The three steps share one posted job and so keep their order: stop message, empty status, lease.
// The stop message is retained like the play message on the same topic and therefore replaces it;
// otherwise a speaker that connects later would still be handed the old play order.
void AirPlayManager::publish_end(int port, const std::string& targets) const {
    outbox_.post([this, port, targets] {
        if (!targets.empty())
            media_.publish(audio::CALL_TOPIC, "stop#stop#[" + targets + "]#" + media_.console_name(), true);
        media_.publish("music/airplay_status",
                       ordered_json{{"server_id", media_.console_name()}, {"client", nullptr}}.dump(), false);
        if (port) media_._web_clear_lease({std::to_string(port)});
    });
}

// Builds the session in dependency order: FIFO, configuration, daemon, encoder, then the
// announcements. All of it happens under mu_, including the one-second wait for the daemon, so
// other calls that need the lock wait meanwhile. Failures come back as success=false with an error
// text. An exception in the later steps goes through cleanup(), so that no child process or file
// of the failed attempt is left.
ordered_json AirPlayManager::start(int dest_port, std::optional<std::vector<int>> speakers_list,
                                   const std::string& rtp_ip, std::optional<int> volume) {
    {
        // The check of the session before may still be ending it (it takes this lock).
        std::jthread before;
        {
            std::lock_guard g(mu_);
            // The handle is taken only when the manager is idle. A running session keeps its
            // health thread, and the check of active further down turns this call away.
            if (!active && health_.joinable()) before = std::move(health_);
        }
        before.request_stop();
        // If nothing was moved out, the handle is empty; joining an empty thread would throw,
        // hence the test.
        if (before.joinable()) before.join();
    }
    auto lk = outbox_.hold(mu_);
    // Checked again because the lock was released during the join, and another start may have come
    // first.
    if (active) return {{"success", false}, {"error", "AirPlay is already active"}};
    if (!is_available())
        return {{"success", false},
                {"error", "shairport-sync is not installed. Run: sudo apt-get install shairport-sync"}};
    _rtp_ip_for_stream = rtp_ip;
    // Out-of-range values are clamped, so 130 becomes 100. Without a volume the level of the
    // previous session stays.
    if (volume) playback_volume = std::clamp(*volume, 0, 100);
    airplay_name = media_.console_name();
    if (airplay_name.empty()) airplay_name = "QIV Console";

    // Only the console's account feeds or reads the speakers' audio.
    const fs::path fifo = pipe_path();
    std::error_code ec;
    // A FIFO left from an earlier run would make mkfifo fail, since it does not accept an existing
    // path. The result of the removal is ignored, because mkfifo reports whatever still stands in
    // the way.
    fs::remove(fifo, ec);
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        return {{"success", false}, {"error", "Failed to create audio pipe"}};

    // The packaged service must not hold the AirPlay name nor play on the loudspeaker.
    common::RunOptions ro;
    // The time limit keeps a hanging systemctl from holding mu_ for long. A failure is only logged
    // and the start goes on, as the packaged service may simply not exist on this machine.
    ro.timeout = 5s;
    ro.sudo = true;
    ro.cwd = "/";
    if (const auto r = common::run({"systemctl", "stop", "shairport-sync"}, ro); !r.ok())
        common::log("⚠️ AirPlay: could not stop the system shairport-sync service: " +
                    common::trim(r.err.empty() ? std::to_string(r.exit_code) : r.err));

    try {
        const std::string pattern = (temp_dir() / "qiv_airplay_XXXXXX.conf").string();
        // mkstemps writes the chosen name into its argument, so it needs a writable,
        // null-terminated buffer. The 5 is the length of the suffix ".conf"; the six X before it
        // are replaced.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int cfd = ::mkstemps(name.data(), 5);
        if (cfd < 0) throw std::runtime_error("cannot write the configuration");
        // Stored as soon as the file exists, so that cleanup() removes it even if the very next
        // step throws.
        config_path = name.data();
        std::string quoted = airplay_name;
        // A double quote would end the quoted string in the configuration early: Hall "A" is
        // written as Hall 'A'. The real name stays in airplay_name for the messages.
        std::replace(quoted.begin(), quoted.end(), '"', '\'');
        const std::string conf = "// QIV AirPlay - only pipe output, no ALSA\ngeneral = {\n  name = \"" +
                                 quoted + "\";\n  output_backend = \"pipe\";\n};\npipe = {\n  name = \"" +
                                 fifo.string() + "\";\n};\n";
        const bool wrote = write_all(cfd, conf.data(), conf.size());
        ::close(cfd);
        if (!wrote) throw std::runtime_error("cannot write the configuration");

        common::RunOptions vo;
        vo.timeout = 2s;
        // The version is for the log only; if this call cannot run, the start continues.
        if (const auto v = common::run({"shairport-sync", "-V"}, vo); v.started)
            common::log("🎵 AirPlay: shairport-sync " + common::trim(v.out + v.err));

        // Truncated at each start, so the tail that health_check logs belongs to this session. If
        // the log cannot be opened, the daemon's stderr is discarded instead of failing the start.
        const int log_fd = ::open(shairport_log().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        common::Child::Options o;
        o.new_session = true;
        o.stderr_fd = log_fd;
        o.stderr_to_null = log_fd < 0;
        shairport_process = common::Child::spawn(
            {"shairport-sync", "-c", config_path.string(), "-o", "pipe", "--", fifo.string()}, o);
        // The daemon writes through its own copy of the descriptor, so ours is closed whether or
        // not the spawn worked.
        if (log_fd >= 0) ::close(log_fd);
        if (!shairport_process) throw std::runtime_error("shairport-sync could not be started");
        // A daemon that rejects its configuration or cannot run exits quickly. The short wait
        // turns that into an error for the caller instead of a session that looks started but is
        // silent.
        std::this_thread::sleep_for(1s);
        if (shairport_process->poll())
            throw std::runtime_error("shairport-sync exited immediately - check " + shairport_log().string());

        // Must be set before the encoder starts, because the encoder takes its RTP port from this
        // field.
        current_port = dest_port;
        _start_rtp_encoder();

        // Set only once the daemon and the encoder are both running, and before the messages that
        // announce the session.
        active = true;
        current_speakers =
            speakers_list && !speakers_list->empty() ? *speakers_list : std::vector<int>{dest_port};
        start_time = common::system_clock()->wall_seconds();

        // The play message has the form url#play#[5, 7]#name. It is retained, so a speaker that
        // connects during the session still receives it.
        const auto [preamp, bands] = media_.get_equalizer_settings();
        const std::string url = audio::build_speaker_play_url(
            rtp_ip, std::to_string(dest_port), audio::caching_ms_for("airplay"), preamp, bands);
        post_publish(audio::CALL_TOPIC, url + "#play#[" + targets_text() + "]#" + airplay_name, true);
        publish_status(true);
    } catch (const std::exception& e) {
        // Also reached when one of the announcement steps throws after active was set, so the flag
        // is taken back here.
        active = false;
        cleanup();
        return {{"success", false}, {"error", std::string("Failed to start AirPlay: ") + e.what()}};
    }

    // Started last, so a failed start never leaves a health thread behind. The handle stays in
    // health_ until stop(), the next start or the destructor joins it.
    health_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("airplay-health");
        health_check(st);
    });
    ordered_json speakers = ordered_json::array();
    for (int n : current_speakers) speakers.push_back(n);
    return {{"success", true},
            {"message", "AirPlay started as '" + airplay_name + "'"},
            {"airplay_name", airplay_name},
            {"port", dest_port},
            {"speakers", speakers}};
}

// Returns the sink and the volume for playing along on the console's own loudspeaker, or nothing
// if there is no settings reader, the switch is off or no suitable sink exists. The settings are
// tested first, so pactl runs only when the mirror is wanted. A missing or non-numeric volume
// counts as 60.
std::optional<std::pair<std::string, int>> AirPlayManager::mirror_target() const {
    if (!console_settings) return std::nullopt;
    const auto s = console_settings();
    if (!s.is_object() || !s.contains(flavour_.mirror_key) || !common::flag_value(s[flavour_.mirror_key]))
        return std::nullopt;
    const std::string vkey = flavour_.mirror_key + "_Volume";
    const int volume =
        s.contains(vkey) && s[vkey].is_number() ? common::clamped_percent(s[vkey]).value_or(60) : 60;
    const auto sink = _get_console_hw_sink_web();
    if (!sink) return std::nullopt;
    return std::make_pair(*sink, volume);
}

// These arguments describe a second ffmpeg output and must come after the RTP output: ffmpeg
// applies options to the output that follows them, so the volume filter changes only the local
// copy. An empty list leaves just the RTP output.
std::vector<std::string> AirPlayManager::mirror_output_args() const {
    const auto m = mirror_target();
    if (!m) return {};
    return {"-af", "volume=" + gain_text(m->second), "-f", "pulse", "-device", m->first, flavour_.mirror_stream};
}

// The caller holds mu_ and has set current_port and the RTP address. GStreamer is tried first, and
// any failure there falls through to ffmpeg; if that fails too, the exception reaches the caller.
void AirPlayManager::_start_rtp_encoder() {
    // The old encoder has to go first: two readers on one FIFO would each get only part of the
    // audio.
    stop_encoder();
    const bool gst = !common::env_flag("QIV_AIRPLAY_FORCE_FFMPEG", false);
    if (audio::choose_engine({.use_gstreamer = gst, .engine = gst ? &audio::ENGINE() : nullptr}) ==
        audio::EncoderEngine::gstreamer) {
        auto enc = std::make_unique<Encoder>();
        const fs::path fifo = pipe_path();
        // On Linux, opening a FIFO for reading and writing succeeds at once even with nobody at
        // the other end. O_NONBLOCK makes sure the silence written below cannot block this thread
        // while it holds mu_.
        enc->keeper = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        audio::GstSessionSpec spec{.stream_id = flavour_.gst_stream_id,
                                   .audio_path = fifo.string(),
                                   .host = _rtp_ip_for_stream,
                                   .port = current_port,
                                   .volume = gain_of(playback_volume.load()),
                                   .bitrate = 192,
                                   .source_mode = "airplay_fifo"};
        const auto mirror = mirror_target();
        if (mirror) spec.local_mirror_sink = mirror->first;
        std::string error;
        if (enc->keeper < 0) error = std::string("cannot open the pipe: ") + std::strerror(errno);
        if (error.empty()) {
            // Half a second of silence lets the pipeline preroll before any phone plays: enough
            // for the payloader to fill packets.
            ::fcntl(enc->keeper, F_SETPIPE_SZ, 262144);
            // 44100 frames/s x 2 channels x 2 bytes is 176400 bytes per second, so 88200 bytes is
            // half a second. A Linux pipe holds 65536 bytes by default, too little for this in a
            // single non-blocking write, which is why the pipe was enlarged first. A short write
            // is accepted, since the silence is only a head start.
            const std::string silence(88200, '\0');
            (void)!::write(enc->keeper, silence.data(), silence.size());
            enc->gst = audio::ENGINE().create_or_replace(spec, &error);
        }
        if (enc->gst) {
            enc->gst_id = spec.stream_id;
            if (const auto r = enc->gst->play(); !r.ok) error = r.error;
        }
        if (error.empty()) {
            if (mirror) audio::ENGINE().set_local_mirror(spec.stream_id, true, gain_of(mirror->second));
            // The encoder becomes the current one only after it really plays. Until then enc owns
            // everything, so each failure on this path is undone by its destructor.
            if (enc->gst->wait_until_started(6.0)) {
                encoder_ = std::move(enc);
                return;
            }
            error = "not playing within 6 s";
        }
        // enc is destroyed at the end of this block, which removes the GStreamer session and
        // closes the keeper before the ffmpeg bridge opens the same FIFO.
        common::log("⚠️ " + flavour_.label + ": GStreamer encoder failed (" + error + ") - using ffmpeg");
    }
    start_ffmpeg_bridge();
}

void AirPlayManager::start_ffmpeg_bridge() {
    // The input format is spelled out because raw PCM has no header. It has to agree with
    // pcm_bridge, which hands over 4-byte frames: two channels of 16 bits. No volume appears here,
    // since the bridge has already scaled the samples.
    std::vector<std::string> argv = {"ffmpeg", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", "-"};
    const audio::Mp3RtpOutput rtp{.host = _rtp_ip_for_stream, .port = std::to_string(current_port)};
    for (auto& a : audio::mp3_rtp_output_args(rtp)) argv.push_back(std::move(a));
    spawn_ffmpeg(argv, true);
}

// Starts ffmpeg with the mirror output appended, if there is one, and makes it the current
// encoder. Without a bridge no stdin pipe is made, so the given arguments must name their own
// input. On an exception enc is destroyed and encoder_ stays unchanged.
void AirPlayManager::spawn_ffmpeg(std::vector<std::string> argv, bool with_bridge) {
    auto enc = std::make_unique<Encoder>();
    for (auto& a : mirror_output_args()) argv.push_back(std::move(a));
    const int log_fd = ::open(ffmpeg_log().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    common::Child::Options o;
    o.new_session = true;
    o.pipe_stdin = with_bridge;
    o.stderr_fd = log_fd;
    o.stderr_to_null = log_fd < 0;
    enc->ffmpeg = common::Child::spawn(argv, o);
    if (log_fd >= 0) ::close(log_fd);
    if (!enc->ffmpeg) throw std::runtime_error("ffmpeg could not be started");
    // Wrong arguments or a missing audio device make ffmpeg exit almost at once, and the wait lets
    // poll() see it.
    std::this_thread::sleep_for(300ms);
    if (enc->ffmpeg->poll())
        throw std::runtime_error("FFmpeg exited immediately - check " + ffmpeg_log().string());
    if (with_bridge) {
        const int out = enc->ffmpeg->stdin_fd();
        // The done pointer leads into the heap-allocated Encoder, so it stays valid when the
        // unique_ptr is moved below. The descriptor belongs to the child; the bridge writes to it
        // but does not close it.
        enc->bridge = std::jthread([this, out, done = &enc->bridge_done](std::stop_token st) {
            common::name_this_thread("airplay-bridge");
            pcm_bridge(st, out, done);
        });
    }
    encoder_ = std::move(enc);
}

// Accepts 55, 55.0 and " 55 " as the same volume. 55.5, booleans and null give nothing. The range
// is not checked here; set_playback_volume clamps the result.
std::optional<int> AirPlayManager::volume_value(const ordered_json& volume) {
    if (volume.is_number_integer()) return common::json_whole_as<int>(volume);
    if (volume.is_number_float() && volume.get<double>() == std::floor(volume.get<double>()))
        return common::json_whole_as<int>(volume);
    if (volume.is_string()) return whole_number(common::trim(volume.get<std::string>()));
    return std::nullopt;
}

// FIFO -> ffmpeg's stdin, whole 16-bit stereo frames scaled by the current gain. The daemon
// closes the FIFO between phones: that end of data waits for the next writer.
void AirPlayManager::pcm_bridge(std::stop_token st, int out, std::atomic<bool>* done) {
    // Writing to ffmpeg's stdin after ffmpeg has exited raises SIGPIPE, which by default would end
    // the whole process. With the guard in place the write fails with an error instead, and the
    // loop ends.
    common::SigpipeGuard sigpipe;
    const fs::path fifo = pipe_path();
    // Room for a full read plus the up to 3 bytes carried over from the one before.
    std::vector<char> buf(65536 + 4);
    std::size_t carry = 0;
    int in = -1;
    while (!st.stop_requested()) {
        if (in < 0) {
            in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // A non-blocking open for reading succeeds even when no writer is there, so a failure
            // means a real problem, such as the FIFO having been removed.
            if (in < 0) {
                common::log(std::string("⚠️ AirPlay: PCM bridge cannot open the pipe: ") +
                            std::strerror(errno));
                break;
            }
        }
        pollfd p{in, POLLIN, 0};
        // The 250 ms limit makes the loop look at the stop request even when no phone is playing.
        // A timeout and an interrupted poll are treated alike: go round again.
        const int r = ::poll(&p, 1, 250);
        if (r <= 0) continue;
        const ssize_t n = ::read(in, buf.data() + carry, 65536);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            common::log(std::string("⚠️ AirPlay: PCM bridge read error: ") + std::strerror(errno));
            break;
        }
        // Keeping the old descriptor would make poll report the hang-up at once each time, and the
        // loop would spin without data.
        if (n == 0) {
            // The writer left: reopen so that poll waits for the next one.
            ::close(in);
            in = -1;
            continue;
        }
        const std::size_t have = carry + static_cast<std::size_t>(n);
        // A read may end in the middle of a frame, and passing on a broken one would shift the
        // channels from then on. With 2 bytes carried and 1001 read, have is 1003: 1000 bytes go
        // out and 3 are carried.
        const std::size_t whole = have - have % 4;
        // Only whole frames are scaled, so the carried bytes are not scaled a second time with the
        // next chunk. The gain is loaded afresh here, so a volume change takes effect with the
        // next chunk.
        scale_samples(buf.data(), whole, gain_of(playback_volume.load()));
        if (!write_all(out, buf.data(), whole)) {
            common::log(std::string("⚠️ AirPlay: PCM bridge write error: ") + std::strerror(errno));
            break;
        }
        carry = have - whole;
        // The rest moves to the front, where the next read continues behind it. If a read leaves
        // less than one frame in total, nothing is written and all of it is kept.
        if (carry) std::memmove(buf.data(), buf.data() + whole, carry);
    }
    if (in >= 0) ::close(in);
    *done = true;
}

// Destroying the Encoder runs its end(), which can take seconds. Callers may hold mu_ meanwhile,
// because pcm_bridge does not take that lock; it must stay that way, or the join would deadlock.
void AirPlayManager::stop_encoder() {
    encoder_.reset();
}

// Ends the children and removes the files, for a failed start and for the destructor. It neither
// locks nor resets active and the port, which is left to the caller. File errors are ignored,
// since the files may not exist yet.
void AirPlayManager::cleanup() {
    stop_encoder();
    end_child(shairport_process);
    std::error_code ec;
    fs::remove(pipe_path(), ec);
    if (!config_path.empty()) fs::remove(config_path, ec);
    config_path.clear();
}

void AirPlayManager::health_check(std::stop_token st) {
    // Waits 5 s in steps of 100 ms, so a stop request is noticed quickly. After that the session
    // is checked once; the check is not repeated later.
    for (int i = 0; i < 50; ++i) {
        if (st.stop_requested()) return;
        std::this_thread::sleep_for(100ms);
    }
    std::string which;
    {
        auto lk = outbox_.hold(mu_);
        if (!active) return;
        // The daemon is looked at first, since without it the encoder has no input and its log
        // would say little. The reason is collected under the lock and acted on after it is
        // released, because stop() takes the same lock.
        if (!shairport_process || shairport_process->poll())
            which = "shairport-sync ended: " + log_tail(shairport_log(), 1500);
        else if (!encoder_ || encoder_->ended())
            which = "encoder ended: " + log_tail(ffmpeg_log(), 1500);
    }
    if (which.empty()) return;
    common::log("❌ AirPlay health check: " + which);
    // On this thread, which the destructor and the next start join: stop() leaves this
    // thread's own handle alone.
    stop();
}

// Moves everything the session owns into locals under mu_ and ends it after the lock is released,
// so status requests do not wait for processes to exit. If nothing is active, the answer is still
// a success but has no "port", and the stop route relies on that difference.
ordered_json AirPlayManager::stop() {
    int port = 0;
    std::string targets;
    std::unique_ptr<common::Child> daemon;
    std::unique_ptr<Encoder> encoder;
    std::jthread health;
    fs::path conf;
    {
        // Marked idle at once; the slow ends run outside the lock.
        auto lk = outbox_.hold(mu_);
        if (!active) return {{"success", true}, {"message", flavour_.label + " was not active"}};
        active = false;
        port = current_port;
        targets = targets_text();
        daemon = std::move(shairport_process);
        encoder = std::move(encoder_);
        // When health_check itself calls this, the handle stays where it is, because a thread
        // cannot join itself. The next start or the destructor joins it.
        if (health_.joinable() && health_.get_id() != std::this_thread::get_id()) health = std::move(health_);
        // Emptying the field means that a start following right away stores its own path there,
        // while this call deletes only the old file.
        conf = std::exchange(config_path, {});
        std::error_code ec;
        // The FIFO path is the same for every session, so it is removed while the lock is held.
        // Done later, it could delete the FIFO that a new start has just created.
        fs::remove(pipe_path(), ec);
        current_port = 0;
        current_speakers.clear();
        start_time = 0;
    }
    // The speakers are told to stop before the slow part, so they need not wait for the encoder
    // and the daemon to end.
    publish_end(port, targets);
    if (health.joinable()) {
        // Joined without mu_, since the health thread may be waiting for that very lock.
        health.request_stop();
        health.join();
    }
    // The encoder ends before the daemon, so the FIFO's reader goes first and its writer after it.
    encoder.reset();
    end_child(daemon);
    std::error_code ec;
    if (!conf.empty()) fs::remove(conf, ec);
    return {{"success", true}, {"message", flavour_.label + " stopped"}, {"port", port}};
}

// Changes the running session only, so an idle manager refuses. An unchanged value returns early
// without another status message. The error texts matter: the volume route derives its HTTP status
// from them.
ordered_json AirPlayManager::set_playback_volume(const ordered_json& volume) {
    auto lk = outbox_.hold(mu_);
    if (!active) return {{"success", false}, {"error", "AirPlay is not active"}};
    const auto v = volume_value(volume);
    if (!v) return {{"success", false}, {"error", "invalid volume"}};
    if (!current_port) return {{"success", false}, {"error", "AirPlay port unknown"}};
    const int value = std::clamp(*v, 0, 100);
    if (value == playback_volume.load()) return {{"success", true}, {"volume", value}};
    playback_volume = value;  // the bridge reads it at every chunk
    // GStreamer reads the FIFO without the bridge and has to be told the gain itself. The lambda
    // holds a shared_ptr, so the session stays alive until the call has run, even if the encoder
    // is replaced meanwhile.
    if (encoder_ && encoder_->gst) {
        const double g = gain_of(value);
        audio::ENGINE().call([s = encoder_->gst, g] { s->set_volume(g); });
    }
    publish_status(true);
    return {{"success", true}, {"volume", value}};
}

// Port and start time are null while idle. The encoder reads "ffmpeg" whenever there is no
// GStreamer session, also when nothing runs.
ordered_json AirPlayManager::get_status() const {
    auto lk = outbox_.hold(mu_);
    ordered_json speakers = ordered_json::array();
    for (int n : current_speakers) speakers.push_back(n);
    const double now = common::system_clock()->wall_seconds();
    return {{"available", is_available()},
            {"active", active},
            {"port", active ? ordered_json(current_port) : ordered_json(nullptr)},
            {"speakers", speakers},
            {"volume", playback_volume.load()},
            {"encoder", encoder_ && encoder_->gst ? "gstreamer" : "ffmpeg"},
            {"start_time", active ? ordered_json(start_time) : ordered_json(nullptr)},
            {"running_seconds", active ? static_cast<long long>(now - start_time) : 0},
            {"airplay_name", airplay_name}};
}

// Picks the first sink in pactl's list that is not ruled out by name; the second column holds the
// name. The match is a lower-case substring test, so "bluez_output.1" is skipped because it
// contains "bluez". Nothing is returned if pactl fails or every sink is ruled out.
std::optional<std::string> AirPlayManager::_get_console_hw_sink_web() {
    const auto r = audio::run_pactl({"list", "sinks", "short"});
    if (!r.ok()) return std::nullopt;
    for (const auto& cols : audio::parse_pactl_short(r.out)) {
        if (cols.size() < 2) continue;
        const std::string lower = common::to_lower(cols[1]);
        bool excluded = false;
        for (const char* word : {"virtualsink", "qivonlinemusicsink", "bluez", "null", "qiv_sip_music"})
            excluded = excluded || lower.find(word) != std::string::npos;
        if (!excluded) return cols[1];
    }
    return std::nullopt;
}

// Switches the local loudspeaker during a session. GStreamer can do it live with the given values;
// otherwise the encoder is restarted. The restart ignores both arguments and reads the settings
// through mirror_target(), so the new settings must be saved before this is called. Idle or failed
// gives false.
bool AirPlayManager::apply_local_mirror(bool enabled, int volume) {
    auto lk = outbox_.hold(mu_);
    if (!active) return false;
    if (encoder_ && encoder_->gst &&
        audio::ENGINE().set_local_mirror(flavour_.gst_stream_id, enabled, gain_of(volume)))
        return true;
    try {
        _start_rtp_encoder();
        return true;
    } catch (const std::exception& e) {
        common::log("⚠️ " + flavour_.label + ": encoder restart for the local mirror failed: " + e.what());
        return false;
    }
}

std::optional<int> AirPlayManager::active_port() const {
    auto lk = outbox_.hold(mu_);
    if (!active) return std::nullopt;
    return current_port;
}

ordered_json AirPlayManager::airplay_start(const ordered_json& body, int* status) {
    *status = 200;
    // Accepts 605 as well as "605". A body that is not an object counts as having no speaker_no
    // and is refused, so the code below can look up further keys in it.
    const ordered_json speaker_no =
        body.is_object() && body.contains("speaker_no") ? body["speaker_no"] : nullptr;
    if (speaker_no.is_null() || (speaker_no.is_string() && speaker_no.get<std::string>().empty())) {
        *status = 400;
        return {{"success", false}, {"error", "speaker_no الزامی است"}};
    }
    std::optional<int> port;
    if (speaker_no.is_number_integer())
        port = common::json_whole_as<int>(speaker_no);
    else if (speaker_no.is_string())
        port = whole_number(common::trim(speaker_no.get<std::string>()));
    if (!port) {
        // The RTP target needs a port number.
        *status = 400;
        return {{"success", false}, {"error", "Failed to start " + flavour_.label + ": invalid speaker_no"}};
    }
    std::optional<std::vector<int>> members;
    // Numbers 600 to 699 are groups: the stream goes to the group's own port while the members are
    // listed as speakers. Group 605 with members 5 and 7 gives port 605 and speakers 5 and 7. A
    // group without usable members is addressed by its own number, as is any number outside this
    // range.
    if (*port >= 600 && *port <= 699) {
        std::vector<int> m;
        for (const auto& s : media_.get_group_members(std::to_string(*port)))
            if (const auto n = whole_number(s)) m.push_back(*n);
        members = m.empty() ? std::vector<int>{*port} : m;
    }
    // Comes before start(), so that what was using the port is told to let go, with a short pause
    // for it to do so.
    media_.release_port_for_play(std::to_string(*port));
    std::this_thread::sleep_for(300ms);
    std::optional<int> volume;
    if (body.contains("volume") && body["volume"].is_number())
        volume = common::json_whole_as<int>(body["volume"]);
    auto result = start(*port, members, "239.255.1.1", volume);
    if (!result.value("success", false)) {
        *status = 400;
        return result;
    }
    const std::string kind = flavour_.stream_type;
    // The lease is published only after a successful start; publish_end() clears it again when the
    // session stops.
    media_._web_publish_lease({std::to_string(*port)}, kind + "_" + std::to_string(*port), kind);
    broadcast(kind + "_started",
              {{"port", *port}, {"speakers", result["speakers"]}, {kind + "_name", result[kind + "_name"]}});
    return result;
}

// GET reports both receivers, and POST saves the switch and applies it to a running session. dlna
// may be null: it is then shown as inactive, but its settings can still be saved. The handler
// keeps a reference to airplay and the dlna pointer, so both must outlive the router.
void register_local_mirror_route(core::Router& router, AirPlayManager& airplay, AirPlayManager* dlna,
                                 LocalMirrorHooks hooks) {
    using core::Request;
    using core::Response;
    router.slow(
        "GET,POST", "/api/stream/local_mirror", core::SlowRoute{.max_pending = 4},
        [&airplay, dlna, hooks](Request& req) {
            try {
                // Without a reader or a proper record the settings count as empty, which reads as
                // both mirrors off at volume 60.
                ordered_json settings = hooks.read_settings ? hooks.read_settings() : ordered_json::object();
                if (!settings.is_object()) settings = ordered_json::object();
                const auto volume_of = [&](const std::string& key) {
                    const auto& v = settings.contains(key + "_Volume") ? settings[key + "_Volume"]
                                                                       : ordered_json(nullptr);
                    return v.is_number() ? common::clamped_percent(v).value_or(60) : 60;
                };
                const auto entry = [&](const std::string& key, AirPlayManager* r) {
                    return ordered_json{{"enabled", settings.contains(key) && common::flag_value(settings[key])},
                                        {"volume", volume_of(key)},
                                        {"active", r && r->active_port().has_value()}};
                };
                if (req.method != "POST") {
                    return Response::json(
                        ordered_json{{"airplay", entry("AirPlay_Local_Speaker", &airplay)},
                                     {"dlna", entry("DLNA_Local_Speaker", dlna)},
                                     {"hw_sink", AirPlayManager::_get_console_hw_sink_web().value_or("")},
                                     {"success", true}});
                }
                // Runs before the permission test, so that may_control judges the request with the
                // session in place. A missing may_control refuses everybody.
                if (hooks.ensure_localhost_session) hooks.ensure_localhost_session(req);
                if (!hooks.may_control || !hooks.may_control(req))
                    return Response::json(ordered_json{{"success", false}, {"error", "forbidden"}}, 403);
                const auto body = req.json_body().value_or(ordered_json::object());
                const std::string source =
                    body.is_object() && body.contains("source") && body["source"].is_string()
                        ? body["source"].get<std::string>()
                        : "";
                if (source != "airplay" && source != "dlna")
                    return Response::json(ordered_json{{"success", false}, {"error", "bad_source"}}, 400);
                const std::string key = source == "airplay" ? "AirPlay_Local_Speaker" : "DLNA_Local_Speaker";
                const bool enabled = body.contains("enabled") && common::flag_value(body["enabled"]);
                bool saved = false;
                // The record as it is on disk when saved: another page's save meanwhile is kept, and
                // a record that is missing or broken is not made anew from these two keys.
                const auto change = [&](ordered_json& stored) {
                    // Returning false tells the updater that there is nothing to store. saved
                    // records that this code ran and accepted the record, and is tested below
                    // along with the updater's own result.
                    if (!stored.is_object()) return false;
                    stored[key] = enabled;
                    if (body.contains("volume") && body["volume"].is_number())
                        stored[key + "_Volume"] = common::clamped_percent(body["volume"]).value_or(60);
                    // Lets volume_of() below see the stored record: the new volume if one was
                    // sent, otherwise the one saved earlier.
                    settings = stored;
                    return saved = true;
                };
                if (!hooks.update_settings || !hooks.update_settings(change) || !saved)
                    return Response::json(
                        ordered_json{{"success", false}, {"error", "could not save the settings"}}, 500);
                AirPlayManager* receiver = source == "airplay" ? &airplay : dlna;
                const bool active = receiver && receiver->active_port().has_value();
                // Happens after saving, because an encoder restart reads the saved settings. With
                // no session running nothing is applied and no restart is asked for either, as the
                // next start reads the settings anyway.
                const bool applied = active && receiver->apply_local_mirror(enabled, volume_of(key));
                return Response::json(ordered_json{{"success", true},
                                                   {"applied_live", applied},
                                                   {"restart_needed", enabled && !applied && active}});
            } catch (const std::exception& e) {
                return Response::json(ordered_json{{"success", false}, {"error", e.what()}}, 500);
            }
        });
}

// Status is open to any caller, while start, stop and volume need may_control and answer 401
// without it. The handlers hold a reference to airplay, which must outlive the router.
void register_airplay_routes(core::Router& router, AirPlayManager& airplay,
                             std::function<bool(core::Request&)> may_control) {
    using core::Request;
    using core::Response;
    const auto refused = [] {
        return Response::json(ordered_json{{"success", false}, {"error", "not_logged_in"}}, 401);
    };
    router.get("/api/airplay/status", [&airplay](Request&) {
        try {
            return Response::json(airplay.get_status());
        } catch (const std::exception& e) {
            return Response::json(ordered_json{{"available", false}, {"active", false}, {"error", e.what()}},
                                  500);
        }
    });
    router.slow("POST", "/api/airplay/start", core::SlowRoute{.max_pending = 2},
                [&airplay, may_control, refused](Request& req) {
                    if (!may_control || !may_control(req)) return refused();
                    try {
                        int status = 200;
                        const auto body = req.json_body().value_or(ordered_json::object());
                        auto result = airplay.airplay_start(body, &status);
                        return Response::json(result, status);
                    } catch (const std::exception& e) {
                        return Response::json(
                            ordered_json{{"success", false}, {"error", std::string("خطا: ") + e.what()}},
                            500);
                    }
                });
    router.slow("POST", "/api/airplay/stop", core::SlowRoute{.max_pending = 2},
                [&airplay, may_control, refused](Request& req) {
                    if (!may_control || !may_control(req)) return refused();
                    try {
                        auto result = airplay.stop();
                        // Only a stop that really ended a session returns a port, so a repeated
                        // request sends no second event.
                        if (result.contains("port"))
                            airplay.broadcast("airplay_stopped", {{"port", result["port"]}});
                        return Response::json(result);
                    } catch (const std::exception& e) {
                        return Response::json(
                            ordered_json{{"success", false}, {"error", std::string("خطا: ") + e.what()}},
                            500);
                    }
                });
    router.post("/api/airplay/volume", [&airplay, may_control, refused](Request& req) {
        if (!may_control || !may_control(req)) return refused();
        const auto body = req.json_body().value_or(ordered_json::object());
        // A missing or null volume is answered here; other unusable values are refused by
        // set_playback_volume.
        if (!body.is_object() || !body.contains("volume") || body["volume"].is_null())
            return Response::json(ordered_json{{"success", false}, {"error", "volume الزامی است"}}, 400);
        const auto result = airplay.set_playback_volume(body["volume"]);
        if (result.value("success", false)) return Response::json(result);
        const std::string err = common::to_lower(result.value("error", ""));
        // Tells the caller's mistakes from internal trouble by the error text: "AirPlay is not
        // active" and "invalid volume" give 400, "AirPlay port unknown" gives 500. Rewording those
        // texts in set_playback_volume would change the status codes.
        const bool bad =
            err.find("not active") != std::string::npos || err.find("invalid volume") != std::string::npos;
        return Response::json(result, bad ? 400 : 500);
    });
}

}  // namespace qiv::web::media
