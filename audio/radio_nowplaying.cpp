/*
 * Fetches a radio station's now-playing JSON, reduces it to a flat record and supplies the song's
 * artwork. A payload from fetch_nowplaying_radio_payload goes to one of two readers, which share
 * read_nowplaying and differ in the fields and artwork keys they accept. resolve_radio_answer runs
 * fetch and reading in one go for a command, while apply_radio_nowplaying_meta puts the artwork
 * and song into a session. RadioCovers downloads the picture itself and caches it by URL; the hash
 * of URL, title and artist tells both the session and the cache whether anything changed.
 */
#include "audio/radio_nowplaying.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "audio/stream_table.hpp"
#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

namespace {

// The URL must already be trimmed, since a leading blank fails the test; letter case does not
// matter.
bool http_scheme(const std::string& url) {
    const std::string lower = common::to_lower(url);
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// Returns a reference into `obj`, or to one shared empty object when the key is missing or holds
// something else. Lookups can thus be chained without checks, but `obj` has to outlive the result.
const ordered_json& object_of(const ordered_json& obj, const char* key) {
    static const ordered_json empty = ordered_json::object();
    if (!obj.is_object()) return empty;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? *it : empty;
}

ordered_json null_if_empty(const std::string& s) {
    return s.empty() ? ordered_json(nullptr) : ordered_json(s);
}

common::HttpOptions request_options(std::chrono::milliseconds timeout, const std::string& accept) {
    common::HttpOptions opts;
    opts.timeout = timeout;
    opts.follow_redirects = true;
    // User-Agent has to stay first: fetch_nowplaying_radio_payload replaces it by position.
    opts.headers = {{"User-Agent", kRadioUserAgent}, {"Accept", accept}};
    return opts;
}

}  // namespace

// Title and artist are part of the hash, so a new song counts as a change even when the station
// keeps the same picture URL.
std::string radio_art_hash(const std::string& url, const std::string& title, const std::string& artist) {
    return common::sha1_hex(url + "|" + title + "|" + artist);
}

ordered_json fetch_nowplaying_radio_payload(const std::string& url_in, const std::string& user_agent,
                                            common::Reach reach) {
    const std::string url = common::trim(url_in);
    // Every failure carries `error_key`; `detail` is present only when there is text for it.
    // resolve_radio_answer relies on both.
    const auto failure = [](const char* key, const std::string& detail = "") {
        ordered_json out = {{"success", false}, {"error_key", key}};
        if (!detail.empty()) out["detail"] = detail;
        return out;
    };
    if (url.empty()) return failure("preset_radio_err_empty");
    if (!http_scheme(url)) return failure("preset_radio_err_scheme");
    auto opts = request_options(std::chrono::seconds(18), "application/json");
    opts.headers[0].second = user_agent;
    opts.reach = reach;
    // A peer whose certificate fails is not asked again unverified: the failure is the answer.
    const auto r = common::http_get(url, opts);
    if (!r.ok())
        return failure("preset_radio_err_fetch",
                       r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error);
    auto doc = common::parse_json(common::utf8_replace(r.body));
    if (!doc) return failure("preset_radio_err_json");
    // Some answers are a list of stations, of which the first is taken. It is copied before the
    // assignment because it lives inside the document being replaced. An empty list stays an array
    // and fails the next test.
    if (doc->is_array() && !doc->empty()) doc = ordered_json((*doc)[0]);
    if (!doc->is_object()) return failure("preset_radio_err_json");
    return {{"success", true}, {"payload", std::move(*doc)}};
}

namespace {

// What both readings of a now-playing payload share.
struct NowPlaying {
    // These three refer into the payload, or to the shared empty object, so a NowPlaying must not
    // outlive the payload it was read from.
    const ordered_json& station;
    const ordered_json& track;
    const ordered_json& song;
    std::string listen, title, artist, text;
};

NowPlaying read_nowplaying(const ordered_json& payload) {
    const ordered_json& station = object_of(payload, "station");
    std::string listen = common::trim(common::field_string(station, "listen_url"));
    // A station without its own listen address falls back to its first mount; if that has none
    // either, `listen` stays empty and is reported as null.
    if (listen.empty()) {
        const auto it = station.find("mounts");
        if (it != station.end() && it->is_array() && !it->empty())
            listen = common::trim(common::field_string((*it)[0], "url"));
    }
    // A pointer, because the second spelling of the key may have to replace the first and a
    // reference can't be rebound.
    const ordered_json* np = &object_of(payload, "now_playing");
    if (np->empty()) np = &object_of(payload, "nowplaying");
    const ordered_json& song = object_of(*np, "song");
    NowPlaying out{station,
                   *np,
                   song,
                   listen,
                   common::trim(common::field_string(song, "title")),
                   common::trim(common::field_string(song, "artist")),
                   common::trim(common::field_string(song, "text"))};
    if (out.title.empty()) {
        // Splits at the first separator, so "A - B - C" gives artist "A" and title "B - C". An
        // artist already given is kept, and a text without the separator leaves the title empty.
        if (const auto sep = out.text.find(" - "); sep != std::string::npos) {
            if (out.artist.empty()) out.artist = common::trim(out.text.substr(0, sep));
            out.title = common::trim(out.text.substr(sep + 3));
        }
    }
    return out;
}

// The order of the keys is their priority; a value that is blank after trimming counts as missing.
std::string first_text(const ordered_json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (auto v = common::trim(common::field_string(obj, k)); !v.empty()) return v;
    return "";
}

ordered_json whole_seconds(const ordered_json& obj, const char* key) {
    // A non-object yields end(), which the next line turns into null. The later tests are on the
    // optionals, not on the numbers, so a position of 0 isn't taken for a missing one.
    const auto it = obj.is_object() ? obj.find(key) : obj.end();
    if (it == obj.end()) return nullptr;
    const auto v = common::number_value(*it);
    const auto whole = v ? common::whole_within(*v) : std::nullopt;
    if (!whole) return nullptr;
    return *whole;
}

}  // namespace

ordered_json radio_meta_from_nowplaying_payload(const ordered_json& payload) {
    const NowPlaying np = read_nowplaying(payload);
    // Artwork is sought from the most specific place to the least: the song, the track entry, then
    // the station's icon.
    std::string art = first_text(np.song, {"art", "art_url"});
    if (art.empty()) art = common::trim(common::field_string(np.track, "art"));
    if (art.empty()) art = common::trim(common::field_string(np.station, "favicon"));
    return {{"listen_url", null_if_empty(np.listen)},
            {"station_name", null_if_empty(common::trim(common::field_string(np.station, "name")))},
            {"song_title", null_if_empty(np.title)},
            {"song_artist", null_if_empty(np.artist)},
            {"art_url", null_if_empty(art)}};
}

ordered_json radio_nowplaying_metadata(const ordered_json& payload) {
    const NowPlaying np = read_nowplaying(payload);
    // Accepts more keys than the reader above: a song's "image" or a station's "logo" counts only
    // here, so the two can report different artwork for one payload.
    std::string art = first_text(np.song, {"art", "art_url", "image"});
    if (art.empty()) art = first_text(np.track, {"art", "art_url"});
    if (art.empty()) art = first_text(np.station, {"art", "favicon", "logo"});
    ordered_json elapsed = whole_seconds(np.track, "elapsed");
    ordered_json duration = whole_seconds(np.track, "duration");
    return {{"listen_url", null_if_empty(np.listen)},
            {"station_name", null_if_empty(common::trim(common::field_string(np.station, "name")))},
            {"song_title", null_if_empty(np.title)},
            {"song_artist", null_if_empty(np.artist)},
            {"album", null_if_empty(common::trim(common::field_string(np.song, "album")))},
            {"art_url", null_if_empty(art)},
            {"elapsed", std::move(elapsed)},
            {"duration", std::move(duration)},
            {"song_text", null_if_empty(np.text)}};
}

bool apply_radio_nowplaying_meta(StreamInfo& session, const ordered_json& meta) {
    const std::string art = common::trim(common::field_string(meta, "art_url"));
    // Without artwork nothing is touched: the session keeps its earlier cover, title and artist.
    if (art.empty()) return false;
    const std::string title = common::trim(common::field_string(meta, "song_title"));
    const std::string artist = common::trim(common::field_string(meta, "song_artist"));
    const std::string hash = radio_art_hash(art, title, artist);
    bool changed = false;
    session.update([&](StreamState& s) {
        // Comparing inside the callback keeps the check and the writes in one update. The same
        // hash means the same URL, title and artist, so there is nothing to write and the caller
        // gets false.
        if (s.radio_art_source_hash == hash) return;
        changed = true;
        s.album_cover = art;
        s.radio_art_source_url = art;
        s.radio_art_source_hash = hash;
        s.album_cover_hash = hash;
        s.radio_song_title = title.empty() ? std::nullopt : std::optional(title);
        s.radio_song_artist = artist.empty() ? std::nullopt : std::optional(artist);
    });
    return changed;
}

ordered_json resolve_radio_answer(const ordered_json& command) {
    std::string url = common::trim(common::field_text(command, "url"));
    if (url.empty()) url = common::trim(common::field_text(command, "nowplaying_api_url"));
    const ordered_json fetched = fetch_nowplaying_radio_payload(url);
    if (!fetched.value("success", false)) {
        // `fetched` is const, and a const lookup can't create a missing key: `error_key` must
        // exist, while the optional `detail` is tested first.
        ordered_json out = {{"success", false}, {"error_key", fetched["error_key"]}};
        if (fetched.contains("detail")) out["detail"] = fetched["detail"];
        return out;
    }
    ordered_json meta = radio_meta_from_nowplaying_payload(fetched["payload"]);
    // A station that can't be listened to is an error here, even though its payload was read
    // without trouble.
    if (meta["listen_url"].is_null())
        return {{"success", false}, {"error_key", "preset_radio_err_no_listen"}};
    ordered_json out = {{"success", true}};
    // Adds the record's fields beside `success`, giving one flat object.
    out.update(meta);
    return out;
}

std::optional<AlbumCoverRecord> RadioCovers::get_radio_album_cover_payload(const std::string& url,
                                                                           std::string source_hash) {
    if (!http_scheme(url)) return std::nullopt;
    // With no hash given, one made from the URL alone is used, so repeated calls for that URL
    // still match their cache entry.
    if (source_hash.empty()) source_hash = radio_art_hash(url, "");
    {
        // The lock covers only the lookup. Holding it through the download would block other
        // covers for up to the 10-second timeout; the price is that two threads may fetch the same
        // picture, and the later one's entry stays.
        std::lock_guard lk(album_cover_cache_lock_);
        const auto it = cache_.find(url);
        // A hit may hold no cover: an answer that wasn't a usable image is remembered too and
        // isn't fetched again under the same hash.
        if (it != cache_.end() && it->second.source_hash == source_hash) return it->second.cover;
    }
    auto opts = request_options(std::chrono::seconds(10), "image/*");
    // Stops reading past the limit instead of holding an oversized body first.
    opts.max_body_bytes = kRadioArtMaxBytes;
    const auto r = common::http_get(url, opts);
    std::optional<AlbumCoverRecord> cover;
    std::string type = r.header("content-type");
    // Drops parameters, so "image/png; charset=x" becomes "image/png"; with no semicolon the whole
    // text is kept. A missing type is taken as JPEG.
    type = common::trim(type.substr(0, type.find(';')));
    if (type.empty()) type = "image/jpeg";
    if (!r.ok()) {
        // Not cached: a station that was down may answer next time.
        common::log("⚠️ Radio artwork " + url +
                    " failed: " + (r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error));
        return std::nullopt;
    }
    if (common::to_lower(type).starts_with("image/") && !r.body.empty()) {
        cover = build_album_cover_payload(r.body, type, sink_);
        if (cover) {
            cover->album_cover_source_url = url;
            cover->album_cover_source_hash = source_hash;
        }
    }
    std::lock_guard lk(album_cover_cache_lock_);
    // One entry per URL: a new hash replaces the old picture instead of adding to it.
    cache_[url] = Entry{source_hash, cover};
    return cover;
}

}  // namespace qiv::audio
