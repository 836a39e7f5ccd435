#pragma once
// A plain picture with a few centred lines of text in a small built-in bitmap font, for the
// stills that stand in for a picture that could not be had.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qiv::image {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

struct TextCard {
    int width = 320;
    int height = 240;
    Rgb background;
    Rgb ink{255, 255, 255};
    std::vector<std::string> lines;
    // The middle of the text block.
    int center_x = 160;
    int center_y = 120;
    int scale = 2;  // font pixels per picture pixel
};

// The card as a JPEG. The font has printable ASCII only: any other character shows as "?".
// Nothing when the size is not sensible or the encoder fails.
std::optional<std::string> text_card_jpeg(const TextCard& card, int quality = 85);

}  // namespace qiv::image
