#pragma once
// ITU-T G.722 at 64 kbit/s: sub-band ADPCM on 16 kHz audio, bit-exact fixed point.
// One byte per pair of input samples: upper-band code in the two high bits, lower-band code in
// the six low bits (the RTP packing of RFC 3551, payload type 9).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::telephony {

namespace g722_detail {

// Adaptive predictor and scale factor of one sub-band.
struct Band {
    int s = 0;                // predicted signal
    int sp = 0;               // pole part of the prediction
    int sz = 0;               // zero part of the prediction
    std::array<int, 3> r{};   // reconstructed signal, newest first
    std::array<int, 3> a{};   // pole coefficients
    std::array<int, 3> ap{};  // updated pole coefficients
    std::array<int, 3> p{};   // partial reconstructed signal
    std::array<int, 7> d{};   // quantised differences
    std::array<int, 7> b{};   // zero coefficients
    std::array<int, 7> bp{};  // updated zero coefficients
    std::array<int, 7> sg{};  // signs
    int nb = 0;               // log scale factor
    int det = 0;              // quantiser step size
};

}  // namespace g722_detail

class G722Encoder {
public:
    G722Encoder();
    // 16-bit little-endian mono PCM at 16 kHz in; an odd last sample is ignored.
    std::string encode(std::string_view pcm16le);
    std::vector<std::uint8_t> encode(std::span<const std::int16_t> samples);

private:
    std::uint8_t encode_pair(int s0, int s1);
    std::array<int, 24> x_{};  // QMF history, oldest first
    g722_detail::Band low_, high_;
};

class G722Decoder {
public:
    G722Decoder();
    // G.722 bytes in; 16-bit little-endian mono PCM at 16 kHz out, two samples per byte.
    std::string decode(std::string_view data);
    std::vector<std::int16_t> decode(std::span<const std::uint8_t> data);

private:
    void decode_byte(std::uint8_t code, std::int16_t out[2]);
    std::array<int, 24> x_{};
    g722_detail::Band low_, high_;
};

// Whether calls may use G.722: the platform rule and the self-test, decided once per process.
bool g722_available();

// The platform rule alone. `env_value` is QIV_SIP_HD_AUDIO (nullopt when unset), `machine` the
// uname machine name.
bool g722_platform_allows(const std::optional<std::string>& env_value, std::string_view machine);

// Encodes and decodes 0.1 s of a 1 kHz tone and checks sizes and energy.
bool g722_self_test();

}  // namespace qiv::telephony
