#include "audio/rtp_output.hpp"

#include <gtest/gtest.h>

namespace qiv::audio {
namespace {

using Args = std::vector<std::string>;

TEST(Mp3RtpOutputArgs, EachFieldLandsInItsPlace) {
    const std::pair<Mp3RtpOutput, Args> cases[] = {
        // The speakers' group with nothing but a port: mono, 192k, the buffer as large as the rate.
        {{.port = "105"},
         {"-vn", "-c:a", "libmp3lame", "-ac", "1", "-ar", "44100", "-b:a", "192k", "-bufsize", "192k", "-f",
          "rtp", "-payload_type", "14", "rtp://239.255.1.1:105"}},
        // Stereo from the setting, a gain filter and a bound interface.
        {{.port = "601",
          .channels = "2",
          .bitrate = "256k",
          .filter = "volume=0.5",
          .local_address = "192.168.1.20"},
         {"-vn", "-c:a", "libmp3lame", "-ac", "2", "-ar", "44100", "-b:a", "256k", "-bufsize", "256k", "-af",
          "volume=0.5", "-f", "rtp", "-payload_type", "14", "rtp://239.255.1.1:601?localaddr=192.168.1.20"}},
        // A cast's own destination, a buffer of its own and the buffered muxer before the format.
        {{.host = "239.255.1.7",
          .port = "5004",
          .bitrate = "128k",
          .bufsize = "192k",
          .filter = "volume=1.0",
          .buffered_mux = true},
         {"-vn",        "-c:a",
          "libmp3lame", "-ac",
          "1",          "-ar",
          "44100",      "-b:a",
          "128k",       "-bufsize",
          "192k",       "-af",
          "volume=1.0", "-flush_packets",
          "0",          "-max_delay",
          "500000",     "-f",
          "rtp",        "-payload_type",
          "14",         "rtp://239.255.1.7:5004"}},
    };
    for (const auto& [out, expected] : cases)
        EXPECT_EQ(mp3_rtp_output_args(out), expected) << expected.back();
}

}  // namespace
}  // namespace qiv::audio
