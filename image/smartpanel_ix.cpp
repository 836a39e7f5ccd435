/*
 * Turns pictures and icon-font glyphs into IX data: a short header, a palette and one index per
 * pixel. decode_image() gives RGBA pixels, and encode_ix_fit() crops, scales and encodes them.
 * Icons come in another way: render_fa_ix() looks a class up in a style sheet, draws its glyph
 * with FreeType and hands it to the same encoder. Failures come back as empty results, to which
 * the decoders add a reason. Threads share the cache of parsed style sheets, guarded by a mutex,
 * while each has its own FreeType library.
 */
#include "image/smartpanel_ix.hpp"
#include "common/pattern.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/layout.hpp"

#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace qiv::image::ix {

namespace fs = std::filesystem;

bool available() {
    return true;
}

namespace {

bool too_large(std::uint64_t w, std::uint64_t h) {
    // The decoders ask this before they allocate pixels. Sides of 32 bits multiply within 64, so a
    // huge picture cannot wrap round to a small product.
    return w == 0 || h == 0 || w * h > kMaxDecodePixels;
}

std::optional<Image> fail(std::string* error, std::string why) {
    // `error` may be null; the reason is then dropped.
    if (error) *error = std::move(why);
    return std::nullopt;
}

std::optional<Image> decode_png(std::string_view bytes, std::string* error) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // This step reads the header alone, so the size can be checked before memory is spent on
    // pixels.
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        return fail(error, std::string("cannot identify image file: ") + png.message);
    if (too_large(png.width, png.height)) {
        // A read that was begun but not finished has to be released by hand.
        png_image_free(&png);
        return fail(error, "image of " + std::to_string(png.width) + "x" + std::to_string(png.height) +
                               " pixels exceeds the pixel limit");
    }
    // Has libpng convert other colour types to 8-bit RGBA. It must be set before PNG_IMAGE_SIZE,
    // which works out the buffer size from it.
    png.format = PNG_FORMAT_RGBA;
    Image img{static_cast<int>(png.width), static_cast<int>(png.height), {}};
    img.px.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, img.px.data(), 0, nullptr)) {
        const std::string msg = png.message;
        png_image_free(&png);
        return fail(error, "broken PNG data: " + msg);
    }
    return img;
}

std::optional<Image> decode_webp(std::string_view bytes, std::string* error) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int w = 0, h = 0;
    if (!WebPGetInfo(data, bytes.size(), &w, &h)) return fail(error, "broken WebP data");
    if (too_large(w, h)) return fail(error, "image exceeds the pixel limit");
    Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    // The last argument is the length of a row in bytes: rows are packed, with no padding between
    // them.
    if (!WebPDecodeRGBAInto(data, bytes.size(), img.px.data(), img.px.size(), w * 4))
        return fail(error, "broken WebP data");
    return img;
}

// `mgr` comes first so that the pointer libjpeg holds can be cast back to this struct. `message`
// carries the reason across the jump.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Must not return, as libjpeg cannot go on after an error. The text is formatted before the jump,
// while the codec object it is built from still exists.
[[noreturn]] void jpeg_error_exit(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    (*c->err->format_message)(c, e->message);
    std::longjmp(e->jump, 1);
}

// Decoder warnings (a truncated but usable picture) are not worth a line on stderr.
void jpeg_no_output(j_common_ptr) {}

// libjpeg reports errors by longjmp: every object with a destructor lives outside the jump.
std::optional<Image> decode_jpeg(std::string_view bytes, std::string* error) {
    jpeg_decompress_struct cinfo{};
    JpegErrors err{};
    Image img;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    err.mgr.output_message = jpeg_no_output;
    // Gives 0 when first called and 1 when a libjpeg call below fails. It has to come before the
    // first of those calls, or the handler would jump to a point that was not set.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return fail(error, std::string("broken JPEG data: ") + err.message);
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    if (too_large(cinfo.image_width, cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return fail(error, "image exceeds the pixel limit");
    }
    // A libjpeg-turbo colour space: four bytes per pixel with alpha 255. It must be set between
    // reading the header, which puts a default here, and starting the decoder.
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    img.width = static_cast<int>(cinfo.output_width);
    img.height = static_cast<int>(cinfo.output_height);
    img.px.resize(static_cast<std::size_t>(img.width) * img.height * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = img.px.data() + static_cast<std::size_t>(cinfo.output_scanline) * img.width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return img;
}

std::optional<Image> decode_stb(std::string_view bytes, std::string* error) {
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    // stb_image takes the length as an int; without the limit a larger size could turn negative.
    const int len = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(data, len, &w, &h, &n)) return fail(error, "cannot identify image file");
    if (too_large(w, h)) return fail(error, "image exceeds the pixel limit");
    // The 4 asks for RGBA whatever the file holds; `n` still gets the file's own channel count.
    stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &n, 4);
    if (!pixels) return fail(error, std::string("broken image data: ") + stbi_failure_reason());
    Image img{w, h, std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(w) * h * 4)};
    stbi_image_free(pixels);
    return img;
}

// What the functions that index px rely on: exactly four bytes per pixel, and sides from 1 to
// 65535, which fit the 16-bit header fields.
bool valid(const Image& img) {
    return img.width > 0 && img.height > 0 && img.width <= 65535 && img.height <= 65535 &&
           img.px.size() == static_cast<std::size_t>(img.width) * img.height * 4;
}

// Low byte first: 320 (0x0140) is stored as 40 01. The string must already reach past at + 1.
void put16(std::string& out, std::size_t at, unsigned v) {
    out[at] = static_cast<char>(v & 0xff);
    out[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

}  // namespace

std::optional<Image> decode_image(std::string_view bytes, std::string* error) {
    static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
    // The format is told from the leading bytes. What matches none of the tests goes to stb_image,
    // which is built here for BMP and GIF.
    if (bytes.starts_with(kPng)) return decode_png(bytes, error);
    // RIFF is a container for other formats too, so the type at byte 8 must match as well. The
    // size test keeps substr() from throwing on short input.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return decode_webp(bytes, error);
    if (bytes.starts_with("\xFF\xD8\xFF")) return decode_jpeg(bytes, error);
    return decode_stb(bytes, error);
}

std::optional<Palette> build_indexed_palette(const Image& img) {
    if (!valid(img)) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
    struct Bucket {
        std::uint64_t sum[4] = {0, 0, 0, 0};
        std::uint64_t count = 0;
    };
    // Starts at full precision and drops one bit per channel each round until at most 256 colours
    // are left. A picture that has no more than that to begin with keeps its colours exactly, as
    // each bucket then averages a single colour.
    for (int precision = 8; precision >= 1; --precision) {
        // At precision 6 the shift is 2, so the values 200 to 203 all become 50 and share a key.
        const int shift = 8 - precision;
        std::unordered_map<std::uint32_t, std::uint32_t> slot;  // key -> bucket in first-met order
        std::vector<Bucket> buckets;
        std::vector<std::uint32_t> of_pixel(n);
        bool over = false;
        for (std::size_t i = 0; i < n && !over; ++i) {
            const std::uint8_t* p = &img.px[i * 4];
            // One byte per channel. Alpha is part of the key, so pixels that differ in alpha alone
            // can take separate entries.
            const std::uint32_t key = (std::uint32_t(p[0] >> shift) << 24) |
                                      (std::uint32_t(p[1] >> shift) << 16) |
                                      (std::uint32_t(p[2] >> shift) << 8) | std::uint32_t(p[3] >> shift);
            // A known key keeps its bucket and a new one gets the next number, so the palette
            // follows the order in which colours appear and does not depend on the hash map's
            // order.
            auto [it, added] = slot.try_emplace(key, static_cast<std::uint32_t>(buckets.size()));
            if (added) {
                // A 257th colour rules this precision out. Its key is in `slot` without a bucket
                // by now, but both containers are dropped with the round.
                if (buckets.size() == 256) {
                    over = true;
                    break;
                }
                buckets.emplace_back();
            }
            Bucket& b = buckets[it->second];
            for (int c = 0; c < 4; ++c) b.sum[c] += p[c];
            ++b.count;
            of_pixel[i] = it->second;
        }
        if (over) continue;
        Palette pal;
        for (std::size_t e = 0; e < buckets.size(); ++e) {
            const Bucket& b = buckets[e];
            // The averages use the full channel values, not the shifted ones. Sums are in RGBA
            // order and the palette in BGRA, hence index 2 first. A bucket is made for a pixel, so
            // count is at least 1.
            pal.bgra[e * 4 + 0] = static_cast<std::uint8_t>(b.sum[2] / b.count);
            pal.bgra[e * 4 + 1] = static_cast<std::uint8_t>(b.sum[1] / b.count);
            pal.bgra[e * 4 + 2] = static_cast<std::uint8_t>(b.sum[0] / b.count);
            pal.bgra[e * 4 + 3] = static_cast<std::uint8_t>(b.sum[3] / b.count);
        }
        // Bucket numbers stay below 256, so each fits in one byte.
        pal.indices.assign(of_pixel.begin(), of_pixel.end());
        return pal;
    }
    return std::nullopt;  // unreachable: one bit per channel gives at most 16 buckets
}

std::optional<std::string> encode_ix_image(const Image& img) {
    auto pal = build_indexed_palette(img);
    if (!pal) return std::nullopt;
    // Width goes to offset 2 and height to offset 4, while bytes 6 and 7 stay zero. Both sides fit
    // in 16 bits because build_indexed_palette() has turned larger pictures away.
    std::string out(8, '\0');
    out[0] = 'I';
    out[1] = 'X';
    put16(out, 2, static_cast<unsigned>(img.width));
    put16(out, 4, static_cast<unsigned>(img.height));
    out.append(reinterpret_cast<const char*>(pal->bgra.data()), pal->bgra.size());
    out.append(reinterpret_cast<const char*>(pal->indices.data()), pal->indices.size());
    return out;
}

namespace {

// Lanczos kernel with three lobes. Zero is handled apart, as the formula would divide 0 by 0. At
// other whole numbers the value is practically 0, so scaling to the same size leaves the pixels as
// they are.
double lanczos(double x) {
    constexpr double a = 3.0;
    if (x == 0.0) return 1.0;
    if (x <= -a || x >= a) return 0.0;
    const double px = M_PI * x;
    return a * std::sin(px) * std::sin(px / a) / (px * px);
}

// Weights of one output pixel: w[k] belongs to input pixel first + k.
struct Taps {
    int first = 0;
    std::vector<double> w;
};

// Filter taps for one axis, widened by the scale when shrinking.
std::vector<Taps> axis_taps(int in, int out) {
    const double scale = static_cast<double>(in) / out;
    // Enlarging keeps the kernel at three input pixels on each side; shrinking stretches it so
    // that no input pixel is skipped. From 100 to 50, fscale is 2 and support 6, so output pixel
    // 10 has its centre at 21 and reads inputs 15 to 26.
    const double fscale = std::max(scale, 1.0);
    const double support = 3.0 * fscale;
    std::vector<Taps> taps(out);
    for (int o = 0; o < out; ++o) {
        // Positions are measured at pixel centres; without the halves the picture would shift when
        // scaled.
        const double centre = (o + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(in, static_cast<int>(std::ceil(centre + support)));
        Taps& t = taps[o];
        t.first = lo;
        double total = 0;
        for (int i = lo; i < hi; ++i) {
            const double w = lanczos((i + 0.5 - centre) / fscale);
            t.w.push_back(w);
            total += w;
        }
        // Makes the weights add up to 1. At the borders the window is cut short, and the picture
        // would change brightness there without this.
        if (total != 0)
            for (double& w : t.w) w /= total;
    }
    return taps;
}

std::uint8_t clamp8(double v) {
    // The kernel has negative lobes, so next to hard edges a sum can fall below 0 or pass 255; a
    // plain cast would not hold it at the nearest limit.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Separable resampling of all four channels, rounded to 8 bits between passes.
Image resample(const Image& src, int w, int h) {
    // Widths first, into a picture that keeps the source height, then heights. Two passes of
    // one-dimensional weights cost far less than a square window for each pixel.
    const auto hx = axis_taps(src.width, w);
    Image mid{w, src.height, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * src.height * 4)};
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                double acc = 0;
                const Taps& t = hx[x];
                for (std::size_t k = 0; k < t.w.size(); ++k)
                    acc += t.w[k] * src.px[(static_cast<std::size_t>(y) * src.width + t.first + k) * 4 + c];
                mid.px[(static_cast<std::size_t>(y) * w + x) * 4 + c] = clamp8(acc);
            }
    const auto vy = axis_taps(src.height, h);
    Image out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                double acc = 0;
                // Here first + k picks the row, where in the first pass it picked the column.
                const Taps& t = vy[y];
                for (std::size_t k = 0; k < t.w.size(); ++k)
                    acc += t.w[k] * mid.px[((t.first + k) * static_cast<std::size_t>(w) + x) * 4 + c];
                out.px[(static_cast<std::size_t>(y) * w + x) * 4 + c] = clamp8(acc);
            }
    return out;
}

}  // namespace

std::optional<Image> resize_premultiplied(const Image& img, int w, int h) {
    if (!valid(img) || w < 1 || h < 1 || w > 65535 || h > 65535) return std::nullopt;
    // Colour scaled by alpha, resampled; alpha resampled on its own; joined without dividing.
    Image pre = img;
    // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives (25600 + 127) / 255 =
    // 100. Fully transparent pixels turn black, so their hidden colour cannot bleed into their
    // neighbours.
    for (std::size_t i = 0; i < pre.px.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            pre.px[i + c] = static_cast<std::uint8_t>((img.px[i + c] * img.px[i + 3] + 127) / 255);
    Image colour = resample(pre, w, h);
    Image alpha = img;
    for (std::size_t i = 0; i < alpha.px.size(); i += 4)
        alpha.px[i] = alpha.px[i + 1] = alpha.px[i + 2] = img.px[i + 3];
    const Image a = resample(alpha, w, h);
    // The result stays premultiplied: white at alpha 128 comes out as 128 in all four channels.
    // Code that uses it must not multiply by alpha again.
    for (std::size_t i = 0; i < colour.px.size(); i += 4) colour.px[i + 3] = a.px[i];
    return colour;
}

std::optional<Image> cover_crop(const Image& img, int w, int h) {
    if (!valid(img) || w < 1 || h < 1) return std::nullopt;
    const std::int64_t sw = img.width, sh = img.height;
    std::int64_t cw = sw, ch = sh;
    // Compares the two aspect ratios without dividing. A wider source loses its sides, a taller
    // one its top and bottom: 400x300 cut for 100x100 gives cw = 300 and left = 50. The minimum of
    // 1 keeps a very thin picture from rounding to nothing.
    if (sw * h > sh * w)
        cw = std::max<std::int64_t>(1, sh * w / h);
    else
        ch = std::max<std::int64_t>(1, sw * h / w);
    const std::int64_t left = (sw - cw) / 2, top = (sh - ch) / 2;
    Image out{static_cast<int>(cw), static_cast<int>(ch), {}};
    out.px.reserve(static_cast<std::size_t>(cw * ch * 4));
    for (std::int64_t y = top; y < top + ch; ++y) {
        const auto* row = &img.px[static_cast<std::size_t>((y * sw + left) * 4)];
        out.px.insert(out.px.end(), row, row + cw * 4);
    }
    return out;
}

std::optional<std::string> encode_ix_fit(const Image& img, int w, int h, std::string_view fit,
                                         std::optional<std::size_t> cap) {
    // Just "cover" crops; another value scales the whole picture to w by h, whatever its
    // proportions.
    std::optional<Image> src = fit == "cover" ? cover_crop(img, w, h) : std::optional<Image>(img);
    if (!src) return std::nullopt;
    auto scaled = resize_premultiplied(*src, w, h);
    if (!scaled) return std::nullopt;
    auto out = encode_ix_image(*scaled);
    // Output over the cap counts as a failure; no smaller version is tried.
    if (!out || (cap && out->size() > *cap)) return std::nullopt;
    return out;
}

// ---------------------------------------------------------------- glyphs

namespace {

// A parsed style sheet, good for as long as the file's modification time equals `mtime`.
struct CssCache {
    fs::file_time_type mtime;
    std::map<std::string, std::uint32_t> map;
};

// Guards g_css_cache for a lookup or an insert, not while a file is read and parsed.
std::mutex g_css_mu;
std::map<fs::path, CssCache> g_css_cache;

std::map<std::string, std::uint32_t> parse_fa_css(const std::string& css) {
    std::map<std::string, std::uint32_t> out;
    // The icon font's style sheet is a few hundred KB; a larger file is not an icon font's.
    static constexpr std::size_t kMaxCss = 8 * 1024 * 1024;
    // Group 1 is the whole list of selectors and group 2 the hex digits, so each class named in a
    // shared rule gets the same code point.
    static const common::Pattern modern(
        R"(((?:\.fa-[a-z0-9-]+\s*,\s*)*\.fa-[a-z0-9-]+)\s*\{\s*--fa\s*:\s*["']\\([0-9a-fA-F]{1,6})["'])",
        kMaxCss);
    static const common::Pattern cls(R"(\.(fa-[a-z0-9-]+))", kMaxCss);
    for (const auto& m : modern.search_all(css)) {
        // The pattern lets through one to six hex digits, so stoul() has a number to read and it
        // fits in 32 bits.
        const auto cp = static_cast<std::uint32_t>(std::stoul(m.str(2), nullptr, 16));
        const std::string group = m.str(1);
        // try_emplace() keeps the first code point found for a class; later rules do not replace
        // it.
        for (const auto& c : cls.search_all(group)) out.try_emplace(c.str(1), cp);
    }
    if (!out.empty()) return out;
    // Style sheets that set `content` on a :before rule, tried when the first form finds nothing.
    // The group leaves out "fa-", which is put back below so that both forms give the same kind of
    // key.
    static const common::Pattern older(
        R"(\.fa-([a-z0-9-]+):before\s*\{\s*content\s*:\s*["']\\([0-9a-fA-F]{1,6})["'])", kMaxCss);
    for (const auto& m : older.search_all(css))
        out.try_emplace("fa-" + m.str(1), static_cast<std::uint32_t>(std::stoul(m.str(2), nullptr, 16)));
    return out;
}

std::vector<fs::path> search_bases() {
    // The program's own folder, the install root (the web console's static/ lives there),
    // then the current folder.
    std::vector<fs::path> bases;
    const std::string exe = runtime::executable_dir();
    if (!exe.empty()) bases.push_back(fs::path(exe).parent_path());
    bases.push_back(runtime::resolve_qiv_install_root());
    if (!exe.empty()) bases.push_back(fs::path(exe).parent_path().parent_path());
    std::error_code ec;
    // With `ec`, a current folder that is gone gives an empty path instead of an exception.
    bases.push_back(fs::current_path(ec));
    return bases;
}

std::optional<fs::path> find_asset(std::initializer_list<const char*> rels) {
    // The folder outranks the name: all names are tried in one base before the next, and the first
    // regular file wins.
    for (const auto& base : search_bases())
        for (const char* rel : rels) {
            std::error_code ec;
            if (fs::is_regular_file(base / rel, ec)) return base / rel;
        }
    return std::nullopt;
}

std::string normalise_class(const std::string& raw) {
    std::string cls = common::trim(raw);
    // A blank name asks for the icon that render_fa_glyph() also falls back on.
    if (cls.empty()) return "fa-circle";
    if (!cls.starts_with("fa-")) {
        const auto pos = cls.find_last_of(" \t");
        cls = "fa-" + (pos == std::string::npos ? cls : cls.substr(pos + 1));
    }
    return cls;
}

// Owns a FreeType library; `lib` stays null when the start fails, which draw() checks.
struct FtLibrary {
    FT_Library lib = nullptr;
    FtLibrary() { FT_Init_FreeType(&lib); }
    ~FtLibrary() { FT_Done_FreeType(lib); }
};

std::optional<Image> draw(const fs::path& font, std::uint32_t cp, int size, Rgba8 color) {
    // FreeType does not let threads use one library at the same time without a lock, so each
    // thread makes its own at its first glyph and frees it when it ends.
    thread_local FtLibrary ft;
    if (!ft.lib) return std::nullopt;
    FT_Face face = nullptr;
    if (FT_New_Face(ft.lib, font.c_str(), 0, &face)) return std::nullopt;
    std::optional<Image> out;
    // The glyph is set at 82 percent of the side, which leaves a margin: 64 gives 52. A side of 1
    // gives 0, and nothing is drawn.
    const int px = static_cast<int>(std::floor(size * 0.82));
    // Index 0 means the font has no such character. Taking it as a failure lets the caller try its
    // fallback instead of showing the font's empty box.
    const FT_UInt glyph = FT_Get_Char_Index(face, cp);
    if (px > 0 && glyph != 0 && !FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(px)) &&
        !FT_Load_Glyph(face, glyph, FT_LOAD_RENDER)) {
        const FT_Bitmap& bm = face->glyph->bitmap;
        // The loop below reads one coverage byte per pixel, which holds for this bitmap mode.
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
            Image img{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
            // Centred by the ink box.
            const int left = (size - static_cast<int>(bm.width)) / 2;
            const int top = (size - static_cast<int>(bm.rows)) / 2;
            for (int y = 0; y < static_cast<int>(bm.rows); ++y)
                for (int x = 0; x < static_cast<int>(bm.width); ++x) {
                    const int tx = left + x, ty = top + y;
                    // A glyph larger than the picture gives a negative left or top; what sticks
                    // out is cut off.
                    if (tx < 0 || ty < 0 || tx >= size || ty >= size) continue;
                    // `pitch` is the distance between rows in bytes, which can be more than the
                    // width.
                    const std::uint8_t cov = bm.buffer[y * bm.pitch + x];
                    if (!cov) continue;
                    auto* p = &img.px[(static_cast<std::size_t>(ty) * size + tx) * 4];
                    // Colour goes in at full strength and coverage into alpha, which is the form
                    // resize_premultiplied() starts from. Coverage 128 with an opaque colour gives
                    // alpha 128.
                    p[0] = color.r;
                    p[1] = color.g;
                    p[2] = color.b;
                    p[3] = static_cast<std::uint8_t>((cov * color.a + 127) / 255);
                }
            out = std::move(img);
        }
    }
    // The bitmap belongs to the face, so this comes after the pixels have been copied.
    FT_Done_Face(face);
    return out;
}

}  // namespace

std::map<std::string, std::uint32_t> load_fa_codepoints(const fs::path& css_path) {
    std::error_code ec;
    // Taken before the text is read: if the file changes in between, the entry holds the older
    // time and the next call parses again.
    const auto mtime = fs::last_write_time(css_path, ec);
    if (ec) return {};
    {
        std::lock_guard lk(g_css_mu);
        if (auto it = g_css_cache.find(css_path); it != g_css_cache.end() && it->second.mtime == mtime)
            return it->second.map;
    }
    // Done without the mutex, so a slow read does not hold up other threads. Two may parse the
    // same file at once; the later one replaces the entry.
    const auto text = common::read_file(css_path);
    if (!text) return {};
    auto map = parse_fa_css(*text);
    std::lock_guard lk(g_css_mu);
    g_css_cache[css_path] = {mtime, map};
    return map;
}

std::optional<Image> render_fa_glyph(const std::string& fa_class, int size, Rgba8 color,
                                     const std::optional<fs::path>& font_path,
                                     const std::optional<fs::path>& css_path) {
    // The upper limit also bounds the memory: 4096 by 4096 pixels of four bytes are 64 MiB.
    if (size < 1 || size > 4096) return std::nullopt;
    auto css = css_path ? css_path : find_asset({"static/css/all.min.css", "static/css/all.css"});
    if (!css) {
        common::log("⚠️ smartpanel_ix: FontAwesome CSS not found under any base dir (icons disabled)");
        return std::nullopt;
    }
    auto font = font_path ? font_path : find_asset({"static/webfonts/fa-solid-900.ttf"});
    if (!font) {
        common::log("⚠️ smartpanel_ix: fa-solid-900.ttf not found under any base dir (icons disabled)");
        return std::nullopt;
    }
    const auto codes = load_fa_codepoints(*css);
    const std::string cls = normalise_class(fa_class);
    if (auto it = codes.find(cls); it != codes.end())
        if (auto img = draw(*font, it->second, size, color)) return img;
    // Reached when the class is unknown, and also when the font could not draw its code point.
    if (auto it = codes.find("fa-circle"); it != codes.end()) return draw(*font, it->second, size, color);
    return std::nullopt;
}

std::string render_fa_ix(const std::string& fa_class, int size, std::size_t cap) {
    auto glyph = render_fa_glyph(fa_class, size);
    if (!glyph) return {};
    // The glyph already has this size, so the scaling step leaves its shape alone and just
    // multiplies the colour by alpha.
    auto ix = encode_ix_fit(*glyph, size, size, "contain", cap);
    // An empty string stands for failure. It cannot be mistaken for a result, as IX data has at
    // least its 8 header bytes.
    return ix ? *ix : std::string();
}

}  // namespace qiv::image::ix
