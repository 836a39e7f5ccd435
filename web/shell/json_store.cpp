/*
 * Loads and saves JSON documents for the console. A plain read parses the file on every call,
 * while a cached read compares the file's present stamp with the one kept beside the parsed value
 * and parses again only when they differ. Both kinds of save run under one process-wide mutex,
 * hand the text to the store writer and then drop the path's cache entry. The cache has a mutex of
 * its own, so a read answered from it does not wait for a save in progress.
 */
#include "web/shell/json_store.hpp"

#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace qiv::web::shell {

namespace {

// What identifies one version of a file. Besides time and size, the inode: an atomic
// replace always makes a new one, so a same-size rewrite within one timestamp tick is seen.
struct Stamp {
    long long mtime_ns = 0;
    long long size = 0;
    unsigned long long inode = 0;
    // Inode numbers are unique only within one filesystem, so the device is compared too.
    unsigned long long dev = 0;
    bool operator==(const Stamp&) const = default;
};

// Follows symbolic links, so the stamp is the target's. Anything but a regular file, a directory
// for instance, counts as missing.
std::optional<Stamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
    return Stamp{static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                 static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino),
                 static_cast<unsigned long long>(st.st_dev)};
}

class ParseCache {
public:
    std::optional<ordered_json> get(const std::string& key, const Stamp& s) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(key);
        // An entry with an old stamp stays in the map until put() replaces it or drop() removes
        // it.
        if (it == entries_.end() || !(it->second.stamp == s)) return std::nullopt;
        return it->second.value;  // a deep copy
    }
    void put(const std::string& key, const Stamp& s, const ordered_json& value) {
        std::lock_guard lock(mu_);
        entries_[key] = Entry{s, value};
    }
    void drop(const std::string& key) {
        std::lock_guard lock(mu_);
        entries_.erase(key);
    }

private:
    struct Entry {
        Stamp stamp;
        ordered_json value;
    };
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

ParseCache& cache() {
    static ParseCache c;
    return c;
}

// Held around a whole save, with the cache's mutex taken inside it and never the other way round.
// Keep that order, or two threads can deadlock.
std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

// Parses a file's text; nullopt when it is missing or empty, error text when it does not parse.
std::optional<ordered_json> parse_text(const std::optional<std::string>& text, std::string* error) {
    if (!text || text->empty()) return std::nullopt;
    try {
        return common::parse_json_or_throw(*text);
    } catch (const std::exception& e) {
        *error = e.what();
        return std::nullopt;
    }
}

}  // namespace

ordered_json _read_json_file(const fs::path& path, const ordered_json& fallback) {
    std::string error;
    auto value = parse_text(common::read_file(path), &error);
    if (!value) {
        if (!error.empty()) common::log("⚠️ Error reading " + path.string() + ": " + error);
        return fallback;
    }
    return *value;
}

ordered_json _read_json_cached(const fs::path& path, const ordered_json& fallback,
                               const TextReader& read_text) {
    auto s = stamp_of(path);
    // Without a regular file there is no stamp: the fallback is returned even if an older value is
    // cached, and `read_text` is not called.
    if (!s) return fallback;
    const std::string key = path.lexically_normal().string();
    if (auto hit = cache().get(key, *s)) return *hit;
    std::string error;
    auto value = parse_text(read_text ? read_text() : common::read_file(path), &error);
    // Failures are not cached, so a file that does not parse is read and logged again on each call
    // until it is mended.
    if (!value) {
        if (!error.empty()) common::log("⚠️ Error reading " + path.string() + ": " + error);
        return fallback;
    }
    // Store under the stamp taken before reading: a change while we read shows next time.
    cache().put(key, *s, *value);
    return *value;
}

void _json_cache_invalidate(const fs::path& path) {
    cache().drop(path.lexically_normal().string());
}

bool write_json_locked(const fs::path& path, const ordered_json& data, int indent, std::string* error,
                       bool owner_only) {
    try {
        std::lock_guard process_lock(write_mutex());
        std::string text =
            common::dumps(data, indent == 4 ? common::JsonStyle::Indent4 : common::JsonStyle::Indent2);
        std::string err;
        const bool ok =
            common::write_store(path, text, &err, owner_only ? std::optional<unsigned>(0600) : std::nullopt);
        // Dropped after a failed write as well, so the next cached read goes back to the file
        // whatever state the write left it in.
        _json_cache_invalidate(path);
        if (!ok && error) *error = err;
        return ok;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

bool update_json_locked(const fs::path& path, const JsonChange& change, int indent, std::string* error,
                        bool owner_only) {
    try {
        std::lock_guard process_lock(write_mutex());
        std::string err;
        bool unreadable = false;
        const bool ok = common::update_store(
            path,
            [&](const std::optional<std::string>& text) -> std::optional<std::string> {
                ordered_json record;  // null: no file, or an empty one
                if (text && !text->empty()) {
                    auto parsed = parse_text(text, &err);
                    if (!parsed) {
                        // Returning nothing also means "leave the file as it is", which counts as
                        // success. This flag is what tells a parse failure apart from that case
                        // afterwards.
                        unreadable = true;
                        return std::nullopt;
                    }
                    record = std::move(*parsed);
                }
                // `change` runs while the write mutex is held, and that mutex is not recursive, so
                // it must not call write_json_locked or update_json_locked itself.
                if (!change(record)) return std::nullopt;
                return common::dumps(record,
                                     indent == 4 ? common::JsonStyle::Indent4 : common::JsonStyle::Indent2);
            },
            &err, owner_only ? std::optional<unsigned>(0600) : std::nullopt);
        _json_cache_invalidate(path);
        if ((!ok || unreadable) && error) *error = err;
        return ok && !unreadable;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

bool _write_json_file(const fs::path& path, const ordered_json& data, bool owner_only) {
    std::string error;
    if (write_json_locked(path, data, 2, &error, owner_only)) return true;
    common::log("⚠️ Error writing " + path.string() + ": " + error);
    return false;
}

}  // namespace qiv::web::shell
