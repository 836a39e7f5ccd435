#pragma once
// ITU-T G.711 mu-law (RTP payload type 0).
#include <cstdint>

namespace qiv::telephony {

std::uint8_t ulaw_encode(std::int16_t sample);
std::int16_t ulaw_decode(std::uint8_t code);

}  // namespace qiv::telephony
