#pragma once
// Cover art that travels inside music/status: the picture embedded in an MP3, shrunk to a small
// JPEG and carried as a data URL, with the SHA-1 of its bytes so clients can tell covers apart.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::audio {

inline constexpr int kAlbumCoverMaxSide = 160;
inline constexpr int kAlbumCoverJpegQuality = 60;
inline constexpr std::size_t kAlbumCoverMaxPayloadBytes = 92160;  // of the data URL
// Pictures above this are not decoded (a small file can claim a huge canvas).
inline constexpr std::uint64_t kAlbumCoverMaxPixels = 40'000'000;

struct AlbumCoverRecord {
    std::string album_cover;  // "data:<mime>;base64,..."
    std::string album_cover_mime;
    std::string album_cover_hash;  // SHA-1 of the image bytes, lower-case hex
    // Covers made from a radio artwork URL name it and the hash they were made for.
    std::string album_cover_source_url, album_cover_source_hash;
};

// A decoded picture shrunk to fit max_side × max_side (never enlarged), JPEG-encoded.
// Nothing when the bytes do not decode or exceed the pixel limit.
std::optional<std::string> jpeg_thumbnail(std::string_view image_bytes, int max_side, int quality);

// The cover record of image bytes: the thumbnail when it decodes, else the bytes as given;
// nothing when empty or when the data URL would exceed the payload limit.
std::optional<AlbumCoverRecord> build_album_cover_payload(std::string_view bytes, const std::string& mime);

class AlbumCovers {
public:
    // The cover of an MP3 file, cached while its modification time and size stay the same
    // (a file without a picture is cached as such).
    std::optional<AlbumCoverRecord> get_album_cover_payload(const std::string& path);

private:
    struct Entry {
        std::int64_t mtime_ns = 0;
        std::uintmax_t size = 0;
        std::optional<AlbumCoverRecord> cover;
    };
    std::mutex album_cover_cache_lock_;  // guards cache_
    std::map<std::string, Entry> cache_;
};

}  // namespace qiv::audio
