#include "audio/speakers_status.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

namespace {

std::optional<double> as_number(const ordered_json& v) {
    return common::number_value(v);
}

bool is_zero(const ordered_json& v) {
    const auto n = as_number(v);
    return n && *n == 0.0;
}

}  // namespace

bool mark_silent_speakers_offline(const std::filesystem::path& speakers_file, double now,
                                  std::string* error) {
    std::error_code ec;
    if (!std::filesystem::exists(speakers_file, ec)) return true;
    const auto content = common::read_file(speakers_file);
    if (!content) {
        if (error) *error = "cannot read " + speakers_file.string();
        return false;
    }
    const std::string text = common::trim(*content);
    if (text.empty() || text == "[]") return true;
    auto rows = common::parse_json(text);
    if (!rows || !rows->is_array()) return true;

    bool changed = false;
    for (auto& row : *rows) {
        if (!row.is_array() || row.size() < 15) continue;
        const auto last_heard = as_number(row[14]);
        if (!last_heard || now - *last_heard < kSpeakerOfflineAfterSec) continue;
        if (row.size() == 15) {
            row.push_back(0);
            changed = true;
        } else if (!is_zero(row[15])) {
            row[15] = 0;
            changed = true;
        }
    }
    if (!changed) return true;

    const std::string out = common::dumps(*rows, common::JsonStyle::Indent2);
    std::string write_error;
    if (common::atomic_write(speakers_file, out, &write_error)) return true;
    if (common::write_file(speakers_file, out, &write_error)) return true;
    if (error) *error = write_error;
    return false;
}

}  // namespace qiv::audio
