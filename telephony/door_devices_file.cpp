/*
 * Loads and replaces the JSON list of door stations. The reader accepts a bare array or an object
 * holding one, and turns a missing, damaged or differently shaped file into an empty list, so its
 * callers get an array in each of these cases. The writer replaces the whole file, and looks at
 * the old content first only when the new list is empty, to decide whether a backup is due.
 */
#include "telephony/door_devices_file.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/fs_modes.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace qiv::telephony {

nlohmann::ordered_json read_devices_file(const std::filesystem::path& path) {
    using nlohmann::ordered_json;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return ordered_json::array();
    const auto text = common::read_file(path);
    const auto doc = text ? common::parse_json(*text) : std::nullopt;
    if (doc && doc->is_array()) return *doc;
    if (doc && doc->is_object()) {
        const auto it = doc->find("devices");
        if (it != doc->end() && it->is_array()) return *it;
        // An object without the key is a valid empty list and is not logged; a "devices" value of
        // another type, such as a number, falls through to the error.
        if (it == doc->end()) return ordered_json::array();
    }
    common::log("❌ fanvil devices file unreadable: " + path.string());
    return ordered_json::array();
}

bool write_devices_file(const std::filesystem::path& path, const nlohmann::ordered_json& devices) {
    namespace fs = std::filesystem;
    try {
        // Anything but an array, null included, is written as an empty list and so passes the
        // backup check too.
        const auto list = devices.is_array() ? devices : nlohmann::ordered_json::array();
        if (path.has_parent_path()) common::ensure_dir(path.parent_path());
        if (list.empty()) {
            const auto current = read_devices_file(path);
            if (!current.empty()) {
                const std::time_t now = std::time(nullptr);
                std::tm tm{};
                ::localtime_r(&now, &tm);
                char stamp[32];
                std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
                const fs::path backup = path.string() + ".bak_" + stamp;
                const auto text = common::read_file(path);
                std::string error;
                // The copy must exist before the doors are overwritten: a failure here throws,
                // which skips the write below.
                if (!text || !common::atomic_write_mode(backup, *text, 0600, &error))
                    throw std::runtime_error("backup failed: " + error);
                common::log("fanvil: writing an EMPTY device list over " + std::to_string(current.size()) +
                            " device(s); previous file kept at " + backup.string());
            }
        }
        nlohmann::ordered_json doc;
        doc["devices"] = list;
        std::string error;
        if (!common::atomic_write_mode(path, common::dumps(doc, common::JsonStyle::Indent2), 0600, &error))
            throw std::runtime_error(error);
        return true;
    } catch (const std::exception& e) {
        common::log(std::string("❌ fanvil devices file write error: ") + e.what());
        return false;
    }
}

}  // namespace qiv::telephony
