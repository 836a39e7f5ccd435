#pragma once
// A message handed to the music backend the way the hub's dispatcher hands it: through the
// first row of the routing table that takes its topic, to the handler the app fills that row
// with.
#include <memory>
#include <string>

#include "audio/music_backend.hpp"
#include "audio/music_routes.hpp"
#include "runtime/mqtt_routes.hpp"

namespace qiv::test {

// A topic without a music row is dropped.
inline void route_to_music(audio::MusicBackend& backend, const std::string& topic,
                           const std::string& payload) {
    const runtime::RouteRow* row = runtime::find_route(topic);
    if (!row) return;
    // Lent without ownership: the caller keeps the backend for the call.
    const auto routes = audio::music_routes(
        [&backend] { return std::shared_ptr<audio::MusicBackend>(std::shared_ptr<void>(), &backend); });
    const auto it = routes.find(std::string(row->handler));
    if (it != routes.end()) it->second(topic, payload);
}

}  // namespace qiv::test
