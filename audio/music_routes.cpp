/*
 * Builds the table that hands incoming music messages to the backend, asking for the backend anew
 * at each message instead of keeping one.
 */
#include "audio/music_routes.hpp"

#include "audio/music_backend.hpp"
#include "runtime/mqtt_routes.hpp"

namespace qiv::audio {

std::map<std::string, MusicRouteHandler> music_routes(
    std::function<std::shared_ptr<MusicBackend>()> backend) {
    using namespace runtime::route;
    // The shared pointer `b` keeps the backend alive until its entry returns, even if the owner
    // lets go meanwhile. The topic is dropped here, so the lease row, which needs it, has its own
    // lambda.
    auto bind = [backend](void (MusicBackend::*entry)(const std::string&)) -> MusicRouteHandler {
        return [backend, entry](const std::string&, const std::string& payload) {
            if (auto b = backend()) (b.get()->*entry)(payload);
        };
    };
    return {
        {std::string(kMusicCommand), bind(&MusicBackend::route_command)},
        {std::string(kMusicPlaylistUpdate), bind(&MusicBackend::route_playlist_update)},
        {std::string(kMusicAirplayStatus), bind(&MusicBackend::route_airplay_status)},
        {std::string(kMusicEqualizer), bind(&MusicBackend::route_equalizer)},
        {std::string(kMusicRtpLease),
         [backend](const std::string& topic, const std::string& payload) {
             if (auto b = backend()) b->route_rtp_lease(topic, payload);
         }},
    };
}

}  // namespace qiv::audio
