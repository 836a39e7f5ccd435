#pragma once
// Radio stations' now-playing interfaces (AzuraCast's JSON): the song on air, its artwork as a
// cover, and the answer to `resolve_radio`.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "audio/album_cover.hpp"
#include "common/address_reach.hpp"

namespace qiv::audio {

class StreamInfo;

inline constexpr const char* kRadioUserAgent = "REZAZE-CloudConsole/1.0";
inline constexpr std::uint64_t kRadioArtMaxBytes = 3145728;

// SHA-1 (lower-case hex) of "url|title|artist".
std::string radio_art_hash(const std::string& url, const std::string& title, const std::string& artist = "");

// {"success": true, "payload": {...}} or {"success": false, "error_key", "detail"}.
// A failed TLS verification is a fetch error like any other (its text is the detail), and so is
// an address that `reach` refuses (a URL a request chose never leads to this machine).
nlohmann::ordered_json fetch_nowplaying_radio_payload(const std::string& url,
                                                      const std::string& user_agent = kRadioUserAgent,
                                                      common::Reach reach = common::Reach::Anywhere);

// {listen_url, station_name, song_title, song_artist, art_url}, each null when empty.
nlohmann::ordered_json radio_meta_from_nowplaying_payload(const nlohmann::ordered_json& payload);

// The web console's fuller reading: {listen_url, station_name, song_title, song_artist, album,
// art_url, elapsed, duration (whole seconds), song_text}, each null when empty.
nlohmann::ordered_json radio_nowplaying_metadata(const nlohmann::ordered_json& payload);

// Puts a now-playing record on a session; true when its song or artwork changed.
bool apply_radio_nowplaying_meta(StreamInfo& session, const nlohmann::ordered_json& meta);

// The answer to a `resolve_radio` command (without server_id, console_name and timestamp).
nlohmann::ordered_json resolve_radio_answer(const nlohmann::ordered_json& command);

// Covers made from radio artwork URLs, downloaded once per URL and source hash.
class RadioCovers {
public:
    explicit RadioCovers(CoverPictureSink sink = {}) : sink_(std::move(sink)) {}

    // Empty source_hash: the art hash of the URL alone.
    std::optional<AlbumCoverRecord> get_radio_album_cover_payload(const std::string& url,
                                                                  std::string source_hash = "");

private:
    struct Entry {
        std::string source_hash;
        std::optional<AlbumCoverRecord> cover;
    };
    const CoverPictureSink sink_;
    std::mutex album_cover_cache_lock_;  // guards cache_
    std::map<std::string, Entry> cache_;
};

}  // namespace qiv::audio
