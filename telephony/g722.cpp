/*
 * Turns 16 kHz 16-bit PCM into G.722, one byte for two samples, and back. A filter pair splits the
 * signal into a lower and an upper band, and each band codes only the difference from its own
 * prediction. Encoder and decoder run the same adapt_scale() and predict() steps on the same
 * coarse differences, so their states stay in step with nothing sent but the codes. That state
 * carries over between calls, so each stream needs its own object and its data in order.
 * g722_available() decides once per process whether the codec may be used.
 */
#include "telephony/g722.hpp"

#include "common/env.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sys/utsname.h>

namespace qiv::telephony {

using g722_detail::Band;

namespace {

// The coefficients sum to 4096, which fixes the shifts used later. A steady input of 1000 gives
// two sums of 4,096,000; the encoder's shift by 14 makes the lower band 500, and the decoder's
// shift by 11 brings 500 back to 1000.
constexpr std::array<int, 12> kQmf = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

// Lower-band quantiser decision levels and code words.
constexpr std::array<int, 30> kQ6 = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,
                                     422,  473,  530,  587,  650,  714,  786,  858,  940,  1023,
                                     1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919};
// Code words for negative differences, with kIlp holding those for the rest. Entry 0 is not
// reached, because the level search starts at 1.
constexpr std::array<int, 31> kIln = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                      18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4};
constexpr std::array<int, 31> kIlp = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                      46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32};
// Inverse quantisers: 4-bit (predictor path) and 6-bit (decoder output) lower band, 2-bit upper.
constexpr std::array<int, 16> kQm4 = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                                      20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr std::array<int, 64> kQm6 = {
    -136,  -136,  -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280, -11192, -10232,
    -9360, -8576, -7856, -7192, -6576,  -6000,  -5456,  -4944,  -4464,  -4008,  -3576,  -3168,  -2776,
    -2400, -2032, -1688, -1360, -1040,  -728,   24808,  21904,  19008,  16704,  14984,  13512,  12280,
    11192, 10232, 9360,  8576,  7856,   7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,
    3168,  2776,  2400,  2032,  1688,   1360,   1040,   728,    432,    136,    -432,   -136};
constexpr std::array<int, 4> kQm2 = {-7408, -1616, 7408, 1616};
// Scale-factor adaptation.
constexpr std::array<int, 16> kRl42 = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr std::array<int, 8> kWl = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr std::array<int, 4> kRh2 = {2, 1, 2, 1};
// Indexed by 1 or 2 through kRh2: the inner level shrinks the upper band's step and the outer one
// enlarges it.
constexpr std::array<int, 3> kWh = {0, -214, 798};
constexpr std::array<int, 3> kIhn = {0, 1, 0};
constexpr std::array<int, 3> kIhp = {0, 3, 2};
// One octave in 32 steps, from 2048 to just under 4096. The higher bits of nb choose the octave by
// shifting.
constexpr std::array<int, 32> kIlb = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                                      2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                                      3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

constexpr int sat16(int v) {
    return std::clamp(v, -32768, 32767);
}
constexpr int sat15(int v) {
    return std::clamp(v, -16384, 16383);
}

// Logarithmic scale factor (LOGSCL/LOGSCH) followed by the step size (SCALEL/SCALEH).
void adapt_scale(Band& band, int weight, int nb_max, int shift_base) {
    // The factor 127/128 lets old adaptation fade, so the effect of a lost or damaged byte dies
    // away with time.
    int nb = ((band.nb * 127) >> 7) + weight;
    band.nb = std::clamp(nb, 0, nb_max);
    const int idx = (band.nb >> 6) & 31;
    const int shift = shift_base - (band.nb >> 11);
    // With nb = 0 the lower band gets (2048 >> 8) << 2 = 32, and each 2048 added to nb doubles
    // that. At the upper limit the shift becomes -1, hence the left-shift branch.
    const int wd = shift < 0 ? (kIlb[idx] << -shift) : (kIlb[idx] >> shift);
    band.det = wd << 2;
}

void adapt_low(Band& band, int ril) {
    adapt_scale(band, kWl[kRl42[ril]], 18432, 8);
}
void adapt_high(Band& band, int ihigh) {
    adapt_scale(band, kWh[kRh2[ihigh]], 22528, 10);
}

// Reconstruction, pole-zero predictor update and the next prediction (block 4).
void predict(Band& s, int dx) {
    // r is the rebuilt signal, and p is the same without the pole part of the prediction. All
    // arithmetic here must stay exact, since any rounding difference makes the two ends drift
    // apart.
    s.d[0] = dx;
    s.r[0] = sat16(s.s + dx);
    s.p[0] = sat16(s.sz + dx);

    // Second pole coefficient.
    for (int i = 0; i < 3; ++i) s.sg[i] = s.p[i] >> 15;
    int wd1 = sat16(s.a[1] * 4);
    int wd2 = (s.sg[0] == s.sg[1]) ? -wd1 : wd1;
    // Negating -32768 gives 32768, one more than 16 bits can hold.
    wd2 = std::min(wd2, 32767);
    int wd3 = (wd2 >> 7) + ((s.sg[0] == s.sg[2]) ? 128 : -128);
    wd3 += (s.a[2] * 32512) >> 15;
    // Coefficients are in units of 1/16384, so this limits the second pole to 0.75 either way.
    s.ap[2] = std::clamp(wd3, -12288, 12288);

    // First pole coefficient, bounded by the second.
    s.sg[0] = s.p[0] >> 15;
    s.sg[1] = s.p[1] >> 15;
    wd1 = (s.sg[0] == s.sg[1]) ? 192 : -192;
    wd2 = (s.a[1] * 32640) >> 15;
    s.ap[1] = sat16(wd1 + wd2);
    // Keeps the predictor stable by limiting the first pole to 0.9375 minus the second. The bound
    // cannot go negative: with the second at its maximum of 12288 it is still 3072.
    wd3 = sat16(15360 - s.ap[2]);
    s.ap[1] = std::clamp(s.ap[1], -wd3, wd3);

    // Zero coefficients.
    wd1 = (dx == 0) ? 0 : 128;
    s.sg[0] = dx >> 15;
    for (int i = 1; i < 7; ++i) {
        s.sg[i] = s.d[i] >> 15;
        wd2 = (s.sg[i] == s.sg[0]) ? wd1 : -wd1;
        wd3 = (s.b[i] * 32640) >> 15;
        s.bp[i] = sat16(wd2 + wd3);
    }

    // Delays.
    for (int i = 6; i > 0; --i) {
        s.d[i] = s.d[i - 1];
        s.b[i] = s.bp[i];
    }
    for (int i = 2; i > 0; --i) {
        s.r[i] = s.r[i - 1];
        s.p[i] = s.p[i - 1];
        s.a[i] = s.ap[i];
    }

    // Pole and zero predictions.
    wd1 = (s.a[1] * sat16(s.r[1] + s.r[1])) >> 15;
    wd2 = (s.a[2] * sat16(s.r[2] + s.r[2])) >> 15;
    s.sp = sat16(wd1 + wd2);
    int sz = 0;
    // Each product is shifted before it is added. Shifting the total instead would round
    // differently and break agreement with other G.722 implementations.
    for (int i = 6; i > 0; --i) sz += (s.b[i] * sat16(s.d[i] + s.d[i])) >> 15;
    s.sz = sat16(sz);
    // This prediction is for the next sample; both coders read it before they call predict()
    // again.
    s.s = sat16(s.sp + s.sz);
}

void init_bands(Band& low, Band& high) {
    low = Band{};
    high = Band{};
    // Step sizes that match nb = 0 in each band.
    low.det = 32;
    high.det = 8;
}

// Shifts two values into the QMF history and returns the two filter sums (A over the even
// positions, B over the odd ones with the coefficients reversed).
std::pair<int, int> qmf(std::array<int, 24>& x, int v0, int v1) {
    // The history is stored oldest first. The ranges overlap, which std::copy allows because the
    // destination starts before the source.
    std::copy(x.begin() + 2, x.end(), x.begin());
    x[22] = v0;
    x[23] = v1;
    int a = 0;
    int b = 0;
    for (int i = 0; i < 12; ++i) {
        a += x[2 * i] * kQmf[i];
        b += x[2 * i + 1] * kQmf[11 - i];
    }
    return {a, b};
}

}  // namespace

G722Encoder::G722Encoder() {
    init_bands(low_, high_);
}

// On a fresh encoder, two zero samples give lower code 58 and upper code 3, packed as 0xFA.
std::uint8_t G722Encoder::encode_pair(int s0, int s1) {
    const auto [a, b] = qmf(x_, s0, s1);
    const int xlow = sat15((b + a) >> 14);
    const int xhigh = sat15((b - a) >> 14);

    // Lower band: 6-bit quantiser; the predictor follows the 4-bit reconstruction.
    const int el = sat16(xlow - low_.s);
    // Negative differences use -(el + 1), so -1 falls in the same first interval as 0.
    const int wd = el >= 0 ? el : -(el + 1);
    // The levels scale with the current step size. If none exceeds the magnitude, i ends at 30,
    // the last entry of both code tables.
    std::size_t i = 1;
    for (; i < kQ6.size(); ++i) {
        if (wd < ((kQ6[i] * low_.det) >> 12)) break;
    }
    const int ilow = el < 0 ? kIln[i] : kIlp[i];
    const int ril = ilow >> 2;
    // This must come before adapt_low(), which replaces the step size the decoder also uses for
    // this code.
    const int dlow = (low_.det * kQm4[ril]) >> 15;
    adapt_low(low_, ril);
    predict(low_, dlow);

    // Upper band: 2-bit quantiser.
    const int eh = sat16(xhigh - high_.s);
    const int wdh = eh >= 0 ? eh : -(eh + 1);
    const int mih = wdh >= ((564 * high_.det) >> 12) ? 2 : 1;
    const int ihigh = eh < 0 ? kIhn[mih] : kIhp[mih];
    const int dhigh = (high_.det * kQm2[ihigh]) >> 15;
    adapt_high(high_, ihigh);
    predict(high_, dhigh);

    return static_cast<std::uint8_t>((ihigh << 6) | ilow);
}

std::vector<std::uint8_t> G722Encoder::encode(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out;
    out.reserve(samples.size() / 2);
    // Writing the test as j + 1 avoids unsigned wrap-around on empty input. An odd last sample is
    // dropped, so 5 samples give 2 bytes.
    for (std::size_t j = 0; j + 1 < samples.size(); j += 2)
        out.push_back(encode_pair(samples[j], samples[j + 1]));
    return out;
}

// Reads samples low byte first whatever the machine's byte order. Up to three trailing bytes are
// ignored, so 10 bytes give 2 codes.
std::string G722Encoder::encode(std::string_view pcm16le) {
    const std::size_t pairs = pcm16le.size() / 4;
    std::string out(pairs, '\0');
    const auto* p = reinterpret_cast<const std::uint8_t*>(pcm16le.data());
    for (std::size_t j = 0; j < pairs; ++j, p += 4) {
        const auto s0 = static_cast<std::int16_t>(p[0] | (p[1] << 8));
        const auto s1 = static_cast<std::int16_t>(p[2] | (p[3] << 8));
        out[j] = static_cast<char>(encode_pair(s0, s1));
    }
    return out;
}

G722Decoder::G722Decoder() {
    init_bands(low_, high_);
}

void G722Decoder::decode_byte(std::uint8_t code, std::int16_t out[2]) {
    const int ilow = code & 0x3f;
    const int ihigh = (code >> 6) & 0x03;

    // Lower band: output from the 6-bit inverse quantiser, adaptation from the 4-bit one.
    const int rlow = sat15(low_.s + ((low_.det * kQm6[ilow]) >> 15));
    const int ril = ilow >> 2;
    const int dlowt = (low_.det * kQm4[ril]) >> 15;
    adapt_low(low_, ril);
    predict(low_, dlowt);

    const int dhigh = (high_.det * kQm2[ihigh]) >> 15;
    const int rhigh = sat15(dhigh + high_.s);
    adapt_high(high_, ihigh);
    predict(high_, dhigh);

    // The sum and difference of the bands undo the encoder's split. The B sum yields the earlier
    // of the two samples.
    const auto [a, b] = qmf(x_, rlow + rhigh, rlow - rhigh);
    out[0] = static_cast<std::int16_t>(sat16(b >> 11));
    out[1] = static_cast<std::int16_t>(sat16(a >> 11));
}

std::vector<std::int16_t> G722Decoder::decode(std::span<const std::uint8_t> data) {
    std::vector<std::int16_t> out(data.size() * 2);
    for (std::size_t j = 0; j < data.size(); ++j) decode_byte(data[j], &out[2 * j]);
    return out;
}

std::string G722Decoder::decode(std::string_view data) {
    std::string out(data.size() * 4, '\0');
    for (std::size_t j = 0; j < data.size(); ++j) {
        std::int16_t pcm[2];
        decode_byte(static_cast<std::uint8_t>(data[j]), pcm);
        for (int k = 0; k < 2; ++k) {
            // Going through an unsigned value splits negative samples into plain bytes, low byte
            // first.
            const auto u = static_cast<std::uint16_t>(pcm[k]);
            out[4 * j + 2 * k] = static_cast<char>(u & 0xff);
            out[4 * j + 2 * k + 1] = static_cast<char>(u >> 8);
        }
    }
    return out;
}

// Unset and blank differ: an unset variable leaves the choice to the machine type, while a blank
// one switches the codec off.
bool g722_platform_allows(const std::optional<std::string>& env_value, std::string_view machine) {
    if (env_value) {
        const std::string v = common::trim(*env_value);
        // Blank or one of the project's false words turns the codec off; anything else forces it on.
        return !v.empty() && common::parse_flag(v) != std::optional<bool>(false);
    }
    const std::string m = common::to_lower(machine);
    // The codec runs in software on every sample: too heavy for the ARM boards.
    return m == "x86_64" || m == "amd64";
}

// Sends 0.1 seconds of a 1 kHz tone through both coders. Energy is compared instead of samples
// because the filters delay the output.
bool g722_self_test() {
    constexpr int kSamples = 1600;
    std::vector<std::int16_t> tone(kSamples);
    double in_energy = 0;
    for (int n = 0; n < kSamples; ++n) {
        tone[n] = static_cast<std::int16_t>(16383.5 * std::sin(2.0 * M_PI * 1000.0 * n / 16000.0));
        in_energy += static_cast<double>(tone[n]) * tone[n];
    }
    G722Encoder enc;
    G722Decoder dec;
    const auto coded = enc.encode(tone);
    const auto decoded = dec.decode(coded);
    if (coded.size() != 800 || decoded.size() * 2 != 3200) return false;
    double out_energy = 0;
    for (const auto s : decoded) out_energy += static_cast<double>(s) * s;
    const double in_ms = in_energy / kSamples;
    const double out_ms = out_energy / static_cast<double>(decoded.size());
    if (out_ms < 1000000.0 || in_ms <= 0) return false;
    const double ratio = out_ms / in_ms;
    // Accepts a level change of about 7 dB either way.
    return ratio >= 0.2 && ratio <= 5.0;
}

bool g722_available() {
    // The static initialiser runs once, even with several threads calling, so later changes to the
    // environment variable have no effect. The self-test runs only if the platform check passes.
    static const bool available = [] {
        try {
            utsname u{};
            const std::string machine = uname(&u) == 0 ? u.machine : "";
            return g722_platform_allows(common::env_get("QIV_SIP_HD_AUDIO"), machine) && g722_self_test();
        } catch (...) {
            return false;
        }
    }();
    return available;
}

}  // namespace qiv::telephony
