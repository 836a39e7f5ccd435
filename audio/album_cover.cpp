/*
 * Turns the picture embedded in an MP3 into a small JPEG data URL with a hash, ready to travel in
 * a status message. A request stats the file, tries the cache, and on a miss reads the art,
 * shrinks it, encodes it and stores the result under the file's stamp. The cache is the shared
 * state, and its lock is not held during reading and encoding, so two threads may build the same
 * cover and the later one stores its copy.
 */
#include "audio/album_cover.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#include "audio/music_library.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "image/jpeg_writer.hpp"

namespace qiv::audio {

std::optional<Thumbnail> jpeg_thumbnail(std::string_view image_bytes, int max_side, int quality) {
    if (image_bytes.empty()) return std::nullopt;
    auto decoded = image::ix::decode_image(image_bytes);
    if (!decoded) return std::nullopt;
    const int w = decoded->width, h = decoded->height;
    int tw = w, th = h;
    if (w > max_side || h > max_side) {
        // The tighter side sets the scale: 1000 x 600 with max_side 160 gives min(0.16, 0.267) =
        // 0.16, so 160 x 96. The max with 1 keeps a very flat picture alive: 2000 x 3 would
        // otherwise round to a height of 0.
        const double scale = std::min(static_cast<double>(max_side) / w, static_cast<double>(max_side) / h);
        tw = std::max(1, static_cast<int>(w * scale + 0.5));
        th = std::max(1, static_cast<int>(h * scale + 0.5));
    }
    Thumbnail out;
    out.picture = {tw, th, {}};
    if (tw == w && th == h) {
        out.picture.px = std::move(decoded->px);
    } else {
        out.picture.px.resize(static_cast<std::size_t>(tw) * th * 4);
        // The zero strides tell stb that rows are tightly packed, matching the tw * th * 4 buffer
        // sized above.
        if (!stbir_resize_uint8(decoded->px.data(), w, h, 0, out.picture.px.data(), tw, th, 0, 4))
            return std::nullopt;
    }
    // Alpha is dropped, not blended; a picture whose pixels are all grey stays greyscale.
    bool grey = true;
    auto& px = out.picture.px;
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i + 3] = 255;
        grey = grey && px[i] == px[i + 1] && px[i] == px[i + 2];
    }
    const int channels = grey ? 1 : 3;
    std::vector<unsigned char> packed;
    packed.reserve(px.size() / 4 * channels);
    for (std::size_t i = 0; i < px.size(); i += 4) packed.insert(packed.end(), &px[i], &px[i] + channels);
    auto jpeg = image::encode_jpeg(packed.data(), tw, th, channels, quality);
    if (!jpeg) return std::nullopt;
    out.jpeg = std::move(*jpeg);
    return out;
}

std::optional<AlbumCoverRecord> build_album_cover_payload(std::string_view bytes, const std::string& mime,
                                                          const CoverPictureSink& sink) {
    if (bytes.empty()) return std::nullopt;
    std::string image(bytes);
    std::string type = mime.empty() ? "image/jpeg" : mime;
    auto thumb = jpeg_thumbnail(bytes, kAlbumCoverMaxSide, kAlbumCoverJpegQuality);
    if (thumb) {
        image = thumb->jpeg;
        type = "image/jpeg";
    }
    AlbumCoverRecord rec;
    rec.album_cover = "data:" + type + ";base64," + common::base64_encode(image);
    // The limit applies to the text, not the image: base64 adds a third, so 92160 characters hold
    // roughly 69,000 image bytes.
    if (rec.album_cover.size() > kAlbumCoverMaxPayloadBytes) return std::nullopt;
    rec.album_cover_mime = type;
    rec.album_cover_hash = common::sha1_hex(image);
    // Runs after the size check, so the sink gets no picture for a rejected cover, nor for bytes
    // that did not decode. A cache hit does not call it again.
    if (thumb && sink) sink(rec.album_cover_hash, thumb->picture);
    return rec;
}

std::optional<AlbumCoverRecord> AlbumCovers::get_album_cover_payload(const std::string& path) {
    namespace fs = std::filesystem;
    if (!common::to_lower(path).ends_with(".mp3")) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto mtime_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    {
        std::lock_guard lk(album_cover_cache_lock_);
        const auto it = cache_.find(path);
        if (it != cache_.end() && it->second.mtime_ns == mtime_ns && it->second.size == size)
            return it->second.cover;
    }
    const CoverArt art = read_cover_art(path);
    // A read error is not cached, so the next request tries the file again. A file without a
    // picture is stored with an empty cover.
    if (art.result == CoverArt::Result::ReadError) {
        common::log("⚠️ Could not read the cover of " + fs::path(path).filename().string() + ": " +
                    art.error);
        return std::nullopt;
    }
    std::optional<AlbumCoverRecord> cover;
    if (art.result == CoverArt::Result::Found) cover = build_album_cover_payload(art.data, art.mime, sink_);
    std::lock_guard lk(album_cover_cache_lock_);
    // The stamp was taken before the read. If the file changes in between, the next request sees
    // another stamp and reads it again.
    cache_[path] = Entry{mtime_ns, size, cover};
    return cover;
}

}  // namespace qiv::audio
