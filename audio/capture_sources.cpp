/*
 * Turns live sound sources into an ffmpeg command that sends MP3 over RTP, and works out which
 * local address the multicast should leave by. On PulseAudio, setup_pulseaudio_loopback finds or
 * loads a null sink, moves browser streams into it and starts a worker thread that repeats the
 * move for a limited time; the monitor name it returns can serve as ffmpeg's input. On Windows the
 * input is a DirectShow device picked from ffmpeg's own listing. One mutex covers the module id
 * and the window state shared with the worker. Unloading the sink is a separate call that the
 * destructor does not make.
 */
#include "audio/capture_sources.hpp"
#include "common/json.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "audio/ffmpeg_encoder.hpp"
#include "audio/rtp_output.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"

namespace qiv::audio {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

bool contains_any(std::string_view lower, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
}

bool pactl_missing(const common::RunResult& r) {
    if (r.started) return false;
    common::log("Error: 'pactl' command not found (install pulseaudio-utils or pipewire-pulse).");
    return true;
}

std::optional<std::string> usable_ip(std::optional<std::string> ip) {
    if (!ip || ip->empty() || *ip == "0.0.0.0" || *ip == "127.0.0.1") return std::nullopt;
    return ip;
}

bool is_dotted_quad(const std::string& text) {
    const auto parts = common::split(text, '.');
    if (parts.size() != 4) return false;
    for (const auto& p : parts) {
        int v = -1;
        const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        // from_chars stops at the first character it cannot use, so the end check is what rejects
        // "12x"; the range check rejects 300.
        if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 255) return false;
    }
    return true;
}

std::string text_value(const ordered_json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

// ---- pactl ----

common::RunResult run_pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunOptions opts;
    opts.timeout = 3s;
    opts.extra_env["LC_ALL"] = "C";
    return common::run(argv, opts);
}

// Reads line by line with a little state: an unindented line with " #" opens a block, indented
// lines belong to the latest block, and in_properties says whether " = " lines count as
// properties. "Sink Input #12" gives kind "Sink Input" and id "12". A repeated key keeps its last
// value.
std::vector<PactlBlock> parse_pactl_list(std::string_view text) {
    std::vector<PactlBlock> blocks;
    bool in_properties = false;
    for (const auto& raw : common::split(text, '\n')) {
        std::string line = raw;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] != ' ' && line[0] != '\t') {
            const auto hash = line.find(" #");
            if (hash == std::string::npos) continue;
            blocks.push_back(
                {line.substr(0, hash), common::trim(line.substr(hash + 2)), {}, {}, line + "\n"});
            in_properties = false;
            continue;
        }
        if (blocks.empty()) continue;
        blocks.back().text += line + "\n";
        const std::string body = common::trim(line);
        if (body == "Properties:") {
            in_properties = true;
            continue;
        }
        const auto eq = body.find(" = ");
        const auto colon = body.find(':');
        // The earlier separator decides. In media.name = "Live: Jazz" the " = " comes before the
        // colon, so the line is a property and its value keeps the colon. "Formats:" has only a
        // colon, so it becomes a field and ends the property section.
        if (in_properties && eq != std::string::npos && (colon == std::string::npos || eq < colon)) {
            std::string value = common::trim(body.substr(eq + 3));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            blocks.back().properties[common::trim(body.substr(0, eq))] = value;
        } else if (colon != std::string::npos) {
            in_properties = false;
            blocks.back().fields[common::trim(body.substr(0, colon))] = common::trim(body.substr(colon + 1));
        }
    }
    return blocks;
}

std::vector<std::vector<std::string>> parse_pactl_short(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : common::split(text, '\n')) {
        if (common::trim(line).empty()) continue;
        auto cols = common::split(line, '\t');
        for (auto& c : cols) c = common::trim(c);
        rows.push_back(std::move(cols));
    }
    return rows;
}

bool is_browser_application(std::string_view application_name) {
    return contains_any(common::to_lower(application_name),
                        {"chromium", "chrome", "google chrome", "firefox", "microsoft edge", "brave",
                         "electron", "webkit", "cef"});
}

// ---- the online-music sink ----

OnlineMusicSink::OnlineMusicSink(std::shared_ptr<common::Clock> clock)
    : clock_(clock ? std::move(clock) : common::system_clock()) {}

// The worker uses this object's members, so it has to finish before they are destroyed; a routing
// pass in progress completes first.
OnlineMusicSink::~OnlineMusicSink() {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
}

bool OnlineMusicSink::check_existing_null_sink(const std::string& name) {
    const auto r = run_pactl({"list", "sinks", "short"});
    if (pactl_missing(r) || !r.ok()) return false;
    for (const auto& cols : parse_pactl_short(r.out))
        if (cols.size() > 1 && cols[1] == name) return true;
    return false;
}

std::optional<std::string> OnlineMusicSink::setup_pulseaudio_loopback() {
    const std::string sink = kOnlineMusicSink;
    if (!check_existing_null_sink(sink)) {
        const auto r = run_pactl({"load-module", "module-null-sink", "sink_name=" + sink,
                                  "sink_properties=device.description=" + sink});
        if (pactl_missing(r)) return std::nullopt;
        if (!r.ok()) {
            common::log("⚠️ Failed to load module-null-sink: " +
                        common::trim(r.err.empty() ? (r.timed_out ? "timed out" : r.out) : r.err));
            return std::nullopt;
        }
        const std::string index = common::trim(r.out);
        std::lock_guard lk(mu_);
        if (!index.empty()) null_sink_module_ = index;
    }
    // The first pass catches streams that already play, the window those a browser opens shortly
    // after. Neither affects the return value, since a null sink's monitor can be captured while
    // silent.
    route_browser_to_virtualsink(sink);
    _start_online_sink_route_retry(sink, 8.0);
    return std::string(kOnlineMusicMonitor);
}

std::optional<std::string> OnlineMusicSink::_get_console_hw_sink() {
    const auto r = run_pactl({"list", "sinks", "short"});
    if (r.ok()) {
        for (const auto& cols : parse_pactl_short(r.out)) {
            if (cols.size() < 2) continue;
            const std::string lower = common::to_lower(cols[1]);
            if (!contains_any(lower, {"virtualsink", "qivonlinemusicsink", "bluez", "null"})) return cols[1];
        }
    }
    const auto d = run_pactl({"get-default-sink"});
    if (d.ok() && !common::trim(d.out).empty()) return common::trim(d.out);
    return std::nullopt;
}

std::optional<std::string> OnlineMusicSink::_get_pulse_sink_index(const std::string& name) {
    const auto r = run_pactl({"list", "sinks", "short"});
    if (!r.ok()) return std::nullopt;
    for (const auto& cols : parse_pactl_short(r.out))
        if (cols.size() > 1 && cols[1] == name) return cols[0];
    return std::nullopt;
}

bool OnlineMusicSink::route_browser_to_virtualsink(const std::string& sink) {
    const auto r = run_pactl({"list", "sink-inputs"});
    if (pactl_missing(r)) return false;
    if (!r.ok()) {
        common::log("⚠️ Listing sink inputs failed: " + common::trim(r.err));
        return false;
    }
    // Stream blocks report their sink as an index, so the name is translated once before the loop.
    // Without an index on_sink stays false: browser streams are still moved, by name, and other
    // streams are left alone.
    const auto sink_index = _get_pulse_sink_index(sink);
    std::optional<std::string> hw;
    bool hw_known = false;
    bool moved = false;
    for (const auto& block : parse_pactl_list(r.out)) {
        if (block.kind != "Sink Input" || block.id.empty()) continue;
        const auto app = block.properties.find("application.name");
        const bool browser = app != block.properties.end() && is_browser_application(app->second);
        const auto on = block.fields.find("Sink");
        const bool on_sink = on != block.fields.end() && sink_index && on->second == *sink_index;
        // Keeps the sink for browsers in both directions. With sink index 3, a browser on "Sink:
        // 3" is skipped, a browser on "Sink: 0" is moved in, and a music player on 3 is sent out
        // to the hardware sink.
        if (browser) {
            if (on_sink) continue;
            if (run_pactl({"move-sink-input", block.id, sink}).ok()) moved = true;
        } else if (on_sink) {
            // Looked up at the first stream to send out, then reused for the pass. hw_known is
            // separate from hw so that a lookup that found nothing is not repeated.
            if (!hw_known) {
                hw = _get_console_hw_sink();
                hw_known = true;
            }
            run_pactl({"move-sink-input", block.id, hw.value_or("@DEFAULT_SINK@")});
        }
    }
    return moved;
}

// A worker that is still looping reads the new deadline, so repeated calls share one thread. The
// deadline is replaced, not added to, hence a shorter window_sec can also bring the end forward.
void OnlineMusicSink::_start_online_sink_route_retry(const std::string& sink, double window_sec) {
    std::lock_guard lk(mu_);
    route_retry_until_ = clock_->wall_seconds() + window_sec;
    if (window_running_) return;
    window_running_ = true;
    ++windows_started_;
    // A finished thread stays joinable until joined. Joining with mu_ held cannot deadlock here:
    // window_running_ was false, and the worker clears that flag in its last locked section, so it
    // no longer waits for the mutex.
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    worker_ = std::jthread([this, sink](std::stop_token st) {
        common::name_this_thread("capture-window");
        run_window(st, sink);
    });
}

void OnlineMusicSink::run_window(std::stop_token st, std::string sink) {
    // Sleeps first because setup has just made a pass. An 8 s window that is not extended
    // therefore allows about 15 more at most, fewer as pactl takes time.
    while (clock_->sleep_for(500ms, st)) {
        {
            std::lock_guard lk(mu_);
            if (clock_->wall_seconds() >= route_retry_until_) break;
        }
        // An exception leaving a thread function would end the process through std::terminate, so
        // a failed pass is logged and the next tick tries again.
        try {
            route_browser_to_virtualsink(sink);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Browser routing failed: ") + e.what());
        }
    }
    std::lock_guard lk(mu_);
    window_running_ = false;
}

void OnlineMusicSink::cleanup_pulseaudio_loopback() {
    std::optional<std::string> module;
    {
        std::lock_guard lk(mu_);
        // Takes the id out under the lock and runs pactl after releasing it; a second call then
        // finds nothing to unload. The reset is needed because a moved-from optional still counts
        // as holding a value.
        module = std::move(null_sink_module_);
        null_sink_module_.reset();
    }
    if (!module) return;
    const auto r = run_pactl({"unload-module", *module});
    if (!r.ok()) common::log("⚠️ Failed to unload module " + *module + ": " + common::trim(r.err));
}

std::optional<std::string> OnlineMusicSink::null_sink_module() const {
    std::lock_guard lk(mu_);
    return null_sink_module_;
}

double OnlineMusicSink::route_retry_until() const {
    std::lock_guard lk(mu_);
    return route_retry_until_;
}

int OnlineMusicSink::route_windows_started() const {
    std::lock_guard lk(mu_);
    return windows_started_;
}

// ---- ffmpeg arguments ----

int _online_azmq_port(const std::string& target) {
    const std::string head = common::trim(target.substr(0, target.find('#')));
    long long n = 0;
    const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), n);
    if (head.empty() || ec != std::errc() || end != head.data() + head.size()) return 5680;
    // C++'s % keeps the sign, so 200 is added to bring negatives into range: "205#7" gives 5 and
    // port 5685, "-3" gives 197 and port 5877. Results span 5680 to 5879, and targets 200 apart
    // share a port.
    return 5680 + static_cast<int>(((n % 200) + 200) % 200);
}

// Input options come first, then the filter and RTP output, because ffmpeg applies options to the
// next input or output named. The source callbacks run during this call, and a missing one counts
// as having found nothing. Without a source it throws before the output part is built.
std::vector<std::string> get_ffmpeg_command(const std::string& ffmpeg_path, const std::string& port,
                                            double volume, const CaptureInputs& in) {
    char gain[32];
    // Volume is a percentage and the filter wants a factor: 80 becomes "0.8".
    std::snprintf(gain, sizeof gain, "%g", volume / 100.0);
    std::vector<std::string> argv{ffmpeg_path};
    if (in.windows) {
        const auto device = in.windows_device ? in.windows_device(in.bluetooth) : std::nullopt;
        if (!device)
            throw CaptureSourceError(
                "No audio device found - for Bluetooth enable a BT input; else install "
                "Virtual Audio Cable");
        argv.insert(argv.end(), {"-f", "dshow", "-audio_buffer_size", "200", "-thread_queue_size", "4096",
                                 "-i", "audio=" + *device});
    } else {
        std::optional<std::string> source;
        if (in.bluetooth) {
            source = in.bluetooth_source ? in.bluetooth_source() : std::nullopt;
            if (!source)
                throw CaptureSourceError(
                    "Bluetooth PulseAudio source not found - pair/connect a device and try "
                    "again");
        } else {
            source = in.online_source ? in.online_source() : std::nullopt;
            if (!source) throw CaptureSourceError("PulseAudio loopback could not be set up");
        }
        argv.insert(argv.end(),
                    {"-f", "pulse", "-fragment_size", "8192", "-thread_queue_size", "4096", "-i", *source});
    }
    const auto [channels, bitrate] = rtp_audio_channels(in.install_root);
    Mp3RtpOutput out{.port = port, .channels = channels, .bitrate = bitrate};
    out.filter = std::string("volume=") + gain;
    if (in.windows && in.supports_azmq && in.supports_azmq()) {
        // Colons separate filter options in ffmpeg, so those inside the bind address are escaped;
        // port value 105 binds 5785 on the loopback interface. The volume filter gets the instance
        // name vol so that commands arriving on that socket can address it while ffmpeg runs.
        out.filter = "aresample=async=1:first_pts=0,azmq=bind_address='tcp\\://127.0.0.1\\:" +
                     std::to_string(_online_azmq_port(port)) + "',volume@vol=" + gain;
    }
    if (in.windows && in.multicast_ip) {
        if (auto ip = usable_ip(in.multicast_ip())) out.local_address = *ip;
    }
    for (auto& a : mp3_rtp_output_args(out)) argv.push_back(std::move(a));
    return argv;
}

// Takes the text between the first two quotes of lines marked "(audio)". With Bluetooth preferred,
// only a matching Bluetooth device will do; otherwise loopback-style inputs are tried before
// virtual cables. When no rule matches, nothing is returned, instead of some ordinary microphone.
std::optional<std::string> choose_dshow_device(std::string_view listing, bool prefer_bluetooth) {
    std::vector<std::string> names;
    for (const auto& line : common::split(listing, '\n')) {
        if (line.find("(audio)") == std::string::npos) continue;
        const auto a = line.find('"');
        const auto b = a == std::string::npos ? a : line.find('"', a + 1);
        if (b != std::string::npos) names.push_back(line.substr(a + 1, b - a - 1));
    }
    if (prefer_bluetooth) {
        for (const auto& n : names) {
            const std::string l = common::to_lower(n);
            // Hands-free and headset entries belong to the Bluetooth call profiles, which carry
            // voice-quality sound, so they are passed over even when nothing else matches.
            if (l.find("bluetooth") != std::string::npos &&
                !contains_any(l, {"hands-free", "handsfree", "headset", "hfp", "hsp", "microphone", "mic"}))
                return n;
        }
        return std::nullopt;
    }
    const auto loopback = [](const std::string& l) {
        return contains_any(l, {"stereo mix", "what u hear", "wave out mix", "wave-out", "rec. playback",
                                "recording playback", "mixage stéréo", "mixagem estéreo", "mezcla estéreo",
                                "stereomix", "mix de stereo", "virtual-audio-capturer", "loopback"});
    };
    for (const auto& n : names)
        if (loopback(common::to_lower(n))) return n;
    std::vector<std::string> cables;
    for (const auto& n : names) {
        const std::string l = common::to_lower(n);
        if (contains_any(l, {"cable output", "virtual audio cable", "vb-audio virtual cable",
                             "vb-audio cable", "voicemeeter output", "voicemeeter vaio", "voicemeeter aux",
                             "virtual cable", "line 1", "line 2", "line 3", "cable input"}))
            cables.push_back(n);
    }
    std::stable_sort(cables.begin(), cables.end(), [](const std::string& a, const std::string& b) {
        const bool ao = common::to_lower(a).find("cable output") != std::string::npos;
        const bool bo = common::to_lower(b).find("cable output") != std::string::npos;
        return ao && !bo;
    });
    if (cables.empty()) return std::nullopt;
    return cables.front();
}

std::optional<std::string> get_windows_audio_device(const std::string& ffmpeg_path, bool prefer_bluetooth) {
    common::RunOptions opts;
    opts.timeout = 10s;
    const auto r = common::run(
        {ffmpeg_path, "-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"}, opts);
    // ffmpeg prints this listing to stderr and then exits with an error, because the input "dummy"
    // cannot be opened. Hence r.err is parsed and the exit code is not tested.
    if (!r.started) return std::nullopt;
    return choose_dshow_device(r.err, prefer_bluetooth);
}

// ---- multicast interface ----

std::optional<std::string> _multicast_ip_for_peer(const std::string& peer) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (::inet_pton(AF_INET, peer.c_str(), &to.sin_addr) != 1) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting a datagram socket makes the kernel choose a route and bind the matching local
    // address, which getsockname then reads. If either call fails, out stays empty and the socket
    // is still closed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char buf[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
    }
    ::close(fd);
    return usable_ip(out);
}

namespace {

// Turns an exception into no answer so that the caller can go on to its next candidate. The filter
// also covers an injected ip_for_peer that returns loopback.
std::optional<std::string> towards(const MulticastIpInputs& in, const std::string& peer) {
    try {
        return usable_ip(in.ip_for_peer ? in.ip_for_peer(peer) : _multicast_ip_for_peer(peer));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Each speaker with a valid address votes for the local address that reaches it: answers A, B, B
// give B. Malformed rows and speakers without a route are skipped, so one bad entry does not spoil
// the result.
std::optional<std::string> _multicast_ip_from_speakers(const MulticastIpInputs& in) {
    const auto text = common::read_file(in.speakers_file);
    if (!text) return std::nullopt;
    const auto rows = common::parse_json(*text).value_or(ordered_json());
    if (!rows.is_array()) return std::nullopt;
    std::vector<std::pair<std::string, int>> counts;  // in first-seen order
    for (const auto& row : rows) {
        if (!row.is_array() || row.size() < 2) continue;
        const std::string ip = common::trim(text_value(row[1]));
        if (!is_dotted_quad(ip) || ip == "0.0.0.0" || ip == "127.0.0.1") continue;
        const auto local = towards(in, ip);
        if (!local) continue;
        auto it =
            std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == *local; });
        if (it == counts.end()) {
            counts.emplace_back(*local, 1);
        } else {
            ++it->second;
        }
    }
    std::optional<std::string> best;
    int best_count = 0;
    for (const auto& [ip, n] : counts) {
        // Strictly greater keeps the earlier address on a tie, which is why the counts sit in a
        // vector and not in a sorted map.
        if (n > best_count) {
            best = ip;
            best_count = n;
        }
    }
    return best;
}

// Tries its rules in a fixed order and returns at the first answer: configured address, speaker
// vote, broker, sip_account, console address, public peer. The configured and console addresses
// are returned without a route lookup; the others depend on one.
std::optional<std::string> _get_multicast_local_ip(const MulticastIpInputs& in) {
    const ordered_json empty = ordered_json::object();
    const ordered_json& set = in.settings && in.settings->is_object() ? *in.settings : empty;
    if (auto it = set.find("rtp_local_ip"); it != set.end()) {
        const std::string ip = common::trim(text_value(*it));
        if (!ip.empty() && ip != "0.0.0.0") return ip;
    }
    if (auto ip = _multicast_ip_from_speakers(in)) return ip;
    const std::string broker = common::trim(in.mqtt_server);
    // A broker on this machine says nothing about the outward interface, so loopback names are
    // skipped.
    if (!broker.empty() && broker != "localhost" && broker != "127.0.0.1" && broker != "::1") {
        if (auto ip = towards(in, broker)) return ip;
    }
    if (auto it = set.find("sip_account"); it != set.end()) {
        std::string sip;
        if (it->is_array() && !it->empty()) sip = text_value((*it)[0]);
        if (it->is_string()) sip = it->get<std::string>();
        sip = common::trim(sip);
        if (!sip.empty()) {
            if (auto ip = towards(in, sip)) return ip;
        }
    }
    if (in.console_ip && is_dotted_quad(*in.console_ip) && *in.console_ip != "0.0.0.0") return in.console_ip;
    return towards(in, in.public_peer);
}

}  // namespace qiv::audio
