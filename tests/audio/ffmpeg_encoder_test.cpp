/*
 * Checks how a stream's settings become an ffmpeg command line, from the channel setting and the
 * control port to the full argument list for Linux and Windows. The commands are only built and
 * compared as lists of words, so the media paths in them need not exist. Programs are run only by
 * the probe for the azmq filter. Tests that depend on the settings file each have their own
 * install root.
 */
#include "audio/ffmpeg_encoder.hpp"

#include "common/fs.hpp"
#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>

namespace qiv::audio {
namespace {

using Args = std::vector<std::string>;

// All cases rewrite one file under the same root, so a value remembered from an earlier call would
// fail the next.
TEST(RtpAudioChannels, ReadsTheSettingAtEveryCall) {
    test::TempDir root;
    const auto settings = root.path() / "Support" / "Set_Console.txt";
    using Pair = std::pair<std::string, std::string>;
    // Must come before the loop, which creates the file.
    EXPECT_EQ(rtp_audio_channels(root.path()), (Pair{"1", "192k"})) << "no settings file";
    // Only the value 2, as a number or as text with spaces around it, gives stereo at 256k. Other
    // values, a missing key and broken JSON all give mono at 192k.
    const std::pair<const char*, Pair> cases[] = {
        {R"({"rtp_audio_channels": 2})", {"2", "256k"}}, {R"({"rtp_audio_channels": " 2 "})", {"2", "256k"}},
        {R"({"rtp_audio_channels": 3})", {"1", "192k"}}, {R"({"rtp_audio_channels": "abc"})", {"1", "192k"}},
        {R"({"rtp_audio_channels": 1})", {"1", "192k"}}, {R"({"other": 2})", {"1", "192k"}},
        {R"({"rtp_audio_channels": 2,)", {"1", "192k"}},  // unreadable
    };
    for (const auto& [content, expected] : cases) {
        ASSERT_TRUE(common::atomic_write(settings, content));
        EXPECT_EQ(rtp_audio_channels(root.path()), expected) << content;
    }
}

TEST(StreamAzmqPort, PortBeforeHashModulo200) {
    // The result is 5900 plus the port modulo 200, with anything from '#' on cut off: 601 % 200 =
    // 1 gives 5901, and 301 % 200 = 101 gives 6001. Text that is no number counts as 0.
    const std::pair<const char*, int> cases[] = {{"105", 6005}, {"601#3", 5901}, {"x", 5900}, {"", 5900},
                                                 {"301", 6001}, {" 100 ", 6000}, {"#5", 5900}};
    for (const auto& [port, expected] : cases) EXPECT_EQ(stream_azmq_port(port), expected) << port;
}

TEST(BuildStreamFfmpegCommand, LinuxFileAndRemoteStream) {
    test::TempDir root;
    FfmpegCommandContext ctx{.install_root = root.path(), .platform = {false}};
    // The offset 42.7 is cut to whole seconds, "42", and volume 80 becomes the factor 0.8.
    StreamEncoderInput file{.client_id = "c1",
                            .file_path = "/m/a b.mp3",
                            .rtp_port = "105",
                            .volume = 80,
                            .file_start_offset = 42.7};
    EXPECT_EQ(build_stream_ffmpeg_command(file, ctx),
              (Args{"ffmpeg",     "-re",           "-ss",        "42",
                    "-i",         "/m/a b.mp3",    "-vn",        "-c:a",
                    "libmp3lame", "-ac",           "1",          "-ar",
                    "44100",      "-b:a",          "192k",       "-bufsize",
                    "192k",       "-af",           "volume=0.8", "-f",
                    "rtp",        "-payload_type", "14",         "rtp://239.255.1.1:105"}));

    ASSERT_TRUE(
        common::atomic_write(root.path() / "Support" / "Set_Console.txt", R"({"rtp_audio_channels": 2})"));
    // Uses the same context as the file above, but the settings now ask for two channels. An https
    // source gets no -re, and "#3" does not reach the address.
    StreamEncoderInput remote{
        .client_id = "c2", .file_path = "https://radio.example/live", .rtp_port = "601#3", .volume = 100};
    EXPECT_EQ(build_stream_ffmpeg_command(remote, ctx),
              (Args{"ffmpeg",        "-i",   "https://radio.example/live",
                    "-vn",           "-c:a", "libmp3lame",
                    "-ac",           "2",    "-ar",
                    "44100",         "-b:a", "256k",
                    "-bufsize",      "256k", "-af",
                    "volume=1.0",    "-f",   "rtp",
                    "-payload_type", "14",   "rtp://239.255.1.1:601"}));
}

TEST(BuildStreamFfmpegCommand, WindowsFormsWithAndWithoutAzmq) {
    test::TempDir root;
    StreamEncoderInput info{.client_id = "c", .file_path = "C:/m/a.mp3", .rtp_port = "105", .volume = 50};
    // The azmq answer is supplied here, so the result does not depend on the ffmpeg installed.
    FfmpegCommandContext ctx{.install_root = root.path(),
                             .platform = {true},
                             .multicast_local_ip = "192.168.1.20",
                             .supports_azmq = [] { return true; }};
    // The control port is 5900 + 105 = 6005. Its colons are escaped because a bare colon separates
    // filter options, and the name in volume@vol lets a command address that filter.
    EXPECT_EQ(
        build_stream_ffmpeg_command(info, ctx),
        (Args{"ffmpeg",
              "-re",
              "-i",
              "C:/m/a.mp3",
              "-vn",
              "-c:a",
              "libmp3lame",
              "-ac",
              "1",
              "-ar",
              "44100",
              "-b:a",
              "192k",
              "-bufsize",
              "512k",
              "-af",
              R"(aresample=async=1:first_pts=0,azmq=bind_address='tcp\://127.0.0.1\:6005',volume@vol=0.5)",
              "-f",
              "rtp",
              "-payload_type",
              "14",
              "rtp://239.255.1.1:105?localaddr=192.168.1.20",
              "-flush_packets",
              "0",
              "-max_delay",
              "500000"}));

    ctx.supports_azmq = [] { return false; };
    // A loopback address adds no localaddr to the target.
    ctx.multicast_local_ip = "127.0.0.1";
    auto cmd = build_stream_ffmpeg_command(info, ctx);
    ASSERT_TRUE(cmd);
    // Positions as in the full list above: 16 is the filter chain and 21 the target.
    EXPECT_EQ((*cmd)[16], "volume=0.5");
    EXPECT_EQ((*cmd)[21], "rtp://239.255.1.1:105");
}

TEST(BuildStreamFfmpegCommand, RefusesPortsThatAreNotPortNumbers) {
    test::TempDir root;
    FfmpegCommandContext ctx{.install_root = root.path(), .platform = {false}};
    // The port becomes part of the rtp address, where "?ttl=255" would act as an option. Zero and
    // 70000 are numbers but outside 1 to 65535.
    for (const char* port : {"101?ttl=255", "abc", "", "0", "70000", "101/x"}) {
        StreamEncoderInput info{.client_id = "c", .file_path = "/m/a.mp3", .rtp_port = port};
        EXPECT_FALSE(build_stream_ffmpeg_command(info, ctx)) << port;
    }
}

TEST(FfmpegSupportsAzmq, ProbesTheProgram) {
    EXPECT_TRUE(ffmpeg_supports_azmq("ffmpeg")) << "Debian's ffmpeg is built with libzmq";
    EXPECT_FALSE(ffmpeg_supports_azmq("/nonexistent/ffmpeg"));
    // This program exits with success, so the exit code alone is not enough for a yes.
    EXPECT_FALSE(ffmpeg_supports_azmq("true")) << "runs, but lists no filters";
}

TEST(SetStreamVolumeLive, FalseWithoutAListeningEncoder) {
    EXPECT_FALSE(set_stream_volume_live("105", 50, {false})) << "only on Windows";
    EXPECT_FALSE(set_stream_volume_live("", 50, {true})) << "no port";
    // The highest control port the modulo allows: 5900 + 199.
    EXPECT_FALSE(set_stream_volume_live("199", 50, {true})) << "nobody on 6099: times out";
}

}  // namespace
}  // namespace qiv::audio
