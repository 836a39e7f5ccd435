/*
 * Brings an install up to date with a remote manifest by downloading changed files into a staging
 * folder, checking their hashes and copying them over the install root. run_cloud_update either
 * delegates the job to the separate updater program or runs run_pipeline in this process. When
 * program files in use are affected, the pipeline schedules a detached apply instead of replacing
 * them itself; apply_staging_command does the copying, pruning and version update for a folder
 * that is already staged. Progress and in-progress records for the install root follow the job.
 * OtaPeriodicChecker repeats the check on its own thread and can start an update.
 */
#include "maintenance/ota_apply.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/exception_text.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "maintenance/ota_check.hpp"
#include "maintenance/ota_progress.hpp"
#include "maintenance/self_update.hpp"

namespace qiv::maintenance {

namespace fs = std::filesystem;
using common::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::uintmax_t kMiB = 1024 * 1024;
constexpr const char* kVersionInfo = "version_info.json";
constexpr const char* kExecutable = "dist/QIV_UI";

// hand_over sets this flag for its child process, so the child does the work itself instead of
// delegating again.
bool skip_bootstrap() {
    return common::env_flag("QIV_OTA_SKIP_UPDATER_BOOTSTRAP", false);
}

// Gives nullopt when the file system cannot be queried; both callers then skip their space check
// rather than refuse the update.
std::optional<std::uintmax_t> free_bytes(const fs::path& p) {
    std::error_code ec;
    const auto info = fs::space(p, ec);
    if (ec) return std::nullopt;
    return info.available;
}

bool is_sha256_hex(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Files that are run: the manifest keeps no modes, so they get their execute bits here.
bool is_program_path(const std::string& rel) {
    return rel == kExecutable || rel == "console_updater";
}

void make_executable(const fs::path& file) {
    std::error_code ec;
    // Adding leaves the other bits alone, so 0644 becomes 0755. An error is ignored.
    fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
}

// True when the update touches the executable or its _internal libraries, which a running console
// has in use. A pending entry of tier "runtime" also counts wherever it lies, while removals are
// bare paths and can be judged by path alone.
bool must_stop_console(const std::vector<ManifestEntry>& pending, const std::vector<std::string>& removals) {
    auto runtime_path = [](const std::string& p) {
        return p == kExecutable || p == "dist/QIV_UI.exe" || p.starts_with("dist/_internal/");
    };
    for (const auto& e : pending)
        if (runtime_path(normalize_manifest_path(e.path)) || e.tier == "runtime") return true;
    for (const auto& r : removals)
        if (runtime_path(normalize_manifest_path(r))) return true;
    return false;
}

ordered_json fail(const std::string& error) {
    return {{"ok", false}, {"error", error}};
}

// Hands the whole job to the updater file; its last JSON line is the result.
ordered_json hand_over(const UpdaterCommand& cmd, const fs::path& root, const CloudUpdateOptions& opts) {
    std::error_code ec;
    if (!fs::exists(cmd.updater, ec)) return fail("missing " + cmd.updater.string());
    std::vector<std::string> args = {"--run-cloud-update", root.string()};
    if (!opts.manifest_url.empty()) args.insert(args.end(), {"--manifest-url", opts.manifest_url});
    if (!opts.auto_restart) args.push_back("--no-restart");
    common::RunOptions ro;
    // Without this variable the child could reach hand_over too and start yet another child.
    ro.extra_env = {{"QIV_OTA_SKIP_UPDATER_BOOTSTRAP", "1"}};
    ro.cwd = root.string();
    // The setting is in seconds and becomes milliseconds: the default 3600 gives 3600000.
    ro.timeout = std::chrono::milliseconds(
        static_cast<long long>(common::env_double("QIV_OTA_SUBPROCESS_TIMEOUT", 3600, 0, 1e9) * 1000));
    const auto r = common::run(cmd.argv(args), ro);
    if (!r.started) return fail("cannot run " + cmd.updater.string());
    if (r.timed_out) return fail("OTA subprocess timed out");
    const auto lines = common::split(r.out, '\n');
    // Read from the end because log lines may precede the result. Lines that begin with a brace
    // but do not parse as an object are passed over. A result found here is returned even if the
    // exit code is not zero, as it says more than the code does.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string line = common::trim(*it);
        if (!line.starts_with("{")) continue;
        if (auto doc = common::parse_json(line); doc && doc->is_object()) return *doc;
    }
    // With no JSON result, the best error text available is used: stderr, then stdout, then the
    // bare exit code.
    if (r.exit_code != 0) {
        if (!common::trim(r.err).empty()) return fail(common::trim(r.err));
        if (!common::trim(r.out).empty()) return fail(common::trim(r.out));
        return fail("exit " + std::to_string(r.exit_code));
    }
    return {{"ok", true}, {"message", "delegated update finished"}};
}

// Checks again and drops the notice when nothing is left (or the check failed).
void finalize_update(OtaUpdater& updater, const fs::path& root, const Manifest* remote,
                     const std::string& url) {
    if (remote) {
        const auto r = updater.check_for_updates(root, url);
        if (!r.ok || r.pending_count() == 0) clear_pending_notify(root);
    } else {
        clear_pending_notify(root);
    }
    clear_ota_in_progress(root);
}

// Errors leave this function in two ways: as a returned result with "ok" false, or as an exception
// that run_cloud_update turns into an error record. `scheduled` tells that handler whether a
// detached apply already owns the records.
ordered_json run_pipeline(OtaUpdater& updater, const fs::path& root, const CloudUpdateOptions& opts,
                          bool& scheduled) {
    clear_ota_progress(root);
    set_ota_progress_phase(root, "checking");
    write_ota_in_progress(root, "checking");
    const std::string url = opts.manifest_url.empty() ? get_manifest_url() : opts.manifest_url;
    const auto check = updater.check_for_updates(root, url);
    if (!check.ok) {
        clear_ota_in_progress(root);
        return check.to_json();
    }
    // An update may consist of removals alone, so both lists must be empty before the install
    // counts as current.
    if (check.pending.empty() && check.removals.empty()) {
        clear_ota_in_progress(root);
        clear_pending_notify(root);
        set_ota_progress_phase(root, "done", 100);
        return {{"ok", true}, {"message", "already up to date"}, {"restarted", false}};
    }
    // The check above stored this manifest in the updater's state. It can be null, so pruning and
    // the version record below depend on it.
    const auto remote = updater.get_update_state().remote_manifest;
    const UpdaterCommand cmd = updater_command(root);

    // When the updater itself has a new version, it is replaced first and the new one then does
    // the rest of the update.
    if (!skip_bootstrap() && updater_can_run(cmd)) {
        const auto it = std::find_if(check.pending.begin(), check.pending.end(), [](const ManifestEntry& e) {
            return normalize_manifest_path(e.path) == "console_updater";
        });
        if (it != check.pending.end()) {
            write_ota_in_progress(root, "bootstrap_updater");
            // The download goes to a neighbouring ".new" file and is renamed, so the updater's
            // name never points to a half-written program.
            fs::path fresh = cmd.updater;
            fresh += ".new";
            std::string error;
            if (!fetch_verified(*it, get_files_base_url(url), fresh, error)) throw std::runtime_error(error);
            std::error_code ec;
            fs::rename(fresh, cmd.updater, ec);
            if (ec) throw std::runtime_error(ec.message());
            common::log("[OTA] Bootstrapped " + cmd.updater.string());
            // This process gives up its claim before handing over. The in-progress record must go
            // as well, because run_cloud_update refuses to start while an apply is recorded as
            // running.
            updater.end_pipeline();
            clear_ota_in_progress(root);
            CloudUpdateOptions next = opts;
            // The resolved address is passed on, so the child works from the same manifest that
            // was checked here.
            next.manifest_url = url;
            return hand_over(cmd, root, next);
        }
    }

    write_ota_in_progress(root, "downloading");
    const auto files_total = static_cast<long long>(check.pending.size());
    ordered_json counts = {{"files_done", 0},
                           {"files_total", files_total},
                           {"bytes_done", 0},
                           {"bytes_total", check.pending_bytes}};
    set_ota_progress_phase(root, "downloading", 10, "", "", &counts);
    fs::path staging = staging_dir(root);
    // With removals only there is nothing to fetch, but apply_staging insists on a directory, so
    // an empty one replaces any leftovers.
    if (check.pending.empty()) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        fs::create_directories(staging, ec);
    } else {
        std::string error;
        auto got = download_to_staging(root, check.pending, url, opts.progress_cb, error);
        if (!got) throw std::runtime_error(error);
        staging = *got;
    }
    updater.begin_apply();
    counts = {{"files_done", files_total},
              {"files_total", files_total},
              {"bytes_done", check.pending_bytes},
              {"bytes_total", check.pending_bytes}};
    set_ota_progress_phase(root, "applying", 85, "", "", &counts);

    if (must_stop_console(check.pending, check.removals)) {
        const fs::path staged_updater = staging / "console_updater";
        std::error_code ec;
        // The updater is not the running console, so it can be swapped right away. A failure is
        // only logged, because the staged copy remains for the scheduled apply.
        if (fs::is_regular_file(staged_updater, ec)) {
            fs::path fresh = cmd.updater;
            fresh += ".new";
            fs::copy_file(staged_updater, fresh, fs::copy_options::overwrite_existing, ec);
            if (!ec) fs::rename(fresh, cmd.updater, ec);
            if (ec)
                common::log("[OTA] WARN: could not pre-apply " + cmd.updater.string() + ": " + ec.message());
            else
                common::log("[OTA] Pre-applied " + cmd.updater.string() + " from staging");
        }
        // After successful scheduling this record stays in place and holds off further updates;
        // apply_staging_command clears it when the files are in.
        write_ota_in_progress(root, "scheduled_apply", check.pending_count());
        set_ota_progress_phase(root, "applying", 88);
        if (!schedule_staging_apply(root, staging, remote.get(), opts.auto_restart)) {
            clear_ota_in_progress(root);
            set_ota_progress_phase(root, "error", std::nullopt, "", "failed to schedule detached OTA apply");
            updater.set_last_error("failed to schedule detached OTA apply");
            return fail("failed to schedule detached OTA apply");
        }
        // Set only once scheduling succeeded. From here on, error handling must leave the records
        // to the detached apply.
        scheduled = true;
        // "applied" and "removed" are the planned numbers here, as no file has been copied or
        // deleted yet.
        return {{"ok", true},
                {"scheduled", true},
                {"applied", files_total},
                {"removed", check.removals.size()},
                {"restarted", opts.auto_restart},
                {"restart_message", "scheduled via detached apply script"}};
    }

    std::string error;
    if (!apply_staging(root, staging, error)) throw std::runtime_error(error);
    std::vector<std::string> removed;
    if (remote) {
        removed = prune_obsolete_files(root, *remote);
        // If version_info.json was among the downloaded files, it is already in place and must
        // stay as released. Otherwise the versions are merged into the local file.
        const bool record_planned =
            std::any_of(check.pending.begin(), check.pending.end(),
                        [](const auto& e) { return normalize_manifest_path(e.path) == kVersionInfo; });
        if (!record_planned) write_remote_versions(root, *remote);
    }
    finalize_update(updater, root, remote.get(), url);
    ordered_json result = {
        {"ok", true}, {"applied", files_total}, {"removed", removed.size()}, {"restarted", false}};
    if (opts.auto_restart) {
        set_ota_progress_phase(root, "restarting", 96);
        // The restart may end this very process: the record says "done" before it.
        set_ota_progress_phase(root, "done", 100);
        const auto [ok, message] = restart_service();
        result["restarted"] = ok;
        result["restart_message"] = message;
    } else {
        set_ota_progress_phase(root, "done", 100);
    }
    return result;
}

}  // namespace

// Downloads one file to "<dest>.part", checks it and only then renames it, so `dest` never
// receives bytes that failed the check. On false, `error` holds the reason.
bool fetch_verified(const ManifestEntry& e, const std::string& files_base, const fs::path& dest,
                    std::string& error, std::string_view agent) {
    const std::string path = normalize_manifest_path(e.path);
    // Unhashed bytes are never installed: every release lists a hash for each file.
    if (!is_sha256_hex(e.sha256)) {
        error = "no SHA-256 in manifest for " + path;
        return false;
    }
    const std::string want = common::to_lower(e.sha256);
    // Files are stored under their own hash, with its first two digits as the folder: a hash
    // starting "ab12" is fetched from "<files_base>/ab/ab12...". Lower case matters here, since
    // the manifest may use capitals.
    const std::string url = files_base + "/" + want.substr(0, 2) + "/" + want;
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    fs::path part = dest;
    part += ".part";
    const auto dl = ota_http_download(url, part, 300s, agent);
    if (!dl.ok()) {
        error = !dl.error.empty() ? dl.error : "HTTP Error " + std::to_string(dl.status) + " for " + url;
        fs::remove(part, ec);
        return false;
    }
    std::string got = dl.sha256_hex;
    bool match = got == want;
    // version_info.json is compared by the special hash of version_info_sha256, and the plain hash
    // of the bytes is accepted too. If the special hash cannot be computed, the plain one is all
    // there is.
    if (path == kVersionInfo) {
        got = version_info_sha256(part).value_or(got);
        match = got == want || dl.sha256_hex == want;
    }
    if (!match) {
        fs::remove(part, ec);
        error = "SHA-256 mismatch for " + url + ": expected " + want + ", got " + got;
        return false;
    }
    fs::rename(part, dest, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    // The bits are set on the staged file already, and apply_staging carries its permissions over
    // to the installed one.
    if (is_program_path(path)) make_executable(dest);
    return true;
}

int download_percent(std::uint64_t files_done, std::uint64_t files_total, std::uint64_t bytes_done,
                     std::uint64_t bytes_total) {
    // Downloading covers 10 to 80 percent, and the larger of the file and byte shares counts. With
    // 3 of 10 files and 50 of 100 bytes the shares are 21 and 35, which gives 45. Totals of zero
    // are skipped to avoid a division by zero, and the cap holds when more bytes arrive than the
    // manifest announced.
    std::uint64_t share = files_total > 0 ? files_done * 70 / files_total : 0;
    if (bytes_total > 0) share = std::max(share, bytes_done * 70 / bytes_total);
    return static_cast<int>(std::min<std::uint64_t>(10 + share, 80));
}

std::optional<fs::path> download_to_staging(const fs::path& install_root,
                                            const std::vector<ManifestEntry>& pending,
                                            const std::string& manifest_url,
                                            const OtaProgressCallback& progress_cb, std::string& error) {
    const fs::path staging = staging_dir(install_root);
    std::error_code ec;
    // Leftovers of an earlier run must go, because apply_staging installs every regular file it
    // finds in this folder.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    const std::string files_base = get_files_base_url(manifest_url);
    std::uint64_t bytes_total = 0;
    for (const auto& e : pending) bytes_total += e.size;
    // A sum of zero means the manifest gives no sizes, so there is nothing to base a space check
    // on.
    if (bytes_total > 0) {
        if (auto free = free_bytes(install_root)) {
            // Staged and installed copies exist side by side for a while, hence the factor of two
            // plus a reserve. For 300 MiB of files, 800 MiB must be free.
            const std::uintmax_t need = 2 * bytes_total + 200 * kMiB;
            if (*free < need) {
                error = "insufficient disk space for update: need ~" + std::to_string(need / kMiB) +
                        " MB free, have " + std::to_string(*free / kMiB) + " MB";
                return std::nullopt;
            }
        }
    }
    const std::size_t total = pending.size();
    std::uint64_t bytes_done = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const auto& e = pending[i];
        const std::string path = normalize_manifest_path(e.path);
        // Called before each file with the number already finished, so it starts at 0 and does not
        // report the full total.
        if (progress_cb) progress_cb(i, total, path);
        // Paths come from the manifest, and one that safe_join rejects ends the whole download
        // before anything is fetched for it.
        const auto dest = common::safe_join(staging, path);
        if (!dest) {
            error = "unsafe path in manifest: " + path;
            return std::nullopt;
        }
        if (!fetch_verified(e, files_base, *dest, error)) return std::nullopt;
        // An entry without a size counts with the size of the file that arrived.
        bytes_done += e.size > 0 ? e.size : fs::file_size(*dest, ec);
        const std::size_t done = i + 1;
        const ordered_json counts = {{"files_done", done},
                                     {"files_total", total},
                                     {"bytes_done", bytes_done},
                                     {"bytes_total", bytes_total},
                                     {"current_file", path}};
        set_ota_progress_phase(install_root, "downloading",
                               download_percent(done, total, bytes_done, bytes_total), "", "", &counts);
    }
    const ordered_json counts = {{"files_done", total},
                                 {"files_total", total},
                                 {"bytes_done", bytes_done},
                                 {"bytes_total", bytes_total}};
    set_ota_progress_phase(install_root, "download_complete", 82, "", "", &counts);
    return staging;
}

// Installs the staged files one at a time. It stops at the first failure: files already swapped in
// stay, and the staging folder is kept, since it is deleted only after the loop.
bool apply_staging(const fs::path& install_root, const fs::path& staging, std::string& error) {
    std::error_code ec;
    if (!fs::is_directory(staging, ec)) {
        error = "Staging directory missing";
        return false;
    }
    std::vector<fs::path> files;
    std::uintmax_t largest = 0;
    for (auto it = fs::recursive_directory_iterator(staging, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        files.push_back(it->path());
        largest = std::max(largest, it->file_size(ec));
    }
    // Each file needs room for one temporary copy beside its target, so the largest file decides
    // and not the sum. A largest file of 150 MiB requires 250 MiB free.
    if (auto free = free_bytes(install_root); free && *free < largest + 100 * kMiB) {
        error =
            "insufficient disk space to apply update safely: free=" + std::to_string(*free / kMiB) + " MB";
        return false;
    }
    const fs::path exe = install_root / kExecutable;
    // Keeps the current executable as "QIV_UI.bak". A failed copy does not stop the update, as the
    // error code is overwritten in the loop.
    if (fs::is_regular_file(exe, ec)) {
        fs::path bak = exe;
        bak += ".bak";
        fs::copy_file(exe, bak, fs::copy_options::overwrite_existing, ec);
    }
    for (const auto& src : files) {
        const std::string rel = src.lexically_relative(staging).generic_string();
        const fs::path target = install_root / rel;
        fs::create_directories(target.parent_path(), ec);
        fs::path fresh = target;
        // The copy is made next to the target so that the final rename stays within one file
        // system and replaces the old file in a single step. A process still running the old file
        // keeps it open undisturbed.
        fresh += ".new";
        fs::copy_file(src, fresh, fs::copy_options::overwrite_existing, ec);
        if (!ec) {
            fs::permissions(fresh, fs::status(src).permissions(), ec);
            fs::last_write_time(fresh, fs::last_write_time(src, ec), ec);
            // A timestamp or mode that could not be carried over is no reason to fail, so the
            // error is dropped before the rename sets its own.
            ec.clear();
            if (is_program_path(rel)) make_executable(fresh);
            fs::rename(fresh, target, ec);
        }
        if (ec) {
            error = rel + ": " + ec.message();
            fs::remove(fresh, ec);
            return false;
        }
    }
    fs::remove_all(staging, ec);
    return true;
}

std::vector<std::string> prune_obsolete_files(const fs::path& install_root, const Manifest& remote) {
    std::vector<std::string> deleted;
    // The manifest's own architecture decides which files belong; this console's is used when the
    // manifest names none.
    const std::string arch = remote.arch.empty() ? console_arch() : normalize_arch(remote.arch);
    const auto plan = plan_removals(install_root, remote, arch);
    std::error_code ec;
    // No plan is treated as an empty one, so nothing is deleted when plan_removals cannot tell
    // what is obsolete.
    for (const auto& p : plan.value_or(std::vector<std::string>{})) {
        // Excluded paths are tested once more right before deletion, and anything that is not a
        // regular file is left alone.
        if (is_ota_excluded_path(p) || !fs::is_regular_file(install_root / p, ec)) continue;
        if (fs::remove(install_root / p, ec)) deleted.push_back(p);
    }
    const fs::path internal = install_root / "dist" / "_internal";
    std::vector<fs::path> dirs;
    for (auto it = fs::recursive_directory_iterator(internal, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec)) dirs.push_back(it->path());
    // Deepest directories come first, so a parent that held only empty folders is itself empty
    // when its turn comes: "a/b/c" is handled before "a/b".
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const auto& d : dirs)
        if (fs::is_empty(d, ec)) fs::remove(d, ec);
    return deleted;
}

// Merges the manifest's versions into version_info.json and keeps its other keys. A missing or
// unreadable file starts as an empty object.
void write_remote_versions(const fs::path& install_root, const Manifest& remote) {
    const fs::path file = install_root / kVersionInfo;
    auto text = common::read_file(file);
    auto doc = text ? common::parse_json(*text) : std::nullopt;
    ordered_json rec = doc && doc->is_object() ? *doc : ordered_json::object();
    auto field = [&](const char* k) {
        const auto it = rec.find(k);
        return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string app = field("app_version");
    if (app.empty()) app = field("version");
    // Nothing is written when both versions already match. A version the manifest leaves empty
    // never replaces the recorded one.
    if (!remote.app_version.empty() && !remote.runtime_version.empty() && remote.app_version == app &&
        remote.runtime_version == field("runtime_version"))
        return;
    if (!remote.app_version.empty()) {
        rec["app_version"] = remote.app_version;
        rec["version"] = remote.app_version;
    }
    if (!remote.runtime_version.empty()) rec["runtime_version"] = remote.runtime_version;
    common::write_store(file, common::dumps(rec, common::JsonStyle::Indent2) + "\n");
}

ordered_json run_cloud_update(OtaUpdater& updater, const fs::path& install_root,
                              const CloudUpdateOptions& opts) {
    try {
        const UpdaterCommand cmd = updater_command(install_root);
        // A packaged install prefers the updater program, if it can run and exists. This exists()
        // overload can throw, which is one reason for the try block.
        if (opts.packaged && updater_can_run(cmd) && !skip_bootstrap() && fs::exists(cmd.updater))
            return hand_over(cmd, install_root, opts);
        if (is_ota_apply_in_progress(install_root))
            return fail("OTA apply already in progress (see ota_applying.json)");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Claims the updater for this run, so a second caller sharing it is turned away. Past this
    // point both the normal and the error path reach end_pipeline, which gives the claim back.
    if (!updater.begin_download()) return fail("update already in progress");
    bool scheduled = false;
    ordered_json result;
    try {
        result = run_pipeline(updater, install_root, opts, scheduled);
    } catch (const std::exception& e) {
        const std::string error = e.what();
        updater.set_last_error(error);
        // Once a detached apply is scheduled, the records describe its work, and clearing them
        // here would hide it from later runs.
        if (!scheduled) {
            clear_ota_in_progress(install_root);
            set_ota_progress_phase(install_root, "error", std::nullopt, "", error);
        }
        result = fail(error);
    }
    updater.end_pipeline();
    return result;
}

bool apply_staging_command(OtaUpdater& updater, const fs::path& root, const fs::path& staging,
                           const fs::path* remote_manifest) {
    set_ota_progress_phase(root, "applying", 88);
    std::error_code ec;
    // Must be read before apply_staging, which deletes the staging folder when it succeeds.
    const bool staged_record = fs::is_regular_file(staging / kVersionInfo, ec);
    std::string error;
    if (!apply_staging(root, staging, error)) {
        common::log("❌ apply-staging: " + error);
        return false;
    }
    std::optional<Manifest> remote;
    // The manifest is needed only for pruning and the version record. If it is not given or cannot
    // be read, the files stay applied and those steps are skipped.
    if (remote_manifest) {
        auto text = common::read_file(*remote_manifest);
        remote = text ? parse_manifest(*text) : std::nullopt;
        if (!remote) common::log("WARN: could not read remote manifest: " + remote_manifest->string());
    }
    if (remote) {
        const auto pruned = prune_obsolete_files(root, *remote);
        if (!pruned.empty())
            common::log("Pruned " + std::to_string(pruned.size()) +
                        " obsolete file(s) not in remote manifest");
        if (!staged_record) write_remote_versions(root, *remote);
        finalize_update(updater, root, &*remote, get_manifest_url());
    } else {
        clear_pending_notify(root);
    }
    // finalize_update has already cleared the record when there was a manifest; without one, this
    // is the call that does it.
    clear_ota_in_progress(root);
    set_ota_progress_phase(root, "applying", 92);
    return true;
}

bool OtaPeriodicChecker::start_periodic_check(const fs::path& install_root,
                                              std::shared_ptr<common::Clock> clock,
                                              std::optional<double> interval_seconds,
                                              std::optional<bool> auto_apply, bool packaged) {
    // One thread per checker: a second start is refused until stop() has joined the first.
    if (thread_.joinable()) return false;
    const double interval = interval_seconds
                                ? *interval_seconds
                                : common::env_double("QIV_UPDATE_CHECK_INTERVAL", 21600, -1e18, 1e18);
    // Zero or a negative interval turns the checks off. Written this way, the test also rejects
    // NaN, which `interval <= 0` would let through.
    if (!(interval > 0)) return false;
    const bool apply = auto_apply ? *auto_apply : common::env_flag("QIV_UPDATE_AUTO_APPLY", false);
    if (!clock) clock = common::system_clock();
    thread_ = std::jthread([install_root, clock, interval, apply, packaged](std::stop_token st) {
        common::name_this_thread("ota-periodic");
        const auto period =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval));
        // The first check runs right after the start and the wait follows it. The default interval
        // of 21600 seconds is six hours, and the loop ends as soon as sleep_for returns false.
        do {
            try {
                // The updater is shared across the process, so an update already under way makes
                // run_cloud_update refuse instead of running alongside it.
                auto& updater = process_updater();
                const auto r = updater.check_for_updates(install_root);
                if (apply && r.ok && r.pending_count() > 0 && !st.stop_requested())
                    run_cloud_update(updater, install_root, {"", true, {}, packaged});
            } catch (...) {
                // A failed round waits for the next one.
                common::log("⚠️ Periodic update check failed: " + common::current_exception_text());
            }
        } while (clock->sleep_for(period, st));
    });
    return true;
}

void OtaPeriodicChecker::stop() {
    if (!thread_.joinable()) return;
    // The stop request does not reach run_cloud_update, which gets no stop token. join() therefore
    // waits until an update in progress has finished.
    thread_.request_stop();
    thread_.join();
}

}  // namespace qiv::maintenance
