/*
 * Reads and rewrites the camera list in cameras.json. `update_cameras` reads through
 * `read_cameras` inside the store's update, so `change` works on the list as it stands under the
 * lock and its result replaces the whole document.
 */
#include "web/devices/cameras_file.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/store_file.hpp"
#include "runtime/stores.hpp"

namespace qiv::web::devices {

std::filesystem::path cameras_file(const std::filesystem::path& support_dir) {
    return support_dir / "cameras.json";
}

std::optional<nlohmann::ordered_json> read_cameras(const std::filesystem::path& file) {
    using nlohmann::ordered_json;
    // The error code keeps `exists` from throwing; a check that fails counts as a missing file.
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    // A file emptied or cut short by something else gives the last good copy.
    const auto text = runtime::read_store(file);
    const auto doc = text ? common::parse_json(*text) : std::nullopt;
    if (doc && doc->is_object() && doc->contains("cameras") && (*doc)["cameras"].is_array())
        return (*doc)["cameras"];
    // An object without a `cameras` array gives an empty list too, but without this log line.
    if (!doc || !doc->is_object()) common::log("⚠️ cameras.json unreadable - taken as empty");
    return ordered_json::array();
}

bool update_cameras(const std::filesystem::path& file,
                    const std::function<bool(nlohmann::ordered_json& cameras)>& change, std::string* error) {
    // Read and saved under the store's lock, shared with the web console's other writers.
    return common::update_store(
        file,
        [&](const std::optional<std::string>&) -> std::optional<std::string> {
            auto cameras = read_cameras(file).value_or(nlohmann::ordered_json::array());
            // False drops the edits made to `cameras`; the file stays as it is.
            if (!change(cameras)) return std::nullopt;
            // Rebuilt with `cameras` as its sole key, so no other top-level key survives a save.
            const nlohmann::ordered_json doc = {{"cameras", std::move(cameras)}};
            return common::dumps(doc, common::JsonStyle::Indent2);
        },
        error, 0600);
}

}  // namespace qiv::web::devices
