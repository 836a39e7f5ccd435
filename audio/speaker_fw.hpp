#pragma once
// Recognises the maker's own speaker firmware and reads the playback cell it reports. Pure, so
// the backend and the web console's speaker list give the same answers.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace qiv::audio::speaker_fw {

// From this version on, cell 7 of a speaker row carries "<source>" or "<source>:<detail>".
inline constexpr std::array<int, 3> PLAYBACK_MIN_VERSION{1, 5, 5};
inline constexpr std::size_t kPlaybackMaxChars = 48;
inline constexpr std::array<std::string_view, 10> PLAYBACK_SOURCES{
    "idle", "radio", "music", "relay", "dlna", "airplay", "clip", "alarm", "tts", "sip"};

// "V1.5.5.20240101" -> {1, 5, 5, 20240101}; nothing for any other form.
std::optional<std::array<long long, 4>> vodizud_version(std::string_view ver);
bool is_vodizud(std::string_view ver);
// Own firmware at PLAYBACK_MIN_VERSION or later.
bool reports_playback(std::string_view ver);
// Cell 7 of a row of own firmware 1.5.5 or later that is not offline, trimmed and cut to 48
// characters; empty otherwise.
std::string speaker_playback(const nlohmann::ordered_json& row);
// (source in lower case, trimmed detail); a source outside PLAYBACK_SOURCES gives an empty
// source and the whole value as detail.
std::pair<std::string, std::string> parse_playback(std::string_view value);

}  // namespace qiv::audio::speaker_fw
