#pragma once
// The one writer of the console's stores: the settings, cache and state files of Support/ and
// the userdata tree, written by the backend and the web console alike (runtime/stores.cpp lists
// them). A save never leaves a store half-written: it goes to a temporary file in the same
// folder, is synced, and is renamed over the store, under the store's lock. The lock is an
// advisory lock on "<store>.lock" beside the store (the store itself is replaced by every save,
// so a lock on it would be held on an inode that is gone), shared between threads and processes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::common {

class StoreLock {
public:
    enum class Mode { Shared, Exclusive };
    // Waits for the lock. One that cannot be taken (read-only folder) is skipped: the caller
    // goes on without it, as a console without the lock file would.
    explicit StoreLock(const std::filesystem::path& store, Mode mode = Mode::Exclusive);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

// The lock file of `store`.
std::filesystem::path store_lock_path(const std::filesystem::path& store);

// Saves `content` whole under the store's lock (temporary file, fsync, rename, folder synced).
// `mode`: the file's permission bits from its creation (0600 for secrets); unset keeps the mode of
// the file it replaces (0644 for a new one).
bool write_store(const std::filesystem::path& store, std::string_view content, std::string* error = nullptr,
                 std::optional<unsigned> mode = std::nullopt);

// Read, change and save under one exclusive lock, so no other writer's save falls in between.
// `change` gets the current content (nullopt when the store is missing or unreadable) and gives
// the new content, or nullopt to leave the store as it is (then true is returned).
bool update_store(
    const std::filesystem::path& store,
    const std::function<std::optional<std::string>(const std::optional<std::string>& current)>& change,
    std::string* error = nullptr, std::optional<unsigned> mode = std::nullopt);

// Removes a store with its lock file, for stores that come and go by date and have one writer
// (a lock file removed while another writer waits on it would no longer be the one it locks).
bool remove_store(const std::filesystem::path& store, std::error_code& ec);

// Reads a store for its readers. A store that is there but not whole (`whole` false: empty, cut
// short, damaged by something else) gives the last whole content this process read of it,
// logged at most once a minute per store; nullopt when there was none, or when the store is
// missing (a missing store is a state of its own: never set up, or deleted).
std::optional<std::string> read_store(const std::filesystem::path& store,
                                      const std::function<bool(std::string_view text)>& whole);

}  // namespace qiv::common
