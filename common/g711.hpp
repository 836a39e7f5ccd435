#pragma once
// ITU-T G.711 mu-law (RTP payload type 0) and A-law (payload type 8).
#include <cstdint>

namespace qiv::common {

std::uint8_t ulaw_encode(std::int16_t sample);
std::int16_t ulaw_decode(std::uint8_t code);
std::uint8_t alaw_encode(std::int16_t sample);
std::int16_t alaw_decode(std::uint8_t code);

}  // namespace qiv::common
