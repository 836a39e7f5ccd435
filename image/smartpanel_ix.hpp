#pragma once
// Pictures for the smart panels and the music covers: decoding (one decoder, one pixel limit),
// resizing, glyph rendering and the indexed-colour "IX" payload every picture reaches a panel in.
// Every function returns empty on failure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::image::ix {

constexpr std::size_t IX_MODE_ICON_CAP = 7168;
constexpr std::size_t IX_WEATHER_ICON_CAP = 20736;
constexpr std::size_t IX_ALBUM_ART_CAP = 41136;
constexpr std::size_t IX_BACKGROUND_CAP = 231680;

// Decoding refuses larger pictures before reading their pixels.
constexpr std::uint64_t kMaxDecodePixels = 40'000'000;

// 8-bit RGBA, rows top to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> px;  // width * height * 4
};

struct Palette {
    std::array<std::uint8_t, 1024> bgra{};  // 256 entries of blue, green, red, alpha
    std::vector<std::uint8_t> indices;
};

bool available();

// PNG, JPEG, WebP, BMP or GIF (first frame). `error` gets the reason on failure.
std::optional<Image> decode_image(std::string_view bytes, std::string* error = nullptr);

std::optional<Palette> build_indexed_palette(const Image& img);
std::optional<std::string> encode_ix_image(const Image& img);
// Lanczos (a = 3) on premultiplied colour and on alpha apart; colour is not divided back.
std::optional<Image> resize_premultiplied(const Image& img, int w, int h);
// Centre crop to the aspect ratio of w x h (no scaling).
std::optional<Image> cover_crop(const Image& img, int w, int h);
// fit "cover" crops first; anything else stretches. A result longer than `cap` gives empty.
std::optional<std::string> encode_ix_fit(const Image& img, int w, int h, std::string_view fit = "contain",
                                         std::optional<std::size_t> cap = std::nullopt);

// {class name: code point} from a style sheet of either form; cached by modification time.
std::map<std::string, std::uint32_t> load_fa_codepoints(const std::filesystem::path& css_path);

struct Rgba8 {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

// A size x size glyph; unknown classes fall back to "fa-circle". Without explicit paths the
// style sheet and font are looked up under the module's bases (see fa_search_bases).
std::optional<Image> render_fa_glyph(const std::string& fa_class, int size, Rgba8 color = {},
                                     const std::optional<std::filesystem::path>& font_path = std::nullopt,
                                     const std::optional<std::filesystem::path>& css_path = std::nullopt);

// The glyph encoded as a size x size IX image under `cap`; empty on failure.
std::string render_fa_ix(const std::string& fa_class, int size, std::size_t cap);

}  // namespace qiv::image::ix
