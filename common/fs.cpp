/*
 * Reads and writes files through two different ways of writing. atomic_write_impl fills a
 * temporary file beside the target and renames it over, so a reader sees either the old or the new
 * content; rewrite_file truncates the file itself and fills it again. The public atomic and
 * rewriting functions only pick the mode for one of the two. temp_path_for and temp_writer share
 * one name format that carries the writer's process id, which lets remove_stale_write_temps tell
 * leftovers from files still being written.
 */
#include "common/fs.hpp"
#include "common/fs_modes.hpp"

#include "common/stale_temps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qiv::common {

namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take fewer bytes than asked, so the loop drops what was taken and goes on.
        // EINTR means nothing was taken and the call is repeated.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

bool ensure_dir(const fs::path& dir) {
    if (dir.empty()) return true;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The folder's presence decides, not the error of the creation: one that was there already is
    // fine, and a plain file of that name is not.
    return fs::is_directory(dir, ec);
}

namespace {

constexpr std::string_view kTempMark = ".tmp.";

// Process 123 writing "a.json" gets ".a.json.tmp.123.0" first. The counter keeps threads of one
// process apart, and staying in the target's folder keeps the rename within one file system. A
// change to this format must be made in temp_writer too.
fs::path temp_path_for(const fs::path& dir, const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return dir / ("." + target.filename().string() + std::string(kTempMark) + std::to_string(::getpid()) +
                  "." + std::to_string(counter.fetch_add(1)));
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's pid of a name temp_path_for made, or nullopt for any other name.
std::optional<pid_t> temp_writer(std::string_view name) {
    if (name.size() < 2 || name[0] != '.') return std::nullopt;
    // The last mark counts, since the target's own name may contain ".tmp." as well.
    const auto mark = name.rfind(kTempMark);
    if (mark == std::string_view::npos || mark < 2) return std::nullopt;
    const std::string_view rest = name.substr(mark + kTempMark.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view pid = rest.substr(0, dot);
    // Nine digits fit an int, so neither stol nor the cast can overflow.
    if (!all_digits(pid) || !all_digits(rest.substr(dot + 1)) || pid.size() > 9) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

}  // namespace

// Removes only regular files whose name parses and whose writer `writer_alive` denies, and returns
// the paths that really went. A folder that cannot be opened gives an empty list.
std::vector<fs::path> remove_stale_write_temps(const fs::path& dir,
                                               const std::function<bool(pid_t)>& writer_alive) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto pid = temp_writer(entry.path().filename().string());
        if (!pid || !entry.is_regular_file(ec) || writer_alive(*pid)) continue;
        if (fs::remove(entry.path(), ec)) removed.push_back(entry.path());
    }
    return removed;
}

namespace {

// `mode` set: the temporary file has it from its creation (a key is never readable by others,
// not even for a moment); unset: the mode of the file being replaced is kept.
bool atomic_write_impl(const fs::path& target, std::string_view content, std::optional<mode_t> mode,
                       std::string* error) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!ensure_dir(dir)) {
        set_error(error, "cannot create " + dir.string());
        return false;
    }
    const fs::path tmp = temp_path_for(dir, target);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0644));
    if (fd < 0) {
        set_error(error, tmp.string() + ": " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    // The umask narrows the mode given to open, so fchmod sets the exact bits. With neither a
    // `mode` nor an old file, 0644 less the umask stays.
    if (mode) {
        ::fchmod(fd, *mode);
    } else if (::stat(target.c_str(), &st) == 0) {
        ::fchmod(fd, st.st_mode & 07777);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an empty or partial file.
    const bool ok = write_all(fd, content) && ::fsync(fd) == 0;
    // close may overwrite errno, so the reason of a failed write is kept for the message. When the
    // write went well, errno comes from the rename.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
        set_error(error, target.string() + ": " + std::strerror(ok ? errno : saved));
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder's entries.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // A folder sync that fails does not change the result, as the new content is already in place.
    return true;
}

}  // namespace

bool atomic_write(const fs::path& target, std::string_view content, std::string* error) {
    return atomic_write_impl(target, content, std::nullopt, error);
}

bool atomic_write_mode(const fs::path& target, std::string_view content, unsigned mode, std::string* error) {
    return atomic_write_impl(target, content, static_cast<mode_t>(mode), error);
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // An empty file sets the fail bit on `ss`, not on `in`, so it yields an empty string and not
    // nullopt.
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

namespace {

// Rewrites in place; an owner-only file is also made owner-only when it existed before.
bool rewrite_file(const fs::path& path, std::string_view content, std::string* error, bool owner_only) {
    if (path.has_parent_path() && !ensure_dir(path.parent_path())) {
        set_error(error, "cannot create " + path.parent_path().string());
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd < 0) {
        set_error(error, path.string() + ": " + std::strerror(errno));
        return false;
    }
    // The mode given to open counts only for a new file. An existing one is narrowed here, before
    // the first byte of content is written.
    bool ok = !owner_only || ::fchmod(fd, 0600) == 0;
    ok = ok && write_all(fd, content) && (!owner_only || ::fsync(fd) == 0);
    // close comes first in the expression so that it runs after a failure too, and its own error
    // counts because a file system may report a failed write only then.
    ok = ::close(fd) == 0 && ok;
    if (!ok) set_error(error, path.string() + ": write failed");
    return ok;
}

}  // namespace

bool write_file(const fs::path& path, std::string_view content, std::string* error) {
    return rewrite_file(path, content, error, false);
}

bool write_private_file(const fs::path& path, std::string_view content, std::string* error) {
    return rewrite_file(path, content, error, true);
}

bool append_file(const fs::path& path, std::string_view content) {
    // O_APPEND moves to the current end at each write, so writers sharing the file do not
    // overwrite each other's text.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_all(fd, content);
    ::close(fd);
    return ok;
}

double mtime_seconds(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0.0;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace qiv::common
