/*
 * Records a few seconds from the microphone with an external program and returns them as a WAV in
 * memory. The constructor looks for the recorders once; record_seconds() prefers PulseAudio over
 * ALSA, refuses empty or too quiet audio and adds the header. Failures are thrown as
 * MicCaptureError, whose text is a short code.
 */
#include "automation/voice_audio.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "common/log.hpp"
#include "common/proc.hpp"

namespace qiv::automation {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Looks beyond the PATH as well, since a service may run with a short one. Empty means not found.
std::string find_recorder(const std::string& name) {
    if (auto path = common::which(name)) return *path;
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Lowest byte first, as WAV requires: 1000 in two bytes gives E8 03.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads what the child writes until `until`; false once its output closed.
bool drain(int fd, std::string& out, Clock::time_point until) {
    char buf[16384];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        pollfd p{fd, POLLIN, 0};
        // Sleeps at most 200 ms at a time; a timeout or an interrupting signal just goes back to
        // the clock check.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        const auto got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes means the child closed its output.
        if (got <= 0) return false;
        out.append(buf, static_cast<std::size_t>(got));
    }
}

void log_exit(const std::optional<int>& rc) {
    // Ended by our own SIGTERM or SIGKILL is the normal end of a timed recording.
    if (rc && *rc != 0 && *rc != -15 && *rc != -9)
        common::log("capture stderr: exit status " + std::to_string(*rc));
}

}  // namespace

// Root mean square of 16-bit little-endian samples: 300 and -400 give about 353.6. An odd last
// byte is ignored, and no samples give 0.
double pcm_rms(std::string_view pcm) {
    const std::size_t samples = pcm.size() / 2;
    if (samples == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        // Unsigned first, or a low byte of 0x80 and above would be sign-extended and overwrite the
        // high byte.
        const auto lo = static_cast<unsigned char>(pcm[2 * i]);
        const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        sum += static_cast<double>(v) * v;
    }
    return std::sqrt(sum / static_cast<double>(samples));
}

std::string wav_from_pcm(std::string_view pcm, int sample_rate) {
    std::string out = "RIFF";
    // The size leaves out the first 8 bytes of the 44-byte header, hence 36: for 32000 bytes of
    // audio it is 32036.
    put_le(out, static_cast<std::uint32_t>(36 + pcm.size()), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // mono
    put_le(out, static_cast<std::uint32_t>(sample_rate), 4);
    // Bytes per second, at 2 bytes per mono sample; the next two fields are the bytes per sample
    // and the bits per sample.
    put_le(out, static_cast<std::uint32_t>(sample_rate * 2), 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, static_cast<std::uint32_t>(pcm.size()), 4);
    out.append(pcm);
    return out;
}

MicCapture::MicCapture() {
    pulse_ = find_recorder("parec");
    if (pulse_.empty()) {
        // pacat plays by default, so the flag makes record_pulse() add --record. backend_name()
        // reports "parec" for both.
        pulse_ = find_recorder("pacat");
        pulse_is_pacat_ = !pulse_.empty();
    }
    alsa_ = find_recorder("arecord");
}

std::string MicCapture::backend_name() const {
    if (!pulse_.empty()) return "parec";
    if (!alsa_.empty()) return "arecord";
    return "none";
}

std::string MicCapture::record_seconds(int seconds, double min_rms) const {
    if (seconds == 0) seconds = 5;
    // Keeps a cycle short whatever the settings say: 40 becomes 15 and -3 becomes 1.
    seconds = std::clamp(seconds, 1, 15);
    std::string pcm;
    if (!pulse_.empty())
        pcm = record_pulse(seconds);
    else if (!alsa_.empty())
        pcm = record_alsa(seconds);
    else
        throw MicCaptureError("no_capture_backend");
    if (pcm.empty()) throw MicCaptureError("no_audio_data");
    if (pcm_rms(pcm) < min_rms) throw MicCaptureError("audio_too_quiet");
    return wav_from_pcm(pcm, kSampleRate);
}

std::string MicCapture::record_pulse(int seconds) const {
    std::vector<std::string> argv = {pulse_};
    if (pulse_is_pacat_) argv.push_back("--record");
    argv.insert(argv.end(), {"--format=s16le", "--rate=" + std::to_string(kSampleRate), "--channels=1",
                             "--latency-msec=50"});
    common::Child::Options o;
    o.pipe_stdout = true;
    auto child = common::Child::spawn(argv, o);
    if (!child) throw MicCaptureError("capture_start_failed: " + pulse_);
    std::string pcm;
    try {
        // parec has no duration of its own and is stopped at the deadline. The second read
        // collects what it still writes while ending. If the output closed early, there is nothing
        // to stop or collect.
        if (drain(child->stdout_fd(), pcm, Clock::now() + std::chrono::seconds(seconds))) {
            child->terminate();
            drain(child->stdout_fd(), pcm, Clock::now() + 2s);
        }
        // A child still running is killed, and the wait below then collects its exit status.
        if (!child->wait(0ms)) child->kill();
        log_exit(child->wait(2s));
    } catch (const std::exception& e) {
        child->kill();
        throw MicCaptureError(std::string("capture_failed: ") + e.what());
    }
    return pcm;
}

std::string MicCapture::record_alsa(int seconds) const {
    common::RunOptions o;
    // arecord ends by itself after -d seconds; the 3 s on top cover its start and end, so 5 s may
    // take up to 8.
    o.timeout = std::chrono::seconds(seconds + 3);
    const auto r = common::run({alsa_, "-q", "-f", "S16_LE", "-r", std::to_string(kSampleRate), "-c", "1",
                                "-d", std::to_string(seconds)},
                               o);
    if (!r.started) throw MicCaptureError("capture_start_failed: " + r.err);
    if (r.timed_out) throw MicCaptureError("capture_timeout");
    // A bad exit is only logged; record_seconds() judges the audio that did arrive.
    if (r.exit_code != 0 && r.term_signal != 15 && r.term_signal != 9)
        common::log("capture stderr: " + r.err.substr(0, 200));
    return r.out;
}

}  // namespace qiv::automation
