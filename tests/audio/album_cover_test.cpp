// Covers of MP3 files made at test time with ffmpeg: the thumbnail, its limits and the cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/album_cover.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::audio {
namespace {

namespace fs = std::filesystem;

// A failed run is reported with ffmpeg's error text but does not end the test; the helpers below
// ignore the result and return their path regardless.
bool ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    auto r = common::run(args);
    EXPECT_TRUE(r.ok()) << r.err;
    return r.ok();
}

// A test picture of the given size in the format of the extension.
fs::path picture(const fs::path& dir, int w, int h, const std::string& ext) {
    // Size and extension are part of the name, so different pictures can share one directory.
    const fs::path out = dir / ("pic_" + std::to_string(w) + "x" + std::to_string(h) + ext);
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v",
            "1", out.string()});
    return out;
}

fs::path mp3_with_cover(const fs::path& dir, const std::string& name, const fs::path& cover) {
    const fs::path out = dir / name;
    // Both inputs are mapped, the tone as audio and the picture as a video stream. The picture is
    // encoded as mjpeg, so a PNG source ends up as an embedded JPEG.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-i", cover.string(), "-map", "0", "-map",
            "1", "-c:a", "libmp3lame", "-c:v", "mjpeg", "-id3v2_version", "3", out.string()});
    return out;
}

// An MP3 whose ID3v2.3 tag holds one APIC frame with the given bytes as they are.
fs::path mp3_with_raw_apic(const fs::path& dir, const std::string& name, const std::string& picture_bytes) {
    // The untagged file stays in the directory under "plain_" plus the name, and tests use it as
    // an MP3 without a picture. ID3v2 output is turned off so that the tag built below is the only
    // one in front.
    const fs::path plain = dir / ("plain_" + name);
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame", "-id3v2_version", "0",
            "-write_xing", "0", plain.string()});
    // The 14 bytes are the text encoding, the zero-terminated MIME type, picture type 3 and an
    // empty description. The length is given because the literal starts with a zero byte.
    std::string body = std::string("\0image/jpeg\0\x03\0", 14) + picture_bytes;
    // ID3v2.3 frame sizes are plain big-endian numbers, unlike the tag size, which is syncsafe.
    const auto be32 = [](std::size_t n) {
        return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    };
    const std::string frame = "APIC" + be32(body.size()) + std::string(2, '\0') + body;
    const std::size_t n = frame.size();
    // Seven bits go into each byte, so the top bit stays clear. For 100 KB of picture the frame
    // has 102400 + 14 + 10 = 102424 bytes, which gives 0, 6, 32, 24. The tag's own 10-byte header
    // is not counted.
    const std::string syncsafe{char((n >> 21) & 0x7f), char((n >> 14) & 0x7f), char((n >> 7) & 0x7f),
                               char(n & 0x7f)};
    const std::string tag = std::string("ID3\x03\x00\x00", 6) + syncsafe + frame;
    const fs::path out = dir / name;
    EXPECT_TRUE(common::atomic_write(out, tag + common::read_file(plain).value_or("")));
    return out;
}

// Width and height of an image file, as ffprobe reads it.
std::pair<int, int> probe_size(const fs::path& file) {
    auto r = common::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=p=0:s=x", file.string()});
    // Output that cannot be parsed leaves 0 x 0, which matches no expected size.
    int w = 0, h = 0;
    std::sscanf(r.out.c_str(), "%dx%d", &w, &h);
    return {w, h};
}

TEST(AlbumCover, ThumbnailsEmbeddedPicturesWithinTheLimits) {
    test::TempDir dir;
    // The fixed seed gives the same noise on each run, so the undecodable case does not vary.
    std::mt19937 rng(7);
    std::string noise(100 * 1024, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    struct Case {
        std::string name;
        fs::path file;
        std::optional<std::pair<int, int>> size;  // of the thumbnail; nullopt: no cover
    };
    // The longer side decides the scale: 800 x 600 times 0.2 is 160 x 120, and 300 x 600 becomes
    // 80 x 160. The noise grows to 136536 characters in base64. The last case takes the untagged
    // sibling file, not the one with an empty APIC frame.
    const std::vector<Case> cases = {
        {"800x600 shrinks inside 160x160",
         mp3_with_cover(dir.path(), "big.mp3", picture(dir.path(), 800, 600, ".png")), std::pair{160, 120}},
        {"portrait", mp3_with_cover(dir.path(), "tall.mp3", picture(dir.path(), 300, 600, ".png")),
         std::pair{80, 160}},
        {"a small picture is not enlarged",
         mp3_with_cover(dir.path(), "small.mp3", picture(dir.path(), 100, 50, ".png")), std::pair{100, 50}},
        // Undecodable bytes travel as they are, and 100 KB of them exceed the data-URL limit.
        {"undecodable and too large", mp3_with_raw_apic(dir.path(), "noise.mp3", noise), std::nullopt},
        {"no picture", mp3_with_raw_apic(dir.path(), "none.mp3", "").replace_filename("plain_none.mp3"),
         std::nullopt},
    };
    AlbumCovers covers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cover = covers.get_album_cover_payload(c.file.string());
        // This must be an ASSERT: past it, a cover implies an expected size, so *c.size below is
        // valid.
        ASSERT_EQ(cover.has_value(), c.size.has_value());
        if (!cover) continue;
        const std::string prefix = "data:image/jpeg;base64,";
        ASSERT_TRUE(cover->album_cover.starts_with(prefix));
        EXPECT_EQ(cover->album_cover_mime, "image/jpeg");
        const auto bytes = common::base64_decode(cover->album_cover.substr(prefix.size()));
        ASSERT_TRUE(bytes);
        // The hash covers the decoded JPEG bytes, not the data URL text.
        EXPECT_EQ(cover->album_cover_hash, common::sha1_hex(*bytes));
        const fs::path jpg = dir.path() / (c.file.stem().string() + "_thumb.jpg");
        ASSERT_TRUE(common::atomic_write(jpg, *bytes));
        EXPECT_EQ(probe_size(jpg), *c.size);
    }
}

TEST(AlbumCover, TheCacheFollowsTheFile) {
    test::TempDir dir;
    const fs::path mp3 = mp3_with_cover(dir.path(), "song.mp3", picture(dir.path(), 64, 64, ".png"));
    AlbumCovers covers;
    const auto first = covers.get_album_cover_payload(mp3.string());
    ASSERT_TRUE(first);
    // Replaced by a file of another size and time: read again (here it has no picture).
    const fs::path plain = mp3_with_raw_apic(dir.path(), "x.mp3", "").replace_filename("plain_x.mp3");
    // The path stays the same, so an answer taken from the cache by path alone would still carry
    // the old cover.
    fs::copy_file(plain, mp3, fs::copy_options::overwrite_existing);
    // The explicit 5 s step makes the time differ even if the copy falls within the file system's
    // time resolution.
    fs::last_write_time(mp3, fs::last_write_time(mp3) + std::chrono::seconds(5));
    EXPECT_FALSE(covers.get_album_cover_payload(mp3.string()));
    EXPECT_FALSE(covers.get_album_cover_payload((dir.path() / "song.wav").string()));
}

TEST(AlbumCover, PicturesBeyondThePixelLimitAreNotDecoded) {
    // A PNG header claiming 10000 x 10000 pixels: refused before any decoding.
    test::TempDir dir;
    const auto png = common::read_file(picture(dir.path(), 16, 16, ".png"));
    ASSERT_TRUE(png);
    std::string huge = *png;
    // 0x2710 is 10000. A PNG stores width and height as big-endian 32-bit numbers at offsets 16
    // and 20, behind the signature and the IHDR length and name.
    const std::string side{0, 0, char(0x27), char(0x10)};
    huge.replace(16, 4, side);
    huge.replace(20, 4, side);
    EXPECT_FALSE(jpeg_thumbnail(huge, 160, 60));
    // The unchanged picture passes with the same arguments, so the refusal above comes from the
    // patched header.
    EXPECT_TRUE(jpeg_thumbnail(*png, 160, 60));
}

}  // namespace
}  // namespace qiv::audio
