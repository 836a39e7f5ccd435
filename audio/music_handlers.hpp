#pragma once
// The work that music commands and topics hand to the other parts of the audio subsystem
// (playback, transport, library, radio art, equalizer, leases). The music service fills them
// all; the defaults are what a backend without those parts does: it logs that the command is
// not available and does nothing.
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "audio/album_cover.hpp"

namespace qiv::audio {

class MusicBackend;

class MusicHandlers {
public:
    virtual ~MusicHandlers() = default;

    // `play`, on a thread of its own; `stop` asks it to give up early (shutdown).
    virtual void play(MusicBackend& backend, const nlohmann::ordered_json& command, std::stop_token stop);
    // stop, volume, pause, resume, seek, next, previous, play_next, play_previous.
    virtual void session_command(MusicBackend& backend, const std::string& name,
                                 const nlohmann::ordered_json& command);
    // Lists, playlists, presets and player blocks.
    virtual void library_command(MusicBackend& backend, const std::string& name,
                                 const nlohmann::ordered_json& command);
    virtual void resolve_radio(MusicBackend& backend, const nlohmann::ordered_json& command);
    // `music/playlist_update` "reload" for this console: reload and, when connected, republish.
    virtual void reload_playlists(MusicBackend& backend);
    // `smartpanel/equalizer`.
    virtual void handle_equalizer_settings(MusicBackend& backend, const nlohmann::ordered_json& record);
    // `qiv/rtp/lease/<port>` (payload may be empty: the lease was cleared).
    virtual void handle_rtp_lease(MusicBackend& backend, const std::string& port, const std::string& payload);

    // Library facts the reports use. Defaults: unknown.
    virtual double probe_duration(const std::string& path);
    virtual std::optional<std::pair<std::string, std::string>> file_tags(const std::string& path);
    // Covers: of a file, and of a radio artwork URL for a source hash. Defaults: none.
    virtual std::optional<AlbumCoverRecord> album_cover(const std::string& path);
    virtual std::optional<AlbumCoverRecord> radio_cover(const std::string& url,
                                                        const std::string& source_hash);
    // The panels' copy of a cover that a status has just carried. Default: nothing.
    virtual void publish_album_art(const std::string& hash, const std::string& client_id);

protected:
    // The stand-in's log line, at most once a minute per name.
    static void not_available(const std::string& name);
};

}  // namespace qiv::audio
