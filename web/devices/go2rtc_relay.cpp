/*
 * Keeps one go2rtc process running against a configuration file rendered from the cameras, the
 * door stations and the SIP video settings. Methods that write, start or end the relay take mu_
 * and hand over to the `_locked` helpers, which expect it held and must not call back into those
 * methods, since the mutex is not recursive. A change runs in a fixed order: write the file, end
 * the old process, start the new one, so that the new process reads finished content. Leftovers
 * are found through /proc by the path on their command line. The free functions at the end only
 * work out where clients reach the relay.
 */
#include "web/devices/go2rtc_relay.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/discovery_responder.hpp"
#include "telephony/door_devices_file.hpp"
#include "telephony/x_authority.hpp"
#include "web/devices/cameras_file.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The grace after a polite stop, for the own child and for each leftover; what still runs
// afterwards is killed. It passes while mu_ is held, so a longer value also delays callers such as
// running().
constexpr auto kChildEndWait = 4s;

// Empty when uname fails; the candidates then use the name "go2rtc_linux_unknown".
std::string machine_name() {
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Symbolic links are followed, so a link to a binary counts.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

// The arguments of a process; empty when it is gone or unreadable.
std::vector<std::string> process_args(const fs::path& proc_dir) {
    // The kernel ends each argument with a NUL byte: "go2rtc\0-config\0a.yaml\0" gives three
    // entries.
    const auto raw = common::read_file(proc_dir / "cmdline");
    std::vector<std::string> args;
    if (!raw) return args;
    std::string current;
    for (char c : *raw) {
        if (c == '\0') {
            args.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next
            // argument is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    // Keeps a last argument that has no closing NUL.
    if (!current.empty()) args.push_back(std::move(current));
    return args;
}

// Recognises only the form start_locked uses, the option and the path as two separate arguments.
// If the command line there changes, this must change with it, or leftovers are no longer found.
// Paths are compared resolved, so a link or a ".." in one spelling still matches.
bool names_config(const std::vector<std::string>& args, const fs::path& config) {
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(config, ec);
    // Starts after the program name and stops one early, because args[i + 1] is read: for
    // {"go2rtc", "-config"} the body never runs.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] != "-config" && args[i] != "--config" && args[i] != "-c") continue;
        const fs::path given = fs::weakly_canonical(args[i + 1], ec);
        if (given == wanted || args[i + 1] == config.string()) return true;
    }
    return false;
}

// Processes (other than this one) started with this console's file.
std::vector<pid_t> relays_naming(const fs::path& config) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Only all-digit entries of /proc are processes; "self" or "net" would make stoi throw.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        if (names_config(process_args(e.path()), config)) found.push_back(pid);
    }
    return found;
}

bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and only tests the pid. A process this user may not signal also
    // counts as gone, so end_process does not wait for it.
    if (::kill(pid, 0) != 0) return true;
    // A zombie has ended; its parent reaps it.
    const auto stat = common::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The program name stands in parentheses and may hold spaces or ")" itself, so the last ")" is
    // the anchor. In "412 (go2rtc) Z 1" it is at index 11 and the state letter at 13.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Works by pid alone, with no Child handle to wait on, so the end is polled every 50 ms until the
// deadline.
void end_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kChildEndWait;
    while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    if (!process_gone(pid)) ::kill(pid, SIGKILL);
}

}  // namespace

std::vector<fs::path> go2rtc_binary_candidates(const std::string& env_bin, const fs::path& support_dir,
                                               const fs::path& install_root, const std::string& machine,
                                               bool windows) {
    std::vector<fs::path> out;
    if (!common::trim(env_bin).empty()) out.emplace_back(common::trim(env_bin));
    if (windows) {
        out.push_back(support_dir / "go2rtc_win64.exe");
        out.push_back(support_dir / "go2rtc.exe");
        out.push_back(install_root / "go2rtc_win64.exe");
        out.push_back(install_root / "go2rtc.exe");
        return out;
    }
    const std::string m = common::to_lower(machine);
    // An unlisted machine name goes into the file name as it is: "riscv64" looks for
    // "go2rtc_linux_riscv64". "arm64" is tested before the "arm" prefix, which would match it too;
    // "armv7l" becomes "arm".
    std::string arch = m.empty() ? "unknown" : m;
    if (m == "x86_64" || m == "amd64")
        arch = "amd64";
    else if (m == "aarch64" || m == "arm64")
        arch = "arm64";
    else if (m.rfind("arm", 0) == 0)
        arch = "arm";
    out.push_back(support_dir / ("go2rtc_linux_" + arch));
    out.push_back(support_dir / "go2rtc");
    out.push_back(install_root / "go2rtc");
    out.emplace_back("/opt/go2rtc/go2rtc");
    return out;
}

Go2rtcRelay::Go2rtcRelay(Go2rtcRelayOptions options) : opt_(std::move(options)) {}

Go2rtcRelay::~Go2rtcRelay() {
    stop();
}

// Writing, starting and the search for leftovers all use this path. A relay started under another
// value of the variable is therefore not recognised as ours.
fs::path Go2rtcRelay::config_path() const {
    const std::string env = common::trim(common::env_str("QIV_GO2RTC_CONFIG"));
    return env.empty() ? opt_.support_dir / "go2rtc.yaml" : fs::path(env);
}

fs::path Go2rtcRelay::door_devices_path() const {
    return opt_.support_dir / "fanvil_devices.json";
}

std::optional<SipVideoOffer> Go2rtcRelay::_sip_video_display_spec() const {
    if (kWindows || !opt_.sip_settings) return std::nullopt;
    // Settings that throw count as video off, so the cameras and doors still get their file.
    try {
        const auto settings = opt_.sip_settings();
        if (!settings || !settings->video_enabled) return std::nullopt;
        return SipVideoOffer{};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Needs mu_ held. The inputs only point at the two arguments, which must outlive the rendering
// below.
fs::path Go2rtcRelay::write_locked(const ordered_json& cameras, const ordered_json& door_devices) {
    Go2rtcStreamInputs in;
    in.cameras = &cameras;
    in.doors = &door_devices;
    in.sip_video = _sip_video_display_spec();
    if (in.sip_video && opt_.sip_settings) {
        // The settings are read a second time here and may be absent by now; device and size then
        // stay empty.
        if (const auto s = opt_.sip_settings()) {
            in.sip_video_device = common::trim(s->video_device);
            in.sip_video_size = s->video_size;
        }
    }
    const auto candidates = go2rtc_candidates(opt_.lan_address ? opt_.lan_address() : std::string(),
                                              opt_.host_address ? opt_.host_address() : std::string());
    const fs::path path = config_path();
    std::string error;
    // Owner-only: the sources carry camera and door passwords.
    if (!common::write_store(path, render_go2rtc_config(go2rtc_streams(in), candidates), &error, 0600))
        throw std::runtime_error(error);
    return path;
}

fs::path Go2rtcRelay::_write_go2rtc_managed_config(const ordered_json& cameras,
                                                   const ordered_json& door_devices) {
    std::lock_guard lock(mu_);
    return write_locked(cameras, door_devices);
}

// Turns each std::exception into a reply, so callers need no try. "success" speaks for the file
// alone: true with "restarted" false means the file was written but the relay did not start.
ordered_json Go2rtcRelay::apply_locked(const ordered_json& cameras) {
    try {
        const fs::path path = write_locked(cameras, telephony::read_devices_file(door_devices_path()));
        // start_locked leaves a running child alone, so without this the old process would go on
        // with the old file.
        kill_locked("config change");
        const bool restarted = start_locked("config change");
        return {{"success", true}, {"config_path", path.string()}, {"restarted", restarted}};
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ go2rtc config update failed: ") + e.what());
        return {{"success", false}, {"error", e.what()}};
    }
}

ordered_json Go2rtcRelay::_apply_go2rtc_after_camera_change(const ordered_json& cameras) {
    std::lock_guard lock(mu_);
    return apply_locked(cameras);
}

ordered_json Go2rtcRelay::apply_stored_cameras() {
    std::lock_guard lock(mu_);
    // Without a readable registry the file is written with no cameras.
    return apply_locked(read_cameras(cameras_file(opt_.support_dir)).value_or(ordered_json::array()));
}

std::optional<fs::path> Go2rtcRelay::find_binary() const {
    // A QIV_GO2RTC_BIN that names no regular file does not end the search; the next candidates and
    // then the search path are tried.
    for (const auto& c : go2rtc_binary_candidates(common::env_str("QIV_GO2RTC_BIN"), opt_.support_dir,
                                                  opt_.install_root, machine_name(), kWindows))
        if (regular_file(c)) return c;
    if (auto found = common::which(kWindows ? "go2rtc.exe" : "go2rtc"); found && regular_file(*found))
        return fs::path(*found);
    return std::nullopt;
}

// Takes about six seconds at worst, four after terminate and two after kill. The handle is dropped
// in either case, so running() is false afterwards.
void Go2rtcRelay::end_child_locked() {
    if (!child_) return;
    if (!child_->poll()) {
        child_->terminate();
        if (!child_->wait(kChildEndWait)) {
            child_->kill();
            child_->wait(2s);
        }
    }
    child_.reset();
}

void Go2rtcRelay::kill_locked(const std::string& reason) {
    // The own child goes first, through its handle; otherwise the scan below would find it by its
    // command line too.
    end_child_locked();
    // A relay left by an earlier run of this console (same file); never anyone else's.
    for (const pid_t pid : relays_naming(config_path())) end_process(pid);
    common::log("✅ go2rtc stale process cleanup done (" + reason + ")");
}

void Go2rtcRelay::_kill_existing_go2rtc_best_effort(const std::string& reason) {
    std::lock_guard lock(mu_);
    kill_locked(reason);
}

// True means the process was spawned or already runs, not that it answers yet. One that exits
// right away shows in running().
bool Go2rtcRelay::start_locked(const std::string& reason) {
    try {
        if (child_ && !child_->poll()) return true;
        kill_locked(reason);
        const auto binary = find_binary();
        if (!binary) {
            common::log("⚠️ go2rtc binary not found; copy the OS-specific binary to Support/ or PATH");
            return false;
        }
        const fs::path config = config_path();
        std::error_code ec;
        // An existing file is left as it is; only a missing one gets the minimal content.
        if (!fs::exists(config, ec)) {
            std::string error;
            if (!common::write_store(config, minimal_go2rtc_config(), &error, 0600))
                throw std::runtime_error(error);
        }
        if (!kWindows) {
            // A binary copied by hand may lack the execute bit. A failure is only logged, since
            // the file may be executable already.
            fs::permissions(*binary, static_cast<fs::perms>(0755), ec);
            if (ec) common::log("⚠️ Could not chmod go2rtc binary: " + ec.message());
            // The file may predate this start with wider rights, and it carries passwords.
            fs::permissions(config, static_cast<fs::perms>(0600), ec);
            if (ec) common::log("⚠️ Could not chmod go2rtc config: " + ec.message());
        }
        common::Child::Options o;
        o.cwd = opt_.install_root.string();
        o.new_session = true;
        // The SIP video grabs read the console's hidden displays, which let in only this file's holders.
        o.extra_env["XAUTHORITY"] = telephony::sip_video_xauthority(opt_.support_dir.string());
        auto child = common::Child::spawn({binary->string(), "-config", config.string()}, o);
        if (!child) throw std::runtime_error("cannot run " + binary->string());
        child_ = std::move(child);
        common::log("✅ go2rtc started (" + reason + ") with config: " + config.string());
        return true;
    } catch (const std::exception& e) {
        common::log("⚠️ go2rtc start failed (" + reason + "): " + e.what());
        return false;
    }
}

bool Go2rtcRelay::_start_go2rtc_best_effort(const std::string& reason) {
    std::lock_guard lock(mu_);
    return start_locked(reason);
}

// Does not rewrite the file; the new process reads it as it stands on disk.
bool Go2rtcRelay::_restart_go2rtc_best_effort() {
    std::lock_guard lock(mu_);
    kill_locked("config change");
    return start_locked("config change");
}

// Errors end here as a log line, so web start goes on without a relay. If the file cannot be
// written, no start is tried.
void Go2rtcRelay::_init_go2rtc_runtime() {
    try {
        std::lock_guard lock(mu_);
        const auto cameras = read_cameras(cameras_file(opt_.support_dir)).value_or(ordered_json::array());
        const fs::path path = write_locked(cameras, telephony::read_devices_file(door_devices_path()));
        common::log("✅ go2rtc config ready: " + path.string());
        start_locked("startup");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ go2rtc init skipped: ") + e.what());
    }
}

bool Go2rtcRelay::running() {
    std::lock_guard lock(mu_);
    return child_ && !child_->poll();
}

void Go2rtcRelay::stop() {
    std::lock_guard lock(mu_);
    end_child_locked();
}

std::string _camera_go2rtc_url() {
    std::string url = common::trim(common::env_str("QIV_GO2RTC_URL"));
    // The default is filled in before the slashes are cut, so a value of slashes only comes back
    // empty.
    if (url.empty()) url = "http://localhost:1984";
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string _go2rtc_browser_host() {
    const std::string env = common::trim(common::env_str("QIV_GO2RTC_HOST"));
    if (!env.empty()) return env;
    static std::mutex mu;
    static std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> cache;
    const auto now = std::chrono::steady_clock::now();
    {
        // The lock is released before the lookup, so a slow one does not hold up callers. Two may
        // then look up at once, and the later result stays.
        std::lock_guard lock(mu);
        if (cache && now - cache->second < (cache->first.empty() ? 15s : 300s)) return cache->first;
    }
    std::string host = runtime::outbound_ipv4_text();
    if (host.empty() || host.rfind("127.", 0) == 0) host = runtime::host_name_ipv4_text();
    // If both lookups give a "127." address, the answer is empty, since a browser on another
    // machine would reach itself. That is kept for only 15 s, so a network that comes up later is
    // noticed soon.
    if (host.rfind("127.", 0) == 0) host.clear();
    std::lock_guard lock(mu);
    cache.emplace(host, now);
    return host;
}

}  // namespace qiv::web::devices
