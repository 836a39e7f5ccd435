#pragma once
// A `music/command` payload as the backend reads it. Its fields are read leniently here and
// nowhere else: a text field takes any scalar as its text (numbers unquoted), and a missing or
// null field reads as empty.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::audio {

struct MusicCommand {
    std::string command{};
    std::string client_id{};
    std::string console{};  // `server_id`, else `console_name`, trimmed; empty when neither
    std::string file{};
    std::string playlist_id{};
    // A play's fields, with the defaults a play takes.
    std::string stream_type = "music";
    std::string play_mode = "all";  // as sent: the playback normalises it
    std::string folder = "music";   // `path`
    std::string preset_name{};
    std::string nowplaying_api_url{};
    std::string art_url{};  // `art_url`, else `album_cover`
    int volume = 80;        // a number or numeric text, clamped to 0..100; 80 when neither
    // Their forms are read by the port code, so they stay JSON: members of the payload read,
    // which must outlive this record; null when missing or null.
    const nlohmann::ordered_json* speakers = nullptr;
    const nlohmann::ordered_json* rtp_port = nullptr;
    // A stop's fields.
    std::string reason{};  // trimmed, lower case
    bool cross_console_preempt = false;
};

MusicCommand read_music_command(const nlohmann::ordered_json& payload);

// A command that names no more than a session and a console (stop, get_active_clients), as the
// web and the console's own parts send it: written in the order the peers have always seen.
struct MusicRequest {
    std::string command{};
    std::optional<std::string> client_id{};
    std::optional<std::string> server_id{};
    bool cross_console_preempt = false;  // written only when set
    double timestamp = 0;
};

void to_json(nlohmann::ordered_json& out, const MusicRequest& request);

}  // namespace qiv::audio
