/*
 * Compares an install tree with a signed manifest, downloads the files that differ into a staging
 * directory and copies them over the tree. The check only reads and returns JSON; the update runs
 * that check itself, then passes the backoff test, takes the lock file, stages, applies, cleans up
 * and may restart the console. The lock file keeps separate processes apart, while the backoff
 * lives in memory and ends with the process. The periodic thread and the command line both go
 * through these same two functions, and errors travel as an "ok" of false with a text.
 */
#include "maintenance/legacy_updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "maintenance/ota_apply.hpp"
#include "maintenance/ota_check.hpp"
#include "maintenance/ota_manifest.hpp"

namespace qiv::maintenance {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLegacyAgent = "QIV-Legacy-Updater/1.0";
// Six hours without a retry of the same failed update.
constexpr double kBackoffSeconds = 21600;
// Two hours, after which a lock counts as abandoned even if its process still runs.
constexpr double kStaleLockSeconds = 7200;
// 50 MiB that must stay free beyond the size of the download.
constexpr std::uint64_t kSpaceMargin = 50ull << 20;

void llog(const std::string& line) {
    common::log("[legacy-ota] " + line);
}

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The last failed update and the time until which it is not tried again. The mutex guards both
// fields, since the periodic thread and a direct call can meet here.
struct Backoff {
    std::mutex mu;
    std::string key;
    std::chrono::steady_clock::time_point until{};
};
Backoff& backoff() {
    static Backoff b;
    return b;
}

// Skipped: empty, absolute, or with a ".." segment.
bool unsafe_path(const std::string& path) {
    if (path.empty() || path.front() == '/') return true;
    // Whole segments are compared, so "a/../b" is refused while "a..b" passes.
    for (const auto& seg : common::split(path, '/'))
        if (seg == "..") return true;
    return false;
}

// The manifest hash of an installed file; nullopt when unreadable.
std::optional<std::string> local_hash(const fs::path& file, const std::string& rel) {
    // This file is compared by its canonical hash when one can be computed, and by its raw bytes
    // otherwise.
    if (rel == "version_info.json")
        if (auto canonical = version_info_sha256(file)) return canonical;
    return common::sha256_file_hex(file);
}

bool is_app_file(const ManifestEntry& e) {
    return normalize_manifest_path(e.path) == "dist/QIV_UI" || e.tier == "app";
}

std::optional<std::uint64_t> free_bytes(const fs::path& dir) {
    struct statvfs st {};
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast widens
    // the product to 64 bits.
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

ordered_json entry_json(const ManifestEntry& e) {
    return {{"path", e.path}, {"tier", e.tier}, {"size", e.size}, {"sha256", e.sha256}};
}

// The update lock: exclusive creation of "<pid> <epoch seconds>".
bool lock_stale(const fs::path& lock) {
    const auto text = common::read_file(lock);
    // A lock that cannot be read or parsed counts as stale, as it names no owner to wait for.
    if (!text) return true;
    const auto parts = common::split(common::trim(*text), ' ');
    if (parts.size() < 2) return true;
    char* end = nullptr;
    const long pid = std::strtol(parts[0].c_str(), &end, 10);
    // Trailing characters such as "12x" fail here. Zero and negative numbers are refused because
    // kill would take them as process groups.
    if (*end || pid <= 0) return true;
    const double at = std::strtod(parts[1].c_str(), &end);
    if (*end) return true;
    // A lock written at second 1000 is still within the limit at 8200 and stale at 8201.
    if (epoch_now() - at > kStaleLockSeconds) return true;
    // Signal 0 only probes. ESRCH means the process is gone; a refusal for lack of permission
    // means it exists, so the lock still holds.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool try_lock(const fs::path& lock) {
    // O_EXCL makes the creation fail if the file exists, so of several processes creating it at
    // once one succeeds.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string text =
        std::to_string(::getpid()) + " " + std::to_string(static_cast<long long>(epoch_now()));
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool take_lock(const fs::path& lock) {
    std::error_code ec;
    fs::create_directories(lock.parent_path(), ec);
    if (try_lock(lock)) return true;
    // The open can also fail for other reasons, such as a read-only directory; only an existing,
    // stale file is removed, and the second attempt is the last.
    if (fs::exists(lock, ec) && lock_stale(lock)) {
        fs::remove(lock, ec);
        return try_lock(lock);
    }
    return false;
}

// Copies every staged file over the install tree, the executable last.
void apply_all(const fs::path& root, const fs::path& staging, std::vector<ManifestEntry> files) {
    // The partition is stable, so files keep their manifest order within each group.
    std::stable_partition(files.begin(), files.end(), [](const ManifestEntry& e) { return !is_app_file(e); });
    for (const auto& e : files) {
        const std::string rel = normalize_manifest_path(e.path);
        const fs::path target = root / rel;
        const bool app = is_app_file(e);
        std::error_code ec;
        const bool existed = fs::exists(target, ec);
        // Read before the rename, because the copied file brings the mode of the staged one with
        // it.
        auto perms = existed ? fs::status(target, ec).permissions() : fs::perms::none;
        fs::create_directories(target.parent_path());
        fs::path fresh = target;
        // The copy is made beside the target so that the rename stays on one filesystem and swaps
        // the file in one step. Writing into the running executable directly would be refused by
        // Linux. If a later file throws, those already renamed stay, and the next check skips them
        // because their hashes match.
        fresh += ".new";
        fs::copy_file(staging / rel, fresh, fs::copy_options::overwrite_existing);
        fs::rename(fresh, target);
        if (!existed)
            perms = app ? fs::perms(0755) : fs::perms(0644);
        else if (app)
            perms |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        // An existing file keeps its old mode, with execute bits added for the executable: 0644
        // becomes 0755.
        fs::permissions(target, perms, fs::perm_options::replace);
    }
}

ordered_json failed(const std::string& error) {
    return {{"ok", false}, {"error", error}};
}

// The console's service, else a fresh start of this program, else an exit for the supervisor.
void restart_console() {
    llog("restarting console to apply update…");
    std::vector<std::vector<std::string>> tries;
    const std::string unit = common::env_str("QIV_SERVICE_UNIT");
    if (!unit.empty()) {
        // The unit is tried through sudo first, then directly, and the user service comes last.
        tries.push_back({"sudo", "systemctl", "restart", unit});
        tries.push_back({"systemctl", "restart", unit});
    }
    tries.push_back({"systemctl", "--user", "restart", "QIV_UI"});
    for (const auto& argv : tries) {
        common::RunOptions o;
        o.timeout = 30s;
        const auto r = common::run(argv, o);
        if (r.ok()) {
            std::this_thread::sleep_for(2s);
            return;
        }
        // A command that ran and returned an error goes unlogged; the next one is simply tried.
        if (!r.started)
            llog(common::join(argv, " ") + " failed (" + (r.err.empty() ? "not started" : r.err) + ")");
    }
    const auto cmdline = common::read_file("/proc/self/cmdline").value_or("");
    // The kernel ends each argument with a NUL, so the split leaves an empty last piece that has
    // to go.
    std::vector<std::string> args = common::split(cmdline, '\0');
    while (!args.empty() && args.back().empty()) args.pop_back();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // execv needs a null end marker. The pointers refer into args, which must not change from here
    // on.
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Reached only when execv failed, since on success it does not return.
    llog(std::string("re-exec failed: ") + std::strerror(errno) + "; exiting for supervisor restart");
    std::_Exit(42);
}

}  // namespace

bool legacy_runtime(const fs::path& support_dir) {
    const auto doc =
        common::parse_json(common::read_file(support_dir / "runtime_capabilities.json").value_or(""));
    if (!doc || !doc->is_object()) return false;
    const auto it = doc->find("runtime_ok");
    // Only an explicit false selects the legacy path. A missing file, broken JSON or a value that
    // is not a boolean gives false here.
    return it != doc->end() && it->is_boolean() && !it->get<bool>();
}

fs::path legacy_lock_path(const fs::path& install_root) {
    return install_root / "update" / "legacy_update.lock";
}

void reset_legacy_backoff() {
    std::lock_guard lk(backoff().mu);
    // Clearing the key is enough: a real key contains "|", so an empty one matches no update.
    backoff().key.clear();
}

ordered_json legacy_check_for_updates(const fs::path& root, const std::string& manifest_url) {
    try {
        const std::string url = manifest_url.empty() ? get_manifest_url() : manifest_url;
        std::string error;
        const auto remote = fetch_signed_manifest(url, error, 30s, kLegacyAgent);
        if (!remote) return failed(error);
        ordered_json pending = ordered_json::array();
        std::uint64_t bytes = 0;
        const std::string installed = read_tree_versions(root).app_version;
        // An equal version, or a manifest without one, still goes to the file comparison, so a
        // damaged file is fetched again under the same version.
        if (!remote->app_version.empty() && compare_versions(remote->app_version, installed) < 0) {
            // A signed but older release is never installed over a newer one.
            llog("manifest app_version " + remote->app_version + " is below the installed " + installed +
                 "; nothing planned");
        } else {
            for (const auto& e : remote->files) {
                const std::string rel = normalize_manifest_path(e.path);
                if (unsafe_path(rel)) continue;
                const fs::path file = root / rel;
                std::error_code ec;
                if (fs::exists(file, ec)) {
                    const auto have = local_hash(file, rel);
                    // Hex case is ignored. A file that exists but cannot be hashed stays pending.
                    if (have && common::to_lower(*have) == common::to_lower(e.sha256)) continue;
                }
                bytes += e.size;
                pending.push_back(entry_json(e));
            }
        }
        auto manifest = common::parse_json(serialize_manifest(*remote));
        return {{"ok", true},
                {"manifest_url", url},
                {"app_version", remote->app_version},
                {"pending_count", pending.size()},
                {"pending_bytes", bytes},
                {"pending", pending},
                {"manifest", manifest ? *manifest : ordered_json::object()}};
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

// Being up to date or in backoff is settled before the lock is taken, so those returns have
// nothing to release. Past the lock, failures are thrown inside the try block so that the cleanup
// below it still runs.
ordered_json legacy_run_update(const fs::path& root, const std::string& manifest_url, bool auto_restart) {
    const auto check = legacy_check_for_updates(root, manifest_url);
    if (!check.value("ok", false)) return failed(check.value("error", std::string("check failed")));
    const auto& pending = check["pending"];
    if (pending.empty()) return {{"ok", true}, {"applied", 0}, {"message", "up_to_date"}};
    const std::string app_version = check.value("app_version", std::string());
    // Version 2.4.0 with three pending files gives "2.4.0|3". A new release or a different count
    // makes another key and is tried at once.
    const std::string key = app_version + "|" + std::to_string(pending.size());
    {
        std::lock_guard lk(backoff().mu);
        if (backoff().key == key && std::chrono::steady_clock::now() < backoff().until)
            return failed("backoff_after_failure");
    }
    const fs::path lock = legacy_lock_path(root);
    if (!take_lock(lock)) {
        llog("another update is in progress — skipping");
        return failed("update_in_progress");
    }
    std::vector<ManifestEntry> files;
    std::uint64_t total = 0;
    for (const auto& p : pending) {
        files.push_back(
            {p.value("path", ""), p.value("tier", ""), p.value("size", 0ULL), p.value("sha256", "")});
        total += files.back().size;
    }
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "qiv_ota_XXXXXX").string();
    ordered_json result;
    fs::path staging;
    try {
        // mkdtemp replaces the X characters in place, hence the writable buffer. Until it succeeds
        // staging stays empty and the cleanup skips it.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a staging directory");
        staging = tmpl;
        if (total > 0) {
            // Both filesystems need room, as the files exist in staging and in the tree together.
            // A 10 MiB update needs 60 MiB free on each; an unknown amount passes.
            if (auto free = free_bytes(staging); free && *free < total + kSpaceMargin)
                throw std::runtime_error("insufficient space in staging tmp");
            if (auto free = free_bytes(root); free && *free < total + kSpaceMargin)
                throw std::runtime_error("insufficient space on install filesystem");
        }
        const std::string files_base = get_files_base_url(check.value("manifest_url", std::string()));
        // The whole set is fetched before the tree is touched, so a failed download leaves the
        // install as it was.
        for (const auto& e : files) {
            std::string error;
            if (!fetch_verified(e, files_base, staging / normalize_manifest_path(e.path), error,
                                kLegacyAgent))
                throw std::runtime_error(error);
        }
        apply_all(root, staging, files);
        llog("applied " + std::to_string(files.size()) + " file(s)");
        reset_legacy_backoff();
        result = {{"ok", true}, {"applied", files.size()}, {"app_version", app_version}};
    } catch (const std::exception& e) {
        std::lock_guard lk(backoff().mu);
        backoff().key = key;
        // The steady clock keeps the delay unaffected by changes to the system time.
        backoff().until =
            std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<long>(kBackoffSeconds));
        result = failed(e.what());
    }
    if (!staging.empty()) fs::remove_all(staging, ec);
    // Staging and lock go before the restart, which may replace or end this process. After an
    // execv the pid stays the same, so a leftover lock would look held.
    fs::remove(lock, ec);
    if (result["ok"] == true && auto_restart) restart_console();
    return result;
}

ordered_json run_console_update(const fs::path& root, const std::string& manifest_url, bool auto_restart,
                                bool legacy, bool packaged) {
    if (legacy) return legacy_run_update(root, manifest_url, auto_restart);
    CloudUpdateOptions opts;
    opts.manifest_url = manifest_url;
    opts.auto_restart = auto_restart;
    opts.packaged = packaged;
    return run_cloud_update(process_updater(), root, opts);
}

bool LegacyPeriodicChecker::start_periodic_check(const fs::path& install_root,
                                                 std::shared_ptr<common::Clock> clock,
                                                 std::optional<double> interval_seconds, bool auto_apply) {
    // The thread stays joinable until stop() joins it, so a second start is refused until then.
    if (thread_.joinable()) return false;
    double interval = 3600;
    if (interval_seconds)
        interval = *interval_seconds;
    else if (!common::env_str("QIV_UPDATE_INTERVAL").empty())
        interval = common::env_double("QIV_UPDATE_INTERVAL", 3600, -1e18, 1e18);
    else
        interval = common::env_double("QIV_SRC_UPDATE_INTERVAL", 3600, -1e18, 1e18);
    // Written as a negation so that NaN is refused as well. The wide bounds above let zero and
    // negative settings reach this test and switch the checker off.
    if (!(interval > 0)) return false;
    if (!clock) clock = common::system_clock();
    // Everything is captured by value because the thread outlives this call.
    thread_ = std::jthread([install_root, clock, interval, auto_apply](std::stop_token st) {
        common::name_this_thread("legacy-ota");
        const auto secs = [](double s) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
        };
        // An interval of 3600 s gives a first wait of 120 s, one of 60 s a wait of 60 s. A false
        // return ends the thread.
        if (!clock->sleep_for(secs(std::min(120.0, interval)), st)) return;
        do {
            try {
                const auto r = legacy_check_for_updates(install_root);
                const auto count = r.value("pending_count", 0LL);
                if (!r.value("ok", false)) {
                    llog("check failed: " + r.value("error", std::string()));
                } else if (count > 0) {
                    llog(std::to_string(count) + " file(s) pending (" +
                         std::to_string(r.value("pending_bytes", 0ULL)) + " bytes)");
                    if (auto_apply) {
                        // This fetches the manifest again and restarts the console on success, so
                        // it may not return.
                        const auto u = legacy_run_update(install_root);
                        if (!u.value("ok", false)) llog("apply failed: " + u.value("error", std::string()));
                    }
                } else {
                    llog("up to date");
                }
            } catch (const std::exception& e) {
                llog(std::string("periodic error: ") + e.what());
            }
        } while (clock->sleep_for(secs(interval), st));
    });
    return true;
}

void LegacyPeriodicChecker::stop() {
    if (!thread_.joinable()) return;
    // A check or update already under way finishes before the join returns.
    thread_.request_stop();
    thread_.join();
}

int legacy_updater_main(int argc, char** argv) {
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(".");
    auto check = legacy_check_for_updates(root);
    const bool ok = check.value("ok", false);
    const auto count = check.value("pending_count", 0LL);
    // The long lists are dropped from the printed summary only; the update below makes its own
    // check.
    check.erase("pending");
    check.erase("manifest");
    std::cout << common::dumps(check, common::JsonStyle::Indent2) << std::endl;
    if (ok && count > 0) {
        // No restart is requested here, so the new files take effect when the console is next
        // started.
        const auto r = legacy_run_update(root, "", false);
        std::cout << common::dumps(r, common::JsonStyle::Indent2) << std::endl;
        return r.value("ok", false) ? 0 : 1;
    }
    return ok ? 0 : 1;
}

}  // namespace qiv::maintenance
