#pragma once
// The shell's guards, broker settings, publisher and JSON store lent to the speaker, group and
// Bluetooth routes of web/media.
#include <filesystem>

#include "web/media/bluetooth_routes.hpp"
#include "web/media/speaker_routes.hpp"

namespace qiv::web::shell {

class RouteGuards;

media::SpeakerRoutesContext speaker_routes_context(RouteGuards& guards, std::filesystem::path support_dir);
media::BluetoothHooks bluetooth_hooks(RouteGuards& guards);

}  // namespace qiv::web::shell
