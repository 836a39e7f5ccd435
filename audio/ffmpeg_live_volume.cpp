/*
 * Changes the gain of a running ffmpeg encoder by sending a command to its azmq filter over a
 * local ZeroMQ request socket. Each call opens its own context and socket and closes both, so no
 * connection is kept between changes.
 */
#include "audio/ffmpeg_encoder.hpp"

#include "common/log.hpp"

#include <zmq.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qiv::audio {

bool set_stream_volume_live(const std::string& rtp_port, double volume, EncoderPlatform platform) {
    if (!platform.windows || rtp_port.empty()) return false;
    return send_azmq_volume(stream_azmq_port(rtp_port), volume, rtp_port);
}

bool send_azmq_volume(int port, double volume, const std::string& label) {
    // A volume of 80 is sent as 0.800 and anything above 200 as 2.000. NaN and infinities become
    // silence, since clamp cannot order NaN.
    double gain = std::isfinite(volume) ? std::clamp(volume / 100.0, 0.0, 2.0) : 0.0;
    char command[64];
    std::snprintf(command, sizeof command, "all volume %.3f", gain);

    void* ctx = zmq_ctx_new();
    if (!ctx) return false;
    void* sock = zmq_socket(ctx, ZMQ_REQ);
    bool ok = false;
    std::string failure;
    if (!sock) {
        failure = zmq_strerror(zmq_errno());
    } else {
        const int timeout_ms = 1500, linger = 0;
        zmq_setsockopt(sock, ZMQ_SNDTIMEO, &timeout_ms, sizeof timeout_ms);
        zmq_setsockopt(sock, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
        // Without a zero linger, zmq_ctx_term could block on a command that was never delivered.
        zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        char reply[256];
        int n = -1;
        if (zmq_connect(sock, endpoint.c_str()) != 0 ||
            zmq_send(sock, command, std::strlen(command), 0) < 0 ||
            (n = zmq_recv(sock, reply, sizeof reply - 1, 0)) < 0) {
            failure = zmq_strerror(zmq_errno());
        } else {
            // zmq_recv returns the full message size even when it cut the message to the buffer,
            // so the length is capped.
            const std::string text(reply,
                                   std::min<std::size_t>(static_cast<std::size_t>(n), sizeof reply - 1));
            ok = text.starts_with("0 ");
            if (!ok) failure = "reply " + text;
        }
        zmq_close(sock);
    }
    // The socket must be closed first, because terminating a context waits for its open sockets.
    zmq_ctx_term(ctx);
    if (!ok) common::log("⚠️ Live volume change on port " + label + " failed: " + failure);
    return ok;
}

}  // namespace qiv::audio
