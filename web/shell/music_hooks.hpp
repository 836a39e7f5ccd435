#pragma once
// The shell's guards, settings and JSON store lent to the music routes of web/media, and the
// backend's presets writer.
#include <memory>

#include "web/media/web_media.hpp"

namespace qiv::web::shell {

class RouteGuards;
struct BackendView;

// `guards` is read on every call: the routes may be made before the guards exist. Presets are
// saved through `backend` when it has a writer.
media::MusicWebHooks music_web_hooks(const std::unique_ptr<RouteGuards>& guards, const BackendView& backend);

}  // namespace qiv::web::shell
