/*
 * Saves, changes, removes and reads store files so that writers take turns and readers get whole
 * content. write_store() and update_store() take a StoreLock and then go through save(), which
 * replaces the file and refreshes this process's last good copy of it. read_store() takes no file
 * lock: it puts the text to the caller's test and falls back on that copy when the test fails. The
 * copies sit in one map behind a mutex, keyed by normalised path.
 */
#include "common/store_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "common/fs.hpp"
#include "common/fs_modes.hpp"
#include "common/log.hpp"

namespace qiv::common {

namespace fs = std::filesystem;

fs::path store_lock_path(const fs::path& store) {
    return fs::path(store.string() + ".lock");
}

StoreLock::StoreLock(const fs::path& store, Mode mode) {
    const fs::path lock = store_lock_path(store);
    std::error_code ec;
    if (lock.has_parent_path()) fs::create_directories(lock.parent_path(), ec);
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    int rc;
    // A signal can end the wait early with EINTR, so the call is made again; another failure
    // leaves locked_ false.
    do {
        rc = ::flock(fd_, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {

struct LastGood {
    std::mutex mu;
    std::map<std::string, std::string> text;  // by the store's path
};

LastGood& last_good() {
    static LastGood g;
    return g;
}

bool save(const fs::path& store, std::string_view content, std::string* error, std::optional<unsigned> mode) {
    const bool ok =
        mode ? atomic_write_mode(store, content, *mode, error) : atomic_write(store, content, error);
    if (ok) {
        // What this process saved is the last good copy of a store it reads.
        auto& g = last_good();
        std::lock_guard lk(g.mu);
        // Entries are added by read_store() alone, so a store that is written but not read here
        // takes no memory.
        if (auto it = g.text.find(store.lexically_normal().string()); it != g.text.end())
            it->second = std::string(content);
    }
    return ok;
}

}  // namespace

bool write_store(const fs::path& store, std::string_view content, std::string* error,
                 std::optional<unsigned> mode) {
    StoreLock lock(store);
    return save(store, content, error, mode);
}

bool update_store(
    const fs::path& store,
    const std::function<std::optional<std::string>(const std::optional<std::string>& current)>& change,
    std::string* error, std::optional<unsigned> mode) {
    StoreLock lock(store);
    // The lock is already held, so the result must go through save(): write_store() would open the
    // lock file a second time and wait for this function's own lock.
    const auto next = change(read_file(store));
    if (!next) return true;
    return save(store, *next, error, mode);
}

bool remove_store(const fs::path& store, std::error_code& ec) {
    const bool removed = fs::remove(store, ec);
    if (ec) return false;
    std::error_code ignored;
    fs::remove(store_lock_path(store), ignored);
    return removed;
}

std::optional<std::string> read_store(const fs::path& store,
                                      const std::function<bool(std::string_view)>& whole) {
    std::error_code ec;
    if (!fs::exists(store, ec)) return std::nullopt;
    auto text = read_file(store);
    const std::string key = store.lexically_normal().string();
    auto& g = last_good();
    // Held while `whole` runs, so that callback must not read or save a store itself: the mutex is
    // not recursive.
    std::lock_guard lk(g.mu);
    if (text && whole(*text)) {
        g.text[key] = *text;
        return text;
    }
    const auto it = g.text.find(key);
    log_throttled("store-damaged:" + key,
                  "⚠️ " + store.string() + " is empty or damaged; " +
                      (it != g.text.end() ? "keeping the last good copy" : "keeping the defaults"));
    if (it == g.text.end()) return std::nullopt;
    return it->second;
}

}  // namespace qiv::common
