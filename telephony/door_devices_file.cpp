#include "telephony/door_devices_file.hpp"

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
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
        if (it == doc->end()) return ordered_json::array();
    }
    common::log("❌ fanvil devices file unreadable: " + path.string());
    return ordered_json::array();
}

}  // namespace qiv::telephony
