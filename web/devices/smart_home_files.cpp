/*
 * Reads and writes the JSON stores: a read tells an absent file from an unreadable one, and a
 * write replaces the whole file, with private permissions on request.
 */
#include "web/devices/smart_home_files.hpp"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/fs_modes.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;

nlohmann::ordered_json read_json_or(const fs::path& path, const nlohmann::ordered_json& fallback) {
    std::error_code ec;
    // This overload does not throw: an error while looking counts as missing and gives the
    // fallback. Only a failed read afterwards throws.
    if (!fs::exists(path, ec)) return fallback;
    const auto text = common::read_file(path);
    if (!text) throw std::runtime_error("cannot read " + path.filename().string());
    if (common::trim(*text).empty()) return fallback;
    auto parsed = common::parse_json(*text);
    return parsed ? std::move(*parsed) : fallback;
}

bool write_json_indented(const fs::path& path, const nlohmann::ordered_json& value, std::string* error,
                         bool owner_only) {
    const std::string text = common::dumps(value, common::JsonStyle::Indent2);
    if (!owner_only) return common::atomic_write(path, text, error);
    // The temporary file is made private before the secret goes in.
    return common::write_private_file(path, text, error);
}

double smart_home_now() {
    using namespace std::chrono;
    // Seconds as a double, so 1500 ms after the epoch gives 1.5.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qiv::web::devices
