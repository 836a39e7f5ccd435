/*
 * Lets a phone cast over DLNA to the speakers: gmediarender plays into a PulseAudio null sink,
 * ffmpeg reads that sink's monitor and sends it as RTP, and a published play message points the
 * speakers at it. A cast begins either explicitly through start() or, while advertising, when the
 * watcher thread sees something playing into the sink. State is guarded by mu_, held through
 * outbox_, and helper threads by side_mu_; where both are needed mu_ comes first. The watcher
 * takes mu_ itself, so it is joined without that lock. The HTTP routes at the end drive all this
 * and store the advertising setting.
 */
#include "web/media/dlna_renderer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "audio/call_topic.hpp"
#include "audio/capture_sources.hpp"
#include "audio/rtp_output.hpp"
#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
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
using receiver::gain_text;
using receiver::temp_dir;
using receiver::whole_number;

// Handed once to the AirPlayManager base class, so that code shared by both receivers uses this
// one's own labels, pipe and log names.
ReceiverFlavour dlna_flavour() {
    return {.label = "DLNA",
            .client_prefix = "dlna_rtp_",
            .file = "dlna://android",
            .file_name = "DLNA (Android)",
            .stream_type = "dlna",
            .pipe_name = "qiv_dlna_pipe",
            .gst_stream_id = "qiv_console_dlna_rtp",
            .mirror_key = "DLNA_Local_Speaker",
            .mirror_stream = "QIV_DLNA_Mirror",
            .ffmpeg_log = "qiv_dlna_ffmpeg_stderr.txt"};
}

fs::path gmrender_log() {
    return temp_dir() / "qiv_dlna_gmrender_stderr.txt";
}

// Sleeps up to `d` in short steps; false once a stop was asked for.
bool pause_for(std::stop_token st, std::chrono::milliseconds d) {
    // The steady clock keeps the wait right when the wall clock is set. With 50 ms steps, a join
    // during the watcher's 3 s pause is held up only briefly.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (st.stop_requested()) return false;
        std::this_thread::sleep_for(50ms);
    }
    return !st.stop_requested();
}

void name_thread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
}

// An integer, or nothing for null, empty, "null" and what is not a number.
std::optional<int> speaker_of(const ordered_json& v) {
    if (v.is_number()) return common::json_whole_as<int>(v);
    if (v.is_string()) return whole_number(common::trim(v.get<std::string>()));
    return std::nullopt;
}

// Keeps the key in a reply or stored record, with null for no speaker, instead of leaving it out.
ordered_json json_or_null(const std::optional<int>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

DLNAManager::DLNAManager(WebMedia& media,
                         std::function<void(const std::string&, const ordered_json&)> broadcast,
                         AirPlayManager* airplay)
    : AirPlayManager(media, std::move(broadcast), dlna_flavour()), airplay_(airplay) {}

// Side threads go first, because one of them may still be in start_advertise_only() and start a
// watcher. Only then is the watcher taken and joined, and the processes and sink are cleaned up
// last, when neither kind of thread can bring them back.
DLNAManager::~DLNAManager() {
    std::vector<std::jthread> side;
    {
        std::lock_guard lk(side_mu_);
        // Swapped out so the joins run without side_mu_, which a side thread may need in
        // start_watcher_locked().
        side.swap(side_threads_);
    }
    for (auto& t : side) t.request_stop();
    side.clear();  // joins
    std::jthread w;
    {
        auto lk = outbox_.hold(mu_);
        // With this false, a watcher about to begin a stream gives up at the check in
        // _begin_lazy_stream().
        advertising_ = false;
        active = false;
        lazy_running_ = false;
        // Moved out under the lock and joined after it, since the watcher takes mu_ on its way
        // out. Assigning an empty jthread requests the stop and joins.
        w = std::move(watcher_);
    }
    w = {};  // joins; its stream's notices go out
    auto lk = outbox_.hold(mu_);
    cleanup();
}

// The PATH lookup comes first; the two fixed paths cover a process whose PATH leaves those
// directories out.
bool DLNAManager::is_available() const {
    if (common::which("gmediarender")) return true;
    for (const char* p : {"/usr/bin/gmediarender", "/usr/local/bin/gmediarender"})
        if (::access(p, X_OK) == 0) return true;
    return false;
}

// Derives the device id from machine id and name, so a restarted daemon shows up as the same
// renderer to phones that know it. A changed console name gives a different id.
std::string DLNAManager::renderer_uuid(const std::string& machine_id, const std::string& name) {
    // Version 5 (SHA-1) in the DNS namespace.
    static const unsigned char dns_ns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    const std::string data = std::string(reinterpret_cast<const char*>(dns_ns), 16) + machine_id + "|" + name;
    // SHA-1 gives 20 bytes, of which a UUID keeps the first 16.
    std::string h = common::from_hex(common::sha1_hex(data)).value_or(std::string(20, '\0')).substr(0, 16);
    // The high four bits carry the version: 0xab becomes 0x5b.
    h[6] = static_cast<char>((h[6] & 0x0f) | 0x50);
    // The top two bits carry the variant: 0xff becomes 0xbf, 0x12 becomes 0x92.
    h[8] = static_cast<char>((h[8] & 0x3f) | 0x80);
    const std::string hex = common::to_hex(h);
    // The 32 hex digits are cut 8-4-4-4-12, at offsets 0, 8, 12, 16 and 20.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

// Can be called repeatedly: a sink of this name that is already loaded is reused, and then no
// module id is recorded. If the listing itself fails, loading is tried anyway.
bool DLNAManager::ensure_null_sink() {
    if (const auto r = audio::run_pactl({"list", "short", "sinks"}); r.ok())
        for (const auto& cols : audio::parse_pactl_short(r.out))
            if (cols.size() > 1 && cols[1] == NULL_SINK) return true;
    const auto r = audio::run_pactl({"load-module", "module-null-sink", std::string("sink_name=") + NULL_SINK,
                                     "rate=44100", "sink_properties=device.description=QIV_DLNA"});
    if (!r.ok()) {
        common::log("⚠️ DLNA: null sink not loaded: " + common::trim(r.err));
        return false;
    }
    // pactl prints the index of the module it loaded; unload_null_sink() uses it to remove exactly
    // that one.
    null_sink_module_ = common::trim(r.out);
    return true;
}

void DLNAManager::unload_null_sink() {
    // The exchange clears the stored id, so a second call does not unload an index that PulseAudio
    // may have given to something else.
    const std::string id = std::exchange(null_sink_module_, std::nullopt).value_or("");
    if (!id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        audio::run_pactl({"unload-module", id});
        return;
    }
    // Reached when no usable id is stored, for example when ensure_null_sink() found the sink
    // already there. Every module whose line mentions the sink name is unloaded, with the index
    // taken from the first tab-separated column.
    const auto r = audio::run_pactl({"list", "short", "modules"});
    if (!r.ok()) return;
    for (const auto& line : common::split(r.out, '\n')) {
        if (line.find(NULL_SINK) == std::string::npos) continue;
        const auto cols = common::split(common::trim(line), '\t');
        if (!cols.empty() && whole_number(cols[0])) audio::run_pactl({"unload-module", cols[0]});
    }
}

// The daemon's handle lives in the inherited shairport_process. An empty poll() result is treated
// as still running, and a running daemon is kept with the name it was started with; an ended one
// is cleared away and replaced. Callers hold mu_ throughout, including the 700 ms wait.
bool DLNAManager::spawn_gmediarender() {
    if (shairport_process && !shairport_process->poll()) return true;
    end_child(shairport_process);
    common::RunOptions ro;
    ro.timeout = 5s;
    ro.sudo = true;
    ro.cwd = "/";
    // A system-wide gmediarender service would compete with this one. The result is ignored, so a
    // machine without that unit carries on.
    common::run({"systemctl", "stop", "gmediarender"}, ro);

    // If the file cannot be read the id is empty, and the UUID then depends on the name alone.
    const std::string machine_id = common::trim(common::read_file("/etc/machine-id").value_or(""));
    // Truncated at each spawn, so the log holds only the latest run. If it cannot be opened, the
    // daemon still starts, with stderr sent to null.
    const int log_fd = ::open(gmrender_log().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    common::Child::Options o;
    o.new_session = true;
    o.stderr_fd = log_fd;
    o.stderr_to_null = log_fd < 0;
    shairport_process = common::Child::spawn({"gmediarender", "-f", airplay_name, "--port", std::to_string(UPNP_PORT),
                                              "--uuid", renderer_uuid(machine_id, airplay_name),
                                              "--gstout-audiosink", "pulsesink", "--gstout-audiodevice", NULL_SINK},
                                             o);
    // The parent's descriptor is no longer needed after the spawn; without this close each start
    // would leak one.
    if (log_fd >= 0) ::close(log_fd);
    if (!shairport_process) return false;
    // A successful spawn does not show that the daemon stays up, so it gets a moment to fail on
    // its arguments or its port before it counts as running.
    std::this_thread::sleep_for(700ms);
    if (shairport_process->poll()) {
        common::log("📺 DLNA: gmediarender exited immediately - check " + gmrender_log().string());
        shairport_process.reset();
        return false;
    }
    return true;
}

// Callers hold mu_ and set _rtp_ip_for_stream and current_port beforehand, as both go into the
// command line. The previous encoder is stopped first so that two do not send to the same port.
// Callers treat an exception from here as a failed start.
void DLNAManager::_start_rtp_encoder() {
    stop_encoder();
    // PulseAudio offers whatever is played into a sink as a source named after it with ".monitor",
    // which is how ffmpeg gets the phone's audio.
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error",
                                  "-f",     "pulse",        "-i",        std::string(NULL_SINK) + ".monitor"};
    // Volume is a fixed filter argument, so a change takes effect only through a new encoder;
    // set_playback_volume() relies on this.
    const audio::Mp3RtpOutput rtp{.host = _rtp_ip_for_stream,
                                  .port = std::to_string(current_port),
                                  .filter = "volume=" + gain_text(playback_volume.load())};
    for (auto& a : audio::mp3_rtp_output_args(rtp)) argv.push_back(std::move(a));
    spawn_ffmpeg(std::move(argv), false);
}

// The sink goes last, since the daemon's output and the encoder's input are both opened on it.
void DLNAManager::cleanup() {
    AirPlayManager::cleanup();
    unload_null_sink();
}

// Ends the cast but leaves daemon and null sink alone, so the phone can go on seeing the renderer.
// The caller holds mu_. Port and targets are copied before the fields are cleared, because the end
// notices still need them.
void DLNAManager::end_cast_locked() {
    const int port = current_port;
    const std::string targets = targets_text();
    active = false;
    lazy_running_ = false;
    stop_encoder();
    current_port = 0;
    current_speakers.clear();
    start_time = 0;
    publish_end(port, targets);
}

// Starts an explicit cast. The order matters: a running cast is ended with its notices, the sink
// must exist before the daemon opens it, and the play message goes out only after the encoder has
// started, so speakers are not sent to a stream that failed.
ordered_json DLNAManager::start(int dest_port, std::optional<std::vector<int>> speakers_list,
                                const std::string& rtp_ip, std::optional<int> volume) {
    if (!is_available())
        return {{"success", false},
                {"error", "gmediarender is not installed. Run: sudo apt-get install gmediarender"}};
    // Only one of the two receivers casts explicitly at a time.
    if (airplay_ && airplay_->active_port()) airplay_->stop();
    auto lk = outbox_.hold(mu_);
    // Covers a stream begun by the watcher too; lazy_running_ is cleared there, so the watcher
    // will not later end the new cast as its own.
    if (active) end_cast_locked();
    _rtp_ip_for_stream = rtp_ip;
    // Without a volume the last one stays; 150 is held to 100.
    if (volume) playback_volume = std::clamp(*volume, 0, 100);
    airplay_name = media_.console_name();
    if (airplay_name.empty()) airplay_name = "QIV Console";
    if (!ensure_null_sink()) return {{"success", false}, {"error", "Failed to create pulse null sink"}};
    // While an explicit cast runs, the watcher must neither begin nor end streams. stop() lifts
    // the pause when advertising continues.
    watcher_paused_ = true;
    try {
        if (!spawn_gmediarender()) throw std::runtime_error("gmediarender failed to start");
        current_port = dest_port;
        _start_rtp_encoder();
        active = true;
        // With no speakers given, the port number itself serves as the single target: port 601
        // gives the list 601.
        current_speakers =
            speakers_list && !speakers_list->empty() ? *speakers_list : std::vector<int>{dest_port};
        start_time = common::system_clock()->wall_seconds();
        const auto [preamp, bands] = media_.get_equalizer_settings();
        const std::string url = audio::build_speaker_play_url(rtp_ip, std::to_string(dest_port),
                                                              audio::caching_ms_for("dlna"), preamp, bands);
        post_publish(audio::CALL_TOPIC, url + "#play#[" + targets_text() + "]#" + airplay_name, true);
        publish_status(true);
    } catch (const std::exception& e) {
        // Nothing stays up, advertising included, until it is applied again.
        active = false;
        current_port = 0;
        current_speakers.clear();
        cleanup();
        advertising_ = false;
        // Only a request: joining here, with mu_ held, would deadlock with a watcher waiting for
        // it. start_watcher_locked() later moves the ended thread aside.
        watcher_.request_stop();
        watcher_paused_ = false;
        return {{"success", false}, {"error", std::string("Failed to start DLNA: ") + e.what()}};
    }
    ordered_json speakers = ordered_json::array();
    for (int n : current_speakers) speakers.push_back(n);
    return {{"success", true},
            {"message", "DLNA started as '" + airplay_name + "'"},
            {"dlna_name", airplay_name},
            {"port", dest_port},
            {"speakers", speakers}};
}

// While advertising, only the cast ends; daemon, sink and watcher stay for the next phone, and the
// reply has no "port". Otherwise the base class does the stopping, and the sink is unloaded when
// its result carries a port.
ordered_json DLNAManager::stop() {
    {
        auto lk = outbox_.hold(mu_);
        if (advertising_) {
            const bool casting = active;
            if (casting) end_cast_locked();
            // Hands control back to the watcher, which may begin a stream again if something is
            // still playing into the sink.
            watcher_paused_ = false;
            return {{"success", true},
                    {"message", casting ? "DLNA cast stopped (still advertising)" : "DLNA advertising"},
                    {"advertising", true}};
        }
    }
    auto result = AirPlayManager::stop();
    if (result.contains("port")) {
        auto lk = outbox_.hold(mu_);
        unload_null_sink();
    }
    return result;
}

// The value is clamped and kept even with no cast running, so it applies at the next start. During
// a cast the encoder is restarted with the new filter; if that fails, the new value stays stored
// and the error is returned.
ordered_json DLNAManager::set_playback_volume(const ordered_json& volume) {
    const auto v = volume_value(volume);
    if (!v) return {{"success", false}, {"error", "invalid volume"}};
    const int value = std::clamp(*v, 0, 100);
    auto lk = outbox_.hold(mu_);
    playback_volume = value;
    if (!active || !current_port) return {{"success", true}, {"volume", value}, {"note", "applied at next start"}};
    try {
        // The phone's session and the daemon go on; only the encoder restarts.
        _start_rtp_encoder();
    } catch (const std::exception& e) {
        return {{"success", false}, {"error", e.what()}};
    }
    return {{"success", true}, {"volume", value}};
}

ordered_json DLNAManager::get_status() const {
    // Taken before mu_ is held here, so the base fields and the two added below may come from
    // slightly different moments.
    auto s = AirPlayManager::get_status();
    auto lk = outbox_.hold(mu_);
    s["advertising"] = advertising_;
    s["advertise_speaker"] = json_or_null(_advertise_speaker);
    return s;
}

bool DLNAManager::advertising() const {
    auto lk = outbox_.hold(mu_);
    return advertising_;
}

std::optional<int> DLNAManager::advertise_speaker() const {
    auto lk = outbox_.hold(mu_);
    return _advertise_speaker;
}

// Called with mu_ held, and takes side_mu_ inside it. No code holding side_mu_ may therefore wait
// for mu_, or the two could deadlock.
void DLNAManager::start_watcher_locked() {
    // A watcher that has not been asked to stop is kept, so repeated advertise calls do not add a
    // second one.
    if (watcher_.joinable() && !watcher_.get_stop_token().stop_requested()) return;
    if (watcher_.joinable()) {
        // An ended watcher may still be finishing its stream: joined later, never under the lock.
        std::lock_guard side(side_mu_);
        side_threads_.push_back(std::move(watcher_));
    }
    watcher_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("dlna-watch");
        watch(st);
    });
}

// Makes the renderer visible without starting an encoder; that waits until the watcher sees
// playback. Calling it again updates the speaker while a live daemon and watcher are kept.
ordered_json DLNAManager::start_advertise_only(const ordered_json& default_speaker_no) {
    if (!is_available()) return {{"success", false}, {"error", "DLNA not available on this platform"}};
    auto lk = outbox_.hold(mu_);
    // With no usable number the renderer is still advertised, but the watcher starts no stream, as
    // it has no speaker to send to.
    _advertise_speaker = speaker_of(default_speaker_no);
    airplay_name = media_.console_name();
    if (airplay_name.empty()) airplay_name = "QIV Console";
    if (!ensure_null_sink()) return {{"success", false}, {"error", "Failed to create pulse null sink"}};
    if (!spawn_gmediarender()) return {{"success", false}, {"error", "gmediarender failed to start"}};
    advertising_ = true;
    // An explicit cast keeps the watcher paused until stop() ends it.
    if (!active) watcher_paused_ = false;
    start_watcher_locked();
    return {{"success", true},
            {"dlna_name", airplay_name},
            {"advertising", true},
            {"advertise_speaker", json_or_null(_advertise_speaker)}};
}

// Works in three steps, because the watcher has to be joined without mu_: forbid new lazy streams
// and take the thread, join it, then look at what is left.
ordered_json DLNAManager::stop_advertise() {
    std::jthread w;
    {
        auto lk = outbox_.hold(mu_);
        advertising_ = false;
        w = std::move(watcher_);
    }
    w = {};  // joins; the watcher ends its own stream
    bool casting = false;
    {
        auto lk = outbox_.hold(mu_);
        // The joined watcher has already ended its own stream, so a cast still active here is an
        // explicit one.
        casting = active;
        if (!casting) cleanup();
    }
    // Called after the lock is released, as stop() takes it again. With advertising_ now false it
    // goes on to the full stop rather than the cast-only branch.
    if (casting) stop();  // an explicit cast ends with its notices, the daemon and sink with it
    return {{"success", true}, {"advertising", false}};
}

// Counts the streams playing into the null sink. Sink inputs refer to their sink by index, so the
// name is resolved first: if the sink is listed with index 7, input rows with 7 in the second
// column count. A failed pactl call or a missing sink gives 0, which the watcher reads as nothing
// playing.
int DLNAManager::sink_input_count() const {
    const auto sinks = audio::run_pactl({"list", "short", "sinks"});
    if (!sinks.ok()) return 0;
    std::string index;
    for (const auto& cols : audio::parse_pactl_short(sinks.out))
        if (cols.size() > 1 && cols[1] == NULL_SINK) index = cols[0];
    if (index.empty()) return 0;
    const auto inputs = audio::run_pactl({"list", "short", "sink-inputs"});
    if (!inputs.ok()) return 0;
    int n = 0;
    for (const auto& cols : audio::parse_pactl_short(inputs.out))
        if (cols.size() > 1 && cols[1] == index) ++n;
    return n;
}

// Looks every 3 seconds and keeps a lazy stream in step with playback: begins one when something
// plays and a speaker is set, ends it after a lasting silence. A stop request leaves the loop, and
// the stream is then ended on this thread before a join can return.
void DLNAManager::watch(std::stop_token st) {
    name_thread("dlna-lazy-watch");
    std::optional<std::chrono::steady_clock::time_point> empty_since;
    while (pause_for(st, 3s)) {
        if (watcher_paused_) {
            // Time spent paused must not count as silence afterwards.
            empty_since.reset();
            continue;
        }
        const int playing = sink_input_count();
        if (!lazy_running_) {
            empty_since.reset();
            if (playing > 0 && advertise_speaker()) _begin_lazy_stream();
            continue;
        }
        // The end needs more than 4 s without inputs, measured at checks about 3 s apart. First
        // found empty at 0 s, the stream survives the check at 3 s and ends at about 6 s, so a
        // short gap between tracks does not cut it.
        const auto now = std::chrono::steady_clock::now();
        if (playing > 0) {
            empty_since.reset();
        } else if (!empty_since) {
            empty_since = now;
        } else if (now - *empty_since > 4s) {
            _end_lazy_stream();
            empty_since.reset();
        }
    }
    _end_lazy_stream();
}

// Prepares speakers and port without mu_, then takes the lock and checks again whether a stream is
// still wanted. A failed encoder start resets the fields and leaves active false, so the watcher's
// next round can retry.
void DLNAManager::_begin_lazy_stream() {
    const auto speaker = advertise_speaker();
    if (!speaker) return;
    std::vector<int> speakers;
    // Numbers 600 to 699 are groups and are replaced by their members: 601 with members "12" and
    // "15" gives 12 and 15, and 12 becomes the port. Members that are not whole numbers are
    // skipped.
    if (*speaker >= 600 && *speaker <= 699)
        for (const auto& m : media_.get_group_members(std::to_string(*speaker)))
            if (const auto n = whole_number(common::trim(m))) speakers.push_back(*n);
    // A single speaker, or a group with no usable member, is addressed by its own number. This
    // also guarantees that front() below has an element.
    if (speakers.empty()) speakers.push_back(*speaker);
    const int port = speakers.front();
    try {
        // A failure to free the port is ignored and the stream is still attempted.
        media_.release_port_for_play(std::to_string(port));
    } catch (const std::exception&) {
    }
    auto lk = outbox_.hold(mu_);
    // An explicit start, a pause or the end of advertising may have come between the watcher's
    // check and this lock; starting now would overwrite that cast or outlive the advertising.
    if (active || watcher_paused_ || !advertising_) return;
    _rtp_ip_for_stream = "239.255.1.1";
    current_port = port;
    current_speakers = speakers;
    start_time = common::system_clock()->wall_seconds();
    try {
        _start_rtp_encoder();
    } catch (const std::exception& e) {
        // Speakers are not pointed at a stream that does not run; the next check tries again.
        common::log(std::string("⚠️ DLNA: encoder for the playing phone failed: ") + e.what());
        current_port = 0;
        current_speakers.clear();
        start_time = 0;
        return;
    }
    // Set only once the encoder has started. lazy_running_ marks the stream as the watcher's own,
    // which sets it apart from an explicit cast.
    active = true;
    lazy_running_ = true;
    const auto [preamp, bands] = media_.get_equalizer_settings();
    const std::string url = audio::build_speaker_play_url("239.255.1.1", std::to_string(port),
                                                          audio::caching_ms_for("dlna"), preamp, bands);
    post_publish(audio::CALL_TOPIC, url + "#play#[" + targets_text() + "]#" + airplay_name, true);
    publish_status(true);
}

void DLNAManager::_end_lazy_stream() {
    auto lk = outbox_.hold(mu_);
    // An explicit cast leaves this flag false, so it is not touched here. It also makes the call
    // harmless when no stream was begun.
    if (!lazy_running_) return;
    end_cast_locked();
}

// Restores advertising from the stored settings when the console starts. Missing settings, a
// missing account section or a missing flag all mean off.
void DLNAManager::_init_dlna_advertise() {
    const auto settings = console_settings ? console_settings() : ordered_json::object();
    const auto& account = settings.is_object() && settings.contains("console_account") &&
                                  settings["console_account"].is_object()
                              ? settings["console_account"]
                              : ordered_json::object();
    if (!account.contains("DLNA Always Advertise") || !common::flag_value(account["DLNA Always Advertise"]))
        return;
    if (!is_available()) {
        common::log("ℹ️ DLNA always-advertise enabled but gmediarender not installed — skipped");
        return;
    }
    const ordered_json speaker = account.contains("DLNA Advertise Speaker") ? account["DLNA Advertise Speaker"]
                                                                            : ordered_json(nullptr);
    std::lock_guard side(side_mu_);
    // The wait and the daemon start run on their own thread so the caller is not held up.
    // Capturing this is sound because the destructor stops and joins the side threads.
    side_threads_.emplace_back([this, speaker](std::stop_token st) {
        common::name_this_thread("dlna-side");
        name_thread("dlna-advertise-boot");
        // PulseAudio may still be coming up with the console.
        if (!pause_for(st, 12s)) return;
        const auto r = start_advertise_only(speaker);
        common::log(r.value("success", false) ? "📺 DLNA always-advertise on as '" + r.value("dlna_name", "") + "'"
                                              : "⚠️ DLNA always-advertise failed: " + r.value("error", ""));
    });
}

// Runs apart from the caller because starting waits for the daemon and stopping joins the watcher.
// The caller gets no result; a failed start shows up only in the log.
void DLNAManager::apply_advertise_async(bool enabled, std::optional<int> speaker) {
    std::lock_guard side(side_mu_);
    side_threads_.emplace_back([this, enabled, speaker](std::stop_token) {
        common::name_this_thread("dlna-side");
        name_thread(enabled ? "dlna-advertise-apply" : "dlna-advertise-stop");
        if (enabled) {
            const auto r = start_advertise_only(json_or_null(speaker));
            if (!r.value("success", false)) common::log("⚠️ DLNA advertise: " + r.value("error", ""));
        } else {
            stop_advertise();
        }
    });
}

// Binds the manager to its HTTP routes. The handlers keep a reference to dlna, so it must outlive
// the router. Requests that change something first pass may_control, and an empty may_control
// refuses them all.
void register_dlna_routes(core::Router& router, DLNAManager& dlna, std::function<bool(core::Request&)> may_control) {
    using core::Request;
    using core::Response;
    const auto refused = [] {
        return Response::json(ordered_json{{"success", false}, {"error", "not_logged_in"}}, 401);
    };
    const auto failed = [](const std::exception& e) {
        return Response::json(ordered_json{{"success", false}, {"error", std::string("خطا: ") + e.what()}}, 500);
    };
    router.get("/api/dlna/status", [&dlna](Request&) {
        try {
            return Response::json(dlna.get_status());
        } catch (const std::exception& e) {
            return Response::json(ordered_json{{"available", false}, {"active", false}, {"error", e.what()}}, 500);
        }
    });
    router.get("/api/dlna/config", [&dlna](Request&) {
        try {
            const auto settings = dlna.console_settings ? dlna.console_settings() : ordered_json::object();
            const auto& account = settings.is_object() && settings.contains("console_account") &&
                                          settings["console_account"].is_object()
                                      ? settings["console_account"]
                                      : ordered_json::object();
            // Read from the stored settings, while "advertising" below is the live state; the two
            // can differ, for example when the daemon could not be started.
            const bool always =
                account.contains("DLNA Always Advertise") && common::flag_value(account["DLNA Always Advertise"]);
            const auto speaker = account.contains("DLNA Advertise Speaker")
                                     ? speaker_of(account["DLNA Advertise Speaker"])
                                     : std::nullopt;
            return Response::json(ordered_json{{"success", true},
                                               {"always_advertise", always},
                                               {"advertise_speaker", json_or_null(speaker)},
                                               {"available", dlna.is_available()},
                                               {"advertising", dlna.advertising()}});
        } catch (const std::exception& e) {
            return Response::json(ordered_json{{"success", false}, {"error", e.what()}}, 500);
        }
    });
    // Saves the setting first and applies it only after the save succeeded, so a failed write
    // leaves the running state as it was.
    router.post("/api/dlna/config", [&dlna, may_control, refused](Request& req) {
        if (!may_control || !may_control(req)) return refused();
        try {
            // A missing or unreadable body counts as an empty object, which means advertising off
            // and no speaker.
            const auto body = req.json_body().value_or(ordered_json::object());
            const bool always = body.is_object() && body.contains("always_advertise") &&
                                common::flag_value(body["always_advertise"]);
            const auto speaker = body.is_object() && body.contains("advertise_speaker")
                                     ? speaker_of(body["advertise_speaker"])
                                     : std::nullopt;
            const auto unavailable = [] {
                return Response::json(ordered_json{{"success", false}, {"error", "Set_Console unavailable"}}, 500);
            };
            const ordered_json settings =
                dlna.console_settings ? dlna.console_settings() : ordered_json(nullptr);
            if (!settings.is_object() || settings.contains("error")) return unavailable();
            bool gone = false;
            // The record as it is on disk when saved; one that went away meanwhile is not made anew.
            const auto change = [&](ordered_json& stored) {
                // The callback reports through gone that the record has vanished, so the handler
                // can tell this apart from a failed write.
                gone = !stored.is_object();
                if (gone) return false;
                if (!stored.contains("console_account") || !stored["console_account"].is_object())
                    stored["console_account"] = ordered_json::object();
                stored["console_account"]["DLNA Always Advertise"] = always;
                stored["console_account"]["DLNA Advertise Speaker"] = json_or_null(speaker);
                return true;
            };
            std::string error;
            if (!dlna.update_console_settings || !dlna.update_console_settings(change, &error))
                return Response::json(ordered_json{{"success", false}, {"error", error}}, 500);
            if (gone) return unavailable();
            // Without gmediarender the setting is still saved but nothing is started. Switching
            // off is applied in any case.
            if (always && dlna.is_available())
                dlna.apply_advertise_async(true, speaker);
            else if (!always)
                dlna.apply_advertise_async(false, std::nullopt);
            return Response::json(ordered_json{
                {"success", true}, {"always_advertise", always}, {"advertise_speaker", json_or_null(speaker)}});
        } catch (const std::exception& e) {
            return Response::json(ordered_json{{"success", false}, {"error", e.what()}}, 500);
        }
    });
    router.slow("POST", "/api/dlna/start", core::SlowRoute{.max_pending = 2},
                [&dlna, may_control, refused, failed](Request& req) {
                    if (!may_control || !may_control(req)) return refused();
                    try {
                        int status = 200;
                        const auto body = req.json_body().value_or(ordered_json::object());
                        // airplay_start() sets the HTTP status through the pointer; 200 stands if
                        // it leaves it alone.
                        auto result = dlna.airplay_start(body, &status);
                        return Response::json(result, status);
                    } catch (const std::exception& e) {
                        return failed(e);
                    }
                });
    router.slow("POST", "/api/dlna/stop", core::SlowRoute{.max_pending = 2},
                [&dlna, may_control, refused, failed](Request& req) {
                    if (!may_control || !may_control(req)) return refused();
                    try {
                        auto result = dlna.stop();
                        if (!result.value("success", false)) return Response::json(result, 400);
                        // A stop that leaves advertising on returns no port, so clients get no
                        // "dlna_stopped" event from here in that case.
                        if (result.contains("port")) dlna.broadcast("dlna_stopped", {{"port", result["port"]}});
                        return Response::json(result);
                    } catch (const std::exception& e) {
                        return failed(e);
                    }
                });
    router.slow("POST", "/api/dlna/volume", core::SlowRoute{.max_pending = 2},
                [&dlna, may_control, refused, failed](Request& req) {
                    if (!may_control || !may_control(req)) return refused();
                    try {
                        const auto body = req.json_body().value_or(ordered_json::object());
                        if (!body.is_object() || !body.contains("volume") || body["volume"].is_null())
                            return Response::json(ordered_json{{"success", false}, {"error", "volume الزامی است"}},
                                                  400);
                        const auto result = dlna.set_playback_volume(body["volume"]);
                        if (result.value("success", false)) return Response::json(result);
                        const std::string err = common::to_lower(result.value("error", ""));
                        // The status is chosen by matching the error text in lower case: "invalid
                        // volume" gives 400, an encoder failure usually 500. Rewording those
                        // messages in the manager changes the reply code.
                        const bool bad = err.find("not active") != std::string::npos ||
                                         err.find("invalid volume") != std::string::npos;
                        return Response::json(result, bad ? 400 : 500);
                    } catch (const std::exception& e) {
                        return failed(e);
                    }
                });
}

}  // namespace qiv::web::media
