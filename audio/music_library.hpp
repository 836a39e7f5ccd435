#pragma once
// What can be played: the music folder's files with their durations and tags, the playlists of
// `playlists.json`, the presets of `music_presets.json`, the player blocks of
// `player_blocks.json` and the web console's online radio stations. Answers the library
// commands of `music/command` and publishes the retained `music/playlists`.
//
// Threads: commands arrive one at a time on the MQTT network thread; play threads read the
// playlists, durations and stations at the same time. The playlist map, the duration cache, the
// tag cache, the player-block file and the preset file each have their own lock.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/music_handlers.hpp"

namespace qiv::common {
class Clock;
class MqttClient;
}  // namespace qiv::common

namespace qiv::audio {

class MusicBackend;

// Whether a file name has one of the nine audio extensions (any case).
bool is_audio_name(const std::string& name);

// The first embedded ID3v2 picture (APIC frame) of an MP3 file.
struct CoverArt {
    enum class Result { Found, NoTag, NoPicture, ReadError } result = Result::ReadError;
    std::string mime;  // as the frame gives it; may be empty
    std::string data;
    std::string error;  // for ReadError
};
CoverArt read_cover_art(const std::string& path);

struct MusicLibraryConfig {
    std::string music_path;                // the music folder, with a trailing '/'
    std::string support_dir;               // the support folder, with a trailing '/'
    std::string console_name;              // this console's name (server_id)
    std::shared_ptr<common::Clock> clock;  // null: the system clock
};

// A playlist operation that was refused; what() is the text the answer carries.
class PlaylistError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MusicLibrary {
public:
    static constexpr std::size_t PLAYLIST_MAX_FILES = 50;
    // The panels reassemble at most this many bytes of the retained playlist message.
    static constexpr std::size_t kPanelBudgetBytes = 30000;
    static constexpr std::size_t kTagCacheEntries = 256;

    // Loads the playlists (a missing file is created empty).
    explicit MusicLibrary(MusicLibraryConfig config);
    ~MusicLibrary();
    MusicLibrary(const MusicLibrary&) = delete;
    MusicLibrary& operator=(const MusicLibrary&) = delete;

    const std::string& music_path() const;
    const std::string& support_dir() const;
    const std::string& server_id() const;

    // --- files, durations and tags
    std::vector<std::string> get_music_files() const;  // sorted by code point
    // Whole seconds from ffprobe, 0 when unknown. Cached by path and modification time.
    int get_audio_duration(const std::string& path, bool use_cache = true);
    // {title, artist, duration} of an MP3 (null for what is unknown), or nothing.
    std::optional<nlohmann::ordered_json> _get_track_meta(const std::string& path);
    // (title, artist) of an MP3 as the status reports show them; nothing when both are unknown.
    std::optional<std::pair<std::string, std::string>> track_tags(const std::string& path);

    // --- playlists (the map is a JSON object: id -> record)
    // false when the file could not be read (the map is then empty and changes are refused).
    bool load_playlists();
    bool save_playlists();
    nlohmann::ordered_json playlists() const;  // a copy of the map
    // The operations below throw PlaylistError; each saves the file on success.
    std::string create_playlist(const std::string& name, const std::vector<std::string>& files = {});
    // `fill_server_id`: a record without `server_id` gets this console's.
    void update_playlist(const std::string& playlist_id, const std::optional<std::string>& name,
                         const std::optional<std::vector<std::string>>& files, bool fill_server_id = false);
    void delete_playlist(const std::string& playlist_id);
    void add_file_to_playlist(const std::string& playlist_id, const std::string& file);
    void remove_file_from_playlist(const std::string& playlist_id, const std::string& file);
    std::vector<std::string> get_playlist_files(const std::string& playlist_id);  // copy; empty when unknown
    // Drops every file whose base name is among `names` from every playlist; saves only when
    // something changed. True when it changed (and was saved).
    bool purge_files(const std::vector<std::string>& names);
    // The published list: one entry per playlist with `files_meta` within the panel budget, then
    // the radio playlist when there are stations.
    nlohmann::ordered_json playlist_entries();

    // --- presets
    nlohmann::ordered_json _load_music_presets_for_mqtt();  // list; empty when missing or unreadable
    bool _save_music_presets_for_mqtt(const nlohmann::ordered_json& presets);

    // --- online radio
    nlohmann::ordered_json _load_online_radios_console();  // the `radios` list
    // (label, station) for every playable station, in file order.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> radio_labels();
    std::optional<nlohmann::ordered_json> _build_radio_playlist_entry();
    std::optional<nlohmann::ordered_json> _resolve_radio_station(const std::string& file_value);

    // --- player-block clients
    // running_ids: the client ids of active_streams in table order.
    std::string _resolve_existing_logical_client_id(const std::string& client_id,
                                                    const std::vector<std::string>& running_ids) const;

    // --- command side (publishes through backend.client())
    void handle_library_command(MusicBackend& backend, const std::string& name,
                                const nlohmann::ordered_json& command);
    // `music/playlist_update` "reload": reload and, when connected, republish the retained list
    // and this console's playlists.
    void reload_playlists(MusicBackend& backend);
    // Retained `music/playlists`; needs a connected client (else logged).
    void publish_playlists(MusicBackend& backend);
    void send_playlists_for_console(MusicBackend& backend, const std::string& console);
    void send_music_list(MusicBackend& backend);

private:
    struct Impl;
    void publish_playlists(common::MqttClient* client);
    void send_playlists_for_console(common::MqttClient* client, const std::string& console);
    void _handle_playlist_crud(common::MqttClient* client, const std::string& action,
                               const nlohmann::ordered_json& command);
    void _handle_music_presets_get(common::MqttClient* client, const nlohmann::ordered_json& command);
    void _handle_music_preset_update(common::MqttClient* client, const nlohmann::ordered_json& command);
    void _handle_player_blocks_get(common::MqttClient* client, const nlohmann::ordered_json& command);
    void _handle_player_block_upsert(common::MqttClient* client, const nlohmann::ordered_json& command);
    void _handle_player_block_delete(common::MqttClient* client, const nlohmann::ordered_json& command);
    void _publish_player_blocks_response(common::MqttClient* client, const std::string& owner,
                                         const nlohmann::ordered_json& request_id);
    void _publish_music_json(common::MqttClient* client, const std::string& topic,
                             const nlohmann::ordered_json& record);
    void _attach_files_meta_within_budget(nlohmann::ordered_json& entries);
    std::unique_ptr<Impl> impl_;
};

// Hands the library's share of the music commands and facts to a MusicLibrary.
class LibraryHandlers : public MusicHandlers {
public:
    explicit LibraryHandlers(std::shared_ptr<MusicLibrary> library) : library_(std::move(library)) {}
    MusicLibrary& library() { return *library_; }

    void library_command(MusicBackend& backend, const std::string& name,
                         const nlohmann::ordered_json& command) override;
    void reload_playlists(MusicBackend& backend) override;
    double probe_duration(const std::string& path) override;
    std::optional<std::pair<std::string, std::string>> file_tags(const std::string& path) override;

private:
    std::shared_ptr<MusicLibrary> library_;
};

}  // namespace qiv::audio
