#pragma once
// The play request of a red-status speaker, built from its stored address or stored whole, and
// checked either way before the console sends it.
#include <optional>
#include <string>

namespace qiv::web::devices {

inline constexpr const char* kSpeakerPlayPath = "/viqcgi/play";

// "http://<ip>/viqcgi/play?action=..&file=..&mode=duration&count=..&volume=.." (form-encoded, in
// that order); nullopt when `ip` is not a device address (common/device_url).
std::optional<std::string> speaker_play_url(const std::string& ip, const std::string& action,
                                            const std::string& file, const std::string& duration,
                                            const std::string& volume);

// A stored play URL as it stands when it is "http[s]://<device address>/viqcgi/play" with or
// without a query; nullopt for any other URL.
std::optional<std::string> checked_speaker_play_url(const std::string& url);

}  // namespace qiv::web::devices
