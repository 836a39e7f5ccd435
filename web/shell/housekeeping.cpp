/*
 * Reads the machine's load, memory, disk and temperature for a JSON readout, and frees disk space
 * when it runs short or when the nightly hour comes. cleanup() is the shared step: the watchdog
 * thread, the nightly thread, a readout on a nearly full disk and the POST route end in it, and
 * the two threads may go on to restart_kiosk(). The threads start once, at the latest with the
 * first hardware() call, and stop() joins them. state_mu_ guards the times that keep runs apart,
 * cpu_mu_ the sampled CPU value, and cleanup_run_lock_ keeps the watchdog and the nightly run from
 * cleaning together.
 */
#include "web/shell/housekeeping.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/discovery_responder.hpp"
#include "runtime/layout.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/route_guards.hpp"

namespace qiv::web::shell {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr double kMiB = 1048576.0;
// The limit is strict: a log of exactly 20 MiB is left as it is.
constexpr std::uintmax_t kBigLog = 20ull * 1024 * 1024;
constexpr const char* kKioskProfile = ".config/qiv-kiosk-chromium";

// The whole text must be a number: "500" gives 500 and "-1" gives -1, while "500MB", " 500" and an
// empty value give nullopt, and the caller then keeps its default.
std::optional<long long> whole_env(const char* name) {
    const std::string text = common::env_str(name);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One decimal for the readout: 41.26 becomes 412.6, rounds to 413 and returns as 41.3.
double round1(double v) {
    return std::round(v * 10.0) / 10.0;
}

fs::path home_dir() {
    return common::env_str("HOME", "/root");
}

// Removes what a folder holds; links go as links, never followed.
void empty_dir(const fs::path& dir) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a folder that is really a link is skipped and
    // its target keeps its files. A missing folder ends here too.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    for (const auto& de : fs::directory_iterator(dir, ec)) {
        // A separate error code for each entry: one that cannot be removed does not keep the rest
        // from being tried.
        std::error_code ignored;
        fs::remove_all(de.path(), ignored);
    }
}

// Every profile folder of a browser's configuration folder (links are not profiles).
std::vector<fs::path> profiles(const fs::path& browser) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code, a browser that is not installed gives an empty loop instead of an
    // exception.
    for (const auto& de : fs::directory_iterator(browser, ec))
        if (de.is_directory(ec) && !de.is_symlink(ec)) out.push_back(de.path());
    return out;
}

// The named folders stay and only their contents go. A name may hold a slash, such as "Service
// Worker/CacheStorage", because it is simply appended to the profile's path.
void empty_profile_dirs(const fs::path& browser, std::initializer_list<const char*> names) {
    for (const auto& profile : profiles(browser))
        for (const char* name : names) empty_dir(profile / name);
}

// Works from a fixed list of cache and crash-report folders, so bookmarks, logins and other
// profile data outside them stay. It may run while a browser is open, unlike the wipe in
// restart_kiosk(), which ends the kiosk browser first.
void clean_home(const fs::path& home) {
    for (const char* cache : {".cache/thumbnails", ".cache/chromium", ".cache/pip"}) empty_dir(home / cache);
    const fs::path chromium = home / ".config/chromium";
    const fs::path kiosk = home / kKioskProfile;
    const fs::path chrome = home / ".config/google-chrome";
    empty_profile_dirs(chromium, {"Cache", "Code Cache"});
    empty_profile_dirs(kiosk, {"Cache", "Code Cache"});
    empty_profile_dirs(chrome, {"Cache"});
    for (const auto& browser : {chromium, kiosk, chrome}) {
        empty_profile_dirs(browser,
                           {"GPUCache", "DawnCache", "DawnGraphiteCache", "Service Worker/CacheStorage"});
        for (const char* top : {"GrShaderCache", "ShaderCache", "component_crx_cache"})
            empty_dir(browser / top);
    }
    for (const auto& browser : {chromium, kiosk}) empty_dir(browser / "Crash Reports/pending");
}

// Our own files in /tmp, at most two levels down, untouched for an hour; links as links.
void clean_tmp(const fs::path& tmp, double now) {
    const uid_t me = ::getuid();
    // A lambda cannot name itself, so it receives itself as `self` to recurse. Depth 1 is the
    // folder given and depth 2 its subfolders: /tmp/a/b can be removed, /tmp/a/b/c is not reached.
    const auto visit = [&](const fs::path& dir, int depth, auto& self) -> void {
        std::error_code ec;
        for (const auto& de : fs::directory_iterator(dir, ec)) {
            struct stat st {};
            // lstat reports on a link itself, so its own owner and age decide, not those of its
            // target. An entry that vanished in the meantime is passed over.
            if (::lstat(de.path().c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (depth < 2) self(de.path(), depth + 1, self);
                // Folders are only searched and stay behind, even when they end up empty.
                continue;
            }
            // The owner test holds for root as well: files of other users are left alone. An entry
            // exactly 3600 seconds old still stays.
            if (st.st_uid != me || now - static_cast<double>(st.st_mtime) <= 3600.0) continue;
            std::error_code ignored;
            fs::remove(de.path(), ignored);
        }
    };
    visit(tmp, 1, visit);
}

// Judges the entry without following it, so a link to a log file does not count and the file
// behind it is neither removed nor cut.
bool regular_file(const fs::directory_entry& de) {
    std::error_code ec;
    return fs::is_regular_file(de.symlink_status(ec));
}

// Cutting to zero keeps the same file, so a daemon that has it open goes on writing there and the
// space is free at once. A deleted file would hold its space until the daemon closed it.
void truncate_file(const fs::path& file) {
    std::error_code ec;
    fs::resize_file(file, 0, ec);
}

// Tells rotated logs by their ending: ".gz", ".old", or a last dot followed by exactly one digit.
// "syslog.1" and "syslog.12.gz" match, "syslog.12" and "kern.log" do not.
bool rotated_name(const std::string& name) {
    if (name.ends_with(".gz") || name.ends_with(".old")) return true;
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot + 2 == name.size() &&
           std::isdigit(static_cast<unsigned char>(name.back()));
}

void clean_var_log(const fs::path& log) {
    std::error_code ec;
    // btmp is cut whatever its size, unlike the logs below, which must first pass kBigLog.
    if (fs::is_regular_file(fs::symlink_status(log / "btmp", ec))) truncate_file(log / "btmp");
    static const std::vector<std::string> kNamed = {"syslog",     "messages", "auth.log",
                                                    "daemon.log", "kern.log", "user.log"};
    // Depth 1 is the log folder itself. Rotated files are removed down to depth 3, but live logs
    // are cut only at depths 1 and 2.
    const auto walk = [&](const fs::path& dir, int depth, auto& self) -> void {
        std::error_code e;
        for (const auto& de : fs::directory_iterator(dir, e)) {
            std::error_code e2;
            // A link to a folder fails this test and the regular-file test after it, so the walk
            // never leaves the tree through a link.
            if (de.is_directory(e2) && !de.is_symlink(e2)) {
                if (depth < 3) self(de.path(), depth + 1, self);
                continue;
            }
            if (!regular_file(de)) continue;
            const std::string name = de.path().filename().string();
            if (rotated_name(name)) {
                fs::remove(de.path(), e2);
                continue;
            }
            const bool named =
                name.ends_with(".log") || std::find(kNamed.begin(), kNamed.end(), name) != kNamed.end();
            if (depth <= 2 && named && de.file_size(e2) > kBigLog) truncate_file(de.path());
        }
    };
    walk(log, 1, walk);
    // In this folder the name does not matter: a regular file over the limit is cut even without a
    // log-like ending.
    for (const auto& de : fs::directory_iterator(log / "mosquitto", ec)) {
        std::error_code e2;
        if (regular_file(de) && de.file_size(e2) > kBigLog) truncate_file(de.path());
    }
}

// The result of the run is dropped, so a program that exits with an error does not end the
// clean-up. The timeout bounds how long one step can hold up its caller.
void run_quiet(const std::vector<std::string>& argv, bool sudo, std::chrono::milliseconds timeout = 20s) {
    common::RunOptions o;
    o.timeout = timeout;
    o.sudo = sudo;
    o.capture_stderr = false;
    common::run(argv, o);
}

// Reads the summed first line of /proc/stat. The values are counters since boot, so one reading
// says nothing about the present load; measure_cpu() takes the difference of two.
std::optional<double> read_cpu_times(double* idle) {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    if (cpu != "cpu") return std::nullopt;
    double total = 0, v = 0;
    std::vector<double> fields;
    while (fields.size() < 10 && in >> v) fields.push_back(v);
    for (double f : fields) total += f;
    if (fields.size() < 4) return std::nullopt;
    *idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
    return total;
}

// CPU use in percent over `window`; nullopt when /proc/stat cannot be read.
std::optional<double> measure_cpu(common::Clock& clock, std::chrono::milliseconds window) {
    double idle1 = 0, idle2 = 0;
    const auto t1 = read_cpu_times(&idle1);
    clock.sleep_for(window);
    const auto t2 = read_cpu_times(&idle2);
    // Counters that did not advance give 0 percent instead of a division by zero; nullopt is kept
    // for a failed reading.
    if (!t1 || !t2 || *t2 <= *t1) return t1 && t2 ? std::optional<double>(0.0) : std::nullopt;
    // Example: the total grows by 120 and the idle part by 90, so 100 * (1 - 90 / 120) gives 25
    // percent.
    return 100.0 * (1.0 - (idle2 - idle1) / (*t2 - *t1));
}

// Uses MemAvailable, which counts cache the kernel can reclaim, so a full file cache does not look
// like used memory. With 1000 in total and 250 available the result is 75 percent.
std::optional<double> memory_percent() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    // -1 marks a missing MemAvailable line, as 0 would be a valid reading.
    double value = 0, total = 0, available = -1;
    std::string unit;
    while (in >> key >> value) {
        // Takes the rest of the line, usually the unit, so that the next key is read from the
        // start of a line.
        std::getline(in, unit);
        if (key == "MemTotal:") total = value;
        if (key == "MemAvailable:") available = value;
    }
    if (total <= 0 || available < 0) return std::nullopt;
    return 100.0 * (total - available) / total;
}

// The first reading of the first sensor group that has one, else the first thermal zone.
std::optional<double> temperature() {
    std::error_code ec;
    std::vector<fs::path> groups;
    for (const auto& de : fs::directory_iterator("/sys/class/hwmon", ec)) groups.push_back(de.path());
    // Folder order is not defined, so sorting makes the choice the same on each call. The order is
    // that of text: hwmon10 comes before hwmon2.
    std::sort(groups.begin(), groups.end());
    for (const auto& g : groups) {
        if (const auto t = common::read_file(g / "temp1_input")) {
            // The file holds thousandths of a degree: 48230 becomes 48.23 and is shown as 48.2.
            const double c = std::atof(t->c_str()) / 1000.0;
            // The first group with a readable temp1_input decides. A zero there, which is also
            // what atof gives for text that is no number, means no temperature, and neither later
            // groups nor the thermal zone are asked.
            return c == 0 ? std::nullopt : std::optional<double>(round1(c));
        }
    }
    if (const auto t = common::read_file("/sys/class/thermal/thermal_zone0/temp")) {
        const double c = std::atof(t->c_str()) / 1000.0;
        if (c != 0) return round1(c);
    }
    return std::nullopt;
}

// A mounted folder lies on another device than its parent. For "/" the parent is "/" itself, so
// the answer there is false.
bool is_mount_point(const fs::path& dir) {
    struct stat here {
    }, parent{};
    if (::stat(dir.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return false;
    if (::stat((dir / "..").c_str(), &parent) != 0) return false;
    return here.st_dev != parent.st_dev;
}

std::optional<DiskSpace> statvfs_space(const std::string& path) {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    // f_bavail leaves out the blocks reserved for root, so used_percent() counts those as used.
    // Widening before the multiplication keeps large disks from overflowing: 262144 blocks of 4096
    // bytes are 1 GiB.
    return DiskSpace{static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize,
                     static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize};
}

// Cuts the fraction off, so 499.9 MiB becomes 499 and counts as below a threshold of 500.
long long mib(std::uint64_t bytes) {
    return static_cast<long long>(static_cast<double>(bytes) / kMiB);
}

// An empty total gives 0 instead of a division by zero, and capping free at total keeps the
// unsigned subtraction from wrapping. With 8000 in total and 1200 free the result is 85.
double used_percent(const DiskSpace& d) {
    return d.total == 0 ? 0.0 : 100.0 * static_cast<double>(d.total - std::min(d.free, d.total)) / d.total;
}

}  // namespace

HousekeepingSettings HousekeepingSettings::from_env() {
    HousekeepingSettings s;
    if (const auto flag = common::env_get("QIV_NIGHTLY_CLEANUP")) {
        std::string v = common::trim(*flag);
        // tolower is only defined for unsigned char values, so the parameter type matters for
        // bytes outside ASCII.
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
        // Only these four words switch the nightly run off, in upper or lower case; other text
        // leaves it on.
        s.nightly = !(v == "0" || v == "false" || v == "off" || v == "no");
    }
    if (const auto v = whole_env("QIV_NIGHTLY_CLEANUP_HOUR")) s.nightly_hour = static_cast<int>(*v);
    if (const auto v = whole_env("QIV_NIGHTLY_KIOSK_RESTART_MIN_FREE_MB")) s.nightly_kiosk_min_free_mb = *v;
    if (const auto v = whole_env("QIV_DISK_WATCHDOG_MIN_FREE_MB")) s.watchdog_min_free_mb = *v;
    if (const auto v = whole_env("QIV_DISK_WATCHDOG_INTERVAL_SEC")) s.watchdog_interval_sec = *v;
    if (const auto v = whole_env("QIV_DISK_KIOSK_RESTART_COOLDOWN_SEC")) s.kiosk_cooldown_sec = *v;
    return s;
}

// Seconds and fractions are dropped: 93784 gives "1d 2h 3m" and 300 gives "0h 5m".
std::string format_uptime(double seconds) {
    const long long total = static_cast<long long>(seconds);
    const long long days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60;
    std::string out = days > 0 ? std::to_string(days) + "d " : "";
    return out + std::to_string(hours) + "h " + std::to_string(minutes) + "m";
}

// opt_ is declared before clock_ and so is filled first; clock_ reads opt_.clock, not the
// parameter that has been moved from.
Housekeeping::Housekeeping(HousekeepingOptions options)
    : opt_(std::move(options)), clock_(opt_.clock ? opt_.clock : common::system_clock()) {
    if (!opt_.disk) opt_.disk = statvfs_space;
}

// The threads use this object through `this`, so they must have ended before its members are
// destroyed.
Housekeeping::~Housekeeping() {
    stop();
}

// Takes the threads out under the lock but joins without it, so another call that needs
// threads_mu_ does not wait for a whole clean-up. A second call finds an empty list and does
// nothing.
void Housekeeping::stop() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lk(threads_mu_);
        threads.swap(threads_);
    }
    // The threads are told to stop before the first join, so they wind down side by side. A pass
    // under way runs to its end, because cleanup() does not look at the stop token.
    for (auto& t : threads) t.request_stop();
    threads.clear();  // joins
}

std::optional<DiskSpace> Housekeeping::root_space() {
    return opt_.disk(runtime::system_path("/"));
}

// Measures free space, removes files, then measures again. The freed amount is that difference and
// not a sum of file sizes, so writes by other programs during the run change it. Steps that fail
// are passed over, and the result says success even if nothing was freed.
ordered_json Housekeeping::cleanup() {
    ++cleanup_runs_;
    const auto before = root_space();
    // A test that did not move the system paths leaves the machine's own alone.
    const bool system_paths = !common::system_changes_blocked() || runtime::system_root_moved();
    clean_home(home_dir());
    if (system_paths) clean_tmp(runtime::system_path("/tmp"), clock_->wall_seconds());
    run_quiet({"apt-get", "clean"}, true);
    run_quiet({"journalctl", "--vacuum-size=50M"}, true);
    if (system_paths) clean_var_log(runtime::system_path("/var/log"));
    // The kernel can only drop cache pages already written to disk, so sync has to come before the
    // write to drop_caches.
    run_quiet({"sync"}, true);
    if (system_paths) {
        // Written by this process directly, not through sudo. Without the right to open the file
        // the stream just fails and the run goes on.
        std::ofstream drop(runtime::system_path("/proc/sys/vm/drop_caches"));
        drop << "3";
    }
    const auto after = root_space();
    // The comparison comes before the unsigned subtraction: if less is free than at the start, the
    // answer is 0 and not a huge number. A failed reading also gives 0.
    const long long freed =
        before && after && after->free > before->free ? mib(after->free - before->free) : 0;
    return ordered_json{
        {"success", true}, {"freed_mb", freed}, {"root_free_mb", after ? mib(after->free) : 0}};
}

// The order matters: check the launcher and the waiting time, end the browser, wipe its caches,
// start it again. True means the launcher was started, not that the browser is already on screen.
bool Housekeeping::restart_kiosk() {
    try {
        const std::string launcher = runtime::system_path("/usr/local/bin/qiv-kiosk");
        std::error_code ec;
        // Without the launcher the browser would not come back: the screen would stay black.
        if (!fs::exists(launcher, ec)) return false;
        const double now = clock_->wall_seconds();
        {
            std::lock_guard lk(state_mu_);
            // Zero means there was no restart yet, so the first one is not held back. With the
            // default of 21600 seconds the next can come six hours later.
            if (last_kiosk_restart_ > 0 &&
                now - last_kiosk_restart_ < static_cast<double>(opt_.settings.kiosk_cooldown_sec))
                return false;
            // Noted before the work starts, so a second caller is turned away while this one runs,
            // and a restart that fails also uses up the waiting time.
            last_kiosk_restart_ = now;
        }
        run_quiet({"pkill", "-f", "qiv-kiosk-chromium"}, false, 15s);
        bool gone = false;
        // Gives the browser up to seven waits of 1.5 seconds, 10.5 in total, to close by itself.
        // pgrep exits with an error when nothing matches, and that is read as gone.
        for (int i = 0; i < 7 && !gone; ++i) {
            clock_->sleep_for(1500ms);
            common::RunOptions o;
            o.timeout = 15s;
            gone = !common::run({"pgrep", "-f", "qiv-kiosk-chromium"}, o).ok();
        }
        if (!gone) {
            // Signal 9 cannot be ignored by the program; the pause gives the system time to clear
            // the processes away.
            run_quiet({"pkill", "-9", "-f", "qiv-kiosk-chromium"}, false, 15s);
            clock_->sleep_for(2s);
        }
        const fs::path profile = home_dir() / kKioskProfile;
        // Done only after the browser was ended, as a running one would keep writing to these
        // folders. Here the folders themselves go, not just their contents.
        for (const auto& p : profiles(profile))
            for (const char* name : {"Cache", "Code Cache", "GPUCache", "DawnCache", "DawnGraphiteCache",
                                     "Service Worker/CacheStorage"})
                fs::remove_all(p / name, ec);
        for (const char* top : {"GrShaderCache", "ShaderCache"}) fs::remove_all(profile / top, ec);

        std::vector<std::string> argv;
        // A user scope needs the user's systemd manager, which is reached through XDG_RUNTIME_DIR.
        // In its own scope the browser is not tied to the unit of this process. The time in the
        // unit name keeps it apart from earlier scopes.
        if (common::which("systemd-run") && !common::env_str("XDG_RUNTIME_DIR").empty())
            argv = {"systemd-run",
                    "--user",
                    "--scope",
                    "--collect",
                    "--quiet",
                    "--unit",
                    "qiv-kiosk-browser-" + std::to_string(static_cast<long long>(now)),
                    launcher};
        else
            argv = {"nohup", launcher};
        std::string error;
        if (!common::spawn_detached(argv, common::DetachedOptions{}, &error)) {
            common::log("⚠️ kiosk restart failed: " + error);
            return false;
        }
        common::log("🔄 Kiosk browser restarted with its caches wiped");
        return true;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ kiosk restart failed: ") + e.what());
        return false;
    }
}

// Cleans when free space is under the threshold and restarts the kiosk only if that was not
// enough. With a threshold of 500, 480 MB free starts a clean-up; if that reaches 510 the browser
// is left alone, at 495 it is restarted.
void Housekeeping::watchdog_pass() {
    const long long threshold = opt_.settings.watchdog_min_free_mb;
    const auto before = root_space();
    if (!before || mib(before->free) >= threshold) return;
    // If the nightly run is cleaning already, this look is given up instead of waiting; the next
    // one comes after the usual period.
    std::unique_lock lk(cleanup_run_lock_, std::try_to_lock);
    if (!lk.owns_lock()) return;
    cleanup();
    auto after = root_space();
    bool restarted = false;
    if (after && mib(after->free) < threshold) {
        restarted = restart_kiosk();
        if (restarted) {
            // Leaves the restarted browser a moment to settle before free space is read for the
            // log line.
            clock_->sleep_for(5s);
            after = root_space();
        }
    }
    common::log("🧹 Disk watchdog: free " + std::to_string(mib(before->free)) + " MB -> " +
                std::to_string(after ? mib(after->free) : 0) + " MB (threshold " + std::to_string(threshold) +
                " MB, kiosk restarted: " + (restarted ? "yes" : "no") + ")");
}

// Called every ten minutes, it acts on the first look within the chosen local hour. An hour
// outside 0 to 23 never matches, so no run takes place.
void Housekeeping::nightly_pass() {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock_->system_now());
    std::tm tm{};
    localtime_r(&t, &tm);
    if (tm.tm_hour != opt_.settings.nightly_hour) return;
    {
        std::lock_guard lk(state_mu_);
        if (nightly_done_year_ == tm.tm_year && nightly_done_yday_ == tm.tm_yday) return;
        // The day is marked before the work begins, so the later looks in the same hour do
        // nothing, and a clean-up that throws is not repeated until the next day.
        nightly_done_year_ = tm.tm_year;
        nightly_done_yday_ = tm.tm_yday;
    }
    // Waits for a running watchdog pass, where the watchdog itself would skip: the day is already
    // marked and would otherwise be lost.
    std::lock_guard lk(cleanup_run_lock_);
    const auto result = cleanup();
    const long long free_mb = result.value("root_free_mb", 0LL);
    common::log("🌙 Nightly clean-up: freed " + std::to_string(result.value("freed_mb", 0LL)) + " MB, free " +
                std::to_string(free_mb) + " MB");
    const long long min_free = opt_.settings.nightly_kiosk_min_free_mb;
    const auto space = root_space();
    // Both limits must be met. With 700 MB free under the default 800, a disk of 8000 MB is 91
    // percent used and the kiosk restarts; one of 4000 MB is 82.5 percent used and it does not. A
    // minimum of 0 switches this off.
    if (min_free > 0 && free_mb < min_free && space && used_percent(*space) >= 85.0) restart_kiosk();
}

void Housekeeping::watchdog_loop(std::stop_token st) {
    const auto period = std::chrono::seconds(std::max(300LL, opt_.settings.watchdog_interval_sec));
    // Sleeps first, so the first look comes one full period after the start, at least 300 seconds.
    // A false return means stop was requested.
    while (clock_->sleep_for(period, st)) {
        try {
            watchdog_pass();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ disk watchdog: ") + e.what());
        }
    }
}

void Housekeeping::nightly_loop(std::stop_token st) {
    // Looks first and sleeps afterwards, so a start within the nightly hour cleans right away.
    while (!st.stop_requested()) {
        try {
            nightly_pass();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ nightly clean-up: ") + e.what());
        }
        if (!clock_->sleep_for(600s, st)) break;
    }
}

void Housekeeping::start_threads() {
    std::call_once(threads_once_, [this] {
        std::lock_guard lk(threads_mu_);
        // A threshold of 0 or less means that no watchdog thread is started.
        if (opt_.settings.watchdog_min_free_mb > 0) {
            threads_.emplace_back([this](std::stop_token st) {
                common::name_this_thread("hk-watchdog");
                watchdog_loop(st);
            });
            common::log("🧹 Disk watchdog started (below " +
                        std::to_string(opt_.settings.watchdog_min_free_mb) + " MB free)");
        }
        if (opt_.settings.nightly) {
            threads_.emplace_back([this](std::stop_token st) {
                common::name_this_thread("hk-nightly");
                nightly_loop(st);
            });
            common::log("🌙 Nightly clean-up started (hour " + std::to_string(opt_.settings.nightly_hour) +
                        ")");
        }
    });
}

// Has its own once flag, so the sampler runs even when both clean-up threads are switched off.
void Housekeeping::start_sampler() {
    std::call_once(sampler_once_, [this] {
        std::lock_guard lk(threads_mu_);
        threads_.emplace_back([this](std::stop_token st) {
            common::name_this_thread("hk-cpu-sampler");
            while (!st.stop_requested()) {
                // A failed measurement leaves the previous sample in place. The 300 ms wait
                // happens before the lock is taken, so a readout is not blocked by it.
                if (const auto cpu = measure_cpu(*clock_, 300ms)) {
                    std::lock_guard cl(cpu_mu_);
                    cpu_sample_ = cpu;
                }
                if (!clock_->sleep_for(8s, st)) break;
            }
        });
    });
}

// Starts the threads if needed, then gathers the values. The call can take long: it measures CPU
// use itself while there is no sample yet, and on a nearly full disk it runs a whole clean-up
// before it answers.
ordered_json Housekeeping::hardware() {
    start_sampler();
    start_threads();
    std::optional<double> cpu;
    {
        std::lock_guard lk(cpu_mu_);
        cpu = cpu_sample_;
    }
    if (!cpu) cpu = measure_cpu(*clock_, 300ms).value_or(0.0);
    auto root = root_space();
    if (!root) return ordered_json{{"success", false}, {"error", "disk statistics unavailable"}};
    ordered_json auto_clear = nullptr;
    const double now = clock_->wall_seconds();
    bool due = false;
    if (mib(root->free) < 350) {
        std::lock_guard lk(state_mu_);
        // At most one clean-up in 1800 seconds comes from readouts. Test and update share one
        // lock, so of two requests at once only one gets `due`.
        if (now - last_auto_clear_ >= 1800.0) {
            last_auto_clear_ = now;
            due = true;
        }
    }
    if (due) {
        // Runs after state_mu_ is released, so other users of those times do not wait for the
        // clean-up.
        auto_clear = cleanup();
        if (auto again = root_space()) root = again;
    }
    ordered_json userdata = nullptr;
    const std::string userdata_dir = runtime::system_path("/userdata");
    // If nothing is mounted there, the folder lies on the root disk and its numbers would only
    // repeat those above; userdata then stays null.
    if (is_mount_point(userdata_dir))
        if (const auto u = opt_.disk(userdata_dir))
            userdata = {{"percent", round1(used_percent(*u))},
                        {"free_mb", mib(u->free)},
                        {"total_mb", mib(u->total)}};
    // Without a route out, the host name often names loopback: the LAN address is the one to show.
    const std::string ip = runtime::lan_ipv4_text();
    double up = 0;
    // The file starts with the seconds since boot, and atof stops at the space after them.
    if (const auto text = common::read_file("/proc/uptime")) up = std::atof(text->c_str());
    const auto temp = temperature();
    return ordered_json{{"success", true},
                        {"cpu", round1(*cpu)},
                        {"memory", round1(memory_percent().value_or(0.0))},
                        {"disk", round1(used_percent(*root))},
                        {"root_free_mb", mib(root->free)},
                        {"root_total_mb", mib(root->total)},
                        {"auto_cache_clear", auto_clear},
                        {"userdata", userdata},
                        {"temperature", temp ? ordered_json(*temp) : ordered_json(nullptr)},
                        {"ip", ip},
                        {"uptime", format_uptime(up)}};
}

// The handlers share ownership of the housekeeping object but keep only a reference to the guards,
// which must therefore outlive the router's handlers.
void register_housekeeping_routes(core::Router& router, RouteGuards& guards,
                                  std::shared_ptr<Housekeeping> housekeeping) {
    // Both may run a clean-up, which waits on programs for seconds.
    const core::SlowRoute waits{.max_pending = 4};
    router.slow("GET", "/api/system/hardware", waits, [housekeeping](core::Request&) {
        try {
            return core::Response::json(housekeeping->hardware());
        } catch (const std::exception& e) {
            return core::Response::json(ordered_json{{"success", false}, {"error", e.what()}});
        }
    });
    router.slow("POST", "/api/system/clear_cache", waits, [&guards, housekeeping](core::Request& req) {
        auto g = guard_request(req);
        // The login is checked before the clean-up, so a caller who is not logged in gets the
        // refusal and nothing is deleted.
        if (!guards.require_login(g)) return to_response(not_logged_in());
        try {
            return core::Response::json(housekeeping->cleanup());
        } catch (const std::exception& e) {
            return core::Response::json(ordered_json{{"success", false}, {"error", e.what()}});
        }
    });
}

}  // namespace qiv::web::shell
