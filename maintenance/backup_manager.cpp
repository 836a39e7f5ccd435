/*
 * Packs the settings files and the MQTT broker's database into a ZIP, puts such a ZIP back, and
 * keeps the archives in a local folder or on a cloud service. Building and restoring can both
 * pause the broker, so that its database is not in use while it is copied. A restore reads the
 * whole archive into memory before it writes anything. The local functions share one folder lookup
 * and one rule for file names. The cloud functions throw when no HTTP answer came and report other
 * failures through their return value.
 */
#include "maintenance/backup_manager.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "runtime/layout.hpp"

#ifndef QIV_BUILD_CLOUD_BACKUP_BASE
#define QIV_BUILD_CLOUD_BACKUP_BASE "https://api.qiv-cloud.example"
#endif

namespace qiv::maintenance {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Compared with lower-cased names, so entries must be in lower case. Only the backup side consults
// this list; a restore goes by the extension alone.
constexpr std::array<std::string_view, 5> kTransientFiles = {"mqtt_status.json", "cloud_status.json",
                                                             "sip_status.json", "runtime_capabilities.json",
                                                             "air_quality_runtime.json"};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool has_settings_extension(std::string_view name) {
    const std::string lower = common::to_lower(name);
    return ends_with(lower, ".json") || ends_with(lower, ".txt");
}

// True only when the command ran and succeeded. BrokerPause relies on this: a false result for
// "stop" means there is nothing to start again later.
bool broker_service(const BrokerAccess& broker, const std::string& action) {
    const bool stop = action == "stop";
    common::RunResult r;
    // A caller's own hook replaces systemctl completely, the unit lookup included.
    if (broker.service) {
        r = broker.service(action);
    } else {
        // The broker's service name; empty where the broker is not a service of this machine.
        // Set but empty counts: the machine's own broker service is then never stopped.
        const std::string unit =
            common::trim(common::env_get("QIV_BACKUP_BROKER_SERVICE").value_or("mosquitto"));
        if (unit.empty()) return false;
        common::RunOptions opts;
        opts.timeout = 30s;
        opts.sudo = true;
        r = common::run({"systemctl", action, unit}, opts);
    }
    // Two kinds of failure are told apart: the command could not be launched at all, or it ran and
    // then failed or timed out.
    if (!r.started) {
        common::log(std::string("[backup] error ") + (stop ? "stopping" : "starting") +
                    " mosquitto: " + (r.err.empty() ? "systemctl could not be run" : common::trim(r.err)));
        return false;
    }
    if (!r.ok()) {
        // Falls back to standard output when the command wrote nothing to standard error.
        const std::string detail = r.timed_out ? "timed out" : common::trim(r.err.empty() ? r.out : r.err);
        common::log("[backup] could not " + action + " mosquitto: " + detail);
        return false;
    }
    common::log(std::string("[backup] mosquitto ") + (stop ? "stopped" : "started"));
    return true;
}

// Stops the broker for the lifetime of the object and starts it again in every case,
// but only when this object stopped it.
class BrokerPause {
public:
    // Keeps a reference, so the BrokerAccess must outlive this object. The settle time is waited
    // out only after a successful stop, before the caller goes on to the database file.
    BrokerPause(const BrokerAccess& broker, bool wanted) : broker_(broker) {
        if (wanted && mqtt_broker_stop(broker_)) {
            stopped_ = true;
            if (broker_.settle.count() > 0) common::system_clock()->sleep_for(broker_.settle);
        }
    }
    ~BrokerPause() {
        if (stopped_) mqtt_broker_start(broker_);
    }
    // A copy would start the broker a second time, and possibly while the other object still needs
    // it stopped.
    BrokerPause(const BrokerPause&) = delete;
    BrokerPause& operator=(const BrokerPause&) = delete;

private:
    const BrokerAccess& broker_;
    bool stopped_ = false;
};

std::string zip_message(zip_error_t* err) {
    // The text belongs to the error object, so it is copied before the object is released. The
    // caller must not use the error afterwards without a new init.
    std::string text = zip_error_strerror(err);
    zip_error_fini(err);
    return text;
}

struct ZipCloser {
    // Discarding closes the archive without writing changes and also releases the source it was
    // opened from.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// The archive of the given entries, deflated; empty on a writer failure.
std::string write_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!out) {
        common::log("[backup] ZIP writer failed: " + zip_message(&err));
        return {};
    }
    // zip_close drops the archive's reference to the buffer. This extra one keeps the buffer alive
    // so that the finished bytes can be read back below.
    zip_source_keep(out);
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
    if (!za) {
        common::log("[backup] ZIP writer failed: " + zip_message(&err));
        zip_source_free(out);
        return {};
    }
    zip_error_fini(&err);
    bool ok = true;
    for (const auto& [name, data] : entries) {
        // The last argument 0 means libzip neither copies nor frees the data. It is read during
        // zip_close, so the entries must stay unchanged until then.
        zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
        const zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
        if (idx < 0) {
            // The archive takes over a source only when zip_file_add succeeds; after a failure it
            // is still ours to free.
            if (src) zip_source_free(src);
            ok = false;
            break;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    }
    // A failed zip_close leaves the archive open, so both failures end in the same cleanup: fetch
    // the message first, then discard the archive, then drop our own reference to the buffer.
    if (!ok || zip_close(za) != 0) {
        common::log(std::string("[backup] ZIP writer failed: ") + zip_strerror(za));
        zip_discard(za);
        zip_source_free(out);
        return {};
    }
    std::string bytes;
    zip_stat_t st;
    // The compressed archive exists in the buffer only after zip_close. A short read clears the
    // result, so a caller gets either the whole archive or an empty string.
    if (zip_source_open(out) == 0) {
        if (zip_source_stat(out, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
            bytes.resize(st.size);
            if (zip_source_read(out, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size))
                bytes.clear();
        }
        zip_source_close(out);
    }
    zip_source_free(out);
    return bytes;
}

struct ZipEntry {
    std::string name;  // as stored
    zip_uint64_t index = 0;
};

// Reads one entry whole, counting against the shared budget.
bool read_entry(zip_t* za, zip_uint64_t index, std::string& data, std::uint64_t& budget, std::string& error) {
    zip_file_t* f = zip_fopen_index(za, index, 0);
    if (!f) {
        error = zip_strerror(za);
        return false;
    }
    std::array<char, 65536> buf;
    for (;;) {
        const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) {
            error = zip_file_strerror(f);
            zip_fclose(f);
            return false;
        }
        if (n == 0) break;
        // Counts bytes as they are unpacked, not the size the archive declares, and checks before
        // appending. With 100000 bytes left, a first full read of 65536 leaves 34464, and a second
        // full read is refused. The budget is passed by reference, so all entries of one restore
        // draw on the same amount.
        if (static_cast<std::uint64_t>(n) > budget) {
            error = "archive unpacks to more than " + std::to_string(kMaxRestoreBytes) + " bytes";
            zip_fclose(f);
            return false;
        }
        budget -= static_cast<std::uint64_t>(n);
        data.append(buf.data(), static_cast<std::size_t>(n));
    }
    zip_fclose(f);
    return true;
}

// The part of a "Support/..." name below Support/, when it is a plain relative path.
bool unsafe_relative(std::string_view rel) {
    // True means the name must be refused. An empty last part is let through here because the
    // caller has already skipped names ending in a slash. Only a whole part equal to ".." counts,
    // so "a/../b.json" is refused while "a..b.json" passes.
    if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return true;
    const auto parts = common::split(rel, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") return true;
        if (parts[i].empty() && i + 1 < parts.size()) return true;
    }
    return false;
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    // Fills the caller's own struct, unlike localtime, whose shared static result another thread
    // could overwrite.
    localtime_r(&t, &tm);
    return tm;
}

bool store_name_char(char c) {
    // No separator is allowed, so an accepted name stays inside the backup folder. Dots are
    // harmless once the suffix is on: ".." becomes the plain file name "...zip".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

std::string with_zip_suffix(std::string name) {
    // Adds the suffix only when it is absent in any letter case, so "a" becomes "a.zip" while
    // "a.zip" and "a.ZIP" stay as they are.
    if (!ends_with(common::to_lower(name), ".zip")) name += ".zip";
    return name;
}

}  // namespace

bool mqtt_broker_stop(const BrokerAccess& broker) {
    return broker_service(broker, "stop");
}

std::string broker_db_path() {
    const std::string moved = common::trim(common::env_str("QIV_BACKUP_BROKER_DB"));
    // A variable that is unset or holds only blanks selects the system location. broker_db_moved
    // must apply the same test, because a restore decides from it whether to change the file's
    // owner.
    return moved.empty() ? runtime::system_path(kBrokerDbPath) : moved;
}

bool broker_db_moved() {
    return !common::trim(common::env_str("QIV_BACKUP_BROKER_DB")).empty();
}

bool mqtt_broker_start(const BrokerAccess& broker) {
    return broker_service(broker, "start");
}

bool is_settings_file(std::string_view file_name) {
    const std::string lower = common::to_lower(file_name);
    if (!has_settings_extension(lower)) return false;
    // The whole lower-cased file name must match, so a transient name is left out of the backup in
    // whichever folder it lies.
    return std::find(kTransientFiles.begin(), kTransientFiles.end(), lower) == kTransientFiles.end();
}

std::string build_backup_zip(std::string_view install_root, bool stop_broker, const BrokerAccess& broker) {
    // Declared first and so destroyed last: the broker starts again on every way out, exceptions
    // included, after the archive has been built.
    BrokerPause pause(broker, stop_broker);
    const fs::path support = runtime::resolve_support_dir(install_root);
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it =
             fs::recursive_directory_iterator(support, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A separate error code, because ec controls the loop: an entry whose type cannot be read
        // is passed over without ending the walk.
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && is_settings_file(it->path().filename().string()))
            files.push_back(it->path());
    }
    // Directory order is unspecified; sorting gives the archive a stable entry order.
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& file : files) {
        // Stored with forward slashes below "Support/", for example "Support/sub/a.json". The
        // restore looks for exactly this prefix and cuts it off again.
        const std::string name = "Support/" + file.lexically_relative(support).generic_string();
        auto data = common::read_file(file);
        if (!data) {
            common::log("[backup] skip " + name + ": the file could not be read");
            continue;
        }
        entries.emplace_back(name, std::move(*data));
    }
    common::RunOptions cat;
    cat.timeout = 30s;
    cat.sudo = true;
    // Read through sudo, since the broker's file need not be readable by this process. A failed or
    // empty read is logged and the archive is built without the database.
    const auto db = common::run({"cat", broker.db_path}, cat);
    if (db.ok() && !db.out.empty())
        entries.emplace_back(kBrokerDbEntry, db.out);
    else
        common::log("[backup] could not read " + broker.db_path + " (rc=" + std::to_string(db.exit_code) +
                    ")");
    std::string bytes = write_zip(entries);
    common::log("[backup] built ZIP with " + std::to_string(entries.size()) +
                (entries.size() == 1 ? " entry" : " entries"));
    return bytes;
}

RestoreResult restore_backup_zip(std::string_view install_root, std::string_view archive, bool stop_broker,
                                 const BrokerAccess& broker) {
    RestoreResult result;
    BrokerPause pause(broker, stop_broker);
    const fs::path support = runtime::resolve_support_dir(install_root);

    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
    // The source only points into the caller's bytes, which must stay valid until za is gone.
    // ZIP_CHECKCONS makes the open fail on an archive whose headers do not agree with each other.
    // On success the archive owns the source; on failure it has to be freed here.
    zip_t* raw = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
    if (!raw) {
        if (src) zip_source_free(src);
        result.error = zip_message(&err);
        return result;
    }
    zip_error_fini(&err);
    ZipPtr za(raw);

    // Everything is read and checked first, so a broken archive changes nothing.
    std::vector<std::pair<fs::path, std::string>> files;  // target, data
    // Runs parallel to files: element i is the archive name of files[i] and is used for the report
    // and the log.
    std::vector<std::string> file_names;
    std::optional<std::string> db_data;
    std::uint64_t budget = kMaxRestoreBytes;
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(za.get(), index, ZIP_FL_ENC_GUESS);
        if (!raw_name) continue;
        const std::string entry = raw_name;
        std::string name = entry;
        // Archives packed with backslashes are accepted too: "Support\a.json" is treated as
        // "Support/a.json". The log lines for skipped entries show the name as stored.
        std::replace(name.begin(), name.end(), '\\', '/');
        if (ends_with(name, "/")) continue;
        std::string data;
        if (name == kBrokerDbEntry) {
            if (!read_entry(za.get(), index, data, budget, result.error)) return result;
            // An empty database entry is ignored, so it cannot blank the broker's file. If the
            // entry occurs more than once, the last one with content wins.
            if (!data.empty()) db_data = std::move(data);
            continue;
        }
        if (name.rfind("Support/", 0) != 0) continue;
        // Cuts the 8 characters of "Support/", so "Support/sub/a.json" leaves "sub/a.json".
        const std::string rel = name.substr(8);
        const auto target = unsafe_relative(rel) ? std::nullopt : common::safe_join(support, rel);
        if (!target) {
            common::log("[backup] skip unsafe path: " + entry);
            continue;
        }
        // Only settings go back: an archive must not plant programs the console runs.
        if (!has_settings_extension(target->filename().string())) {
            common::log("[backup] skip " + entry + ": not a settings file");
            continue;
        }
        // An unreadable entry or a used-up budget ends the restore here, with the reason in
        // result.error and no file written yet.
        if (!read_entry(za.get(), index, data, budget, result.error)) return result;
        files.emplace_back(*target, std::move(data));
        file_names.push_back(name);
    }

    if (db_data) {
        common::RunOptions tee;
        tee.timeout = 60s;
        tee.sudo = true;
        tee.stdin_data = std::move(*db_data);
        // The data goes to tee on its standard input, because sudo then covers the writing itself;
        // a shell redirection would open the file with this process's rights. If it fails, the
        // settings files are still restored.
        const auto w = common::run({"tee", broker.db_path}, tee);
        if (w.ok()) {
            // The system broker's file goes back to its account; a broker of its own keeps its owner.
            if (!broker_db_moved()) {
                common::RunOptions chown;
                chown.timeout = 5s;
                chown.sudo = true;
                // The result is not checked: the database counts as restored once its content is
                // written.
                common::run({"chown", "mosquitto:mosquitto", broker.db_path}, chown);
            }
            result.restored.push_back(kBrokerDbEntry);
        } else {
            common::log(std::string("[backup] could not restore ") + kBrokerDbEntry + ": " +
                        (w.timed_out ? "timed out" : common::trim(w.err)));
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string error;
        // A rename replaces a link at the target instead of writing through it. The settings
        // record holds passwords: its owner's only, as the console writes it.
        const bool secret = files[i].first == support / "Set_Console.txt";
        // Each file stands alone: one that cannot be written is logged and the loop goes on.
        // Duplicate names are written in archive order, so the last one stays.
        if (common::write_store(files[i].first, files[i].second, &error,
                                secret ? std::optional<unsigned>(0600) : std::nullopt))
            result.restored.push_back(file_names[i]);
        else
            common::log("[backup] could not restore " + file_names[i] + ": " + error);
    }
    common::log("[backup] restored " + std::to_string(result.restored.size()) + " file(s)");
    // Says that the archive was read completely, not that each file was written. Callers find what
    // was put back in result.restored.
    result.ok = true;
    return result;
}

std::string today_str(const common::Clock* clock) {
    // Without a clock the system time is used. The date is the local one, so it changes at local
    // midnight.
    const auto now = clock ? clock->system_now() : std::chrono::system_clock::now();
    const std::tm tm = local_tm(std::chrono::system_clock::to_time_t(now));
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::string local_backup_dir(std::string_view install_root_hint) {
    fs::path dir;
    // The first match wins: the folder from QIV_USERDATA, then the userdata root if it exists,
    // then "userdata" below the install root. On Android only the last applies.
    if (!runtime::is_android()) {
        if (auto userdata = common::env_str("QIV_USERDATA"); !userdata.empty())
            dir = fs::path(userdata) / "backup";
        else if (std::error_code ec; fs::exists(runtime::userdata_root(), ec))
            dir = fs::path(runtime::userdata_root()) / "backup";
    }
    if (dir.empty())
        dir = fs::path(runtime::resolve_qiv_install_root(install_root_hint)) / "userdata" / "backup";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The path is returned even when the folder could not be created; a save then fails at its own
    // write and reports that error.
    if (ec) common::log("[backup] could not create backup dir " + dir.string() + ": " + ec.message());
    return dir.string();
}

std::string save_local_backup(std::string_view bytes, std::string_view name,
                              std::string_view install_root_hint, const common::Clock* clock) {
    std::string clean;
    // Characters outside the set are dropped, not refused: "my backup/1" is saved as
    // "mybackup1.zip". Today's date is used when nothing remains. Different names can therefore
    // end up as the same file.
    std::copy_if(name.begin(), name.end(), std::back_inserter(clean), store_name_char);
    if (clean.empty()) clean = today_str(clock);
    const fs::path path = fs::path(local_backup_dir(install_root_hint)) / with_zip_suffix(clean);
    std::string error;
    // Throws instead of returning an empty path, so a caller that gets a path can rely on the
    // archive having been written.
    if (!common::atomic_write(path, bytes, &error)) throw std::runtime_error(error);
    common::log("[backup] saved local backup: " + path.string() + " (" + std::to_string(bytes.size()) +
                " bytes)");
    return path.string();
}

std::vector<LocalBackupEntry> list_local_backups(std::string_view install_root_hint) {
    std::vector<LocalBackupEntry> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(local_backup_dir(install_root_hint), ec)) {
        const std::string file = e.path().filename().string();
        std::error_code type_ec;
        if (!e.is_regular_file(type_ec) || !ends_with(common::to_lower(file), ".zip")) continue;
        LocalBackupEntry entry;
        // Cuts the 4 characters of ".zip", whatever their letter case.
        entry.name = file.substr(0, file.size() - 4);
        entry.date = entry.name;
        entry.size = e.file_size(type_ec);
        entry.mtime = static_cast<long long>(common::mtime_seconds(e.path()));
        entry.snapshot = entry.name.rfind("pre-restore", 0) == 0;
        out.push_back(std::move(entry));
    }
    // Newest first; entries with the same time keep the order in which the folder listed them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.mtime > b.mtime; });
    return out;
}

nlohmann::ordered_json to_json(const LocalBackupEntry& e) {
    return {
        {"name", e.name}, {"date", e.date}, {"size", e.size}, {"mtime", e.mtime}, {"snapshot", e.snapshot}};
}

std::optional<std::string> get_local_backup_path(std::string_view name, std::string_view install_root_hint) {
    // Unlike a save, a lookup refuses a name with other characters: dropping them could return a
    // different backup than the one asked for.
    if (name.empty() || !std::all_of(name.begin(), name.end(), store_name_char)) return std::nullopt;
    const fs::path path = fs::path(local_backup_dir(install_root_hint)) / with_zip_suffix(std::string(name));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path.string();
}

std::vector<std::string> prune_local_backups(int keep_days, std::string_view install_root_hint,
                                             std::optional<double> now_seconds) {
    const double now = now_seconds ? *now_seconds : common::system_clock()->wall_seconds();
    // With now at 1000000 and keep_days 7 the limit is 1000000 - 604800 = 395200: a file from
    // 395200 stays, one from 395199 goes. Age comes from the modification time, not from a date in
    // the name, and pre-restore snapshots are pruned like the rest.
    const double limit = now - static_cast<double>(keep_days) * 86400.0;
    std::vector<std::string> deleted;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(local_backup_dir(install_root_hint), ec)) {
        const std::string file = e.path().filename().string();
        std::error_code type_ec;
        if (!e.is_regular_file(type_ec) || !ends_with(common::to_lower(file), ".zip")) continue;
        if (common::mtime_seconds(e.path()) >= limit) continue;
        std::error_code rm_ec;
        if (fs::remove(e.path(), rm_ec))
            deleted.push_back(file);
        else
            common::log("[backup] could not prune " + file + ": " + rm_ec.message());
    }
    std::sort(deleted.begin(), deleted.end());
    if (!deleted.empty())
        common::log("[backup] pruned " + std::to_string(deleted.size()) +
                    " old backup(s): " + common::join(deleted, ", "));
    return deleted;
}

std::string cloud_backup_base() {
    std::string base = common::env_str("QIV_CLOUD_BACKUP_BASE", QIV_BUILD_CLOUD_BACKUP_BASE);
    // The callers append paths that begin with a slash, so one trailing slash is removed to avoid
    // a double one.
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

namespace {

common::HttpOptions cloud_options(std::chrono::seconds timeout) {
    common::HttpOptions opts;
    opts.timeout = timeout;
    // Caps a response at the same number of bytes that a restore may unpack.
    opts.max_body_bytes = kMaxRestoreBytes;
    return opts;
}

// No failure text carries the address: list and download hold the password in their query.
[[noreturn]] void raise_network(const char* what, const common::HttpResponse& r) {
    throw std::runtime_error(std::string("cloud ") + what + ": " + r.error);
}

}  // namespace

bool cloud_upload(const std::string& uuid, const std::string& password, const std::string& date,
                  std::string_view archive) {
    std::vector<common::MultipartPart> parts(4);
    parts[0].name = "uuid";
    parts[0].value = uuid;
    parts[1].name = "password";
    parts[1].value = password;
    parts[2].name = "date";
    parts[2].value = date;
    parts[3].name = "file";
    parts[3].value = std::string(archive);
    // The date serves both as its own form field and as the file name of the uploaded part.
    parts[3].filename = date + ".zip";
    parts[3].content_type = "application/zip";
    const auto r =
        common::http_post_multipart(cloud_backup_base() + "/api/backup/upload", parts, cloud_options(60s));
    // Status 0 means that no HTTP answer arrived, which throws; an answer other than 200 gives
    // false.
    if (r.status == 0) raise_network("upload", r);
    if (r.status == 200) return true;
    common::log("[backup] cloud upload failed: HTTP " + std::to_string(r.status) + " " +
                common::utf8_substr(r.body, 0, 200));
    return false;
}

nlohmann::ordered_json cloud_list(const std::string& uuid, const std::string& password) {
    const auto r = common::http_get(common::url_with_query(cloud_backup_base() + "/api/backup/list",
                                                           {{"uuid", uuid}, {"password", password}}),
                                    cloud_options(30s));
    if (r.status == 0) raise_network("list", r);
    const auto body = r.status == 200 ? r.json() : std::nullopt;
    if (!body || !body->is_object()) {
        common::log("[backup] cloud list failed: HTTP " + std::to_string(r.status));
        // A refused request, a body that is not a JSON object and a missing "backups" array all
        // give an empty array, so callers can iterate without checking the type.
        return nlohmann::ordered_json::array();
    }
    const auto it = body->find("backups");
    if (it == body->end() || !it->is_array()) return nlohmann::ordered_json::array();
    return *it;
}

std::optional<std::string> cloud_download(const std::string& uuid, const std::string& password,
                                          const std::string& date) {
    const auto r =
        common::http_get(common::url_with_query(cloud_backup_base() + "/api/backup/download",
                                                {{"uuid", uuid}, {"password", password}, {"date", date}}),
                         cloud_options(60s));
    if (r.status == 0) raise_network("download", r);
    // An empty body counts as a failure even with status 200, so a returned string has content.
    if (r.status != 200 || r.body.empty()) {
        common::log("[backup] cloud download failed: HTTP " + std::to_string(r.status));
        return std::nullopt;
    }
    return r.body;
}

}  // namespace qiv::maintenance
