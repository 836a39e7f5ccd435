#pragma once
// The shell's guards, settings and JSON store lent to the music routes of web/media.
#include <memory>

#include "web/media/web_media.hpp"

namespace qiv::web::shell {

class RouteGuards;

// `guards` is read on every call: the routes may be made before the guards exist.
media::MusicWebHooks music_web_hooks(const std::unique_ptr<RouteGuards>& guards);

}  // namespace qiv::web::shell
