/*
 * Builds a speaker's play request from its parts, or accepts a stored one whole; either way the
 * shared device-address code decides whether a URL comes back at all.
 */
#include "web/devices/speaker_play_url.hpp"

#include "common/device_url.hpp"
#include "web/core/http.hpp"

namespace qiv::web::devices {

std::optional<std::string> speaker_play_url(const std::string& ip, const std::string& action,
                                            const std::string& file, const std::string& duration,
                                            const std::string& volume) {
    return common::device_url(ip, std::string(kSpeakerPlayPath) + "?action=" + core::form_encode(action) +
                                      "&file=" + core::form_encode(file) + "&mode=duration&count=" +
                                      core::form_encode(duration) + "&volume=" + core::form_encode(volume));
}

std::optional<std::string> checked_speaker_play_url(const std::string& url) {
    const auto parts = common::parse_device_url(url);
    if (!parts) return std::nullopt;
    const std::string_view path = parts->path;
    const std::string_view play = kSpeakerPlayPath;
    // The prefix alone would also let a longer path such as "/viqcgi/playlist" through, so the
    // path must end there or go on with "?".
    if (!path.starts_with(play) || (path.size() > play.size() && path[play.size()] != '?'))
        return std::nullopt;
    return url;
}

}  // namespace qiv::web::devices
