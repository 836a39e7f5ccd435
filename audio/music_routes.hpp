#pragma once
// The music rows of the hub's routing table, each with the backend's entry for its topic: the
// app fills the hub with them.
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qiv::audio {

class MusicBackend;

using MusicRouteHandler = std::function<void(const std::string& topic, const std::string& payload)>;

// Handlers by handler name. `backend` lends the backend of the moment; while it lends none, the
// messages are dropped.
std::map<std::string, MusicRouteHandler> music_routes(std::function<std::shared_ptr<MusicBackend>()> backend);

}  // namespace qiv::audio
