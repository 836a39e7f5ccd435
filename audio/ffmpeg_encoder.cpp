/*
 * Builds the ffmpeg argument list for sending a file or stream as MP3 over RTP, and wraps the
 * started child behind the encoder handle. build_stream_ffmpeg_command checks the port, reads the
 * channel setting, picks a filter chain and leaves the output arguments to mp3_rtp_output_args;
 * start_ffmpeg_encoder then spawns the list. On Windows the chain can open an azmq channel, whose
 * port stream_azmq_port derives from the RTP port, so a later gain change can find it without
 * stored state. FfmpegProcess serialises access to the child with one mutex.
 */
#include "audio/ffmpeg_encoder.hpp"

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <sstream>

namespace qiv::audio {

std::string float_text(double v) {
    char buf[64];
    // to_chars gives the shortest text that reads back as the same double and ignores the locale,
    // so the decimal mark stays a point.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, ec == std::errc{} ? end : buf);
    // The "n" catches "nan" and "inf", and the "E" or "e" an exponent, none of which may get a
    // ".0" appended. 0.8 stays "0.8", while 1 becomes "1.0".
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

namespace {

using common::log;

// The number before any "#", trimmed; nullopt when it is not an integer.
std::optional<long long> port_number(const std::string& rtp_port) {
    // Without a "#", find gives npos and substr keeps the whole text. "601#3" leaves "601".
    const std::string head = common::trim(rtp_port.substr(0, rtp_port.find('#')));
    long long n = 0;
    const char* b = head.data();
    const char* e = head.data() + head.size();
    // from_chars does not accept a leading plus sign, so it is stepped over here.
    if (b != e && *b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, e, n);
    // The ptr check refuses trailing text such as "601x". A number too large for long long sets ec
    // and is refused as well.
    if (head.empty() || ec != std::errc{} || ptr != e) return std::nullopt;
    return n;
}

}  // namespace

EncoderPlatform EncoderPlatform::current() {
#ifdef _WIN32
    return {true};
#else
    return {false};
#endif
}

std::pair<std::string, std::string> rtp_audio_channels(const std::filesystem::path& install_root) {
    const std::pair<std::string, std::string> mono{"1", "192k"};
    auto text = runtime::read_settings_text(install_root / "Support");
    if (!text) return mono;
    auto doc = common::parse_json(*text);
    if (!doc || !doc->is_object()) return mono;
    auto it = doc->find("rtp_audio_channels");
    if (it == doc->end()) return mono;
    bool stereo = false;
    // The setting may be the number 2 or the text "2". Another type or value leaves stereo false
    // and gives mono.
    if (it->is_number_integer())
        stereo = it->get<long long>() == 2;
    else if (it->is_string())
        stereo = common::trim(it->get<std::string>()) == "2";
    return stereo ? std::pair<std::string, std::string>{"2", "256k"} : mono;
}

int stream_azmq_port(const std::string& rtp_port) {
    auto n = port_number(rtp_port);
    if (!n) return 5900;
    // The remainder takes the sign of the dividend in C++, so a negative one is moved up into
    // 0..199. 601 gives 1 and port 5901; -1 gives 199 and port 6099.
    long long m = *n % 200;
    if (m < 0) m += 200;
    return 5900 + static_cast<int>(m);
}

bool ffmpeg_supports_azmq(const std::string& program) {
    static std::mutex mu;
    static std::map<std::string, bool> cache;
    {
        // The lock covers the cache lookup but not the probe, which may take up to 15 seconds. Two
        // first callers may therefore both probe, and each stores its own result.
        std::lock_guard lock(mu);
        if (auto it = cache.find(program); it != cache.end()) return it->second;
    }
    common::RunOptions opts;
    opts.timeout = std::chrono::seconds(15);
    auto r = common::run({program, "-hide_banner", "-filters"}, opts);
    bool found = false;
    if (!r.started || r.timed_out) {
        log("Could not probe FFmpeg filters (" + program + "): " +
            (r.timed_out     ? std::string("timed out")
             : r.err.empty() ? std::string("could not run")
                             : r.err));
    } else {
        std::istringstream lines(r.out);
        std::string line;
        while (!found && std::getline(lines, line)) {
            std::istringstream words(line);
            std::string first, second;
            // A filter row has its flags first and its name second. Comparing the whole second
            // word keeps a row that merely mentions azmq in its description from matching.
            found = (words >> first >> second) && second == "azmq";
        }
        if (!found)
            log("FFmpeg at '" + program +
                "' has no azmq filter - RTP volume changes will restart the encoder (brief audio gap). Use a "
                "build with --enable-libzmq.");
    }
    // A probe that failed or timed out is stored as false too, so it is not repeated during the
    // life of the process.
    std::lock_guard lock(mu);
    cache[program] = found;
    return found;
}

std::optional<std::vector<std::string>> build_stream_ffmpeg_command(const StreamEncoderInput& info,
                                                                    const FfmpegCommandContext& ctx) {
    // The port goes into ffmpeg's output URL: only a port number may, so no text can add URL
    // options (ttl, localaddr) or change the destination.
    auto port = port_number(info.rtp_port);
    if (!port || *port < 1 || *port > 65535) {
        log("⚠️ Not a port for the encoder: " + info.rtp_port);
        return std::nullopt;
    }
    const bool windows = ctx.platform.windows;
    const auto [channels, bitrate] = rtp_audio_channels(ctx.install_root);
    const bool remote = info.file_path.starts_with("http://") || info.file_path.starts_with("https://");

    std::vector<std::string> cmd{"ffmpeg"};
    // -re reads the input at its own playing speed. Without it a local file would be sent as fast
    // as it can be encoded; a URL is left to the pace of its server.
    if (!remote) cmd.push_back("-re");
    // Placed before -i, -ss seeks in the input instead of decoding and discarding up to the
    // position. The cast drops fractions, so 12.9 becomes 12.
    if (info.file_start_offset > 0)
        cmd.insert(cmd.end(), {"-ss", std::to_string(static_cast<long long>(info.file_start_offset))});
    cmd.insert(cmd.end(), {"-i", info.file_path});

    Mp3RtpOutput out{.port = std::to_string(*port),
                     .channels = channels,
                     .bitrate = bitrate,
                     .bufsize = windows ? "512k" : bitrate};
    const std::string gain = float_text(info.volume / 100.0);
    out.filter = "volume=" + gain;
    if (windows) {
        // The probe runs on Windows only, since no other platform puts azmq into the filter chain
        // here.
        const bool azmq = ctx.supports_azmq ? ctx.supports_azmq() : ffmpeg_supports_azmq("ffmpeg");
        // The escaped colons keep the filter parser from reading the address as further options.
        // The port matches the one set_stream_volume_live computes: RTP port 601 binds 5901.
        // "@vol" names the volume filter's instance.
        if (azmq)
            out.filter = "aresample=async=1:first_pts=0,azmq=bind_address='tcp\\://127.0.0.1\\:" +
                         std::to_string(stream_azmq_port(info.rtp_port)) + "',volume@vol=" + gain;
    }
    // The wildcard and loopback addresses do not name an interface that leads to the network, so
    // they leave local_address unset.
    if (windows && ctx.multicast_local_ip && !ctx.multicast_local_ip->empty() &&
        *ctx.multicast_local_ip != "0.0.0.0" && *ctx.multicast_local_ip != "127.0.0.1")
        out.local_address = *ctx.multicast_local_ip;
    for (auto& a : mp3_rtp_output_args(out)) cmd.push_back(std::move(a));
    if (windows) cmd.insert(cmd.end(), {"-flush_packets", "0", "-max_delay", "500000"});
    return cmd;
}

// ---------------------------------------------------------------------------------------------

FfmpegProcess::FfmpegProcess(std::unique_ptr<common::Child> child) : child_(std::move(child)) {}

FfmpegProcess::~FfmpegProcess() = default;  // Child's destructor ends and reaps a running group

std::optional<int> FfmpegProcess::poll() {
    std::lock_guard lock(mu_);
    return child_->poll();
}

void FfmpegProcess::terminate() {
    std::lock_guard lock(mu_);
    child_->terminate();
}

void FfmpegProcess::kill() {
    std::lock_guard lock(mu_);
    child_->kill();
}

std::optional<int> FfmpegProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
    using namespace std::chrono;
    // Without a time-out the deadline is the clock's maximum, so the loop ends only when the child
    // does.
    const auto deadline = timeout ? steady_clock::now() + *timeout : steady_clock::time_point::max();
    // Short slices so that poll() from other threads is never held up for long.
    while (true) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        // Once the deadline has passed, the remaining time is negative and is clamped to 0, which
        // still asks the child one last time before giving up.
        const auto slice = std::clamp(left, milliseconds(0), milliseconds(50));
        {
            std::lock_guard lock(mu_);
            if (auto rc = child_->wait(slice)) return rc;
        }
        if (steady_clock::now() >= deadline) return std::nullopt;
    }
}

std::optional<int> FfmpegProcess::returncode() const {
    std::lock_guard lock(mu_);
    return child_->returncode();
}

std::optional<pid_t> FfmpegProcess::pid() const {
    std::lock_guard lock(mu_);
    return child_->pid();
}

std::unique_ptr<FfmpegProcess> start_ffmpeg_encoder(const std::vector<std::string>& argv) {
    auto child = common::Child::spawn(argv);
    if (!child) {
        log("❌ Could not start ffmpeg encoder");
        return nullptr;
    }
    return std::make_unique<FfmpegProcess>(std::move(child));
}

}  // namespace qiv::audio
