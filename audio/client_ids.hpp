#pragma once
// Client ids that name the sessions of the music backend, and their parsers.
#include <optional>
#include <string>
#include <string_view>

namespace qiv::audio {

// Non-empty and only ASCII digits.
bool is_all_digits(std::string_view s);

// The text of a speaker value before any "#" (so "105#2005" names speaker 105), trimmed.
std::string speaker_of(std::string_view speaker_value);

// A capture's site id: an integer when its text is one, else the text.
struct SiteId {
    std::string text;
    bool is_integer = false;
    bool operator==(const SiteId&) const = default;
};
// Normalises a site id given as text ("007" and " 7 " both give the integer 7).
SiteId make_site_id(std::string_view text);

// online_music_<speaker>_<server>[_site<site id>]
std::string make_online_music_client_id(std::string_view speaker_value, std::string_view server_id,
                                        const std::optional<SiteId>& site = std::nullopt);
// bluetooth_<speaker>_<server>, or bluetooth_<speaker> without a server.
std::string make_bluetooth_client_id(std::string_view speaker_value, std::string_view server_id);

struct OnlineMusicIdParts {
    std::optional<SiteId> site;
    std::optional<std::string> speaker;  // all three empty when the id is not a capture id
    std::optional<std::string> server;
};
OnlineMusicIdParts parse_online_music_client_id(std::string_view client_id);

struct BluetoothIdParts {
    std::string speaker;  // both empty when the id is not a Bluetooth id
    std::string server;
};
BluetoothIdParts parse_bluetooth_client_id(std::string_view client_id);

}  // namespace qiv::audio
