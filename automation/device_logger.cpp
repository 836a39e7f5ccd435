/*
 * Stores relay changes and sensor readings in one JSON file per local day. An entry gets its day
 * when it is added, then is saved at once by the caller, or queued for a background thread once
 * write_in_background has run. A save rewrites the whole day file, reusing the copy in memory if
 * the file still holds the text last written and parsing it again if not. get_logs saves the queue
 * first and then reads from disk, so waiting entries are not missed. mu_ guards the day copy and
 * is taken before the queue's mutex.
 */
#include "automation/device_logger.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iterator>
#include <thread>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "automation/air_reading.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/gzip.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "runtime/layout.hpp"

namespace qiv::automation {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kPrefix = "sensors_relays_";

std::string with_sep(std::string p) {
    if (!p.empty() && p.back() != '/') p += '/';
    return p;
}

// Date of a "sensors_relays_YYYY-MM-DD.json[.gz]" name.
std::optional<std::string> date_of(const std::string& name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    std::string rest = name.substr(kPrefix.size());
    if (rest.size() < 10) return std::nullopt;
    std::string date = rest.substr(0, 10);
    std::string tail = rest.substr(10);
    if (tail != ".json" && tail != ".json.gz") return std::nullopt;
    if (!valid_log_date(date)) return std::nullopt;
    return date;
}

// Expects a date that valid_log_date has accepted, because stoi throws on text without digits.
// tm_year counts from 1900 and tm_mon from 0, and -1 in tm_isdst lets mktime work out whether
// daylight saving applied on that day.
std::time_t local_midnight(const std::string& date) {
    std::tm tm{};
    tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(date.substr(8, 2));
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void complete_day(ordered_json& day, const std::string& date) {
    if (!day.contains("date")) day["date"] = date;
    if (!day.contains("relays")) day["relays"] = ordered_json::array();
    if (!day.contains("sensors")) day["sensors"] = ordered_json::array();
}

ordered_json empty_day(const std::string& date) {
    ordered_json d = ordered_json::object();
    complete_day(d, date);
    return d;
}

}  // namespace

std::optional<std::string> gzip_compress(std::string_view data) {
    return common::gzip_compress(data);
}
std::optional<std::string> gzip_decompress(std::string_view data) {
    return common::gzip_decompress(data);
}

// The shape is checked first, so stoi below sees digits only and cannot throw. get_logs builds a
// file name from an accepted date, which by then holds nothing but digits and two hyphens.
bool valid_log_date(std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    const int y = std::stoi(std::string(d.substr(0, 4)));
    const int m = std::stoi(std::string(d.substr(5, 2)));
    const int day = std::stoi(std::string(d.substr(8, 2)));
    if (m < 1 || m > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return day <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string resolve_device_log_path(std::string_view base_hint) {
    std::string dir;
    try {
        dir = runtime::resolve_userdata_log_dir(base_hint);
    } catch (...) {
        dir.clear();
    }
    if (dir.empty()) {
        const std::string exe = runtime::executable_dir();
        dir = exe.empty() ? runtime::userdata_root() + "/log" : exe + "logs";
    }
    dir = with_sep(dir);
    common::ensure_dir(dir);
    return dir;
}

// list is a bare pointer whose text is not copied, so it must be a string literal or something
// that lives as long. The date is fixed when the entry is added, so one queued just before
// midnight still lands in the file of its own day.
struct DeviceLogger::Entry {
    const char* list;  // "relays" or "sensors"
    std::string date;  // the local day it belongs to
    ordered_json value;
};

// Its presence switches add from saving directly to queueing. thread is declared last so that it
// is destroyed, and so joined, before the queue, condition variable and mutex it uses.
// condition_variable_any is needed because its wait accepts a stop token.
struct DeviceLogger::Writer {
    std::mutex mu;  // taken after the logger's mu_, never before
    std::condition_variable_any cv;
    std::deque<Entry> queued;
    std::jthread thread;
};

DeviceLogger::DeviceLogger(std::string log_path, double max_size_gb, std::shared_ptr<common::Clock> clock)
    : log_dir_(with_sep(log_path.empty() ? resolve_device_log_path() : std::move(log_path))),
      max_bytes_(static_cast<std::uint64_t>(max_size_gb * 1024.0 * 1024.0 * 1024.0)),
      clock_(clock ? std::move(clock) : common::system_clock()) {
    std::error_code ec;
    fs::create_directories(log_dir_, ec);
    if (!fs::is_directory(log_dir_))
        throw std::runtime_error("cannot create " + log_dir_ + ": " + ec.message());
    {
        std::lock_guard lk(mu_);
        load_today_locked();
    }
    // Deletion runs first, so no work goes into compressing files that the limit removes.
    check_disk_space();
    compress_old_files();
}

std::string DeviceLogger::today() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock_->system_now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Local time without an offset. The fraction has six digits and is left out when it is zero: 250
// microseconds gives ".000250".
std::string DeviceLogger::now_iso() const {
    const auto now = clock_->system_now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::string out = buf;
    if (us > 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
        out += frac;
    }
    return out;
}

fs::path DeviceLogger::day_file(const std::string& date) const {
    return fs::path(log_dir_) / (std::string(kPrefix) + date + ".json");
}

// The day as a file's text holds it; a missing, unreadable or broken file starts a new day.
ordered_json DeviceLogger::parse_day(const std::optional<std::string>& text, const std::string& date,
                                     const fs::path& path) const {
    if (!text) return empty_day(date);
    auto parsed = common::parse_json(*text);
    if (!parsed || !parsed->is_object()) {
        common::log("[DeviceLogger] Error loading log file: invalid JSON in " + path.string() +
                    ", creating new one");
        return empty_day(date);
    }
    complete_day(*parsed, date);
    return std::move(*parsed);
}

void DeviceLogger::load_today_locked() {
    const std::string date = today();
    const fs::path path = day_file(date);
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    auto text = exists ? common::read_file(path) : std::nullopt;
    if (exists && !text) common::log("[DeviceLogger] Error loading log file: cannot read " + path.string());
    day_ = std::make_unique<ordered_json>(parse_day(text, date, path));
    // Kept so that append_locked can tell whether the file is still the one day_ was parsed from.
    // It is null when there was no file, and the first append then builds the day again.
    written_text_ = text;
}

DeviceLogger::~DeviceLogger() {
    if (!writer_) return;
    writer_->thread.request_stop();
    writer_->cv.notify_all();
    // The thread must be joined before mu_ is taken, since it takes mu_ for each batch and the
    // join would otherwise wait for good. Entries it left behind when stopped are written
    // afterwards.
    if (writer_->thread.joinable()) writer_->thread.join();
    std::lock_guard lk(mu_);
    write_queued_locked();
}

void DeviceLogger::write_in_background() {
    std::lock_guard lk(mu_);
    if (writer_) return;
    writer_ = std::make_unique<Writer>();
    writer_->thread = std::jthread([this](std::stop_token st) {
        common::name_this_thread("device-log");
        while (!st.stop_requested()) {
            {
                std::unique_lock wl(writer_->mu);
                // wait returns the predicate's value, which is false only when a stop finds the
                // queue empty. A stop with entries waiting returns true, so that batch is written
                // before the loop ends.
                if (!writer_->cv.wait(wl, st, [this] { return !writer_->queued.empty(); })) return;
            }
            // The queue's mutex is released by now. Holding it here would reverse the order used
            // by write_queued_locked, mu_ first, and could deadlock.
            std::lock_guard lk(mu_);
            write_queued_locked();
        }
    });
}

// The caller holds mu_ from taking the batch to the end of the save, so batches reach the file in
// queue order and whoever gets mu_ next finds that save finished. It is const because get_logs
// calls it, hence the const_cast.
void DeviceLogger::write_queued_locked() const {
    if (!writer_) return;
    std::vector<Entry> entries;
    {
        // Held just long enough to empty the queue, so add does not wait while files are written.
        std::lock_guard wl(writer_->mu);
        entries.assign(std::make_move_iterator(writer_->queued.begin()),
                       std::make_move_iterator(writer_->queued.end()));
        writer_->queued.clear();
    }
    if (!entries.empty()) const_cast<DeviceLogger*>(this)->append_locked(std::move(entries));
}

void DeviceLogger::add(const char* list, ordered_json entry) {
    Entry e{list, today(), std::move(entry)};
    if (writer_) {
        {
            std::lock_guard wl(writer_->mu);
            writer_->queued.push_back(std::move(e));
        }
        writer_->cv.notify_one();
        return;
    }
    std::lock_guard lk(mu_);
    std::vector<Entry> one;
    one.push_back(std::move(e));
    append_locked(std::move(one));
}

void DeviceLogger::append_locked(std::vector<Entry> entries) {
    // One rewrite per day among the entries (a batch may span midnight).
    for (std::size_t first = 0; first < entries.size();) {
        // Entries are grouped while neighbours share a date: days A, A, B give the ranges 0 to 2
        // and 2 to 3, so two files are written once each.
        const std::string date = entries[first].date;
        std::size_t end = first;
        while (end < entries.size() && entries[end].date == date) ++end;
        const fs::path path = day_file(date);
        std::string err;
        // Read, add and save under the day file's lock: another writer (the web console's delete,
        // maybe in another process) that changed the file since our last save is read back first,
        // so neither undoes the other's change.
        const bool saved = common::update_store(
            path,
            [&](const std::optional<std::string>& current) -> std::optional<std::string> {
                // day_ may be reused only when the file still holds exactly the text last saved
                // and belongs to the same date. A change from outside, a deleted file or a new day
                // fails the test, and the day is then parsed from the current text, or started
                // empty.
                const bool ours = day_ && written_text_ && current && *current == *written_text_ &&
                                  (*day_)["date"].is_string() && (*day_)["date"].get<std::string>() == date;
                if (!ours) day_ = std::make_unique<ordered_json>(parse_day(current, date, path));
                for (std::size_t i = first; i < end; ++i) {
                    auto& list = (*day_)[entries[i].list];
                    if (!list.is_array()) list = ordered_json::array();
                    list.push_back(std::move(entries[i].value));
                }
                written_text_ = common::dumps(*day_, common::JsonStyle::Indent2);
                return *written_text_;
            },
            &err);
        if (!saved) {
            // day_ now holds entries the file does not have. Dropping the text makes the test
            // above fail next time, so the next append starts from what is on disk.
            written_text_.reset();
            common::log("[DeviceLogger] Error saving log file: " + err);
        }
        first = end;
    }
}

void DeviceLogger::log_relay_change(const std::string& serial, int number, const std::string& state,
                                    const std::string& timestamp) {
    ordered_json e = ordered_json::object();
    e["timestamp"] = timestamp.empty() ? now_iso() : timestamp;
    e["serial"] = serial;
    e["number"] = number;
    std::string up = state;
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    e["state"] = up;
    add("relays", std::move(e));
}

void DeviceLogger::log_sensor_data(const std::string& serial, const ordered_json& data,
                                   const std::string& timestamp) {
    ordered_json e = ordered_json::object();
    e["timestamp"] = timestamp.empty() ? now_iso() : timestamp;
    e["serial"] = serial;
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
            // The payload's own values must not replace the timestamp and serial set above.
            if (it.key() == "timestamp" || it.key() == "serial") continue;
            // Values that are not usable numbers are left out; a text such as "23.46" is stored as
            // the number 23.5.
            if (auto v = usable_number(it.value())) e[it.key()] = round1(*v);
        }
    }
    add("sensors", std::move(e));
}

ordered_json DeviceLogger::get_logs(const std::string& date_str, const std::optional<std::string>& log_type,
                                    const std::string& serial) const {
    const std::string date = date_str.empty() ? today() : date_str;
    if (writer_) {
        std::lock_guard lk(mu_);
        write_queued_locked();
    }
    std::optional<ordered_json> data;
    if (valid_log_date(date)) {
        const fs::path plain = day_file(date);
        const fs::path gz = plain.string() + ".gz";
        std::error_code ec;
        std::optional<std::string> text;
        fs::path used;
        // The plain file wins when both exist, as they do while compress_old_files has written the
        // archive and not yet removed the original.
        if (fs::exists(plain, ec)) {
            used = plain;
            text = common::read_file(plain);
        } else if (fs::exists(gz, ec)) {
            used = gz;
            if (auto raw = common::read_file(gz)) text = gzip_decompress(*raw);
        }
        if (!used.empty()) {
            if (text) data = common::parse_json(*text);
            if (!data || !data->is_object()) {
                common::log("[DeviceLogger] Error reading " + used.string() + ": invalid or unreadable file");
                data.reset();
            }
        }
    }
    // An invalid date, a missing day and a broken file all answer with both lists empty, whatever
    // log_type asks for.
    if (!data) return ordered_json{{"relays", ordered_json::array()}, {"sensors", ordered_json::array()}};

    const auto pick = [&](const char* list) {
        ordered_json out = ordered_json::array();
        auto it = data->find(list);
        if (it == data->end() || !it->is_array()) return out;
        for (const auto& e : *it) {
            if (!serial.empty()) {
                if (!e.is_object() || !e.contains("serial")) continue;
                const auto& s = e["serial"];
                // A serial stored as the number 42 is dumped to "42", so it matches the same
                // filter text.
                const std::string text = s.is_string() ? s.get<std::string>() : s.dump();
                if (text != serial) continue;
            }
            out.push_back(e);
        }
        return out;
    };
    ordered_json out = ordered_json::object();
    // No log_type gives both lists; a value other than "relay" or "sensor" gives an empty object.
    if (!log_type || *log_type == "relay") out["relays"] = pick("relays");
    if (!log_type || *log_type == "sensor") out["sensors"] = pick("sensors");
    return out;
}

void DeviceLogger::check_disk_space() {
    try {
        struct Item {
            std::string date;
            fs::path path;
            std::uintmax_t size;
        };
        std::vector<Item> dated;
        std::uintmax_t total = 0;
        for (const auto& de : fs::directory_iterator(log_dir_)) {
            const std::string name = de.path().filename().string();
            if (!name.starts_with(kPrefix) || !de.is_regular_file()) continue;
            const auto size = de.file_size();
            total += size;
            if (auto d = date_of(name)) dated.push_back({*d, de.path(), size});
        }
        // Year, month, day order makes text order equal to time order, so the oldest come first.
        std::sort(dated.begin(), dated.end(), [](const Item& a, const Item& b) { return a.date < b.date; });
        for (const auto& item : dated) {
            // With sizes 6, 5 and 4 and a limit of 10, removing the oldest brings 15 down to 9 and
            // the loop stops.
            if (total <= max_bytes_) break;
            std::error_code ec;
            common::remove_store(item.path, ec);
            if (ec) {
                common::log("[DeviceLogger] Error deleting " + item.path.string() + ": " + ec.message());
                // Stops at the first failure instead of deleting newer files while an older one
                // stays.
                break;
            }
            total -= item.size;
            common::log("[DeviceLogger] Deleted old log file: " + item.path.filename().string() +
                        " (size: " + std::to_string(item.size) + " bytes)");
        }
    } catch (const std::exception& e) {
        common::log(std::string("[DeviceLogger] Error in _check_disk_space: ") + e.what());
    }
}

void DeviceLogger::compress_old_files() {
    try {
        // Seconds since the epoch, as mktime returns. A file stays plain until 172800 seconds
        // after its local midnight, so 47 hours is too early and 48 is enough.
        const double now = clock_->wall_seconds();
        for (const auto& de : fs::directory_iterator(log_dir_)) {
            const std::string name = de.path().filename().string();
            if (!name.ends_with(".json")) continue;
            auto date = date_of(name);
            if (!date) continue;
            // Whole days since the file's midnight must be above one: yesterday's file stays plain.
            if (now - static_cast<double>(local_midnight(*date)) < 2 * 86400.0) continue;
            const fs::path gz = de.path().string() + ".gz";
            std::error_code ec;
            if (fs::exists(gz, ec)) continue;
            auto raw = common::read_file(de.path());
            auto packed = raw ? gzip_compress(*raw) : std::nullopt;
            std::string err = raw ? "compression failed" : "cannot read";
            if (!packed || !common::write_store(gz, *packed, &err)) {
                common::log("[DeviceLogger] Error compressing " + name + ": " + err);
                continue;
            }
            // The original goes only after the archive is written, so a failure above leaves the
            // plain file for a later run.
            common::remove_store(de.path(), ec);
            common::log("[DeviceLogger] Compressed " + name);
        }
    } catch (const std::exception& e) {
        common::log(std::string("[DeviceLogger] Error in _compress_old_files: ") + e.what());
    }
}

}  // namespace qiv::automation
