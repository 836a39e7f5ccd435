#include "web/devices/cameras_file.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "common/fs.hpp"
#include "common/fs_modes.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace qiv::web::devices {

namespace {

std::mutex& file_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

std::filesystem::path cameras_file(const std::filesystem::path& support_dir) {
    return support_dir / "cameras.json";
}

std::optional<nlohmann::ordered_json> read_cameras(const std::filesystem::path& file) {
    using nlohmann::ordered_json;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    const auto text = common::read_file(file);
    const auto doc = text ? common::parse_json(*text) : std::nullopt;
    if (doc && doc->is_object() && doc->contains("cameras") && (*doc)["cameras"].is_array())
        return (*doc)["cameras"];
    if (!doc || !doc->is_object()) common::log("⚠️ cameras.json unreadable - taken as empty");
    return ordered_json::array();
}

bool update_cameras(const std::filesystem::path& file,
                    const std::function<bool(nlohmann::ordered_json& cameras)>& change, std::string* error) {
    std::lock_guard lock(file_mutex());
    auto cameras = read_cameras(file).value_or(nlohmann::ordered_json::array());
    if (!change(cameras)) return true;
    const nlohmann::ordered_json doc = {{"cameras", std::move(cameras)}};
    return common::atomic_write_mode(file, common::dumps(doc, common::JsonStyle::Indent2), 0600, error);
}

}  // namespace qiv::web::devices
