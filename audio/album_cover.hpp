#pragma once
// Cover art that travels inside music/status: the picture embedded in an MP3, shrunk to a small
// JPEG and carried as a data URL, with the SHA-1 of its bytes so clients can tell covers apart.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "image/smartpanel_ix.hpp"

namespace qiv::audio {

inline constexpr int kAlbumCoverMaxSide = 160;
inline constexpr int kAlbumCoverJpegQuality = 60;
inline constexpr std::size_t kAlbumCoverMaxPayloadBytes = 92160;  // of the data URL

struct AlbumCoverRecord {
    std::string album_cover;  // "data:<mime>;base64,..."
    std::string album_cover_mime;
    std::string album_cover_hash;  // SHA-1 of the image bytes, lower-case hex
    // Covers made from a radio artwork URL name it and the hash they were made for.
    std::string album_cover_source_url, album_cover_source_hash;
};

struct Thumbnail {
    std::string jpeg;
    image::ix::Image picture;  // what the JPEG was made from, opaque
};

// A decoded picture shrunk to fit max_side × max_side (never enlarged), JPEG-encoded.
// Nothing when the bytes do not decode or exceed the decoder's pixel limit.
std::optional<Thumbnail> jpeg_thumbnail(std::string_view image_bytes, int max_side, int quality);

// Gets each new cover's hash with the thumbnail it was made from (the panels' copy is made of it).
using CoverPictureSink = std::function<void(const std::string& hash, const image::ix::Image& picture)>;

// The cover record of image bytes: the thumbnail when it decodes (handed to `sink`), else the
// bytes as given; nothing when empty or when the data URL would exceed the payload limit.
std::optional<AlbumCoverRecord> build_album_cover_payload(std::string_view bytes, const std::string& mime,
                                                          const CoverPictureSink& sink = {});

class AlbumCovers {
public:
    explicit AlbumCovers(CoverPictureSink sink = {}) : sink_(std::move(sink)) {}

    // The cover of an MP3 file, cached while its modification time and size stay the same
    // (a file without a picture is cached as such).
    std::optional<AlbumCoverRecord> get_album_cover_payload(const std::string& path);

private:
    struct Entry {
        std::int64_t mtime_ns = 0;
        std::uintmax_t size = 0;
        std::optional<AlbumCoverRecord> cover;
    };
    const CoverPictureSink sink_;
    std::mutex album_cover_cache_lock_;  // guards cache_
    std::map<std::string, Entry> cache_;
};

}  // namespace qiv::audio
