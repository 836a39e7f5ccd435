/*
 * Shapes the sound of a SIP call by running pactl, amixer, ffmpeg and paplay and by appending PCM
 * blocks to ~/.asoundrc. The chosen devices are recorded first, and later steps read them to
 * decide between PulseAudio and ALSA volume and whether the card must be released for the call.
 * Music runs from a decoder through a pump thread into a null sink, whose monitor the agent reads
 * in place of the microphone. While it plays the speaker is muted, and the earlier level is kept
 * for the stop. One mutex guards settings and levels, another the child processes and pump; where
 * both are held, the process mutex is taken first.
 */
#include "telephony/baresip_audio.hpp"
#include "common/pattern.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <cerrno>
#include <unistd.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/sigpipe.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"

namespace qiv::telephony {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDuplexPcm = "qiv_baresip_duplex_v3";
constexpr const char* kMusicSink = "qiv_sip_music";
constexpr const char* kMusicSource = "alsa,qiv_sip_music_source";

// dmix and dsnoop let several programs share the card's playback and capture, softvol adds a
// volume control to each, and asym joins the two into one duplex device. The softvol control names
// must stay equal to those in control_of(), or amixer finds nothing to set. A period of 1024
// frames at 48000 Hz is about 21 ms, and the buffer holds eight of them.
constexpr const char* kDuplexBlock = R"(
# --- QIV baresip full-duplex v3 + softvol (auto) ---
pcm.qiv_baresip_play_v3 {
    type dmix
    ipc_key 5678493
    slave {
        pcm "hw:0,0"
        rate 48000
        channels 2
        period_size 1024
        buffer_size 8192
    }
    bindings {
        0 0
        1 1
    }
}
pcm.qiv_baresip_cap_v3 {
    type dsnoop
    ipc_key 5678494
    slave {
        pcm "hw:0,0"
        rate 48000
        channels 2
        period_size 1024
        buffer_size 8192
    }
    bindings {
        0 0
    }
}
pcm.qiv_baresip_spk_vol {
    type softvol
    slave.pcm "qiv_baresip_play_v3"
    control {
        name "QIV Baresip Speaker"
        card 0
    }
    min_dB -51.0
    max_dB 0.0
    resolution 101
}
pcm.qiv_baresip_mic_vol {
    type softvol
    slave.pcm "qiv_baresip_cap_v3"
    control {
        name "QIV Baresip Mic"
        card 0
    }
    min_dB -51.0
    max_dB 12.0
    resolution 101
}
pcm.qiv_baresip_duplex_v3 {
    type asym
    playback.pcm "qiv_baresip_spk_vol"
    capture.pcm "qiv_baresip_mic_vol"
}
)";

// Exposes the null sink's monitor as an ALSA capture device, so an agent told to use an ALSA
// source hears whatever is played into that sink.
constexpr const char* kMusicBlock = R"(
# --- QIV SIP music injection via Pulse monitor (auto) ---
pcm.qiv_sip_music_source {
    type pulse
    device "qiv_sip_music.monitor"
}
pcm.qiv_sip_music_sink {
    type pulse
    device "qiv_sip_music"
}
)";

common::RunResult tool(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    common::RunOptions opts;
    opts.timeout = timeout;
    return common::run(argv, opts);
}

common::RunResult pactl(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 3s) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tool(std::move(argv), timeout);
}

// Appends `block` to ~/.asoundrc unless the file already holds `marker`.
bool ensure_asoundrc(const std::string& marker, const std::string& block) {
    // The block itself must contain the marker, otherwise each call would append another copy. An
    // existing block is left as it is, so edited text reaches a machine that already has one only
    // under a new PCM name. A missing file reads as empty and gets the block.
    const char* home = std::getenv("HOME");
    if (!home || !*home) return false;
    const fs::path file = fs::path(home) / ".asoundrc";
    if (common::read_file(file).value_or("").find(marker) != std::string::npos) return true;
    return common::append_file(file, block);
}

// Names (second column) of `pactl list <kind> short`.
std::vector<std::string> pulse_names(const std::string& kind) {
    std::vector<std::string> names;
    const auto r = pactl({"list", kind, "short"}, 5s);
    if (!r.ok()) return names;
    for (const auto& line : common::split(r.out, '\n')) {
        const auto cols = common::split(line, '\t');
        // Short listings are tab-separated, index first: "1<tab>alsa_output.x<tab>..." yields
        // "alsa_output.x". Lines with a single column, such as the empty one after the last
        // newline, are skipped.
        if (cols.size() > 1) names.push_back(common::trim(cols[1]));
    }
    return names;
}

// The card's own sink or source: not a monitor, virtual or null device; ALSA's first.
std::optional<std::string> hardware_device(const std::string& kind, const std::string& prefix) {
    std::vector<std::string> real;
    for (const auto& n : pulse_names(kind)) {
        const std::string low = common::to_lower(n);
        if (low.find("monitor") != std::string::npos || low.find("virtual") != std::string::npos ||
            low.find("null") != std::string::npos)
            continue;
        real.push_back(n);
    }
    // With "bluez_sink.a" and "alsa_output.b" listed, the prefix "alsa_output" picks the second
    // although it comes later; without an ALSA entry the first remaining name is taken.
    for (const auto& n : real)
        if (n.starts_with(prefix)) return n;
    if (!real.empty()) return real.front();
    return std::nullopt;
}

// Turns a requested level into a whole percentage from 0 to 150: 72.9 becomes 72, 180 becomes 150,
// -5 becomes 0. NaN and infinity give 100, because converting them to int would be undefined.
int clamp_level(double level) {
    if (!std::isfinite(level)) return 100;
    return static_cast<int>(std::clamp(level, 0.0, 150.0));
}

const char* control_of(const std::string& direction) {
    return direction == "tx" ? "QIV Baresip Mic" : "QIV Baresip Speaker";
}

// Asks the child to end, then kills it if it is still there after two seconds, so one stubborn
// child can hold the caller for about four. Null is accepted, which lets callers pass a child that
// was never started.
void end_child(common::Child* c) {
    if (!c) return;
    c->terminate();
    if (!c->wait(2s)) {
        c->kill();
        c->wait(2s);
    }
}

}  // namespace

BaresipCallAudio::BaresipCallAudio() = default;

// The pump must be joined before its thread object is destroyed, since destroying a joinable
// std::thread terminates the program.
BaresipCallAudio::~BaresipCallAudio() {
    end_music_processes();
}

std::string BaresipCallAudio::normalise_device(const std::string& configured) {
#ifdef __linux__
    // "alsa,plughw:0" becomes "alsa,plug:qiv_baresip_duplex_v3". Pulse devices and named ALSA PCMs
    // pass through, and so does an already converted string, so a second call changes nothing.
    if (!configured.starts_with("alsa,") ||
        (configured.find("plughw") == std::string::npos && configured.find("hw:") == std::string::npos))
        return configured;
    if (!ensure_asoundrc(std::string("pcm.") + kDuplexPcm, kDuplexBlock)) {
        common::log("[baresip-adapter] duplex ALSA PCM could not be set up — keeping " + configured);
        return configured;
    }
    common::log("[baresip-adapter] using duplex ALSA PCM instead of " + configured);
    return std::string("alsa,plug:") + kDuplexPcm;
#else
    return configured;
#endif
}

bool BaresipCallAudio::ensure_echo_canceller() {
    auto present = [] {
        const auto r = pactl({"list", "short", "sources"}, 5s);
        return r.ok() && r.out.find("echocancel_source") != std::string::npos;
    };
    // Checked before loading so that a second canceller is not stacked on a running one.
    if (present()) return true;
    std::string sink, source;
    const auto info = pactl({"info"}, 5s);
    for (const auto& line : common::split(info.out, '\n')) {
        const std::string t = common::trim(line);
        auto take = [&](const char* key, std::string& into) {
            if (!t.starts_with(key)) return;
            const std::string v = common::trim(t.substr(std::string(key).size()));
            // A default that is itself an echo canceller device is ignored: the new module needs a
            // real device as its master, not its own kind.
            if (v.find("echocancel") == std::string::npos) into = v;
        };
        take("Default Sink:", sink);
        take("Default Source:", source);
    }
    if (sink.empty()) sink = "alsa_output.platform-rk809-sound.stereo-fallback";
    if (source.empty()) source = "alsa_input.platform-rk809-sound.stereo-fallback";
    pactl({"load-module", "module-echo-cancel", "aec_method=webrtc", "source_name=echocancel_source",
           "sink_name=echocancel_sink", "source_master=" + source, "sink_master=" + sink, "rate=16000",
           "channels=1"},
          8s);
    // Success is judged by the source being listed, not by the exit status of load-module.
    if (present()) return true;
    common::log("[baresip-adapter] AEC unavailable — echocancel_source not present");
    return false;
}

void BaresipCallAudio::set_devices(const std::string& configured, const std::string& effective,
                                   bool echo_cancel) {
    std::lock_guard lk(mu_);
    configured_device_ = configured;
    effective_device_ = effective;
    // This is the source the agent is switched back to after music, so it must name the
    // canceller's source when echo cancelling is on; the plain device would bypass it.
    current_source_ = echo_cancel ? "pulse,echocancel_source" : effective;
    echo_cancel_ = echo_cancel;
}

bool BaresipCallAudio::echo_cancel_active() const {
    std::lock_guard lk(mu_);
    return echo_cancel_;
}

// Any direction other than "tx" is handled as the speaker. With echo cancelling the level goes to
// the canceller's PulseAudio devices, otherwise to the softvol controls through amixer.
bool BaresipCallAudio::set_volume(const std::string& direction, double level, bool in_call) {
    const int n = clamp_level(level);
    const std::string pct = std::to_string(n) + "%";
    const std::string tag = direction == "tx" ? "TX" : "RX";
    {
        // Stored before anything is tried, so a level that cannot be set yet is still there for
        // apply_remembered_levels(). The lock ends here because echo_cancel_active() takes the
        // same non-recursive mutex.
        std::lock_guard lk(mu_);
        levels_[direction] = n;
    }
    if (echo_cancel_active()) {
        const bool ok = direction == "tx" ? pactl({"set-source-volume", "echocancel_source", pct}).ok()
                                          : pactl({"set-sink-volume", "echocancel_sink", pct}).ok();
        if (!ok) common::log("[baresip-adapter] " + tag + " volume on the echo canceller failed");
        return ok;
    }
    const std::string control = control_of(direction);
    // The simple mixer control is tried first; if that fails, the raw control is set by name with
    // one value per channel, so 80 is sent as "80,80".
    if (tool({"amixer", "-c", "0", "sset", control, pct}, 3s).ok() ||
        tool({"amixer", "-c", "0", "cset", "name=" + control, std::to_string(n) + "," + std::to_string(n)},
             3s)
            .ok()) {
        common::log("[baresip-adapter] " + tag + " volume -> " + pct);
        return true;
    }
    if (!in_call) {
        // The control appears only once a call has opened the device.
        common::log("[baresip-adapter] " + tag + " volume " + pct + " stored (applied when a call starts)");
        return true;
    }
    common::log("[baresip-adapter] " + tag + " volume -> " + pct + " failed");
    return false;
}

// A level set earlier through set_volume() wins over the mixer, so during music the answer for
// "rx" is the muted 0. Without one, the first "[63%]" in amixer's output gives 63, and a failed or
// unreadable query gives 100.
int BaresipCallAudio::current_volume(const std::string& direction) const {
    {
        std::lock_guard lk(mu_);
        if (auto it = levels_.find(direction); it != levels_.end()) return it->second;
    }
    const auto r = tool({"amixer", "-c", "0", "sget", control_of(direction)}, 3s);
    // At most six digits are matched, which keeps std::stoi within the range of int.
    static const common::Pattern pct(R"(\[(\d{1,6})%\])");
    if (!r.ok()) return 100;
    if (const auto m = pct.search(r.out)) return std::stoi(m->str(1));
    return 100;
}

void BaresipCallAudio::apply_remembered_levels(bool in_call) {
    std::map<std::string, int> levels;
    {
        std::lock_guard lk(mu_);
        // Works on a copy because set_volume() locks the same mutex and writes to this map. During
        // music the remembered "rx" level is 0, so applying the levels again keeps the speaker
        // muted.
        levels = levels_;
    }
    for (const auto& [direction, level] : levels) set_volume(direction, level, in_call);
}

// Suspends PulseAudio's hardware sink and source so that they let go of the ALSA card and the
// agent can open it. Does nothing when sound goes through PulseAudio or when a device is already
// recorded as released, so repeated calls are harmless.
void BaresipCallAudio::take_card() {
    {
        std::lock_guard lk(mu_);
        if (echo_cancel_ || effective_device_.starts_with("pulse") || released_sink_ || released_source_)
            return;
        // The last name is needed because normalise_device() turns a raw card into a string
        // without "hw:" that still ends at the same hardware.
        if (effective_device_.find("plughw") == std::string::npos &&
            effective_device_.find("hw:") == std::string::npos &&
            effective_device_.find("qiv_baresip") == std::string::npos)
            return;
    }
    const auto sink = hardware_device("sinks", "alsa_output");
    const auto source = hardware_device("sources", "alsa_input");
    if (sink && !pactl({"suspend-sink", *sink, "1"}).ok())
        common::log("[baresip-adapter] suspend-sink " + *sink + " failed");
    if (source && !pactl({"suspend-source", *source, "1"}).ok())
        common::log("[baresip-adapter] suspend-source " + *source + " failed");
    std::lock_guard lk(mu_);
    // Recorded even if the suspend command failed, so give_back_card() will still try to resume
    // the device.
    released_sink_ = sink;
    released_source_ = source;
}

void BaresipCallAudio::give_back_card() {
    std::optional<std::string> sink, source;
    {
        std::lock_guard lk(mu_);
        // Taking the names out under the lock means a second call finds nothing and resumes
        // nothing.
        sink = std::exchange(released_sink_, std::nullopt);
        source = std::exchange(released_source_, std::nullopt);
    }
    if (sink) pactl({"suspend-sink", *sink, "0"});
    if (source) pactl({"suspend-source", *source, "0"});
}

// Looks the devices up afresh instead of using the recorded names, which exist only in the memory
// of the process that suspended them.
void BaresipCallAudio::resume_hardware() {
    if (const auto sink = hardware_device("sinks", "alsa_output")) pactl({"suspend-sink", *sink, "0"});
    if (const auto source = hardware_device("sources", "alsa_input")) pactl({"suspend-source", *source, "0"});
}

void BaresipCallAudio::prepare_music_pcm() {
#ifdef __linux__
    if (!ensure_asoundrc("pcm.qiv_sip_music_source", kMusicBlock))
        common::log("[baresip-adapter] music PCM could not be written to ~/.asoundrc");
#endif
}

bool BaresipCallAudio::ensure_music_sink() {
#ifdef __linux__
    // The sink is loaded only when absent, as loading the module again would add another one. Its
    // 48000 Hz mono format is also what the decoder is told to produce.
    const auto sinks = pulse_names("sinks");
    if (std::find(sinks.begin(), sinks.end(), kMusicSink) == sinks.end() &&
        !pactl({"load-module", "module-null-sink", std::string("sink_name=") + kMusicSink,
                "sink_properties=device.description=QIV-SIP-Music", "rate=48000", "channels=1"},
               5s)
             .ok()) {
        common::log("[baresip-adapter] music sink could not be loaded");
        return false;
    }
    if (!ensure_asoundrc("pcm.qiv_sip_music_source", kMusicBlock)) {
        common::log("[baresip-adapter] music PCM could not be written to ~/.asoundrc");
        return false;
    }
#endif
    return true;
}

// Saves the speaker level once per music session. If it stands at 80, the first call stores 80 and
// mutes; a second call, when queued music really starts, would read 0 but leaves the stored 80
// alone.
void BaresipCallAudio::remember_speaker_and_mute(bool in_call) {
    bool remember = false;
    {
        std::lock_guard lk(mu_);
        remember = !music_prev_rx_;
    }
    if (remember) {
        const int prev = current_volume("rx");
        std::lock_guard lk(mu_);
        // Checked again because the mutex was free while current_volume() ran, and a level set in
        // the meantime must not be overwritten.
        if (!music_prev_rx_) music_prev_rx_ = prev;
    }
    set_volume("rx", 0, in_call);
}

// Before the call is up, the path is queued and the source switched in advance; true then means
// queued, not playing, and the file is not looked at until the call is established. A newer path
// replaces the queued one.
bool BaresipCallAudio::start_music(const std::string& path, const Command& command, bool established) {
    if (!command) return false;
    if (!established) {
        {
            std::lock_guard lk(mu_);
            pending_music_ = path;
        }
        ensure_music_sink();  // the source switched to must exist already
        if (!command("ausrc", kMusicSource)) common::log("[baresip-adapter] ausrc for queued music not sent");
        remember_speaker_and_mute(false);
        common::log("[baresip-adapter] SIP music queued until call established: " + path);
        return true;
    }
    std::error_code ec;
    // Tested before the old music is ended, so a wrong path leaves the current music playing.
    if (!fs::is_regular_file(path, ec)) {
        common::log("[baresip-adapter] music file missing: " + path);
        return false;
    }
    end_music_processes();
    // Sink first, then the source switch, then the mute: the agent needs an existing device to
    // open, and a failed switch returns with the speaker still audible.
    if (!ensure_music_sink()) return false;
    if (!command("ausrc", kMusicSource)) {
        common::log(std::string("[baresip-adapter] ausrc ") + kMusicSource + " not sent — no music");
        return false;
    }
    remember_speaker_and_mute(true);

    // Held from the first spawn until the pump runs, so end_music_processes() cannot catch a
    // half-built chain.
    std::lock_guard lk(proc_mu_);
    common::Child::Options dec;
    dec.pipe_stdout = true;
    decoder_ = common::Child::spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path,
                                     "-ac", "1", "-ar", "48000", "-f", "wav", "-"},
                                    dec);
    if (decoder_) {
        common::Child::Options play;
        play.pipe_stdin = true;
        player_ = common::Child::spawn({"paplay", std::string("--device=") + kMusicSink}, play);
    }
    if (decoder_ && player_) {
        // The thread holds only the two descriptor numbers, so both Child objects must outlive it;
        // end_music_processes() therefore joins before it resets them.
        pump_ = std::thread([from = decoder_->stdout_fd(), to = player_->stdin_fd()] {
            common::name_this_thread("baresip-pump");
            // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the
            // whole process; the loop relies on getting an error from write() instead.
            common::SigpipeGuard guard;
            char buf[16384];
            for (;;) {
                const ssize_t n = ::read(from, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                // A pipe may take less than was offered: if 4096 of 16384 bytes go through, the
                // next round writes the remaining 12288 from that offset.
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) return;
                    done += w;
                }
            }
        });
    }
    if (!decoder_ || !player_) {
        // Ended here directly, because end_music_processes() would lock the process mutex already
        // held. No pump exists on this path, as it needs both children.
        end_child(decoder_.get());
        end_child(player_.get());
        decoder_.reset();
        player_.reset();
        // A failed start leaves neither the microphone off the line nor the speaker muted.
        common::log("[baresip-adapter] SIP music could not start its decoder or player: " + path);
        command("ausrc", return_source());
        std::optional<double> prev;
        {
            std::lock_guard lk2(mu_);
            prev = std::exchange(music_prev_rx_, std::nullopt);
        }
        if (prev) set_volume("rx", *prev, true);
        return false;
    }
    common::log(std::string("[baresip-adapter] SIP music streaming started via ") + kMusicSource);
    return true;
}

void BaresipCallAudio::start_pending_music(const Command& command) {
    std::optional<std::string> path;
    {
        std::lock_guard lk(mu_);
        // Removed before starting, so one queued path is started at most once.
        path = std::exchange(pending_music_, std::nullopt);
    }
    if (path) start_music(*path, command, true);
}

void BaresipCallAudio::forget_pending_music() {
    std::lock_guard lk(mu_);
    pending_music_.reset();
}

void BaresipCallAudio::end_music_processes() {
    std::lock_guard lk(proc_mu_);
    // The children go first: the pump may be blocked reading from one or writing to the other, and
    // joining it while both live could wait for the rest of the track.
    end_child(decoder_.get());
    end_child(player_.get());
    if (pump_.joinable()) pump_.join();  // both ends are gone: the pump has seen EOF or EPIPE
    decoder_.reset();
    player_.reset();
}

// Prefers the source chosen by set_devices(), then the effective device, then the configured one;
// before set_devices() has run this gives "alsa,plughw:0".
std::string BaresipCallAudio::return_source() const {
    std::lock_guard lk(mu_);
    if (!current_source_.empty()) return current_source_;
    if (!effective_device_.empty()) return effective_device_;
    return configured_device_;
}

// Drops queued music, ends what is playing, returns the agent to its normal source and then
// restores the speaker. The result reports only whether the source switch was sent; the speaker
// level is restored either way.
bool BaresipCallAudio::stop_music(const Command& command) {
    forget_pending_music();
    if (!command) return false;
    end_music_processes();
    const std::string source = return_source();
    const bool sent = command("ausrc", source);
    std::optional<double> prev;
    {
        std::lock_guard lk(mu_);
        // Emptied as well as read, so the next music session saves the speaker level anew.
        prev = std::exchange(music_prev_rx_, std::nullopt);
    }
    if (prev) set_volume("rx", *prev, true);
    return sent;
}

std::optional<double> BaresipCallAudio::music_prev_rx_volume() const {
    std::lock_guard lk(mu_);
    return music_prev_rx_;
}

// Replaces the level that stop_music() will restore, without touching the muted speaker now.
void BaresipCallAudio::set_music_prev_rx_volume(double level) {
    std::lock_guard lk(mu_);
    music_prev_rx_ = level;
}

}  // namespace qiv::telephony
