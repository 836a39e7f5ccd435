#include "telephony/baresip_engine.hpp"
#include "common/exception_text.hpp"
#include "common/json.hpp"
#include "common/thread_name.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "telephony/sip_account_fields.hpp"

namespace qiv::telephony {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::string with_so(const std::string& name) {
    return name.size() > 3 && name.ends_with(".so") ? name : name + ".so";
}

// Text of a JSON member, empty when missing; non-text values as their JSON.
std::string member_text(const ordered_json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

template <typename F, typename... A>
void guarded(const F& fn, A&&... args) {
    if (!fn) return;
    try {
        fn(std::forward<A>(args)...);
    } catch (...) {
        // A callback's failure must not end the reader.
        common::log("[baresip] callback failed: " + common::current_exception_text());
    }
}

std::string codec_entry(const std::string& name) {
    static const std::pair<const char*, const char*> table[] = {
        {"OPUS", "opus/48000/2"}, {"G722", "G722/16000/1"},   {"PCMU", "PCMU/8000/1"},
        {"PCMA", "PCMA/8000/1"},  {"G726", "G726-32/8000/1"}, {"GSM", "GSM/8000/1"},
    };
    const std::string up = common::to_upper(common::trim(name));
    for (const auto& [k, v] : table)
        if (up == k) return v;
    return {};
}

// Values that go into baresip's line-based files: a control byte would start a new setting.
bool clean_value(const std::string& v) {
    return !common::contains_control(v);
}

// User and server sit inside "<sip:USER@DOMAIN>" and before ";" parameters.
bool clean_uri_part(const std::string& v) {
    return clean_value(v) && v.find_first_of("<>;,\" \t") == std::string::npos;
}

std::string default_device(const std::string& module) {
    return module == "alsa" ? "default" : "";
}

std::string format_fps(double fps) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", fps);
    return buf;
}

}  // namespace

const std::vector<std::string>& baresip_default_module_dirs() {
    static const std::vector<std::string> dirs{
        "/usr/lib/baresip/modules", "/usr/lib/aarch64-linux-gnu/baresip/modules",
        "/usr/lib/arm-linux-gnueabihf/baresip/modules", "/usr/lib/x86_64-linux-gnu/baresip/modules",
        "/usr/local/lib/baresip/modules"};
    return dirs;
}

std::optional<std::string> baresip_binary() {
    if (const auto env = common::env_get("QIV_BARESIP_BIN"); env && !env->empty()) {
        std::error_code ec;
        if (fs::is_regular_file(*env, ec)) return *env;
    }
    if (auto found = common::which("baresip")) return found;
    for (const char* c : {"/usr/bin/baresip", "/usr/local/bin/baresip"}) {
        std::error_code ec;
        if (fs::exists(c, ec)) return std::string(c);
    }
    return std::nullopt;
}

bool baresip_module_present(const std::string& name, const std::vector<std::string>& dirs) {
    const std::string file = with_so(name);
    for (const auto& d : dirs) {
        std::error_code ec;
        if (fs::exists(fs::path(d) / file, ec)) return true;
    }
    return false;
}

bool baresip_available(const std::vector<std::string>& dirs) {
    return baresip_binary().has_value() && baresip_module_present("ctrl_tcp", dirs);
}

bool is_single_planar_capture(const std::string& node) {
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    v4l2_capability cap{};
    const bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    ::close(fd);
    if (!ok) return false;
    const std::uint32_t caps = cap.device_caps != 0 ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

std::vector<std::string> video_device_nodes(const std::string& dir) {
    std::vector<std::string> nodes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 5 && n.starts_with("video") &&
            std::all_of(n.begin() + 5, n.end(), [](unsigned char c) { return std::isdigit(c); }))
            nodes.push_back(e.path().string());
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

ordered_json video_capabilities_record(const VideoCapabilities& caps) {
    return ordered_json{
        {"available", caps.available},     {"reason", caps.reason},     {"display", caps.display},
        {"source", caps.source},           {"codecs", caps.codecs},     {"devices", caps.devices},
        {"all_devices", caps.all_devices}, {"can_send", caps.can_send}, {"fakevideo", caps.fakevideo}};
}

VideoCapabilities video_capabilities(const std::vector<std::string>& dirs) {
    VideoCapabilities r;
    if (!baresip_binary()) {
        r.reason = "no_baresip";
        return r;
    }
    auto has = [&](const char* m) { return baresip_module_present(m, dirs); };
    if (has("x11"))
        r.display = "x11";
    else if (has("sdl") || has("sdl2"))
        r.display = "sdl";
    if (has("v4l2")) r.source = "v4l2";
    r.fakevideo = has("fakevideo");
    if (has("avcodec")) r.codecs.push_back("h264");
    for (const char* c : {"vp8", "vp9"})
        if (has(c)) r.codecs.push_back(c);
    for (const auto& n : video_device_nodes()) {
        r.all_devices.push_back(n);
        if (!r.source.empty() && is_single_planar_capture(n)) r.devices.push_back(n);
    }
    r.can_send = !r.devices.empty();
    if (r.codecs.empty()) {
        r.reason = "no_video_codec";
    } else if (r.display.empty()) {
        r.reason = "no_video_display";
    } else {
        r.available = true;
        if (!r.can_send) r.reason = r.fakevideo ? "send_fakevideo" : "receive_only";
    }
    return r;
}

bool baresip_flag(const ordered_json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        return s == "true" || s == "True";
    }
    return false;
}

std::string netstring(std::string_view payload) {
    return std::to_string(payload.size()) + ":" + std::string(payload) + ",";
}

std::vector<std::string> NetstringReader::feed(std::string_view bytes) {
    buf_.append(bytes);
    std::vector<std::string> out;
    for (;;) {
        const auto colon = buf_.find(':');
        if (colon == std::string::npos) break;
        const std::string_view head(buf_.data(), colon);
        if (head.empty() || head.size() > 9 ||
            !std::all_of(head.begin(), head.end(), [](unsigned char c) { return std::isdigit(c); })) {
            buf_.erase(0, colon + 1);  // not a length: resynchronise after this colon
            continue;
        }
        const std::size_t len = std::stoul(std::string(head));
        if (buf_.size() < colon + 1 + len + 1) break;
        out.push_back(buf_.substr(colon + 1, len));
        buf_.erase(0, colon + 1 + len + 1);
    }
    return out;
}

BaresipEngine::BaresipEngine(std::string config_dir, std::string ctrl_host, int ctrl_port,
                             std::vector<std::string> module_dirs)
    : config_dir_(std::move(config_dir)),
      ctrl_host_(std::move(ctrl_host)),
      ctrl_port_(ctrl_port),
      module_dirs_(std::move(module_dirs)) {}

BaresipEngine::~BaresipEngine() {
    stop();
    // Destroyed from a callback on a reader: no other thread is left to join that one.
    for (auto& t : retired_)
        if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
}

void BaresipEngine::set_callbacks(Callbacks cb) {
    std::lock_guard lk(mu_);
    cb_ = std::move(cb);
}

void BaresipEngine::set_video_display(const std::string& display, const std::string& xauthority) {
    std::lock_guard lk(mu_);
    video_display_ = display;
    video_xauthority_ = xauthority;
}

bool BaresipEngine::write_config(const BaresipAccountDesc& account, const BaresipOptions& options) {
    auto present = [&](const std::string& m) { return baresip_module_present(m, module_dirs_); };
    std::error_code ec;
    fs::create_directories(config_dir_, ec);
    if (!ec) fs::permissions(config_dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
        common::log("[baresip] cannot create config dir: " + ec.message());
        return false;
    }

    // Values that would change the meaning of the account line or add settings are refused.
    const std::string user = common::trim(account.username);
    const std::string server = common::trim(account.server);
    const std::string local_ip = common::trim(account.local_ip);
    std::string refused = sip_account_fault(server, user, account.password).value_or("");
    if (refused.empty() && !clean_uri_part(local_ip)) refused = "local_ip";
    if (refused.empty() && !clean_uri_part(account.answermode)) refused = "answermode";
    if (!refused.empty()) {
        common::log("[baresip] account " + refused + " refused: control characters or separators");
        return false;
    }

    std::vector<std::string> codecs;
    for (const auto& c : account.codecs) {
        const std::string e = codec_entry(c);
        if (!e.empty() && std::find(codecs.begin(), codecs.end(), e) == codecs.end()) codecs.push_back(e);
    }
    if (codecs.empty()) codecs = {"PCMU/8000/1", "PCMA/8000/1"};
    const std::string codec_list = common::join(codecs, ",");

    const std::string domain = !server.empty() ? server : !local_ip.empty() ? local_ip : "127.0.0.1";
    const int regint = account.regint.value_or(server.empty() ? 0 : 3600);
    std::string line = "<sip:" + user + "@" + domain + ">";
    // baresip asks for a password on its standard input for an auth_user without auth_pass,
    // and with none to read it drops the account: without a password there is no auth_user.
    if (!account.password.empty()) line += ";auth_pass=" + account.password + ";auth_user=" + user;
    line += ";regint=" + std::to_string(regint) + ";answermode=" + account.answermode +
            ";audio_codecs=" + codec_list + "\n";

    // Audio devices.
    std::vector<std::string> audio_modules = options.audio_modules;
    if (audio_modules.empty()) audio_modules = {"portaudio"};
    const std::string first_default = audio_modules.front() + "," + default_device(audio_modules.front());
    const std::string player = options.audio_player.empty() ? first_default : options.audio_player;
    const std::string source = options.audio_source.empty() ? first_default : options.audio_source;
    std::string alert = options.audio_alert;
    if (alert.empty())
        alert = (player.find("plughw") != std::string::npos || player.find("hw:") != std::string::npos)
                    ? "aubridge,alert"
                    : player;
    if (alert.find("aubridge") != std::string::npos &&
        std::find(audio_modules.begin(), audio_modules.end(), "aubridge") == audio_modules.end())
        audio_modules.push_back("aubridge");

    std::vector<std::string> checked{player, source, alert, options.video.device, options.video.size};
    for (const auto& v : options.module_paths) checked.push_back(v);
    for (const auto& v : audio_modules) checked.push_back(v);
    for (const auto& v : options.extra_modules) checked.push_back(v);
    for (const auto& v : checked) {
        if (!clean_value(v)) {
            common::log("[baresip] config value refused: control characters");
            return false;
        }
    }

    // Video.
    std::vector<std::pair<std::string, std::string>> video_lines;
    std::vector<std::string> video_modules;
    if (options.video.enabled) {
        const VideoCapabilities caps = video_capabilities(module_dirs_);
        if (!caps.available) {
            common::log("[baresip] video requested but unavailable (" + caps.reason + ") — audio only");
        } else {
            const std::string size = options.video.size.empty() ? "640x480" : options.video.size;
            const double fps = options.video.fps > 0 ? options.video.fps : 15;
            const int bitrate = options.video.bitrate > 0 ? options.video.bitrate : 512000;
            const std::string& dev = options.video.device;
            std::string camera;
            if (dev.starts_with("x11grab,")) {
                if (present("x11grab")) {
                    video_lines.emplace_back("video_source", dev);
                    video_modules.push_back("x11grab.so");
                } else if (present("avformat")) {
                    const std::string display = dev.substr(8);
                    const std::string stream = display.starts_with(":21") ? "sip_peer" : "sip_self";
                    video_lines.emplace_back("video_source", "avformat,rtsp://127.0.0.1:8554/" + stream);
                    video_lines.emplace_back("avformat_rtsp_transport", "udp");
                    video_modules.push_back("avformat.so");
                } else {
                    common::log("[baresip] neither x11grab.so nor avformat.so exists — no video source");
                }
            } else if (dev.find("://") != std::string::npos) {
                video_lines.emplace_back("video_source", "avformat," + dev);
                video_modules.push_back("avformat.so");
            } else if (caps.can_send) {
                camera = std::find(caps.devices.begin(), caps.devices.end(), dev) != caps.devices.end()
                             ? dev
                             : caps.devices.front();
                video_lines.emplace_back("video_source", caps.source + "," + camera);
                video_modules.push_back(caps.source + ".so");
            } else if (caps.fakevideo) {
                video_lines.emplace_back("video_source", "fakevideo,nil");
                video_modules.push_back("fakevideo.so");
            }
            video_lines.emplace_back("video_display", caps.display + ",nil");
            video_modules.push_back(caps.display + ".so");
            video_lines.emplace_back("video_size", size);
            video_lines.emplace_back("video_fps", format_fps(fps));
            video_lines.emplace_back("video_bitrate", std::to_string(bitrate));
            video_lines.emplace_back("videnc_format", "yuv420p");
            if (!camera.empty() && present("selfview")) {
                video_lines.emplace_back("video_selfview", "pip");
                video_modules.push_back("selfview.so");
            } else {
                video_lines.emplace_back("video_selfview", "");
            }
            if (present("avcodec")) video_modules.push_back("avcodec.so");
            if (present("vp8")) video_modules.push_back("vp8.so");
            if (present("avcodec")) {
                video_lines.emplace_back("avcodec_h264enc", "libx264");
                video_lines.emplace_back("avcodec_h264dec", "h264");
            }
        }
    }

    // Modules, each once, and only those installed: baresip logs an error for every missing one.
    std::vector<std::string> modules;
    auto add = [&](const std::string& m) {
        if (std::find(modules.begin(), modules.end(), m) == modules.end() && present(m)) modules.push_back(m);
    };
    for (const auto& m : audio_modules) add(with_so(m));
    for (const char* m : {"g711.so", "g722.so", "opus.so", "stun.so", "account.so"}) add(m);
    for (const auto& m : video_modules) add(m);
    for (const auto& m : options.extra_modules) add(with_so(m));

    std::vector<std::string> lines{"# Auto-generated by QIV — do not edit by hand"};
    for (const auto& d : options.module_paths.empty() ? baresip_default_module_dirs() : options.module_paths)
        lines.push_back("module_path\t" + d);
    lines.push_back("sip_listen\t0.0.0.0:" + std::to_string(account.sip_port));
    lines.push_back("rtp_ports\t10000-20000");
    lines.push_back("call_max_calls\t4");
    lines.push_back("audio_telev\t101 0-15");
    lines.push_back("audio_player\t" + player);
    lines.push_back("audio_source\t" + source);
    lines.push_back("audio_alert\t" + alert);
    for (const auto& [k, v] : video_lines) lines.push_back(k + "\t" + v);
    for (const auto& m : modules) lines.push_back("module\t\t" + m);
    lines.push_back("module_app\tmenu.so");
    lines.push_back("module_app\tctrl_tcp.so");
    lines.push_back("ctrl_tcp_listen\t" + ctrl_host_ + ":" + std::to_string(ctrl_port_));
    const std::string config = common::join(lines, "\n") + "\n";

    std::string err;
    if (!common::write_private_file(fs::path(config_dir_) / "accounts", line, &err)) {
        common::log("[baresip] write accounts failed: " + err);
        return false;
    }
    if (!common::write_private_file(fs::path(config_dir_) / "config", config, &err)) {
        common::log("[baresip] write config failed: " + err);
        return false;
    }
    common::log("[baresip] config written to " + config_dir_ + " (codecs=" + codec_list + ", sip_port=" +
                std::to_string(account.sip_port) + ", regint=" + std::to_string(regint) + ")");
    return true;
}

bool BaresipEngine::start_process() {
    const auto bin = baresip_binary();
    if (!bin) {
        common::log("[baresip] binary not found (install: sudo apt install baresip)");
        return false;
    }
    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.stderr_to_stdout = true;
    {
        std::lock_guard lk(mu_);
        if (!video_display_.empty()) {
            opts.extra_env["DISPLAY"] = video_display_;
            if (!video_xauthority_.empty()) opts.extra_env["XAUTHORITY"] = video_xauthority_;
        }
    }
    auto child = common::Child::spawn({*bin, "-f", config_dir_}, opts);
    if (!child) {
        common::log("[baresip] process start failed: " + *bin);
        return false;
    }
    common::log("[baresip] process started (pid=" + std::to_string(child->pid()) + ")");
    const int fd = child->stdout_fd();
    std::lock_guard lk(mu_);
    if (drain_.joinable()) drain_.join();
    proc_ = std::move(child);
    drain_ = std::thread([this, fd] {
        common::name_this_thread("baresip-drain");
        drain_loop(fd);
    });
    return true;
}

void BaresipEngine::drain_loop(int fd) {
    std::string pending;
    char buf[4096];
    auto take_line = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
            std::lock_guard lk(state_mu_);
            tail_.push_back(line);
            while (tail_.size() > 80) tail_.pop_front();
        }
        const std::string low = common::to_lower(line);
        for (const char* w : {"error", "register", "failed", "underrun", "overrun", "xrun"}) {
            if (low.find(w) != std::string::npos) {
                common::log("[baresip] " + line);
                break;
            }
        }
    };
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            take_line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    if (!pending.empty()) take_line(pending);
}

bool BaresipEngine::connect_once() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(ctrl_port_));
    if (::inet_pton(AF_INET, ctrl_host_.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        return false;
    }
    timeval connect_to{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_to, sizeof connect_to);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    timeval recv_to{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &recv_to, sizeof recv_to);
    std::lock_guard lk(mu_);
    if (stopped_) {
        ::close(fd);
        return false;
    }
    const int old = sock_;
    sock_ = fd;
    running_ = true;
    if (old >= 0) ::shutdown(old, SHUT_RDWR);  // its reader sees the swap and ends; closed there
    retire_reader_locked();
    reader_ = std::thread([this, fd] {
        common::name_this_thread("baresip-ctrl");
        read_loop(fd);
    });
    common::log("[baresip] ctrl_tcp connected " + ctrl_host_ + ":" + std::to_string(ctrl_port_));
    return true;
}

void BaresipEngine::retire_reader_locked() {
    if (reader_.joinable()) retired_.push_back(std::move(reader_));
}

bool BaresipEngine::connect(int retries, double delay_s) {
    if (reconnect_now(retries, delay_s)) return true;
    common::log("[baresip] ctrl_tcp connect failed after retries");
    return false;
}

bool BaresipEngine::reconnect_now(int attempts, double delay_s) {
    for (int i = 0; i < attempts; ++i) {
        {
            std::lock_guard lk(mu_);
            if (stopped_) return false;
        }
        if (connect_once()) return true;
        sleep_s(delay_s);
    }
    return false;
}

void BaresipEngine::start_background_reconnect() {
    std::lock_guard lk(mu_);
    if (reconnecting_ || stopped_) return;
    reconnecting_ = true;
    if (reconnect_thread_.joinable()) reconnect_thread_.join();  // a finished earlier run
    reconnect_thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "baresip-ctrl-re");
        sleep_s(0.5);
        bool ok = false;
        bool stopped;
        {
            std::lock_guard lk2(mu_);
            stopped = stopped_;
        }
        if (!stopped) ok = reconnect_now(6, 0.4);
        if (ok) common::log("[baresip] ctrl_tcp re-established");
        std::lock_guard lk2(mu_);
        reconnecting_ = false;
    });
}

void BaresipEngine::read_loop(int fd) {
    NetstringReader framing;
    int empty_reads = 0;
    char buf[4096];
    auto still_mine = [&] {
        std::lock_guard lk(mu_);
        return running_ && sock_ == fd;
    };
    for (;;) {
        if (!still_mine()) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            const std::string err = std::strerror(errno);
            if (!still_mine()) break;
            common::log("[baresip] ctrl_tcp read error: " + err + " — reconnecting");
            start_background_reconnect();
            break;
        }
        if (n == 0) {
            if (!still_mine()) break;
            if (++empty_reads >= 3) {
                common::log("[baresip] ctrl_tcp closed by peer — reconnecting");
                start_background_reconnect();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        empty_reads = 0;
        for (const auto& payload : framing.feed(std::string_view(buf, static_cast<std::size_t>(n))))
            dispatch(payload);
    }
    // Whoever replaced or dropped this socket left closing it to us.
    std::lock_guard lk(mu_);
    if (sock_ == fd) sock_ = -1;
    ::close(fd);
}

void BaresipEngine::dispatch(const std::string& payload) {
    ordered_json msg = common::parse_json(common::utf8_replace(payload)).value_or(ordered_json());
    if (!msg.is_object()) return;
    Callbacks cb;
    {
        std::lock_guard lk(mu_);
        cb = cb_;
    }
    guarded(cb.on_raw, msg);
    if (baresip_flag(msg, "event"))
        handle_event(msg);
    else if (baresip_flag(msg, "response"))
        handle_response(msg);
}

void BaresipEngine::handle_event(const ordered_json& msg) {
    Callbacks cb;
    {
        std::lock_guard lk(mu_);
        cb = cb_;
    }
    const std::string type = member_text(msg, "type");
    const std::string cls = member_text(msg, "class");
    const std::string peer = member_text(msg, "peeruri");
    const std::string aor = member_text(msg, "accountaor");
    const std::string id = member_text(msg, "id");
    const std::string direction = member_text(msg, "direction");
    const std::string param = member_text(msg, "param");
    auto replace_ids = [&] {
        if (!id.empty()) call_id_ = id;
        if (!peer.empty()) peer_ = peer;
    };

    if (cls == "register" || type.starts_with("REGISTER")) {
        const bool ok =
            type.find("OK") != std::string::npos || common::to_lower(param).find("ok") != std::string::npos;
        {
            std::lock_guard lk(state_mu_);
            registered_ = ok;
        }
        guarded(cb.on_register, ok, aor);
    } else if (type == "CALL_INCOMING") {
        {
            std::lock_guard lk(state_mu_);
            call_id_ = id;
            peer_ = peer;
        }
        guarded(cb.on_incoming, peer, aor, id, msg);
    } else if (type == "CALL_RINGING" || type == "CALL_PROGRESS" || type == "CALL_OUTGOING") {
        {
            std::lock_guard lk(state_mu_);
            replace_ids();
        }
        guarded(cb.on_ringing, peer, id);
    } else if (type == "CALL_ESTABLISHED" || type == "CALL_RTPESTAB") {
        bool first = false;
        {
            std::lock_guard lk(state_mu_);
            if (!in_call_ || (!id.empty() && id != established_id_)) {
                in_call_ = first = true;
                established_id_ = id;
                replace_ids();
            }
        }
        if (first) guarded(cb.on_established, peer, id, direction);
    } else if (type == "CALL_CLOSED") {
        // The close of an earlier call can arrive after a new call began (a dial right after a
        // hang-up, or a call coming in): it must not end the new one.
        bool earlier = false;
        {
            std::lock_guard lk(state_mu_);
            const bool current = !call_id_ || id.empty() || *call_id_ == id;
            earlier = !id.empty() && (id == superseded_id_ || !current);
            if (id == superseded_id_) superseded_id_.clear();
            if (current || id == established_id_) {
                in_call_ = false;
                established_id_.clear();
            }
            if (current) {
                call_id_.reset();
                peer_.reset();
            }
        }
        if (earlier) {
            common::log("[baresip] CALL_CLOSED of an earlier call (id=" + id +
                        ") left the current one alone");
            return;
        }
        guarded(cb.on_closed, peer, id, param);
    } else if (type == "CALL_DTMF_START") {
        guarded(cb.on_dtmf, param, id);
    }
}

void BaresipEngine::handle_response(const ordered_json& msg) {
    const std::string data = member_text(msg, "data");
    if (data.find("User Agents") != std::string::npos ||
        (data.find("Expires") != std::string::npos && data.find('@') != std::string::npos)) {
        const bool ok = data.find(" OK") != std::string::npos || data.find("OK ") != std::string::npos;
        bool became = false;
        {
            std::lock_guard lk(state_mu_);
            became = ok && !registered_;
            registered_ = ok;
        }
        if (became) {
            Callbacks cb;
            {
                std::lock_guard lk(mu_);
                cb = cb_;
            }
            guarded(cb.on_register, true, std::string());
        }
    }
    const auto it = msg.find("ok");
    if (it != msg.end() && it->is_boolean() && !it->get<bool>()) common::log("[baresip] cmd error: " + data);
}

bool BaresipEngine::send_frame(const std::string& frame, bool retry) {
    std::string cause;
    {
        std::lock_guard lk(mu_);
        if (sock_ < 0) {
            cause = "[baresip] ctrl_tcp not connected — reconnecting";
        } else {
            std::size_t off = 0;
            while (off < frame.size()) {
                const ssize_t n = ::send(sock_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            if (off == frame.size()) return true;
            cause = std::string("[baresip] send failed: ") + std::strerror(errno);
        }
        if (retry || stopped_) return false;
    }
    common::log(cause);
    if (!reconnect_now(6, 0.4)) return false;
    return send_frame(frame, true);
}

bool BaresipEngine::command(const std::string& name, const std::optional<std::string>& params) {
    ordered_json cmd;
    cmd["command"] = name;
    {
        std::lock_guard lk(mu_);
        cmd["token"] = "qiv" + std::to_string(++token_);
    }
    if (params) cmd["params"] = *params;
    return send_frame(netstring(cmd.dump(-1, ' ', false, ordered_json::error_handler_t::replace)), false);
}

bool BaresipEngine::query_registration() {
    return command("reginfo");
}
bool BaresipEngine::dial(const std::string& uri) {
    {
        std::lock_guard lk(state_mu_);
        superseded_id_ = call_id_.value_or("");
    }
    return command("dial", uri);
}
bool BaresipEngine::hangup() {
    return command("hangup");
}
bool BaresipEngine::accept() {
    return command("accept");
}
bool BaresipEngine::send_dtmf(const std::string& digits) {
    return command("sndcode", digits);
}
bool BaresipEngine::set_volume(const std::string&, int) {
    return true;
}

bool BaresipEngine::start(const BaresipAccountDesc& account, const BaresipOptions& options) {
    {
        std::lock_guard lk(mu_);
        stopped_ = false;
    }
    if (!write_config(account, options)) return false;
    if (!start_process()) return false;
    sleep_s(1.0);
    if (!connect(20, 0.5)) return false;
    sleep_s(0.3);
    return query_registration();
}

void BaresipEngine::stop() {
    std::vector<std::thread> joins;
    std::unique_ptr<common::Child> proc;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        running_ = false;
        if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
        retire_reader_locked();
        joins = std::move(retired_);
        retired_.clear();
        if (reconnect_thread_.joinable()) joins.push_back(std::move(reconnect_thread_));
        proc = std::move(proc_);
    }
    for (auto& t : joins) {
        if (t.get_id() != std::this_thread::get_id()) {
            t.join();
            continue;
        }
        // stop() from a callback on this reader: it ends when the callback returns, and the
        // next stop() from another thread (or the destructor) joins it.
        std::lock_guard lk(mu_);
        retired_.push_back(std::move(t));
    }
    if (proc) {
        proc->terminate();
        if (!proc->wait(std::chrono::seconds(3))) {
            proc->kill();
            proc->wait(std::chrono::seconds(2));
        }
    }
    if (drain_.joinable() && drain_.get_id() != std::this_thread::get_id()) drain_.join();
    proc.reset();
    std::lock_guard lk(state_mu_);
    in_call_ = false;
}

bool BaresipEngine::registered() const {
    std::lock_guard lk(state_mu_);
    return registered_;
}
bool BaresipEngine::in_call() const {
    std::lock_guard lk(state_mu_);
    return in_call_;
}
std::optional<std::string> BaresipEngine::current_call_id() const {
    std::lock_guard lk(state_mu_);
    return call_id_;
}
std::optional<std::string> BaresipEngine::current_peer() const {
    std::lock_guard lk(state_mu_);
    return peer_;
}
std::vector<std::string> BaresipEngine::output_tail() const {
    std::lock_guard lk(state_mu_);
    return {tail_.begin(), tail_.end()};
}
std::optional<int> BaresipEngine::pid() const {
    std::lock_guard lk(mu_);
    if (!proc_) return std::nullopt;
    return proc_->pid();
}

}  // namespace qiv::telephony
