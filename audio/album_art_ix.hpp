#pragma once
// The panels' copy of a cover: an IX picture per cover hash, sent retained to each panel of this
// console on "music/album_art/<chip id>" when that panel's last copy differs.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/outbox.hpp"
#include "image/smartpanel_ix.hpp"

namespace qiv::audio {

inline constexpr std::size_t kAlbumArtIxKept = 8;
inline constexpr const char* kAlbumArtTopicPrefix = "music/album_art/";

struct AlbumArtIxHooks {
    // The IX copy of a cover thumbnail; empty: no IX encoder, so no copies and nothing sent.
    std::function<std::optional<std::string>(const image::ix::Image& picture)> encode;
    // Chip ids of the panels that take this console's per-panel content.
    std::function<std::vector<std::string>(const std::string& server_id)> target_chipids;
    // Publish on the local broker only (never mirrored to the cloud); false when it failed.
    std::function<bool(const std::string& topic, const std::string& payload, int qos, bool retain)>
        publish_original;
};

// 200 x 200, cropped to cover, at most IX_ALBUM_ART_CAP bytes; nothing when over the cap.
std::optional<std::string> encode_album_art_ix(const image::ix::Image& picture);

class AlbumArtIx {
public:
    AlbumArtIx(AlbumArtIxHooks hooks, std::string server_id);

    // Keeps the IX copy of a cover (the oldest of kAlbumArtIxKept dropped first).
    void _cache_album_art_ix(const std::string& hash, const image::ix::Image& picture);
    // Sends the copy to the panels named in client_id (to all of them when it names none).
    void _publish_album_art_ix(const std::string& hash, const std::string& client_id = "");

private:
    const AlbumArtIxHooks hooks_;
    const std::string server_id_;
    std::mutex mu_;                                           // guards copies_ and sent_
    std::deque<std::pair<std::string, std::string>> copies_;  // (hash, IX bytes), oldest first
    std::map<std::string, std::string> sent_;                 // chip id -> hash last sent
    common::Outbox outbox_;                                   // the copies claimed, in order
};

}  // namespace qiv::audio
