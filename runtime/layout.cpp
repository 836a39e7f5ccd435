/*
 * Works out the folders the program uses from environment variables, a caller's hint and the
 * executable's location, creates some of them, and carries files over from an older Support
 * folder. Values build on each other: system_root() feeds system_path(), that feeds
 * userdata_root(), and the log and data folders hang below it or below the install root. Nothing
 * is kept between calls, so each call works the answer out again. Some results end in a separator
 * and others do not, and callers join names by plain concatenation, so that difference must be
 * preserved.
 */
#include "runtime/layout.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/build_settings.hpp"

namespace qiv::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLinuxInstallRoot = "/home/qiv/REREVU_ZUR";
constexpr const char* kTerminalLogName = "terminal_logs.txt";

// An empty path becomes "/".
std::string with_trailing_sep(std::string p) {
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

// Stops at one character so that "/" survives; "/data//" becomes "/data".
std::string strip_trailing_seps(std::string p) {
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
}

// Absolute, without trailing separators, stepped out of "_internal" (any number) and "dist"
// (once), so that the executable's folders of the packaged build give the root above them.
std::string normalize_root_candidate(std::string_view raw) {
    // For example "/opt/qiv/dist/_internal" loses "_internal", then "dist", and returns
    // "/opt/qiv/". If the path cannot be made absolute, the raw text is used.
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(std::string(raw)), ec);
    if (ec) p = fs::path(std::string(raw));
    // Trailing separators must go first: a path that ends in one has an empty filename, and the
    // folder tests below would miss it.
    p = fs::path(strip_trailing_seps(p.lexically_normal().string()));
    // Compares without regard to case, and refuses the root so that the loop cannot climb past it.
    auto last_is = [&p](std::string_view name) {
        return p.has_parent_path() && p != p.root_path() && common::to_lower(p.filename().string()) == name;
    };
    while (last_is("_internal")) p = p.parent_path();
    if (last_is("dist")) p = p.parent_path();
    return with_trailing_sep(p.string());
}

fs::path legacy_internal_support(const std::string& install_root) {
    return fs::path(install_root) / "dist" / "_internal" / "Support";
}

// The order counts: resolve_terminal_log_file_for_read() returns the first of these that exists.
std::vector<fs::path> legacy_terminal_logs(const std::string& install_root) {
    return {fs::path(install_root) / "Support" / kTerminalLogName,
            legacy_internal_support(install_root) / kTerminalLogName};
}

// Copies a file with its modification time, then deletes the source.
bool move_file_keeping_times(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // With copy_options::none an existing target is an error, so nothing is overwritten and the
    // source stays. Once the copy succeeds the result is true, even if the time cannot be set or
    // the source cannot be deleted.
    if (!fs::copy_file(from, to, fs::copy_options::none, ec)) return false;
    auto t = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, t, ec);
    fs::remove(from, ec);
    return true;
}

}  // namespace

// Follows the kernel's link to the running program, so the result depends neither on the current
// directory nor on how the program was called.
std::string executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return "";
    return with_trailing_sep(exe.parent_path().string());
}

bool is_android() {
    return common::env_get("ANDROID_ROOT") || common::env_get("ANDROID_DATA");
}

// A hint of blanks only counts as none. A packaged build whose own folder is unknown falls through
// to the platform default, which on Linux is the fixed folder and not the current directory.
std::string resolve_qiv_install_root(std::string_view path_hint) {
    std::string base = common::env_str("QIV_BASE_PATH");
    if (!base.empty()) return normalize_root_candidate(base);
    if (!common::trim(path_hint).empty()) return normalize_root_candidate(path_hint);
    if (is_packaged_build()) {
        std::string exe_dir = executable_dir();
        if (!exe_dir.empty()) return normalize_root_candidate(exe_dir);
    }
#ifdef __linux__
    return normalize_root_candidate(kLinuxInstallRoot);
#else
    std::string exe_dir = executable_dir();
    if (!exe_dir.empty()) return normalize_root_candidate(exe_dir);
    std::error_code ec;
    return normalize_root_candidate(fs::current_path(ec).string());
#endif
}

std::string resolve_support_dir(std::string_view path_hint) {
    std::string dir = resolve_qiv_install_root(path_hint) + "Support";
    common::ensure_dir(dir);
    return dir;
}

std::string system_root() {
    const std::string moved = common::env_str("QIV_SYSTEM_ROOT");
    if (moved.empty()) return "/";
    std::error_code ec;
    // A relative value is resolved against the current directory, so a later change of directory
    // would change the answer.
    fs::path p = fs::absolute(fs::path(moved), ec);
    if (ec) p = fs::path(moved);
    return strip_trailing_seps(p.lexically_normal().string());
}

bool system_root_moved() {
    return system_root() != "/";
}

// With the root "/tmp/t", "/etc/hosts" becomes "/tmp/t/etc/hosts". Leading slashes are dropped
// first, so "etc/hosts" gives the same result, and the root "/" is handled apart to avoid
// "//etc/hosts".
std::string system_path(std::string_view absolute) {
    std::string rel(absolute);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    const std::string root = system_root();
    return root == "/" ? "/" + rel : root + "/" + rel;
}

// QIV_USERDATA_ROOT wins over a moved system root and is used as written apart from trailing
// separators; a relative value stays relative.
std::string userdata_root() {
    std::string moved = common::env_str("QIV_USERDATA_ROOT");
    return moved.empty() ? system_path("/userdata") : strip_trailing_seps(moved);
}

// Tests whether the variable is set, not whether it differs: naming "/userdata" itself also counts
// as moved.
bool userdata_root_overridden() {
    return !common::env_str("QIV_USERDATA_ROOT").empty() || system_root_moved();
}

std::string resolve_userdata_log_dir(std::string_view path_hint) {
    std::string dir;
#ifdef __linux__
    std::error_code ec;
    // A non-empty QIV_USERDATA skips the directory test, so the log folder is chosen even before
    // the userdata root exists.
    if (!is_android() &&
        (!common::env_str("QIV_USERDATA").empty() || fs::is_directory(userdata_root(), ec))) {
        dir = userdata_root() + "/log/";
    }
#endif
    if (dir.empty()) dir = resolve_qiv_install_root(path_hint) + "logs/";
    common::ensure_dir(dir);
    return dir;
}

std::string resolve_terminal_log_file(std::string_view path_hint) {
    return resolve_userdata_log_dir(path_hint) + kTerminalLogName;
}

// Looking for the log also creates its folder, through resolve_userdata_log_dir(). The returned
// file may not exist, so the caller has to cope with that.
std::string resolve_terminal_log_file_for_read(std::string_view path_hint) {
    std::string current = resolve_terminal_log_file(path_hint);
    std::error_code ec;
    if (fs::exists(current, ec)) return current;
    for (const auto& old : legacy_terminal_logs(resolve_qiv_install_root(path_hint))) {
        if (fs::is_regular_file(old, ec)) return old.string();
    }
    return current;
}

std::vector<std::string> cleanup_legacy_internal_support_dir(const std::string& install_root) {
    std::vector<std::string> moved;
    const fs::path legacy = legacy_internal_support(install_root);
    std::error_code ec;
    if (!fs::is_directory(legacy, ec)) return moved;
    const fs::path support = fs::path(install_root) / "Support";
    common::ensure_dir(support);
    // Names are collected before anything is moved, because it is unspecified whether a directory
    // iterator notices changes made while it runs. Sorting gives the log line and the result a
    // steady order.
    std::vector<fs::path> files;
    for (fs::directory_iterator it(legacy, ec), end; !ec && it != end; it.increment(ec)) {
        // Only files directly in the folder are carried over; subfolders go when the tree is
        // removed below.
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& src : files) {
        const fs::path dst = support / src.filename();
        if (fs::exists(dst, ec)) {
            fs::remove(src, ec);
        } else if (move_file_keeping_times(src, dst)) {
            moved.push_back(src.filename().string());
        }
    }
    fs::remove_all(legacy, ec);
    if (!moved.empty()) {
        common::log("ℹ️ Migrated Support files from dist/_internal/Support: " +
                    common::join(moved, ", "));
    }
    return moved;
}

void cleanup_legacy_terminal_log_files(const std::string& install_root) {
    // Has to run first: it may move an old terminal log from the internal folder into Support,
    // where the loop below then deletes it.
    cleanup_legacy_internal_support_dir(install_root);
    std::error_code ec;
    for (const auto& old : legacy_terminal_logs(install_root)) fs::remove(old, ec);
}

// `install_root` must end in a separator because names are appended directly, while
// userdata_root() has none and needs the "/".
DataDirs resolve_data_dirs(const std::string& install_root, bool winos) {
    if (winos) {
        return {install_root + "music/", install_root + "alarm/", install_root + "azan/",
                install_root + "logs/", install_root + "icon/"};
    }
    const std::string u = userdata_root();
    // The icons stay in the install root, so a moved root finds its own.
    return {u + "/music/", u + "/alarm/", u + "/azan/", u + "/log/", install_root + "icon/"};
}

void prepare_data_dirs(const DataDirs& dirs, bool winos) {
    // The root is created and handed over before the loop, so that the folders below it can be
    // made with ordinary rights. The results of both commands are ignored. The icon folder is not
    // created here.
    if (!winos && !userdata_root_overridden()) {
        common::RunOptions opts;
        opts.sudo = true;
        opts.timeout = std::chrono::seconds(15);
        const std::string root = userdata_root();
        common::run({"mkdir", "-p", root}, opts);
        common::run({"chown", "qiv", root}, opts);
    }
    for (const auto* dir : {&dirs.music_path, &dirs.alarm_path, &dirs.azan_path, &dirs.log_path}) {
        common::ensure_dir(*dir);
    }
}

bool open_terminal_log(std::string_view path_hint, bool echo_to_terminal) {
    return common::log_open(resolve_terminal_log_file(path_hint), echo_to_terminal);
}

}  // namespace qiv::runtime
