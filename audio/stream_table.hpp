#pragma once
// The table of live audio sessions (`active_streams`) with its two entry shapes: `StreamInfo`
// for sessions the music backend encodes itself and `DictStreamEntry` for sessions that other
// code (capture, call to prayer, the web console) encodes and registers as a record.
//
// Locking: the table's `streams_lock` is re-entrant and is taken last and only briefly. Each
// entry guards its own fields with a leaf mutex, so a reader copies the items under the table
// lock and then reads entries through their snapshots.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace qiv::audio {

// A session's encoder as the table sees it: a child process or the engine's process-like wrapper.
class SessionProcess {
public:
    virtual ~SessionProcess() = default;
    virtual bool is_running() const = 0;
    virtual void stop() = 0;
};

// A logical port as given by the caller: a number or a text, kept unchanged.
using PortValue = std::variant<long long, std::string>;
std::string port_text(const PortValue& port);
PortValue port_from_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json port_to_json(const PortValue& port);

// Speakers as a session keeps them: a list is copied, any other value becomes one element, and
// every element becomes text.
std::vector<std::string> speaker_list(const nlohmann::ordered_json& value);

// The mutable fields of a StreamInfo (names as the playback code uses them).
struct StreamState {
    std::vector<std::string> speakers;
    std::string file_path;
    std::string file_name;  // shown name; base name of file_path unless a display name is set
    PortValue rtp_port;
    int volume = 80;
    std::optional<std::string> album_cover, album_cover_hash;
    std::shared_ptr<SessionProcess> encoder;
    bool is_playing = false;
    std::optional<double> playback_start_time;
    double file_start_offset = 0.0;
    std::optional<double> paused_at;
    std::optional<std::string> playlist_id;
    std::optional<int> current_playlist_index;
    std::string play_mode = "all";
    std::vector<std::string> available_files;
    int current_file_index = 0;
    std::vector<int> shuffled_indices;
    std::optional<double> file_duration;
    bool _duration_calculated = false;
    bool _next_song_triggered = false;
    // Set by the playback code; absent means not set.
    std::optional<std::string> stream_type, preset_id, preset_name, nowplaying_api_url;
    std::optional<std::string> radio_art_source_url, radio_art_source_hash;
    std::optional<std::string> radio_song_title, radio_song_artist;
    std::optional<std::string> _last_album_cover_track_key, _last_album_cover_hash_sent;
    bool _nowplaying_tracking_started = false;  // one now-playing poller per session
};

class StreamInfo {
public:
    StreamInfo(std::string client_id, std::vector<std::string> speakers, std::string file_path,
               PortValue rtp_port, int volume, double created_time);

    const std::string& client_id() const { return client_id_; }
    double created_time() const { return created_time_; }
    StreamState state() const;
    void update(const std::function<void(StreamState&)>& change);

    // Asks the encoder watcher and the position tracker to end.
    std::stop_source stop_event;
    std::stop_source position_tracking_event;

private:
    const std::string client_id_;
    const double created_time_;
    mutable std::mutex mu_;  // guards state_
    StreamState state_;
};

// The four kinds of registered records, told apart by their flag.
enum class RecordKind { Azan, Microphone, OnlineMusic, Bluetooth, Unknown };

class DictStreamEntry {
public:
    explicit DictStreamEntry(nlohmann::ordered_json record,
                             std::shared_ptr<SessionProcess> process = nullptr);

    std::shared_ptr<const nlohmann::ordered_json> record() const;
    void update(const std::function<void(nlohmann::ordered_json&)>& change);
    std::shared_ptr<SessionProcess> process() const;
    void set_process(std::shared_ptr<SessionProcess> process);
    RecordKind kind() const;

private:
    mutable std::mutex mu_;  // guards record_ and process_
    std::shared_ptr<const nlohmann::ordered_json> record_;
    std::shared_ptr<SessionProcess> process_;
};

using StreamEntry = std::variant<std::shared_ptr<StreamInfo>, std::shared_ptr<DictStreamEntry>>;
using StreamItems = std::vector<std::pair<std::string, StreamEntry>>;

// `active_streams`: client id -> entry, in insertion order. Every method takes `streams_lock`,
// which callers may also hold around several calls.
class ActiveStreams {
public:
    std::recursive_mutex& streams_lock() const { return mu_; }

    StreamItems items() const;  // a copy, in table order
    std::optional<StreamEntry> get(std::string_view client_id) const;
    bool contains(std::string_view client_id) const;
    // A new key goes to the end; an existing key keeps its place.
    void set(const std::string& client_id, StreamEntry entry);
    bool erase(std::string_view client_id);
    std::size_t size() const;
    void clear();

private:
    mutable std::recursive_mutex mu_;
    StreamItems entries_;
};

// Table key of a capture id: the id itself when it is a key, else the first record of the same
// kind on the parsed speaker (and server and site, when the id names them); nothing otherwise.
std::optional<std::string> _resolve_online_music_client_id_active_key(const ActiveStreams& streams,
                                                                      std::string_view client_id);
std::optional<std::string> _resolve_bluetooth_client_id_active_key(const ActiveStreams& streams,
                                                                   std::string_view client_id);

std::string base_name(std::string_view path);

}  // namespace qiv::audio
