/*
 * Draws lines of text on a flat background and returns the picture as a JPEG. The text is reduced
 * to what the font can show, stb_easy_font turns each line into rectangles, and these are painted
 * into an RGB buffer that goes to the encoder. Lines are centred one by one, and the block as a
 * whole is centred vertically.
 */
#include "image/text_card.hpp"

#include <algorithm>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_easy_font.h>
#pragma GCC diagnostic pop

#include "image/jpeg_writer.hpp"

namespace qiv::image {

namespace {

// Bounds the pixel buffer: 4096 x 4096 x 3 is about 50 MB.
constexpr int kMaxSide = 4096;
constexpr int kLineAdvance = 12;  // the font's own line step

// Printable ASCII as it is; each other UTF-8 character (lead byte and its continuations) as "?".
std::string font_text(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // Control characters, newline and tab included, also become "?", so an entry stays one
        // row.
        if (c >= 32 && c < 127)
            out += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80)
            out += '?';
    }
    return out;
}

struct Vertex {
    float x, y, z;
    unsigned char color[4];
};

void fill_rect(std::vector<unsigned char>& px, int width, int height, int x0, int y0, int x1, int y1,
               Rgb ink) {
    // The far edges are exclusive. Clamping cuts off text that runs over the card, so the index
    // below stays inside the buffer.
    x0 = std::clamp(x0, 0, width);
    x1 = std::clamp(x1, 0, width);
    y0 = std::clamp(y0, 0, height);
    y1 = std::clamp(y1, 0, height);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            auto* p = &px[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = ink.r;
            p[1] = ink.g;
            p[2] = ink.b;
        }
    }
}

}  // namespace

std::optional<std::string> text_card_jpeg(const TextCard& card, int quality) {
    if (card.width <= 0 || card.height <= 0 || card.width > kMaxSide || card.height > kMaxSide)
        return std::nullopt;
    const int scale = std::clamp(card.scale, 1, 16);
    std::vector<unsigned char> px(static_cast<std::size_t>(card.width) * card.height * 3);
    for (std::size_t i = 0; i < px.size(); i += 3) {
        px[i] = card.background.r;
        px[i + 1] = card.background.g;
        px[i + 2] = card.background.b;
    }
    // Three lines at scale 2 make 3 * 12 * 2 = 72 pixels; with center_y 120 the first line starts
    // at 84.
    const int block = static_cast<int>(card.lines.size()) * kLineAdvance * scale;
    int top = card.center_y - block / 2;
    std::vector<Vertex> quads(4 * 1000);
    for (const auto& line : card.lines) {
        std::string text = font_text(line);
        const int text_width = stb_easy_font_width(text.data()) * scale;
        const int left = card.center_x - text_width / 2;
        // The font writes 16-byte vertices, which Vertex must match, and stops when the buffer is
        // full.
        const int count = stb_easy_font_print(0, 0, text.data(), nullptr, quads.data(),
                                              static_cast<int>(quads.size() * sizeof(Vertex)));
        for (int q = 0; q < count; ++q) {
            // Corners 0 and 2 of a quad are its top left and bottom right.
            const Vertex& a = quads[4 * q];
            const Vertex& c = quads[4 * q + 2];
            fill_rect(px, card.width, card.height, left + static_cast<int>(a.x) * scale,
                      top + static_cast<int>(a.y) * scale, left + static_cast<int>(c.x) * scale,
                      top + static_cast<int>(c.y) * scale, card.ink);
        }
        top += kLineAdvance * scale;
    }
    return encode_jpeg(px.data(), card.width, card.height, 3, quality);
}

}  // namespace qiv::image
