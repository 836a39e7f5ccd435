/*
 * Builds small pictures in memory or with ffmpeg and checks what the panel image code makes of
 * them: the encoded bytes, the resized pixels, the decoded files and the drawn icon glyphs.
 * Expected results are written as hex text or sizes worked out from the layout, an 8-byte header,
 * a 1024-byte palette and one index byte per pixel. Pictures with a damaged or oversized header
 * are derived from good ones, so that the refusal can be tied to the changed bytes. The JPEG test
 * needs ffmpeg, and the glyph test needs the Font Awesome files installed under /usr/share.
 */
#include "image/smartpanel_ix.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::image::ix {
namespace {

namespace fs = std::filesystem;

const fs::path kFaCss = "/usr/share/fonts-font-awesome/css/font-awesome.css";
const fs::path kFaFont = "/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.ttf";

// Colours are RGBA in row order. The caller has to pass w * h of them, since nothing here compares
// the count with the size.
Image pixels(int w, int h, const std::vector<std::array<std::uint8_t, 4>>& px) {
    Image img{w, h, {}};
    for (const auto& p : px) img.px.insert(img.px.end(), p.begin(), p.end());
    return img;
}

// Gives upper-case pairs with single spaces, so n bytes become 3n - 1 characters; the encoder test
// turns that back into a byte count. The loop variable is unsigned because a negative char would
// index outside the digits.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string png_bytes(const Image& img) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = img.width;
    png.height = img.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng just reports the size it needs; the second call writes the file
    // and sets size to the bytes used, hence the final resize.
    EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, img.px.data(), 0, nullptr));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, img.px.data(), 0, nullptr));
    out.resize(size);
    return out;
}

Image solid(int w, int h, std::array<std::uint8_t, 4> c) {
    return pixels(w, h, std::vector<std::array<std::uint8_t, 4>>(static_cast<std::size_t>(w) * h, c));
}

TEST(SmartpanelIx, EncodesHeaderPaletteAndIndices) {
    struct Case {
        const char* name;
        Image img;
        std::size_t size;
        std::vector<std::pair<std::size_t, std::string>> at;  // offset -> expected bytes
    };
    // Red runs from 0 to 255 with green 0, then entry 256 is red 0, green 1. That makes 257
    // distinct colours, one more than a palette of 256 can hold.
    std::vector<std::array<std::uint8_t, 4>> ramp;
    for (int i = 0; i < 257; ++i)
        ramp.push_back({static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256), 0, 255});
    std::string tail;  // indices 00 00 01 01 ... 7F 7F 00
    for (int i = 0; i < 128; ++i) tail += std::string(2, static_cast<char>(i));
    tail += '\0';
    // Sizes are 8 + 1024 + pixels: 1034 for two and 1289 for 257. Width and height are
    // little-endian, so 257 reads 01 01, and palette entries are stored as B, G, R, A. Dropping
    // the low bit puts reds 254 and 255 in bucket 127, whose average 254.5 is stored as FE; the
    // last pixel joins bucket 0, so its index is 00 again.
    const std::vector<Case> cases = {
        {"two colours kept exactly",
         pixels(2, 1, {{255, 0, 0, 255}, {10, 20, 30, 128}}),
         1034,
         {{0, "49 58 02 00 01 00 00 00"},
          {8, "00 00 FF FF 1E 14 0A 80 00 00 00 00"},
          {1028, "00 00 00 00 00 01"}}},
        {"257 colours drop to 7 bits, averaged per bucket",
         pixels(257, 1, ramp),
         1289,
         {{0, "49 58 01 01 01 00 00 00"},
          {8, "00 00 00 FF 00 00 02 FF"},
          {8 + 127 * 4, "00 00 FE FF 00 00 00 00"},
          {1032, hex(tail)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ix = encode_ix_image(c.img);
        ASSERT_TRUE(ix);
        EXPECT_EQ(ix->size(), c.size);
        for (const auto& [off, want] : c.at)
            EXPECT_EQ(hex(ix->substr(off, (want.size() + 1) / 3)), want) << off;
        // Two colours fill bytes 8 to 15 of the palette; the other 254 entries, 1016 bytes up to
        // offset 1032, have to be zero.
        if (c.size == 1034) {
            EXPECT_EQ(ix->substr(16, 1016), std::string(1016, '\0'));
        }
    }
    EXPECT_FALSE(encode_ix_image(Image{0, 1, {}}));
    // 80x77 encodes to 7192 bytes, past the mode-icon cap.
    EXPECT_FALSE(encode_ix_fit(solid(80, 77, {1, 2, 3, 255}), 80, 77, "contain", IX_MODE_ICON_CAP));
    // 64 * 64 indices plus 1032 bytes of header and palette make 5128, which fits under the same
    // cap.
    EXPECT_EQ(encode_ix_fit(solid(64, 64, {1, 2, 3, 255}), 64, 64, "contain", IX_MODE_ICON_CAP)->size(),
              5128u);
}

TEST(SmartpanelIx, CoverKeepsCentreContainStretchesSameSizeKeepsPixels) {
    // 640x480: 80 red columns, 480 green, 80 blue.
    Image img{640, 480, {}};
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const std::array<std::uint8_t, 4> c = x < 80    ? std::array<std::uint8_t, 4>{255, 0, 0, 255}
                                                  : x < 560 ? std::array<std::uint8_t, 4>{0, 255, 0, 255}
                                                            : std::array<std::uint8_t, 4>{0, 0, 255, 255};
            img.px.insert(img.px.end(), c.begin(), c.end());
        }
    // The height already matches, so cover crops 80 columns from either side, exactly the red and
    // blue bands. What remains is one colour: palette entry 0 is green, entry 1 is empty and the
    // 230400 indices are zero.
    const auto cover = encode_ix_fit(img, 480, 480, "cover", IX_BACKGROUND_CAP);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->size(), 231432u);
    EXPECT_EQ(hex(cover->substr(0, 16)), "49 58 E0 01 E0 01 00 00 00 FF 00 FF 00 00 00 00");
    EXPECT_EQ(cover->substr(1032), std::string(480 * 480, '\0'));

    // The plain resize squeezes the full width instead of cropping, so the first pixel is still
    // red and the last still blue.
    const auto stretched = resize_premultiplied(img, 480, 480);
    ASSERT_TRUE(stretched);
    EXPECT_EQ(hex(std::string(stretched->px.begin(), stretched->px.begin() + 4)), "FF 00 00 FF");
    EXPECT_EQ(hex(std::string(stretched->px.end() - 4, stretched->px.end())), "00 00 FF FF");

    // Opaque noise at its own size comes back unchanged.
    Image noise{37, 23, {}};
    // A fixed seed and wrapping 32-bit arithmetic give the same noise on each run. Alpha is 255
    // because premultiplying would change the colours of a translucent pixel.
    std::uint32_t s = 12345;
    for (int i = 0; i < 37 * 23; ++i) {
        s = s * 1103515245 + 12345;
        noise.px.insert(noise.px.end(),
                        {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s >> 16),
                         static_cast<std::uint8_t>(s >> 24), 255});
    }
    EXPECT_EQ(resize_premultiplied(noise, 37, 23)->px, noise.px);

    // Colour comes back premultiplied: half-transparent white is stored as grey.
    const auto half = resize_premultiplied(solid(4, 4, {255, 255, 255, 128}), 2, 2);
    EXPECT_EQ(hex(std::string(half->px.begin(), half->px.begin() + 4)), "80 80 80 80");
}

TEST(SmartpanelIx, DecodesAndRefusesHugeOrBrokenInput) {
    const Image img = pixels(2, 1, {{255, 0, 0, 255}, {10, 20, 30, 128}});
    std::string png = png_bytes(img);
    const auto decoded = decode_image(png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->px, img.px);

    // The same file declaring 30000x30000: refused from its header.
    std::string huge = png;
    // In a PNG the IHDR type starts at byte 12, the big-endian width at 16, the height at 20 and
    // the checksum at 29. The checksum covers 17 bytes, type plus 13 of data, and is renewed so
    // that the file is refused for its size and not for a bad CRC.
    const std::uint32_t big = htonl(30000);
    std::memcpy(&huge[16], &big, 4);
    std::memcpy(&huge[20], &big, 4);
    const std::uint32_t crc = htonl(crc32(0, reinterpret_cast<const Bytef*>(&huge[12]), 17));
    std::memcpy(&huge[29], &crc, 4);
    std::string why;
    EXPECT_FALSE(decode_image(huge, &why));
    EXPECT_NE(why.find("pixel limit"), std::string::npos) << why;

    EXPECT_FALSE(decode_image("not a picture", &why));
    // Cutting 20 bytes removes the 12-byte IEND chunk and the eight bytes before it, so the
    // picture data is incomplete too.
    EXPECT_FALSE(decode_image(png.substr(0, png.size() - 20), &why));
}

// JPEGs as ffmpeg writes them: colour and grey, refused when the header declares too many
// pixels, and cut or corrupted files fail without taking the process down.
TEST(SmartpanelIx, DecodesJpegAndRefusesHugeOrBrokenJpeg) {
    test::TempDir dir;
    const struct {
        const char* pix_fmt;
        std::array<int, 3> rgb;
    } cases[] = {{"yuvj420p", {255, 0, 0}}, {"gray", {128, 128, 128}}};
    std::string colour;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pix_fmt);
        const fs::path out = dir.path() / (std::string(c.pix_fmt) + ".jpg");
        // The green value picks the source: it is 0 for red and 128 for grey. One frame is
        // written, as a single picture.
        const auto r = common::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    c.rgb[1] ? "color=c=0x808080:s=40x30" : "color=c=red:s=40x30",
                                    "-frames:v", "1", "-pix_fmt", c.pix_fmt, out.string()});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const auto bytes = common::read_file(out);
        ASSERT_TRUE(bytes);
        // Keeps the first case, the colour file, as the raw material for the broken variants
        // below.
        if (colour.empty()) colour = *bytes;
        std::string why;
        const auto img = decode_image(*bytes, &why);
        ASSERT_TRUE(img) << why;
        EXPECT_EQ(img->width, 40);
        EXPECT_EQ(img->height, 30);
        // Samples the pixel at column 20, row 15, away from the edges. JPEG is lossy, so a channel
        // may be off by 6, while alpha has to be exactly 255.
        const std::uint8_t* mid = &img->px[(15 * 40 + 20) * 4];
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(mid[ch], c.rgb[ch], 6) << "channel " << ch;
        EXPECT_EQ(mid[3], 255);
    }

    // FF C0 opens the baseline frame header. After the marker come two length bytes and one
    // precision byte, so the height is at sof + 5 and the width at sof + 7, both big-endian.
    const auto sof = colour.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    std::string huge = colour;
    huge[sof + 5] = huge[sof + 7] = '\x75';  // 0x7530 = 30000 rows and columns
    huge[sof + 6] = huge[sof + 8] = '\x30';
    std::string why;
    EXPECT_FALSE(decode_image(huge, &why));
    EXPECT_NE(why.find("pixel limit"), std::string::npos) << why;

    // A cut file may still give a partly grey picture (the sanitiser build checks the reads).
    if (const auto cut = decode_image(colour.substr(0, 200), &why)) {
        EXPECT_EQ(cut->width, 40);
    }
    // The first three bytes still carry the JPEG signature and the rest is filler, so the reason
    // given has to name JPEG.
    EXPECT_FALSE(decode_image(colour.substr(0, 3) + std::string(500, 'x'), &why));
    EXPECT_NE(why.find("JPEG"), std::string::npos) << why;
}

TEST(SmartpanelIx, ReadsBothStyleSheetFormsAndFallsBackToCircle) {
    test::TempDir dir;
    const fs::path modern = dir.path() / "all.min.css";
    // The sheet tests three rules: grouped selectors share one code point, the first value for a
    // name wins over the later f000, and the content rule for fa-sun is not picked up in a sheet
    // that uses the --fa form.
    common::write_file(modern,
                       R"(.fa-moon,.fa-moon-alt{--fa:"\f186"}.fa-circle{--fa:"\f111"}.fa-moon{--fa:"\f000"})"
                       R"(.fa-sun:before{content:"\f185"})");
    const auto m = load_fa_codepoints(modern);
    EXPECT_EQ(m, (std::map<std::string, std::uint32_t>{
                     {"fa-moon", 0xf186}, {"fa-moon-alt", 0xf186}, {"fa-circle", 0xf111}}));
    const auto old = load_fa_codepoints(kFaCss);
    EXPECT_EQ(old.at("fa-glass"), 0xf000u);
    EXPECT_EQ(old.at("fa-moon-o"), 0xf186u);
    EXPECT_EQ(old.at("fa-times"), 0xf00du);
    EXPECT_TRUE(load_fa_codepoints(dir.path() / "missing.css").empty());

    const auto render = [&](const std::string& cls) { return render_fa_glyph(cls, 64, {}, kFaFont, modern); };
    // The name works with or without the fa- prefix. Comparing moon with circle first matters,
    // because otherwise the fallback checks below could pass with identical pictures for all
    // names.
    const auto moon = render("moon"), fa_moon = render("fa-moon"), circle = render("fa-circle");
    ASSERT_TRUE(moon && fa_moon && circle);
    EXPECT_EQ(moon->px, fa_moon->px);
    EXPECT_NE(moon->px, circle->px);
    EXPECT_EQ(render("fa-nosuch")->px, circle->px);
    EXPECT_EQ(render("")->px, circle->px);

    // The circle's ink box sits in the middle of the square.
    int x0 = 64, x1 = -1, y0 = 64, y1 = -1;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            if (circle->px[(y * 64 + x) * 4 + 3]) {
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
    EXPECT_LE(std::abs(x0 - (63 - x1)), 1);
    EXPECT_LE(std::abs(y0 - (63 - y1)), 1);
    EXPECT_GE(x1 - x0 + 1, 40);  // drawn at 52 px
    EXPECT_LE(x1 - x0 + 1, 53);

    // The circle replaces an unknown icon, not a missing font: without the font file there is no
    // picture.
    EXPECT_FALSE(render_fa_glyph("fa-moon", 64, {}, dir.path() / "none.ttf", modern));
}

}  // namespace
}  // namespace qiv::image::ix
