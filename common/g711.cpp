/*
 * Converts between 16-bit samples and 8-bit G.711 codes by arithmetic alone, without tables. Both
 * laws store a sign, a 3-bit segment and 4 bits of detail, so steps widen as samples grow, and the
 * decoders return the middle of a step.
 */
#include "common/g711.hpp"

namespace qiv::common {

namespace {
constexpr int kBias = 0x84;
constexpr int kClip = 32635;
}  // namespace

std::uint8_t ulaw_encode(std::int16_t sample) {
    int s = sample;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0) s = -s;
    // 32635 plus the bias of 132 is 32767, so the sum stays within 15 bits.
    if (s > kClip) s = kClip;
    s += kBias;
    int exponent = 7;
    // Finds the highest set bit, which the bias puts at bit 7 or above. Sample 1000 becomes 1132,
    // whose top bit 10 gives exponent 3 and mantissa 1; decoding returns 988.
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (s >> (exponent + 3)) & 0x0f;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

std::int16_t ulaw_decode(std::uint8_t code) {
    const int u = ~code & 0xff;
    const int exponent = (u >> 4) & 0x07;
    const int mantissa = u & 0x0f;
    const int magnitude = (((mantissa << 3) + kBias) << exponent) - kBias;
    return static_cast<std::int16_t>((u & 0x80) ? -magnitude : magnitude);
}

std::uint8_t alaw_encode(std::int16_t sample) {
    int s = sample >> 3;  // 13-bit magnitude range
    int sign = 0x80;
    if (s < 0) {
        // Maps -1..-4096 onto 0..4095, so the lowest sample needs no clipping.
        s = -s - 1;
        sign = 0;
    }
    int code = 0;
    if (s < 32) {
        code = s >> 1;
    } else {
        // For s = 100 the limit 64 is passed but 128 is not: segment 2, m = 25 & 15 = 9.
        int segment = 1;
        while (segment < 7 && s >= (64 << (segment - 1))) ++segment;
        const int m = (s >> segment) & 0x0f;
        code = (segment << 4) | m;
    }
    return static_cast<std::uint8_t>((sign | code) ^ 0x55);
}

std::int16_t alaw_decode(std::uint8_t code) {
    const int a = code ^ 0x55;
    const int segment = (a >> 4) & 0x07;
    int t = (a & 0x0f) << 4;
    // Above segment 0 a leading one is implied (0x100); the 8 is half a step.
    t += segment == 0 ? 8 : 0x108;
    if (segment > 1) t <<= segment - 1;
    return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

}  // namespace qiv::common
