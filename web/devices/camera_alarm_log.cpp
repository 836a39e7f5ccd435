/*
 * Keeps alarm records in memory and in day files, and answers queries over both. Adding to memory,
 * sending to the streams and writing a file are separate calls that do not trigger one another, so
 * the caller chooses which a record gets. One mutex guards the log and the streams, the other the
 * file writes, and no method takes both. A listing copies memory first, adds the day files, drops
 * repeats, sorts by time stamp, and only then filters and cuts to the limit.
 */
#include "web/devices/camera_alarm_log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "runtime/stores.hpp"
#include "web/core/http.hpp"

namespace qiv::web::devices {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Farther back than this, every day file is in range.
constexpr int kMaxDayRange = 1'000'000;

fs::path day_file(const fs::path& dir, const std::string& date, const char* extension) {
    return dir / ("alarms_" + date + extension);
}

// "YYYY-MM-DD" of alarms_YYYY-MM-DD.jsonl or .json; empty for other names.
std::string date_of_day_file(const std::string& name) {
    // The shortest valid name, "alarms_2024-03-01.json", has 7 + 10 + 5 = 22 characters; this
    // check keeps both substr calls below within the text.
    if (!name.starts_with("alarms_") || name.size() < 7 + 10 + 5) return {};
    const std::string date = name.substr(7, 10);
    const std::string rest = name.substr(17);
    if (rest != ".json" && rest != ".jsonl") return {};
    // Only the shape is checked, digits with dashes at 4 and 7, so "2024-99-99" passes. That is
    // enough for the text comparisons in list.
    for (std::size_t i = 0; i < date.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return {};
    }
    return date;
}

// The first day of the `days` days up to `today`; empty when every day counts.
std::string first_day(const std::string& today, int days) {
    // An empty result sorts before every date, so the caller's `date >= first` then holds for each
    // file.
    if (days > kMaxDayRange || today.size() != 10) return {};
    using namespace std::chrono;
    const year_month_day t{year(std::stoi(today.substr(0, 4))), month(std::stoul(today.substr(5, 2))),
                           day(std::stoul(today.substr(8, 2)))};
    if (!t.ok()) return {};
    // Today is itself one of the days, hence the minus one: 3 days up to 2024-03-01 start at
    // 2024-02-28, and 1 day starts at today. Going through sys_days handles month ends and leap
    // years.
    const year_month_day first{sys_days(t) - std::chrono::days(days - 1)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(first.year()),
                  static_cast<unsigned>(first.month()), static_cast<unsigned>(first.day()));
    return buf;
}

void read_day(const fs::path& dir, const std::string& date, std::vector<ordered_json>& out) {
    std::error_code ec;
    // The .jsonl file takes precedence: when it exists, the .json file of that date is not opened.
    if (const auto lines = day_file(dir, date, ".jsonl"); fs::exists(lines, ec)) {
        for (const auto& line : common::split(common::read_file(lines).value_or(""), '\n')) {
            if (common::trim(line).empty()) continue;
            // Each line is parsed by itself, so one that is broken or not an object is skipped
            // without losing the rest of the day.
            if (auto record = common::parse_json(line); record && record->is_object())
                out.push_back(std::move(*record));
        }
        return;
    }
    // A day emptied or cut short gives the last good copy this process read.
    const auto list = common::parse_json(runtime::read_store(day_file(dir, date, ".json")).value_or(""));
    if (!list || !list->is_array()) return;
    for (auto& record : *list)
        if (record.is_object()) out.push_back(std::move(record));
}

// Identity of a record for list: two records with equal camera, time stamp and type count as one
// event, whatever their other fields hold.
std::string key_of(const ordered_json& r) {
    return common::field_text(r, "camera_ip") + "_" + common::field_text(r, "timestamp") + "_" +
           common::field_text(r, "event_type");
}

// `field`, else the part [from, from + count) of the time stamp.
std::string field_or_stamp(const ordered_json& r, const char* field, std::size_t from, std::size_t count) {
    std::string v = common::field_text(r, field);
    if (!v.empty()) return v;
    const std::string stamp = common::field_text(r, "timestamp");
    // substr throws when its start lies past the end, so a short stamp gives an empty text
    // instead. From "2024-03-01T10:18:18", (0, 10) gives "2024-03-01" and (11, 5) gives "10:18".
    return from < stamp.size() ? stamp.substr(from, count) : std::string();
}

bool wanted(const ordered_json& r, const CameraAlarmQuery& q) {
    // A filter given as an empty text counts as not given.
    const auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    if (set(q.event_type) && common::field_text(r, "event_type") != *q.event_type) return false;
    if (set(q.camera_ip) && common::field_text(r, "camera_ip") != *q.camera_ip) return false;
    if (set(q.date_from) || set(q.date_to)) {
        const std::string date = field_or_stamp(r, "event_date", 0, 10);
        // Dates are compared as text, which matches calendar order only while both sides are
        // zero-padded "YYYY-MM-DD".
        if (set(q.date_from) && date < *q.date_from) return false;
        if (set(q.date_to) && date > *q.date_to) return false;
    }
    if (set(q.time_from) || set(q.time_to)) {
        const std::string time = field_or_stamp(r, "event_time", 11, 5);
        if (set(q.time_from) && time < *q.time_from) return false;
        if (set(q.time_to) && time > *q.time_to) return false;
    }
    return true;
}

}  // namespace

CameraAlarmLog::CameraAlarmLog(fs::path dir) : dir_(std::move(dir)) {}

void CameraAlarmLog::add(ordered_json record) {
    std::lock_guard lock(mu_);
    log_.push_front(std::move(record));
    while (log_.size() > _max_alarms_log) log_.pop_back();
}

void CameraAlarmLog::broadcast(const ordered_json& record) {
    // The text is built once, before the lock, and shared by all streams. The sends run under the
    // lock, so nothing called from send may call back into this log: the mutex is not recursive.
    const std::string data = common::dumps(record);
    std::lock_guard lock(mu_);
    std::erase_if(streams_, [&data](const auto& stream) { return !stream->send(data); });
}

void CameraAlarmLog::subscribe(std::shared_ptr<core::SseStream> stream) {
    std::lock_guard lock(mu_);
    streams_.push_back(std::move(stream));
}

void CameraAlarmLog::unsubscribe(const core::SseStream* stream) {
    std::lock_guard lock(mu_);
    // Matched by address; a stream that broadcast has already dropped is simply not found.
    std::erase_if(streams_, [stream](const auto& s) { return s.get() == stream; });
}

std::size_t CameraAlarmLog::subscribers() const {
    std::lock_guard lock(mu_);
    return streams_.size();
}

bool CameraAlarmLog::append_pushed(const ordered_json& record, const std::string& date, std::string* error) {
    std::lock_guard lock(files_mu_);
    if (!common::ensure_dir(dir_) ||
        !common::append_file(day_file(dir_, date, ".jsonl"), common::dumps(record) + "\n")) {
        if (error) *error = "cannot write " + day_file(dir_, date, ".jsonl").string();
        return false;
    }
    return true;
}

bool CameraAlarmLog::insert_polled(const ordered_json& record, const std::string& date, std::string* error) {
    const fs::path file = day_file(dir_, date, ".json");
    // Held across the whole read, change and write, so two polled events of one day cannot
    // overwrite each other's insertion.
    std::lock_guard lock(files_mu_);
    return common::update_store(
        file,
        [&](const std::optional<std::string>& text) {
            // A missing file, unreadable JSON or a value other than an array starts a new list.
            auto list = common::parse_json(text.value_or("")).value_or(ordered_json::array());
            if (!list.is_array()) list = ordered_json::array();
            list.insert(list.begin(), record);
            while (list.size() > _max_alarms_log) list.erase(list.end() - 1);
            return std::optional<std::string>(common::dumps(list, common::JsonStyle::Indent2));
        },
        error);
}

CameraAlarmListing CameraAlarmLog::list(const CameraAlarmQuery& query, const std::string& today) const {
    std::vector<ordered_json> all;
    {
        std::lock_guard lock(mu_);
        // Copied so that the slow file reads below run without blocking add and broadcast.
        all.assign(log_.begin(), log_.end());
    }
    if (query.days > 0) {
        const std::string first = first_day(today, query.days);
        std::set<std::string, std::greater<>> dates;
        std::error_code ec;
        // With the error code, a directory that cannot be opened gives an empty loop, not an
        // exception.
        for (const auto& entry : fs::directory_iterator(dir_, ec)) {
            const std::string date = date_of_day_file(entry.path().filename().string());
            if (!date.empty() && date <= today && date >= first) dates.insert(date);
        }
        for (const auto& date : dates) read_day(dir_, date, all);
    }

    std::vector<ordered_json> unique;
    std::unordered_set<std::string> seen;
    for (auto& r : all)
        if (seen.insert(key_of(r)).second) unique.push_back(std::move(r));
    // Time stamps are compared as text. Being stable, the sort leaves equal stamps in the order
    // they were gathered.
    std::stable_sort(unique.begin(), unique.end(), [](const ordered_json& a, const ordered_json& b) {
        return common::field_text(a, "timestamp") > common::field_text(b, "timestamp");
    });

    CameraAlarmListing out;
    for (auto& r : unique) {
        if (!wanted(r, query)) continue;
        ++out.total;
        // Counting goes on past the limit: 120 matches with a limit of 50 give total 120 and 50
        // alarms. A negative limit becomes 0; cast directly, it would turn into a huge size.
        if (out.alarms.size() < static_cast<std::size_t>(std::max(query.limit, 0)))
            out.alarms.push_back(std::move(r));
    }
    return out;
}

}  // namespace qiv::web::devices
