/*
 * Builds the JSON record that reports a session's playback state, and decides when a report would
 * only repeat a recent one. The builder writes the common fields, then branches: a file session is
 * read from a snapshot of its state, a registered entry from its JSON record, and without an entry
 * the session fields are null or 0. Both session branches end in the same cover step, which notes
 * on the entry what was sent. Building a record therefore changes the session, and a record that
 * is built but dropped still counts as sent. The deduper has its own lock and does not depend on
 * the builder.
 */
#include "audio/music_status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/text.hpp"
#include "common/json.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

// The status picks the window. An error or info is held back when it repeats the last report
// within 1000 ms, or when the last one was also an error or info less than 300 ms ago, whatever
// its text. The four playback states are held back only as exact repeats within 200 ms; other
// statuses pass. Example: error A at 0 ms goes out, error B at 250 ms is dropped, and error B at
// 350 ms goes out, because a refused report does not move the window.
bool StatusDeduper::admit(const std::string& client_id, const std::string& status, const std::string& message,
                          std::chrono::steady_clock::time_point now) {
    using std::chrono::milliseconds;
    // Held through the check and the store, so two threads with the same report cannot both pass.
    std::lock_guard lk(mu_);
    auto it = last_.find(client_id);
    if (it != last_.end()) {
        const Last& last = it->second;
        const auto delta = now - last.time;
        const bool same = last.status == status && last.message == message;
        if (status == "error" || status == "info") {
            if (same && delta < milliseconds(1000)) return false;
            if ((last.status == "error" || last.status == "info") && delta < milliseconds(300)) return false;
        } else if (status == "playing" || status == "preparing" || status == "stopped" ||
                   status == "paused") {
            if (same && delta < milliseconds(200)) return false;
        }
    }
    // Every window is at most a second: older entries decide nothing and go, so a stream of
    // client ids (one per command of a flood) does not pile up.
    if (last_.size() >= kPruneFrom)
        std::erase_if(last_, [&](const auto& kv) { return now - kv.second.time > std::chrono::seconds(2); });
    // Only admitted reports get here, so the windows are measured from the last report sent. A
    // client has one entry, whatever the status.
    last_[client_id] = Last{status, message, now};
    return true;
}

// Adds the time since playback started to the offset it started at. With offset 30, start 1000 and
// now 1012 the result is 42; a pause at 1005 keeps it at 35. Without a start time the offset alone
// counts, and without a known duration there is no upper limit.
double stream_position(const StreamState& st, double now) {
    double elapsed = st.file_start_offset;
    if (st.playback_start_time) {
        const double end = st.paused_at ? *st.paused_at : now;
        elapsed = (end - *st.playback_start_time) + st.file_start_offset;
    }
    const double duration = st.file_duration.value_or(0.0);
    if (duration > 0) return std::clamp(elapsed, 0.0, duration);
    return std::max(elapsed, 0.0);
}

namespace {

// Takes the text between `data:` and the first `;` or `,`, so `data:image/png;base64,...` gives
// image/png. A value without that form, such as a plain URL, is reported as image/jpeg.
std::string mime_of_data_url(const std::string& url) {
    if (!url.starts_with("data:")) return "image/jpeg";
    const auto end = url.find_first_of(";,", 5);
    return end == std::string::npos ? "image/jpeg" : url.substr(5, end - 5);
}

// The order of the keys is their priority. A key with an empty text is passed over like a missing
// one.
std::string first_text(const ordered_json& rec, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (const auto* v = common::json_field(rec, k); v && !common::json_text(*v).empty())
            return common::json_text(*v);
    return "";
}

// Turns an empty text into no value, so that a missing hash and an empty one compare equal in
// put_cover.
std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The cover a session's own `album_cover` names: the radio cover of an http(s) URL (made for the
// session's source hash, else its cover hash), else, or when that gives nothing, the value itself.
AlbumCoverRecord stored_cover(const std::string& album_cover,
                              const std::optional<std::string>& album_cover_hash,
                              const std::optional<std::string>& radio_art_source_hash,
                              const StatusContext& ctx) {
    // Lowered only to test the scheme; the cover reader gets the URL as it was stored.
    const std::string lower = common::to_lower(album_cover);
    if (ctx.radio_covers && (lower.starts_with("http://") || lower.starts_with("https://"))) {
        const auto source = radio_art_source_hash ? radio_art_source_hash : album_cover_hash;
        if (auto cover = ctx.radio_covers(album_cover, source.value_or(""))) return *cover;
    }
    // An http(s) URL whose radio cover could not be had ends here too, with image/jpeg as its
    // type. The empty source fields make put_cover leave those keys out.
    return AlbumCoverRecord{album_cover, mime_of_data_url(album_cover), album_cover_hash.value_or(""), "",
                            ""};
}

// What a session last sent of its cover, and how it remembers the next one.
struct SentCover {
    // An empty track_key equals no track, so the cover goes out. `remember` hides where the values
    // are kept, in a StreamState or in a JSON record, which lets put_cover serve both kinds of
    // session.
    std::optional<std::string> track_key, hash;
    std::function<void(const std::string& track_key, const std::optional<std::string>& hash)> remember;
};

// The hash goes into every report; the cover itself only once per track or cover change, and then
// the panels get their copy.
void put_cover(ordered_json& out, const AlbumCoverRecord& cover, const std::string& track_key,
               const SentCover& sent, const std::string& client_id, const StatusContext& ctx) {
    const auto hash = non_empty(cover.album_cover_hash);
    if (hash) out["album_cover_hash"] = *hash;
    // Both must match: a new cover on the same track and a new track with the same cover each send
    // the picture again. Two missing hashes count as equal, so a cover without a hash is sent once
    // per track key.
    if (sent.track_key == track_key && sent.hash == hash) return;
    out["album_cover"] = cover.album_cover;
    out["album_cover_mime"] = cover.album_cover_mime;
    if (!cover.album_cover_source_url.empty()) {
        out["album_cover_source_url"] = cover.album_cover_source_url;
        out["album_cover_source_hash"] = cover.album_cover_source_hash;
    }
    sent.remember(track_key, hash);
    // The panel copy is asked for by hash, so a cover without one gets none.
    if (hash && ctx.publish_album_art) ctx.publish_album_art(*hash, client_id);
}

// A file session: the file's cover, else the one its `album_cover` names; the chosen cover is kept
// on the session (a radio session keeps the data URL after the first download).
void _attach_album_cover_on_track_change(ordered_json& out, StreamInfo& info, const StreamState& st,
                                         const StatusContext& ctx) {
    std::optional<AlbumCoverRecord> cover;
    // The cover read from the file wins; the stored one is looked at only when there is no reader
    // or it finds nothing.
    if (ctx.covers) cover = ctx.covers(st.file_path);
    if (!cover && st.album_cover)
        cover = stored_cover(*st.album_cover, st.album_cover_hash, st.radio_art_source_hash, ctx);
    if (!cover) return;
    const auto hash = non_empty(cover->album_cover_hash);
    // This keeps the chosen cover, not the sent one. put_cover compares with the separate `_last`
    // fields, so this write does not hold the picture back.
    if (st.album_cover != cover->album_cover || st.album_cover_hash != hash)
        info.update([&](StreamState& s) {
            s.album_cover = cover->album_cover;
            s.album_cover_hash = hash;
        });
    const SentCover sent{st._last_album_cover_track_key, st._last_album_cover_hash_sent,
                         [&](const std::string& key, const std::optional<std::string>& h) {
                             info.update([&](StreamState& s) {
                                 s._last_album_cover_track_key = key;
                                 s._last_album_cover_hash_sent = h;
                             });
                         }};
    put_cover(out, *cover, st.file_path, sent, info.client_id(), ctx);
}

// A registered entry: only the cover its `album_cover` names; what was sent is kept on the record.
void _attach_album_cover_on_track_change(ordered_json& out, DictStreamEntry& entry, const ordered_json& rec,
                                         const std::string& display_name, const std::string& client_id,
                                         const StatusContext& ctx) {
    const std::string album_cover = common::field_text(rec, "album_cover");
    if (album_cover.empty()) return;
    const auto text_of = [&](const char* key) { return non_empty(common::field_text(rec, key)); };
    const auto cover =
        stored_cover(album_cover, text_of("album_cover_hash"), text_of("radio_art_source_hash"), ctx);
    // A record that names no file and no other name has the track key "Online Music" throughout,
    // and then only a changed cover hash sends the picture again.
    std::string track_key = common::field_text(rec, "file");
    if (track_key.empty()) track_key = display_name;
    const SentCover sent{text_of("_last_album_cover_track_key"), text_of("_last_album_cover_hash_sent"),
                         [&](const std::string& key, const std::optional<std::string>& h) {
                             entry.update([&](ordered_json& r) {
                                 r["_last_album_cover_track_key"] = key;
                                 r["_last_album_cover_hash_sent"] =
                                     h ? ordered_json(*h) : ordered_json(nullptr);
                             });
                         }};
    std::string session_id = common::field_text(rec, "client_id");
    if (session_id.empty()) session_id = client_id;
    put_cover(out, cover, track_key, sent, session_id, ctx);
}

void fill_stream_info(ordered_json& out, StreamInfo& info, const StatusContext& ctx) {
    // One copy of the state serves the whole record, so its fields agree even when another thread
    // changes the session meanwhile.
    const StreamState st = info.state();
    out["music_name"] = st.file_name;
    out["file"] = st.file_name;
    out["file_name"] = st.file_name;
    out["volume"] = st.volume;
    out["speakers"] = st.speakers;
    out["rtp_port"] = port_to_json(st.rtp_port);
    out["duration"] = st.file_duration.value_or(0.0);
    out["position"] = stream_position(st, ctx.now);
    if (st.preset_id) out["preset_id"] = *st.preset_id;
    if (st.preset_name) out["preset_name"] = *st.preset_name;
    // One radio text is enough to keep the file tags out: with only a song title set, no artist is
    // reported.
    if (st.radio_song_title || st.radio_song_artist) {
        if (st.radio_song_title) out["title"] = *st.radio_song_title;
        if (st.radio_song_artist) out["artist"] = *st.radio_song_artist;
    } else if (ctx.tags) {
        if (auto tags = ctx.tags(st.file_path)) {
            if (!tags->first.empty()) out["title"] = tags->first;
            if (!tags->second.empty()) out["artist"] = tags->second;
        }
    }
    _attach_album_cover_on_track_change(out, info, st, ctx);
}

void fill_record(ordered_json& out, DictStreamEntry& entry, const std::string& client_id,
                 const StatusContext& ctx) {
    // rec refers into what held keeps, so held has to live until the cover step is done.
    const auto held = entry.record();
    const ordered_json& rec = *held;
    std::string name = first_text(rec, {"file_name"});
    if (name.empty()) name = base_name(first_text(rec, {"file", "file_path"}));
    if (name.empty()) name = "Online Music";
    out["music_name"] = name;
    out["file"] = name;
    out["file_name"] = name;
    const auto* volume = common::json_field(rec, "volume");
    out["volume"] = volume ? *volume : ordered_json(80);
    const auto* speakers = common::json_field(rec, "speakers");
    out["speakers"] = speakers ? *speakers : ordered_json::array();
    const auto* port = common::json_field(rec, "rtp_port");
    out["rtp_port"] = port ? *port : ordered_json("");
    const auto* duration = common::json_field(rec, "duration");
    // A duration or position that is not a number becomes 0, while volume, speakers and port go
    // out in whatever type the record holds.
    out["duration"] = duration && duration->is_number() ? *duration : ordered_json(0);
    const auto* position = common::json_field(rec, "position");
    out["position"] = position && position->is_number() ? *position : ordered_json(0);
    for (const char* key : {"preset_id", "preset_name"})
        if (const auto* v = common::json_field(rec, key)) out[key] = *v;
    if (auto title = first_text(rec, {"title", "radio_song_title", "song_title"}); !title.empty())
        out["title"] = title;
    if (auto artist = first_text(rec, {"artist", "radio_song_artist", "song_artist"}); !artist.empty())
        out["artist"] = artist;
    _attach_album_cover_on_track_change(out, entry, rec, name, client_id, ctx);
}

}  // namespace

ordered_json build_music_status_record(const std::string& client_id, const std::string& status,
                                       const std::string& message, const StreamEntry* entry,
                                       const StatusContext& ctx) {
    ordered_json out = ordered_json::object();
    out["status"] = status;
    out["message"] = message;
    out["client_id"] = client_id;
    out["timestamp"] = ctx.now;
    if (!entry) {
        // Without a session the keys file and file_name are left out, and no cover is looked for.
        out["music_name"] = nullptr;
        out["volume"] = nullptr;
        out["speakers"] = nullptr;
        out["rtp_port"] = nullptr;
        out["duration"] = 0;
        out["position"] = 0;
    } else if (const auto* info = std::get_if<std::shared_ptr<StreamInfo>>(entry)) {
        // The entry is const, but the session it points to is not, which is how the cover step can
        // update it.
        fill_stream_info(out, **info, ctx);
    } else {
        fill_record(out, *std::get<std::shared_ptr<DictStreamEntry>>(*entry), client_id, ctx);
    }
    out["server_id"] = ctx.server_id;
    out["console_name"] = ctx.server_id;
    return out;
}

}  // namespace qiv::audio
