/*
 * Parses firmware versions of the form V<a>.<b>.<c>.<8 digits> and uses them to decide whether a
 * speaker row's playback cell can be believed. speaker_playback checks the row's shape, version
 * and online cell before it returns the cell's text, and parse_playback splits such a text into
 * source and detail. Nothing here keeps state.
 */
#include "audio/speaker_fw.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"

namespace qiv::audio::speaker_fw {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::array<long long, 4>> vodizud_version(std::string_view ver) {
    const std::string text = common::trim(ver);
    if (text.size() < 2 || text[0] != 'V') return std::nullopt;
    const auto parts = common::split(std::string_view(text).substr(1), '.');
    if (parts.size() != 4) return std::nullopt;
    std::array<long long, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& p = parts[i];
        // The first three parts may have up to 9 digits and the last exactly 8, which also keeps
        // std::stoll in range.
        if (!all_digits(p) || (i < 3 ? p.size() > 9 : p.size() != 8)) return std::nullopt;
        out[i] = std::stoll(p);
    }
    return out;
}

bool is_vodizud(std::string_view ver) {
    return vodizud_version(ver).has_value();
}

bool reports_playback(std::string_view ver) {
    const auto v = vodizud_version(ver);
    if (!v) return false;
    // The first differing part decides: 1.6.0 passes on its second part, 1.5.4 fails on its third.
    // The 8-digit part is not compared.
    for (std::size_t i = 0; i < 3; ++i)
        if ((*v)[i] != PLAYBACK_MIN_VERSION[i]) return (*v)[i] > PLAYBACK_MIN_VERSION[i];
    return true;
}

std::string speaker_playback(const nlohmann::ordered_json& row) {
    if (!row.is_array() || row.size() < 14) return "";
    if (!row[13].is_string() || !reports_playback(row[13].get<std::string>())) return "";
    // A short row or an unreadable cell 15 does not count as offline; a numeric 0 does.
    if (row.size() > 15) {
        const auto online = common::number_value(row[15]);
        if (online && *online == 0) return "";
    }
    const auto& cell = row[7];
    const std::string text = cell.is_string() ? cell.get<std::string>() : cell.is_null() ? "" : cell.dump();
    return common::utf8_substr(common::trim(text), 0, kPlaybackMaxChars);
}

std::pair<std::string, std::string> parse_playback(std::string_view value) {
    const std::string text = common::trim(value);
    if (text.empty()) return {"", ""};
    // The first colon splits, so "Radio: Jazz: Live" gives {"radio", "Jazz: Live"}, while
    // "foo:bar" gives {"", "foo:bar"}.
    const auto colon = text.find(':');
    const std::string source = common::to_lower(common::trim(text.substr(0, colon)));
    const std::string detail = colon == std::string::npos ? "" : common::trim(text.substr(colon + 1));
    if (std::find(PLAYBACK_SOURCES.begin(), PLAYBACK_SOURCES.end(), source) == PLAYBACK_SOURCES.end())
        return {"", text};
    return {source, detail};
}

}  // namespace qiv::audio::speaker_fw
