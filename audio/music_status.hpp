#pragma once
// `music/status` reports: the de-duplication windows, the position of a session and the record.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "audio/album_cover.hpp"
#include "audio/stream_table.hpp"

namespace qiv::audio {

// `last_status_message`: the last (status, message, time) sent per client id.
class StatusDeduper {
public:
    // True when the report goes out (and is then remembered); false when it repeats one sent
    // inside its window. `now` is monotonic.
    bool admit(const std::string& client_id, const std::string& status, const std::string& message,
               std::chrono::steady_clock::time_point now);

private:
    static constexpr std::size_t kPruneFrom = 64;
    struct Last {
        std::string status, message;
        std::chrono::steady_clock::time_point time;
    };
    std::mutex mu_;  // guards last_
    std::map<std::string, Last> last_;
};

// Seconds into the file: frozen while paused, clamped to 0..duration when the duration is known.
double stream_position(const StreamState& st, double now);

// Title and artist tags of a file (the library reads them); nothing when unknown.
using TagReader = std::function<std::optional<std::pair<std::string, std::string>>(const std::string& path)>;

// The cover of a file (the picture embedded in it); nothing when it has none.
using CoverReader = std::function<std::optional<AlbumCoverRecord>(const std::string& path)>;

// The cover made from a radio artwork URL for a source hash; nothing when it cannot be had.
using RadioCoverReader =
    std::function<std::optional<AlbumCoverRecord>(const std::string& url, const std::string& source_hash)>;

// Sends a cover's panel copy for a session (cover hash, the session's client id).
using AlbumArtPublisher = std::function<void(const std::string& hash, const std::string& client_id)>;

struct StatusContext {
    std::string server_id;
    double now = 0;                       // epoch seconds
    TagReader tags;                       // may be empty
    CoverReader covers;                   // may be empty
    RadioCoverReader radio_covers;        // may be empty
    AlbumArtPublisher publish_album_art;  // may be empty
};

// The `music/status` record for a session entry, or for none. The cover itself goes only into the
// first report after the session's track or cover changed (this updates the entry).
nlohmann::ordered_json build_music_status_record(const std::string& client_id, const std::string& status,
                                                 const std::string& message, const StreamEntry* entry,
                                                 const StatusContext& ctx);

}  // namespace qiv::audio
