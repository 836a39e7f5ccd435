/*
 * Runs the G.722 encoder and decoder next to spandsp on the same input and compares the results.
 * Generated signals are encoded by both sides, and spandsp's bytes are then decoded by both, so an
 * encoder mismatch cannot show up as a decoder fault. Random bytes give the decoder streams that
 * an encoder need not produce. The rest covers the string interface, the rule that allows the
 * codec on a machine, and the cached answer on availability. Codec objects carry adaptive state
 * between calls, so two outputs are comparable when both sides start fresh and see the same data
 * in the same order.
 */
#include "telephony/g722.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

extern "C" {
#include <spandsp.h>
}

using namespace qiv::telephony;

namespace {

// The cast drops the fraction, so amp must stay within the 16-bit range. At 1000 Hz and rate 16000
// a period is 16 samples: i = 4 gives sin = 1, and amp 16383.5 becomes 16383.
std::vector<std::int16_t> tone(int n, double hz, double amp, int rate = 16000) {
    std::vector<std::int16_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(amp * std::sin(2 * M_PI * hz * i / rate));
    return v;
}

// Signals that exercise every quantiser level, the predictor limits and the scale-factor range.
std::vector<std::pair<std::string, std::vector<std::int16_t>>> reference_signals() {
    std::vector<std::pair<std::string, std::vector<std::int16_t>>> out;
    out.emplace_back("silence", std::vector<std::int16_t>(3200, 0));
    out.emplace_back("tone 1 kHz", tone(16000, 1000, 16383.5));
    out.emplace_back("tone 6 kHz upper band", tone(16000, 6000, 12000));
    std::vector<std::int16_t> sweep(32000);
    for (int i = 0; i < 32000; ++i) {
        // The phase is f * i, halved on the next line, so the heard frequency is the derivative of
        // that product and not f itself. It rises from 25 Hz at the start to about 7925 Hz after
        // two seconds, just under the 8 kHz limit.
        const double f = 50 + 7900.0 * i / 32000;
        sweep[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * f * i / 16000 * 0.5));
    }
    out.emplace_back("sweep", sweep);
    // The fixed seed makes runs repeatable. The full-scale noise below draws from the same
    // generator, so a change to the number of draws here changes that signal too.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<std::int16_t> speechlike(32000);
    for (int i = 0; i < 32000; ++i) {
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * i / 16000.0);  // syllable-rate bursts
        // Converting a double outside the 16-bit range is undefined, and a normal distribution has
        // no bound, hence the clamp.
        speechlike[i] = static_cast<std::int16_t>(std::clamp(env * noise(rng), -32768.0, 32767.0));
    }
    out.emplace_back("noise bursts", speechlike);
    std::vector<std::int16_t> steps(8000);
    // Forty samples at 16 kHz last 2.5 ms, so a low and a high half make one 5 ms period, which is
    // 200 Hz.
    for (int i = 0; i < 8000; ++i) steps[i] = ((i / 40) % 2) ? 12000 : -12000;  // abrupt edges
    out.emplace_back("square 200 Hz", steps);
    std::vector<std::int16_t> full(32000);
    for (auto& v : full) v = static_cast<std::int16_t>(rng());  // full-scale white noise
    out.emplace_back("full-scale noise", full);
    return out;
}

std::vector<std::uint8_t> spandsp_encode(const std::vector<std::int16_t>& pcm) {
    // A null state makes spandsp allocate one, which the matching free call releases. Options 0
    // mean 16 kHz samples and one code per byte.
    g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
    std::vector<std::uint8_t> out(pcm.size() / 2);
    const int n = g722_encode(s, out.data(), pcm.data(), static_cast<int>(pcm.size()));
    g722_encode_free(s);
    // The buffer was sized for one byte per two samples; the count spandsp returns decides the
    // final length.
    out.resize(n);
    return out;
}

std::vector<std::int16_t> spandsp_decode(const std::vector<std::uint8_t>& data) {
    g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
    std::vector<std::int16_t> out(data.size() * 2);
    const int n = g722_decode(s, out.data(), data.data(), static_cast<int>(data.size()));
    g722_decode_free(s);
    out.resize(n);
    return out;
}

// Decodes `data` in 20 ms frames and compares with the reference. Where the output passes full
// scale the reference wraps its output filter around while ours saturates, as the standard
// says; every other sample must be equal. Returns how many samples differed.
int expect_decodes_like_reference(const std::vector<std::uint8_t>& data) {
    G722Decoder dec;
    std::vector<std::int16_t> ours;
    for (std::size_t off = 0; off < data.size(); off += 160) {
        const auto n = std::min<std::size_t>(160, data.size() - off);
        const auto part = dec.decode(std::span(data).subspan(off, n));
        ours.insert(ours.end(), part.begin(), part.end());
    }
    const auto ref = spandsp_decode(data);
    // An ASSERT cannot be used in a function that returns a value, so the loop is bounded by the
    // shorter length to stay in range after a mismatch.
    EXPECT_EQ(ours.size(), ref.size());
    int differ = 0;
    for (std::size_t i = 0; i < std::min(ours.size(), ref.size()); ++i) {
        if (ours[i] == ref[i]) continue;
        ++differ;
        EXPECT_TRUE(ours[i] == 32767 || ours[i] == -32768)
            << "sample " << i << ": " << ours[i] << " vs " << ref[i];
        // A wrapped value has the opposite sign of the saturated one: 33000 wraps to -32536 where
        // saturation gives 32767. Equal signs would mean a real decoding difference.
        EXPECT_NE(ours[i] < 0, ref[i] < 0)
            << "sample " << i << ": reference " << ref[i] << " is no wrapped overflow";
    }
    return differ;
}

}  // namespace

// The codec must interoperate with every other G.722 implementation sample for sample.
TEST(G722, MatchesIndependentReferenceBitForBit) {
    for (const auto& [name, pcm] : reference_signals()) {
        SCOPED_TRACE(name);
        G722Encoder enc;
        // Fed in 20 ms frames: state must carry across calls.
        std::vector<std::uint8_t> ours;
        for (std::size_t off = 0; off < pcm.size(); off += 320) {
            const auto n = std::min<std::size_t>(320, pcm.size() - off);
            const auto part = enc.encode(std::span(pcm).subspan(off, n));
            ours.insert(ours.end(), part.begin(), part.end());
        }
        const auto ref = spandsp_encode(pcm);
        ASSERT_EQ(ours.size(), ref.size());
        EXPECT_EQ(ours, ref);

        // Decode the reference's bytes so both decoders see the same stream.
        const int differ = expect_decodes_like_reference(ref);
        // This signal may push the decoder past full scale, where differences are allowed; the
        // helper has already checked that they are overflows.
        if (name != "full-scale noise") {
            EXPECT_EQ(differ, 0);
        }
    }
}

// Random bytes drive the predictors to their limits and the output past full scale.
TEST(G722, DecoderMatchesReferenceOnArbitraryBytes) {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> data(16000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const int differ = expect_decodes_like_reference(data);
    EXPECT_GT(differ, 0) << "no overflow reached: the test lost its point";
    // 16000 bytes decode to 32000 samples, so the limit of 1600 lets fewer than 5% of them differ.
    EXPECT_LT(differ, static_cast<int>(data.size()) / 10);
}

TEST(G722, FrameSizesAndByteInterface) {
    G722Encoder enc;
    G722Decoder dec;
    const std::string silence(640, '\0');
    const std::string coded = enc.encode(std::string_view(silence));
    ASSERT_EQ(coded.size(), 160u);
    EXPECT_EQ(dec.decode(std::string_view(coded)).size(), 640u);

    // The length is given because the literal contains zero bytes. This call and the next share
    // one encoder: had the lone sample been kept, 1 + 3 samples would give two codes, not one.
    EXPECT_EQ(enc.encode(std::string_view("\x01\x00", 2)).size(), 0u);                  // one sample: nothing
    EXPECT_EQ(enc.encode(std::string_view("\x01\x00\x02\x00\x03\x00", 6)).size(), 1u);  // odd tail ignored
    EXPECT_TRUE(dec.decode(std::string_view()).empty());

    // The byte interface is little-endian PCM and agrees with the sample interface.
    const auto pcm = tone(320, 1000, 20000);
    std::string bytes;
    for (auto s : pcm) {
        // Going through uint16_t keeps the shift free of sign bits: -2 is 0xfffe and becomes the
        // bytes fe, ff.
        bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xff));
        bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
    }
    // New codecs on both sides, because enc and dec have adapted to the calls above and would not
    // match a fresh one.
    G722Encoder a, b;
    const std::string via_bytes = a.encode(std::string_view(bytes));
    const auto via_samples = b.encode(std::span<const std::int16_t>(pcm));
    EXPECT_EQ(via_bytes, std::string(via_samples.begin(), via_samples.end()));
    G722Decoder c, d;
    const std::string pcm_bytes = c.decode(std::string_view(via_bytes));
    const auto pcm_samples = d.decode(std::span<const std::uint8_t>(via_samples));
    ASSERT_EQ(pcm_bytes.size(), pcm_samples.size() * 2);
    EXPECT_EQ(std::memcmp(pcm_bytes.data(), pcm_samples.data(), pcm_bytes.size()), 0);
}

// An unset variable leaves the choice to the machine name. A set one overrides it both ways: no,
// 0, off, false and blank text refuse even x86_64, whatever the case or outer spaces, and other
// text allows even ARM.
TEST(G722, PlatformRule) {
    struct Case {
        std::optional<std::string> env;
        const char* machine;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, "x86_64", true},  {std::nullopt, "AMD64", true}, {std::nullopt, "aarch64", false},
        {std::nullopt, "armv7l", false}, {"1", "aarch64", true},        {"yes", "armv7l", true},
        {"no", "x86_64", false},         {"0", "x86_64", false},        {" ", "x86_64", false},
        {"", "x86_64", false},           {"off", "x86_64", false},      {"FALSE", "x86_64", false},
        {" Off ", "x86_64", false},      {"whatever", "aarch64", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env.value_or("<unset>")) + " / " + c.machine);
        EXPECT_EQ(g722_platform_allows(c.env, c.machine), c.allowed);
    }
}

TEST(G722, SelfTestPassesAndGateIsDecidedOnce) {
    EXPECT_TRUE(g722_self_test());
    // This must come before the first g722_available() in the process, since that call fixes the
    // answer. A test that asked earlier in the same binary would settle it without this value.
    setenv("QIV_SIP_HD_AUDIO", "1", 1);
    const bool first = g722_available();
    setenv("QIV_SIP_HD_AUDIO", "0", 1);
    EXPECT_EQ(g722_available(), first);
    unsetenv("QIV_SIP_HD_AUDIO");
    EXPECT_TRUE(first);
}
