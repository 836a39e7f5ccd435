/*
 * Keeps one settings record, with seven numbered sos and alarm slots, as JSON text in a file.
 * Loading writes the defaults when the file is missing, then reads it, and replaces anything that
 * is not a JSON object with the defaults. Loading and saving take the same mutex, which covers one
 * call, not a caller's whole load, change and save.
 */
#include "web/devices/alarm_sos.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;

namespace {

std::mutex alarm_sos_lock;

// Call with `alarm_sos_lock` held; the mutex is not recursive, so locking again here would
// deadlock. A folder that cannot be made shows up as the write's failure.
bool write_locked(const fs::path& file, const ordered_json& record, std::string* error) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return common::write_store(file, common::dumps(record, common::JsonStyle::Indent2), error);
}

}  // namespace

fs::path alarm_sos_path(const fs::path& support_dir) {
    return support_dir / "alarm_sos.txt";
}

ordered_json default_alarm_sos_config() {
    ordered_json r = ordered_json::object();
    r["alarm_file"] = "Hoshdar.mp3";
    // Slot 3, for example, gets "sos3_active", "sosvol3" and "alarm3_day"; the plain "sosvol" is a
    // separate key.
    for (int i = 1; i <= 7; ++i) {
        const std::string n = std::to_string(i);
        r["sos" + n + "_active"] = false;
        r["sos" + n + "_No"] = 0;
        r["sos" + n + "_hoshdar"] = "";
        r["sosvol" + n] = 5;
        r["alarm" + n + "_active"] = false;
        r["alarm" + n + "_No"] = 0;
        r["alarm" + n + "_hoshdar"] = "";
        r["alarm" + n + "_time"] = 0;
        r["alarm" + n + "_day"] = "0000000";
        r["alarmvol" + n] = 5;
    }
    r["sosvol"] = 5;
    return r;
}

ordered_json load_alarm_sos_config(const fs::path& file) {
    std::lock_guard lk(alarm_sos_lock);
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        std::string error;
        if (!write_locked(file, default_alarm_sos_config(), &error))
            common::log("⚠️ alarm_sos.txt not written: " + error);
    }
    if (const auto text = common::read_file(file)) {
        if (auto parsed = common::parse_json(*text); parsed && parsed->is_object()) return *parsed;
    }
    common::log("⚠️ alarm_sos.txt unreadable - rewritten with the defaults");
    auto defaults = default_alarm_sos_config();
    std::string error;
    if (!write_locked(file, defaults, &error)) {
        common::log("⚠️ alarm_sos.txt not written: " + error);
        return defaults;
    }
    // Returns what the file now holds, or the defaults when it cannot be read back.
    const auto again = common::read_file(file);
    auto parsed = again ? common::parse_json(*again) : std::nullopt;
    return parsed && parsed->is_object() ? *parsed : defaults;
}

bool save_alarm_sos_config(const fs::path& file, const ordered_json& record, std::string* error) {
    std::lock_guard lk(alarm_sos_lock);
    return write_locked(file, record, error);
}

}  // namespace qiv::web::devices
