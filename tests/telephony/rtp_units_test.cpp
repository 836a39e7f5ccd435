/*
 * Checks telephony helpers against known numbers: mu-law coding, RTP building and parsing, DTMF
 * events, microphone clean-up, level scaling and sink routing. Mostly tables of inputs and
 * expected results are run through one loop, with a trace or message naming the failing row. The
 * AudioProcessor checks depend on order, since frames fed earlier shape how later ones are
 * treated. Routing runs against a fake command runner that serves canned listings and records the
 * moves requested.
 */
#include "telephony/audio_processor.hpp"
#include "common/g711.hpp"
#include "telephony/rtp_packet.hpp"
#include "telephony/sink_routing.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

using namespace qiv::telephony;
using namespace qiv::common;

TEST(G711, MatchesReferenceForEveryValue) {
    // The counter is an int because a 16-bit one could never exceed 32767, so the loop would not
    // end.
    for (int v = -32768; v <= 32767; ++v) {
        ASSERT_EQ(ulaw_encode(static_cast<std::int16_t>(v)), linear_to_ulaw(v)) << v;
    }
    for (int c = 0; c < 256; ++c)
        ASSERT_EQ(ulaw_decode(static_cast<std::uint8_t>(c)), ulaw_to_linear(c)) << c;
}

TEST(RtpPacket, BuildsHeaderAndParsesPastCsrcExtensionAndPadding) {
    const std::string pkt = build_rtp({9, true, 0xfffe, 0x01020304, 0xa1b2c3d4}, "abc");
    ASSERT_EQ(pkt.size(), 15u);
    EXPECT_EQ(static_cast<unsigned char>(pkt[0]), 0x80);
    // 0x89 is the marker bit 0x80 combined with payload type 9.
    EXPECT_EQ(static_cast<unsigned char>(pkt[1]), 0x89);
    EXPECT_EQ(pkt.substr(2, 10), std::string("\xff\xfe\x01\x02\x03\x04\xa1\xb2\xc3\xd4", 10));

    struct Case {
        const char* name;
        std::string datagram;
        std::optional<std::string> payload;  // nullopt: rejected
    };
    // Drops the first byte so that each case can supply its own version, padding flag, extension
    // flag and CSRC count.
    const std::string hdr = pkt.substr(1, 11);
    // The extension length counts 32-bit words, so 2 means the eight x bytes. The explicit size 4
    // keeps the embedded zero byte, which would otherwise end the literal.
    const std::string ext = std::string("\xbe\xde\x00\x02", 4) + std::string(8, 'x');
    // First bytes: 0x82 announces two CSRCs (8 bytes), 0x90 an extension, 0xa0 padding whose last
    // byte counts itself, so 3 removes all three. The rejected rows announce more than they hold:
    // 0x8f promises 60 bytes of CSRCs where 3 remain, and 0x7f claims 127 bytes of padding.
    const Case cases[] = {
        {"plain", pkt, "abc"},
        {"two CSRCs", std::string("\x82", 1) + hdr + std::string(8, 'c') + "abc", "abc"},
        {"extension", std::string("\x90", 1) + hdr + ext + "abc", "abc"},
        {"CSRC and extension", std::string("\x91", 1) + hdr + std::string(4, 'c') + ext + "abc", "abc"},
        {"padding", std::string("\xa0", 1) + hdr + "abc" + std::string("\0\0\3", 3), "abc"},
        {"too short", pkt.substr(0, 11), std::nullopt},
        {"version 1", std::string("\x40", 1) + hdr + "abc", std::nullopt},
        {"CSRCs past the end", std::string("\x8f", 1) + hdr + "abc", std::nullopt},
        {"extension past the end", std::string("\x90", 1) + hdr + std::string("\xbe\xde\x00\x09", 4),
         std::nullopt},
        {"padding past the end", std::string("\xa0", 1) + hdr + std::string("\x7f", 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = parse_rtp(c.datagram);
        ASSERT_EQ(p.has_value(), c.payload.has_value());
        // Rejected cases end here; past this point c.payload is known to hold a value, because the
        // assertion above matched the two.
        if (!p) continue;
        EXPECT_EQ(std::string(p->payload), *c.payload);
        EXPECT_EQ(p->header.payload_type, 9);
        EXPECT_EQ(p->header.sequence, 0xfffe);
        EXPECT_EQ(p->header.timestamp, 0x01020304u);
    }
}

TEST(RtpPacket, DtmfEventCodes) {
    const std::pair<char, std::optional<int>> cases[] = {
        {'0', 0},  {'9', 9},  {'*', 10},           {'#', 11},
        {'a', 12}, {'D', 15}, {'e', std::nullopt}, {' ', std::nullopt}};
    for (const auto& [digit, code] : cases) EXPECT_EQ(dtmf_event_code(digit), code) << digit;
    // Event 11, then 0x8a as end bit 0x80 plus volume 10, then duration 1280 as big-endian 0x0500.
    EXPECT_EQ(telephone_event_payload(11, true, 10, 1280), std::string("\x0b\x8a\x05\x00", 4));
}

TEST(AudioProcessor, NoiseGateAndEchoDamping) {
    // Quiet first frames set the floor; the threshold never drops below 500.
    AudioProcessor gate(true, false);
    for (int i = 0; i < 50; ++i) {
        // Built anew each pass because process_input changes the frame in place.
        Frame quiet(160, 100);
        gate.process_input(quiet);
        ASSERT_EQ(quiet, Frame(160, 10));
    }
    // Straddles the threshold: 500 is still cut to a tenth while 501 passes. -32768 must pass too,
    // although its magnitude does not fit in 16 bits.
    Frame mixed = {500, 501, -499, -7, 32767, -32768};
    gate.process_input(mixed);
    EXPECT_EQ(mixed, (Frame{50, 501, -49, 0, 32767, -32768}));  // truncated toward zero

    // A loud floor raises the threshold to twice its average.
    AudioProcessor loud(true, false);
    for (int i = 0; i < 50; ++i) {
        Frame f(160, 1000);
        loud.process_input(f);
    }
    // An average of 1000 puts the threshold at 2000, so 1999 becomes 199 and 2001 is kept.
    Frame f = {1999, 2001};
    loud.process_input(f);
    EXPECT_EQ(f, (Frame{199, 2001}));

    // Echo: played audio as loud as the microphone scales it by 1 - 0.5 * ratio.
    AudioProcessor echo(false, true);
    Frame mic(4, 1000);
    echo.process_input(mic);
    EXPECT_EQ(mic, Frame(4, 1000)) << "no reference yet";
    echo.add_reference(Frame(4, 1000));
    mic = Frame(4, 1000);
    echo.process_input(mic);
    EXPECT_EQ(mic, Frame(4, 500));  // ratio min(1, 1000/1001) = 0.999
    // The silent frame is averaged with the earlier one, (1000 + 0) / 2 = 500, so processing a
    // microphone frame does not use up the reference.
    echo.add_reference(Frame(4, 0));
    mic = Frame(4, 1000);
    echo.process_input(mic);  // avg echo 500: ratio 0.4995, factor 0.75025
    EXPECT_EQ(mic, Frame(4, 750));
    // The formula alone would give a factor of about 0.975 and a result near 9750; the unchanged
    // frame shows that small ratios are skipped.
    mic = Frame(4, 10000);
    echo.process_input(mic);  // ratio 0.05: left alone
    EXPECT_EQ(mic, Frame(4, 10000));

    AudioProcessor off(false, false);
    // With both stages off, even 400, which the gate would cut, and a loud reference leave the
    // samples alone.
    Frame untouched = {1, -1, 400};
    off.add_reference(Frame(3, 30000));
    off.process_input(untouched);
    EXPECT_EQ(untouched, (Frame{1, -1, 400}));
}

TEST(AudioProcessor, Levels) {
    // Negative levels mute like zero. 0.9995 counts as full level, since real scaling would turn
    // 32767 into 32750. Halving truncates toward zero: 3 becomes 1.
    const struct {
        double level;
        Frame out;
    } cases[] = {
        {0.0, {0, 0, 0}},          {-1, {0, 0, 0}}, {1.0, {32767, -32768, 3}}, {0.9995, {32767, -32768, 3}},
        {0.5, {16383, -16384, 1}},
    };
    for (const auto& c : cases) {
        Frame f = {32767, -32768, 3};
        apply_level(f, c.level);
        EXPECT_EQ(f, c.out) << c.level;
    }
}

TEST(SinkRouting, ChoosesHardwareSink) {
    // The first hardware sink that is not suspended wins, so an earlier IDLE one beats a later
    // RUNNING one. A suspended sink is still chosen when no other hardware sink exists, while
    // null, virtual and monitor sinks are never picked.
    const struct {
        const char* listing;
        std::optional<std::string> sink;
    } cases[] = {
        {"0\tnull_sink\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n", std::nullopt},
        {"1\tVirtualSink_x\tm\ts\tRUNNING\n2\talsa_output.pci.analog\tm\ts\tSUSPENDED\n",
         "alsa_output.pci.analog"},
        {"1\tbluez_sink.x\tm\ts\tRUNNING\n2\tusb_out\tm\ts\tSUSPENDED\n", "bluez_sink.x"},
        {"1\talsa_output.a\tm\ts\tSUSPENDED\n2\talsa_output.b\tm\ts\tRUNNING\n", "alsa_output.b"},
        {"1\talsa_output.a\tm\ts\tIDLE\n2\talsa_output.b\tm\ts\tRUNNING\n", "alsa_output.a"},
        {"3\talsa_output.x.monitor\tm\ts\tRUNNING\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_hardware_sink(c.listing), c.sink) << c.listing;
}

TEST(SinkRouting, MovesOwnStreamElseNewNonRingtoneStreams) {
    const std::string sinks = "5\talsa_output.card\tm\ts\tRUNNING\n";
    const std::string ringtone =
        "Sink Input #7\n\tProperties:\n\t\tapplication.process.binary = \"ffplay\"\n";
    const std::string old = "Sink Input #3\n\tProperties:\n\t\tapplication.name = \"old\"\n";
    auto stream = [](int id, int pid) {
        return "Sink Input #" + std::to_string(id) +
               "\n\tProperties:\n\t\tapplication.name = \"ALSA plug-in\"\n" +
               "\t\tapplication.process.id = \"" + std::to_string(pid) + "\"\n";
    };
    // A stream with the caller's pid is moved alone, leaving 9 in place even though it is new.
    // Without a pid match, each stream that is neither previously known nor played by ffplay
    // moves. With no candidate, the listing is fetched eight times before giving up.
    const struct {
        const char* name;
        std::string listing;
        std::vector<std::string> moves;
        int listings;
        std::string line;
    } cases[] = {
        {"own pid",
         ringtone + old + stream(8, 4242) + stream(9, 1),
         {"8"},
         1,
         "[Audio] SIP call output routed to hardware sink: alsa_output.card (inputs: 8)"},
        {"new streams",
         ringtone + old + stream(8, 1) + stream(9, 1),
         {"8", "9"},
         1,
         "[Audio] SIP call output routed to hardware sink: alsa_output.card (inputs: 8, 9)"},
        {"nothing to move",
         ringtone + old,
         {},
         8,
         "[Audio] Could not identify SIP sink-input to move (default=alsa_output.card)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> moves;
        int listings = 0;
        bool resumed = false;
        SinkRouter router(
            [&](const std::vector<std::string>& a, int) -> std::optional<std::string> {
                if (a == std::vector<std::string>{"list", "sinks", "short"}) return sinks;
                // The comma operator counts the request, then returns the listing.
                if (a == std::vector<std::string>{"list", "sink-inputs"}) return ++listings, c.listing;
                if (a == std::vector<std::string>{"suspend-sink", "alsa_output.card", "0"}) resumed = true;
                // Only moves aimed at the chosen sink are recorded, so a wrong target shows up as
                // a missing id. Testing a[0] first keeps a[2] from being read on shorter commands.
                if (a[0] == "move-sink-input" && a[2] == "alsa_output.card") moves.push_back(a[1]);
                return std::string();
            },
            [](int) {});
        // "3" is the stream known beforehand, which excludes old; 4242 is the pid that only the
        // first case contains.
        EXPECT_EQ(router.route({"3"}, 4242), c.line);
        EXPECT_EQ(moves, c.moves);
        EXPECT_EQ(listings, c.listings);
        // The sink must be resumed in all three cases, even when no stream is moved.
        EXPECT_TRUE(resumed);
    }
}
