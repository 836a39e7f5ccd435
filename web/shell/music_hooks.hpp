#pragma once
// The shell's settings and JSON store lent to the music routes of web/media, and the backend's
// presets writer.
#include <memory>

#include "web/media/web_media.hpp"

namespace qiv::web::shell {

struct BackendView;

// Presets are saved through `backend` when it has a writer.
media::MusicWebHooks music_web_hooks(const BackendView& backend);

}  // namespace qiv::web::shell
