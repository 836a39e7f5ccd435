/*
 * Converts music commands from and to JSON: read_music_command flattens a payload into one record,
 * and to_json writes the shorter request record. Where a fallback is tested with empty(), an empty
 * string counts the same as a missing field.
 */
#include "audio/music_command.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "audio/rtp_session_registry.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

namespace {

int play_volume(const ordered_json* value) {
    double v = 80;
    if (value && value->is_number()) {
        v = value->get<double>();
    } else if (value && value->is_string()) {
        // Text that does not parse leaves 80 in place. The text 150 ends as 100, and 42.9 ends as
        // 42, because the final cast drops the fraction.
        if (auto parsed = parse_python_float(value->get<std::string>())) v = *parsed;
    }
    // NaN is the one value unequal to itself. It has to go before the clamp, which would let it
    // through to an int cast that is undefined for it.
    if (!(v == v)) v = 80;  // NaN
    return static_cast<int>(std::clamp(v, 0.0, 100.0));
}

}  // namespace

MusicCommand read_music_command(const ordered_json& payload) {
    using common::field_text;
    MusicCommand c;
    c.command = field_text(payload, "command");
    c.client_id = field_text(payload, "client_id");
    c.console = common::trim(field_text(payload, "server_id"));
    // The trim comes before this test, so a server_id of blanks also falls back to console_name.
    if (c.console.empty()) c.console = common::trim(field_text(payload, "console_name"));
    c.file = field_text(payload, "file");
    c.playlist_id = field_text(payload, "playlist_id");
    c.stream_type = field_text(payload, "stream_type");
    if (c.stream_type.empty()) c.stream_type = "music";
    c.play_mode = field_text(payload, "play_mode", "all");
    c.folder = field_text(payload, "path");
    if (c.folder.empty()) c.folder = "music";
    c.preset_name = field_text(payload, "preset_name");
    c.nowplaying_api_url = field_text(payload, "nowplaying_api_url");
    c.art_url = field_text(payload, "art_url");
    if (c.art_url.empty()) c.art_url = field_text(payload, "album_cover");
    c.volume = play_volume(common::json_field(payload, "volume"));
    c.speakers = common::json_field(payload, "speakers");
    c.rtp_port = common::json_field(payload, "rtp_port");
    c.reason = common::to_lower(common::trim(field_text(payload, "reason")));
    c.cross_console_preempt = common::field_flag(payload, "cross_console_preempt");
    return c;
}

void to_json(ordered_json& out, const MusicRequest& request) {
    out = ordered_json::object();
    // ordered_json keeps insertion order, so moving these assignments changes the text that is
    // sent.
    out["command"] = request.command;
    if (request.client_id) out["client_id"] = *request.client_id;
    if (request.server_id) out["server_id"] = *request.server_id;
    if (request.cross_console_preempt) out["cross_console_preempt"] = true;
    out["timestamp"] = request.timestamp;
}

}  // namespace qiv::audio
