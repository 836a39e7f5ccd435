#pragma once
// The music page's routes: the library (files, uploads, cover art, playlists, timed play, player
// blocks, equalizer) and playback (play, stop, volume, active clients, online music and its page
// proxy). The web only writes files and publishes; the backend's music service plays.
//
// Files are read afresh on every request; each file's read-modify-write is serialised by its own
// lock in this process (the backend may still write playlists.json and player_blocks.json).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/outbox.hpp"
#include "web/media/media_folder.hpp"

namespace qiv::common {
class Clock;
}
namespace qiv::audio {
class MusicLibrary;
}
namespace qiv::web::core {
class Router;
class Request;
class Response;
}  // namespace qiv::web::core

namespace qiv::web::media {

class WebMedia;
struct MediaContext;
using ordered_json = nlohmann::ordered_json;

// The console's outward address: the local end of a UDP socket aimed at a public address (no
// packet is sent).
std::optional<std::string> outward_address();

// The HTML page with `<base href="url">` after its first "<head>" (or a head after "<html>")
// when it has no base element yet.
std::string insert_base_element(const std::string& html, const std::string& url);

// Answers and readings shared by the music route files.
namespace music_detail {
core::Response error_json(int status, const std::string& error);  // {"error"}
core::Response failure(int status, const std::string& error);     // {"success": false, "error"}
core::Response login_required();                                  // 401, the legacy login text
}  // namespace music_detail

// A stored equalizer value as text: a list gives its first ten elements joined by blanks.
std::string eq_value_text(const ordered_json& v);

class MusicRoutes {
public:
    MusicRoutes(WebMedia& media, const MediaContext& ctx, std::shared_ptr<common::Clock> clock);
    ~MusicRoutes();
    void register_routes(core::Router& router);

    // The retained `smartpanel/equalizer` and the other publications go through the shared publisher.
    void publish_player_blocks_snapshot();
    // Playlists that name one of `removed` (base names) lose it; notice when anything changed.
    void _purge_files_from_playlists(const std::vector<std::string>& removed);
    // The console's identity for playlists (`server_id`).
    std::string console_identity() const;

private:
    void register_library_routes(core::Router& router);
    void register_file_routes(core::Router& router);
    void register_playlist_routes(core::Router& router);
    void register_player_block_routes(core::Router& router);
    void register_schedule_routes(core::Router& router);
    void register_equalizer_routes(core::Router& router);
    void register_playback_routes(core::Router& router);
    void register_online_routes(core::Router& router);

    // The playback routes' handlers.
    core::Response handle_play(core::Request& req);
    core::Response handle_stop(core::Request& req);
    core::Response handle_volume(core::Request& req);
    core::Response handle_status(core::Request& req);
    core::Response handle_active_clients(core::Request& req);
    core::Response handle_stop_client(core::Request& req);
    core::Response handle_close(core::Request& req);
    core::Response handle_consoles(core::Request& req);
    core::Response handle_mqtt_config(core::Request& req);
    // The online-music routes' handlers.
    core::Response handle_online_sites(core::Request& req);
    core::Response handle_edit_online_sites(core::Request& req);  // POST adds or updates, DELETE removes
    core::Response handle_online_url(core::Request& req);
    core::Response handle_set_online_url(core::Request& req);
    core::Response handle_online_proxy(core::Request& req);
    core::Response handle_online_play(core::Request& req);

    // The shell's guards; each refuses without them.
    bool require_login(core::Request& req) const;
    bool require_permission(core::Request& req, std::string_view resource) const;

    std::filesystem::path support_dir() const;
    std::filesystem::path playlists_file() const;
    std::unique_ptr<audio::MusicLibrary> library() const;
    void publish(const std::string& topic, const std::string& payload, bool retain) const;
    void publish_playlist_reload() const;
    bool write_json(const std::filesystem::path& path, const ordered_json& data, int indent,
                    std::string* error) const;
    ordered_json mqtt_config() const;
    std::string sp_name(const std::string& fallback) const;

    // Player blocks: {blocks, updated_at}, salvaged or reset when damaged. Under blocks_mu_.
    ordered_json load_player_blocks();
    ordered_json airplay_row() const;
    core::Response online_proxy(const std::string& url) const;
    // A music command on the broker, acknowledged within a moment: the error, nullopt when sent.
    std::optional<std::string> send_command(const ordered_json& command) const;
    std::filesystem::path online_sites_file() const;
    std::filesystem::path online_url_file() const;
    // The online-music sites; under sites_mu_. Throws when the file is unreadable.
    std::optional<ordered_json> stored_online_sites() const;
    void save_online_sites(const ordered_json& sites) const;  // throws on failure
    // A play's `file` is there: an http(s) address, a file of the music folder or a radio
    // station's name.
    bool playable_file(const std::string& file) const;

    WebMedia& media_;
    const MediaContext& ctx_;
    std::shared_ptr<common::Clock> clock_;

    MediaFolder folder_;       // the music folder's files
    std::mutex playlists_mu_;  // playlists.json
    std::mutex schedule_mu_;   // time_music.txt
    std::mutex blocks_mu_;     // player_blocks.json
    std::mutex eq_mu_;         // equalizer.json
    std::mutex sites_mu_;      // online_music_sites.json and online_music_url.json

    std::mutex online_mu_;  // the last online-music request, compared and set as one step
    std::optional<ordered_json> last_online_;
    // Announcements made under the locks above leave after them, in order.
    mutable common::Outbox outbox_;
};

}  // namespace qiv::web::media
