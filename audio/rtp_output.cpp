/*
 * Turns an Mp3RtpOutput into a flat list of ffmpeg arguments in which a flag and its value are
 * separate elements and the destination URL comes last.
 */
#include "audio/rtp_output.hpp"

namespace qiv::audio {
namespace {

std::string mp3_rtp_url(const Mp3RtpOutput& out) {
    std::string url = "rtp://" + out.host + ":" + out.port;
    if (!out.local_address.empty()) url += "?localaddr=" + out.local_address;
    return url;
}

}  // namespace

std::vector<std::string> mp3_rtp_output_args(const Mp3RtpOutput& out) {
    std::vector<std::string> args{"-vn",
                                  "-c:a",
                                  "libmp3lame",
                                  "-ac",
                                  out.channels,
                                  "-ar",
                                  "44100",
                                  "-b:a",
                                  out.bitrate,
                                  "-bufsize",
                                  out.bufsize.empty() ? out.bitrate : out.bufsize};
    // Without a filter the flag goes too, since a bare "-af" would take the next argument as its
    // value.
    if (!out.filter.empty()) args.insert(args.end(), {"-af", out.filter});
    if (out.buffered_mux) args.insert(args.end(), {"-flush_packets", "0", "-max_delay", "500000"});
    // ffmpeg applies output options to the URL that follows them, so the URL must stay last.
    args.insert(args.end(), {"-f", "rtp", "-payload_type", "14", mp3_rtp_url(out)});
    return args;
}

}  // namespace qiv::audio
