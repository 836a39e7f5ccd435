#pragma once
// The output half of an ffmpeg command that sends MP3 over RTP: codec, rate, channels, the
// RTP muxer with MP3's static payload type 14, and the destination URL.
#include <string>
#include <vector>

namespace qiv::audio {

// The speakers' multicast group.
inline constexpr const char* kRtpMulticastGroup = "239.255.1.1";

struct Mp3RtpOutput {
    std::string host = kRtpMulticastGroup;
    std::string port{};            // a port number; the caller vouches for it
    std::string channels = "1";    // "-ac"
    std::string bitrate = "192k";  // "-b:a"
    std::string bufsize{};         // "-bufsize"; empty: the bitrate
    std::string filter{};          // "-af"; empty: none
    std::string local_address{};   // the interface the multicast leaves from; empty: the route's
    // "-flush_packets 0 -max_delay 500000": no flush per packet, up to 0.5 s in the muxer.
    bool buffered_mux = false;
};

// The arguments from "-vn" to the URL "rtp://<host>:<port>[?localaddr=<address>]", to follow
// the input arguments.
std::vector<std::string> mp3_rtp_output_args(const Mp3RtpOutput& out);

}  // namespace qiv::audio
