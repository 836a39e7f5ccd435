#pragma once
// JPEG encoding of raw pixels (libjpeg stays inside the .cpp).
#include <optional>
#include <string>

namespace qiv::image {

// `channels` 1 (grey) or 3 (RGB), rows top to bottom, `quality` 1..100; nothing when libjpeg
// refuses the input.
std::optional<std::string> encode_jpeg(const unsigned char* pixels, int width, int height, int channels,
                                       int quality);

}  // namespace qiv::image
