/*
 * Default bodies for the music hooks. The command hooks log through not_available and leave the
 * backend untouched, the lookups return zero or nullopt, and the lease and album art hooks do
 * nothing without logging. A derived class overrides just the hooks it can serve and inherits
 * these for the rest.
 */
#include "audio/music_handlers.hpp"

#include <nlohmann/json.hpp>

#include "common/log.hpp"

namespace qiv::audio {

void MusicHandlers::not_available(const std::string& name) {
    // The name is part of the throttle key, so a burst of one command does not hide the line for
    // another.
    common::log_throttled("music-not-available:" + name,
                          "ℹ️ Music " + name + " is not available on this console yet");
}

void MusicHandlers::play(MusicBackend&, const nlohmann::ordered_json&, std::stop_token) {
    not_available("play");
}

void MusicHandlers::session_command(MusicBackend&, const std::string& name, const nlohmann::ordered_json&) {
    // The command's own name is passed on, so stop and seek are throttled apart.
    not_available(name);
}

void MusicHandlers::library_command(MusicBackend&, const std::string& name, const nlohmann::ordered_json&) {
    not_available(name);
}

void MusicHandlers::resolve_radio(MusicBackend&, const nlohmann::ordered_json&) {
    not_available("resolve_radio");
}

void MusicHandlers::reload_playlists(MusicBackend&) {
    not_available("playlist reload");
}

void MusicHandlers::handle_equalizer_settings(MusicBackend&, const nlohmann::ordered_json&) {
    not_available("equalizer");
}

void MusicHandlers::handle_rtp_lease(MusicBackend&, const std::string&, const std::string&) {}

double MusicHandlers::probe_duration(const std::string&) {
    // Zero stands for an unknown length here.
    return 0.0;
}

std::optional<std::pair<std::string, std::string>> MusicHandlers::file_tags(const std::string&) {
    return std::nullopt;
}

std::optional<AlbumCoverRecord> MusicHandlers::album_cover(const std::string&) {
    return std::nullopt;
}

std::optional<AlbumCoverRecord> MusicHandlers::radio_cover(const std::string&, const std::string&) {
    return std::nullopt;
}

void MusicHandlers::publish_album_art(const std::string&, const std::string&) {}

}  // namespace qiv::audio
