/*
 * Turns the stream table into a JSON array with one row per client. build_active_client_rows walks
 * the table under its lock and sends each entry to the row builder for its form, a typed
 * StreamInfo or a JSON record. It then adds a row for a running capture that has no entry of its
 * own, and one for the AirPlay client if there is one. Listing also writes back: a local file's
 * duration is probed once and stored, and a record whose process has ended is marked as not
 * playing. Elapsed times are measured against the single in.now of the call.
 */
#include "audio/active_clients.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <filesystem>

#include "audio/client_ids.hpp"
#include "common/log.hpp"
#include "common/json.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

namespace {

// Gives a value only for a JSON number, so callers can chain fallbacks past text or a missing
// field.
std::optional<double> number(const ordered_json& rec, const char* key) {
    const auto* v = common::json_field(rec, key);
    if (v && v->is_number()) return v->get<double>();
    return std::nullopt;
}

bool is_remote(const std::string& path) {
    return path.starts_with("http://") || path.starts_with("https://");
}

// Fields missing from the record are left out of the row, not written as null.
void copy_optional(ordered_json& row, const ordered_json& rec, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (const auto* v = common::json_field(rec, k)) row[k] = *v;
}

// Builds the row from a copy of the state, so the values belong together even if the stream
// changes meanwhile.
ordered_json stream_info_row(const std::string& key, StreamInfo& info, const ActiveClientsInput& in) {
    StreamState st = info.state();
    // Remote addresses are never probed; their row shows a duration of 0.
    if (!st._duration_calculated && !is_remote(st.file_path)) {
        std::error_code ec;
        // The error_code form returns false for an unreadable path instead of throwing. The
        // duration then stays unmarked, so a file that appears later is still probed by a later
        // listing.
        if (std::filesystem::is_regular_file(st.file_path, ec)) {
            double duration = 0;
            // A missing or throwing probe counts as 0, and that result is stored as well, so a bad
            // file does not cost a probe on every listing. The caller holds the streams lock
            // during the probe.
            try {
                duration = in.probe_duration ? in.probe_duration(st.file_path) : 0.0;
            } catch (...) {
                duration = 0;
            }
            // Written to the stream for later listings; the two lines after it repeat the change
            // in the local copy, which this row is built from.
            info.update([&](StreamState& s) {
                s.file_duration = duration;
                s._duration_calculated = true;
            });
            st.file_duration = duration;
            st._duration_calculated = true;
        }
    }
    // The offset is the position at which playback last started. With offset 30, start time 1000
    // and now 1012 the row shows 42; while paused, the clock part is left out and it shows 30.
    double elapsed = st.file_start_offset;
    if (st.is_playing && st.playback_start_time && !st.paused_at) elapsed += in.now - *st.playback_start_time;
    ordered_json row = ordered_json::object();
    row["client_id"] = key;
    row["file"] = st.file_path;
    row["file_name"] = base_name(st.file_path);
    row["speakers"] = st.speakers;
    row["rtp_port"] = port_to_json(st.rtp_port);
    row["volume"] = st.volume;
    row["elapsed_time"] = elapsed;
    row["duration"] = is_remote(st.file_path) ? 0.0 : st.file_duration.value_or(0.0);
    row["created_time"] = info.created_time();
    // A stream that is neither playing nor paused gets no status key at all.
    row["is_playing"] = st.is_playing;
    // A paused session still holds its speakers: readers that go by `is_playing` alone would
    // take it for ended and leave it with no way to resume or stop it.
    if (st.is_playing)
        row["status"] = "playing";
    else if (st.paused_at)
        row["status"] = "paused";
    row["server_id"] = in.server_id;
    row["stream_type"] = st.stream_type.value_or("music");
    row["playlist_id"] = st.playlist_id.value_or("");
    row["play_mode"] = st.play_mode.empty() ? std::string("all") : st.play_mode;
    if (st.preset_id) row["preset_id"] = *st.preset_id;
    if (st.preset_name) row["preset_name"] = *st.preset_name;
    if (st.album_cover_hash) row["album_cover_hash"] = *st.album_cover_hash;
    return row;
}

// A process attached to the entry decides whether it plays, whatever the record says. Without a
// process the stored boolean counts, and without that the entry is taken as playing.
ordered_json record_row(const std::string& key, DictStreamEntry& entry, const ActiveClientsInput& in) {
    bool is_playing = true;
    if (const auto process = entry.process()) {
        is_playing = process->is_running();
        if (!is_playing) {
            const auto rec = entry.record();
            const auto* stored = common::json_field(*rec, "is_playing");
            // Only a record that does not already say false is updated, so the stop is logged once
            // and not on every listing.
            if (!stored || !stored->is_boolean() || stored->get<bool>()) {
                entry.update([](ordered_json& r) { r["is_playing"] = false; });
                common::log("⚠️ Process stopped for " + key + ", updating is_playing to False");
            }
        }
    } else if (const auto* stored = common::json_field(*entry.record(), "is_playing");
               stored && stored->is_boolean()) {
        is_playing = stored->get<bool>();
    }
    // Fetched again so that the row is built after the update above. The field pointers below
    // point into this record, so rec has to stay in scope until the row is done.
    const auto rec = entry.record();
    ordered_json row = ordered_json::object();
    row["client_id"] = key;
    const auto* file = common::json_field(*rec, "file");
    if (!file) file = common::json_field(*rec, "file_path");
    row["file"] = file ? *file : ordered_json(nullptr);
    if (const auto* name = common::json_field(*rec, "file_name")) {
        row["file_name"] = *name;
    } else {
        row["file_name"] = base_name(file ? common::json_text(*file) : std::string());
    }
    const auto* speakers = common::json_field(*rec, "speakers");
    // An array is copied as it stands, another form goes through speaker_list, and a missing field
    // gives an empty list.
    if (speakers && speakers->is_array()) {
        row["speakers"] = *speakers;
    } else {
        row["speakers"] = speakers ? speaker_list(*speakers) : std::vector<std::string>{};
    }
    const auto* port = common::json_field(*rec, "rtp_port");
    if (!port) port = common::json_field(*rec, "port");
    row["rtp_port"] = port ? *port : ordered_json(nullptr);
    const auto* volume = common::json_field(*rec, "volume");
    row["volume"] = volume ? *volume : ordered_json(80);
    // A clock text in start_time (the call to prayer keeps one) is no time stamp.
    const double created = number(*rec, "created_time").value_or(number(*rec, "start_time").value_or(in.now));
    // With neither time stored as a number, created equals in.now and the elapsed time is 0.
    row["elapsed_time"] = in.now - created;
    const auto* duration = common::json_field(*rec, "duration");
    row["duration"] = duration ? *duration : ordered_json(0);
    row["created_time"] = created;
    row["is_playing"] = is_playing;
    const auto* server = common::json_field(*rec, "server_id");
    row["server_id"] = server ? *server : ordered_json(in.server_id);
    const auto* type = common::json_field(*rec, "stream_type");
    row["stream_type"] = type ? *type : ordered_json("online_music");
    // These flags are present in every record row; a missing or non-boolean value reads as false.
    for (const char* flag : {"is_online_music", "is_bluetooth", "is_azan", "is_microphone"}) {
        const auto* v = common::json_field(*rec, flag);
        row[flag] = v && v->is_boolean() ? v->get<bool>() : false;
    }
    copy_optional(row, *rec, {"preset_id", "preset_name", "album_cover_hash"});
    return row;
}

// An unset callback or one that throws counts as no, so a failing capture check cannot break the
// whole listing.
bool call(const std::function<bool()>& f) {
    try {
        return f && f();
    } catch (...) {
        return false;
    }
}

// The capture row when the capture runs and has not registered itself.
std::optional<ordered_json> capture_row(const ActiveStreams& streams, const ActiveClientsInput& in) {
    // Without capture data there is nothing to describe, even if a capture process is running.
    if (!in.online_music_data || !in.online_music_data->is_object() || in.online_music_data->empty())
        return std::nullopt;
    const ordered_json& data = *in.online_music_data;
    const auto* speaker_no = common::json_field(data, "speaker_no");
    const std::string speaker = speaker_no ? common::json_text(*speaker_no) : std::string();
    const auto* source_v = common::json_field(data, "source");
    const std::string source = source_v ? common::json_text(*source_v) : std::string("web");
    const bool bluetooth = source == "bluetooth";

    // Signs of a running capture are tried in turn: a record on the same port with a live process,
    // the capture's own answer, Bluetooth streaming if that is the source, and a volume change in
    // progress. One is enough.
    bool active = false;
    for (const auto& [key, entry] : streams.items()) {
        const auto* rec = std::get_if<std::shared_ptr<DictStreamEntry>>(&entry);
        if (!rec) continue;
        const auto kind = (*rec)->kind();
        if (kind != RecordKind::OnlineMusic && kind != RecordKind::Bluetooth) continue;
        const auto* port = common::json_field(*(*rec)->record(), "rtp_port");
        const auto process = (*rec)->process();
        // Compared as text, because the port may be stored as a number or as a string.
        if (port && common::json_text(*port) == speaker && process && process->is_running()) {
            active = true;
            break;
        }
    }
    if (!active) active = call(in.capture.capture_running);
    if (!active && bluetooth) active = call(in.capture.bluetooth_streaming);
    // Keeps the row in the list while a volume change interrupts the capture: with a limit of 1005
    // it still counts as active at 1003, but no longer at 1005.
    if (!active && in.capture.volume_changing_until) active = in.capture.volume_changing_until() > in.now;
    // The client id and the port are both derived from the speaker, so without one no row can be
    // built.
    if (!active || speaker.empty()) return std::nullopt;

    std::optional<SiteId> site;
    const auto* site_v = common::json_field(data, "site_id");
    if (site_v && !common::json_text(*site_v).empty()) site = make_site_id(common::json_text(*site_v));
    const std::string client_id = bluetooth ? make_bluetooth_client_id(speaker, in.server_id)
                                            : make_online_music_client_id(speaker, in.server_id, site);
    // The id is made the same way for the same speaker, server and site, so a match means the loop
    // in build_active_client_rows has already listed this capture. A record of another kind under
    // that id does not suppress the row.
    if (auto existing = streams.get(client_id)) {
        const auto* rec = std::get_if<std::shared_ptr<DictStreamEntry>>(&*existing);
        if (!rec) return std::nullopt;  // a StreamInfo under that id
        const auto kind = (*rec)->kind();
        if (kind == (bluetooth ? RecordKind::Bluetooth : RecordKind::OnlineMusic)) return std::nullopt;
    }

    const auto* site_url = common::json_field(data, "site_url");
    const auto* site_name = common::json_field(data, "site_name");
    const std::string url_text = site_url ? common::json_text(*site_url) : std::string();
    const std::string name_text = site_name ? common::json_text(*site_name) : std::string();
    ordered_json row = ordered_json::object();
    row["client_id"] = client_id;
    row["file"] =
        bluetooth ? "bluetooth://stream" : (url_text.empty() ? "online://stream" : "online://" + url_text);
    // The name falls back in steps: the site's name, then "Bluetooth" or the site's address, and
    // last a fixed label, so it is never empty.
    std::string file_name = name_text;
    if (file_name.empty()) file_name = bluetooth ? std::string("Bluetooth") : url_text;
    if (file_name.empty()) file_name = "پخش آنلاین";
    row["file_name"] = file_name;
    row["speakers"] = ordered_json::array({speaker});
    long long port = 0;
    // The port stays 0 when the speaker is not all digits or the number is too large, since
    // from_chars leaves its target unchanged on overflow.
    if (is_all_digits(speaker)) std::from_chars(speaker.data(), speaker.data() + speaker.size(), port);
    row["rtp_port"] = port;
    const auto* volume = common::json_field(data, "volume");
    row["volume"] = volume ? *volume : ordered_json(80);
    const double start = number(data, "start_time").value_or(in.now);
    row["elapsed_time"] = in.now - start;
    row["duration"] = 0;
    row["created_time"] = start;
    row["is_playing"] = true;
    row["server_id"] = in.server_id;
    if (bluetooth) {
        row["is_bluetooth"] = true;
        row["is_online_music"] = false;
        row["stream_type"] = "bluetooth";
        row["source"] = "bluetooth";
    } else {
        row["is_online_music"] = true;
        row["stream_type"] = "online_music";
        // site is set only when site_v was found, so the dereference is valid. The row carries the
        // value as it was received, not the SiteId made from it.
        if (site) row["site_id"] = *site_v;
        if (site_url) row["site_url"] = *site_url;
        if (site_name) row["site_name"] = *site_name;
    }
    return row;
}

}  // namespace

// Holds the streams lock until all rows are built, so the capture check sees the same table as the
// loop and cannot add a stream that was registered in between. Other threads that need the lock
// wait, including during duration probes.
ordered_json build_active_client_rows(ActiveStreams& streams, const ActiveClientsInput& in) {
    ordered_json rows = ordered_json::array();
    std::lock_guard lk(streams.streams_lock());
    for (const auto& [key, entry] : streams.items()) {
        if (const auto* info = std::get_if<std::shared_ptr<StreamInfo>>(&entry)) {
            rows.push_back(stream_info_row(key, **info, in));
        } else {
            rows.push_back(record_row(key, *std::get<std::shared_ptr<DictStreamEntry>>(entry), in));
        }
    }
    if (auto row = capture_row(streams, in)) rows.push_back(std::move(*row));
    if (in.airplay_client && in.airplay_client->is_object() && in.airplay_client->contains("client_id")) {
        // A copy, so the caller's AirPlay data keeps its own elapsed_time.
        ordered_json row = *in.airplay_client;
        const auto created = number(row, "created_time");
        // Rounded down to whole units, unlike the fractional times of the other rows: now 100.7
        // and created 40.2 give 60. Without a numeric created_time it is 0.
        row["elapsed_time"] = created ? static_cast<long long>(std::floor(in.now - *created)) : 0LL;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace qiv::audio
