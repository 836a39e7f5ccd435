#pragma once
// The sound server's devices and levels through pactl (argument lists, never a shell):
//
//   GET, POST /api/sip/mic_volume   the call microphone's level (QIV_PULSE_SOURCE)
//   GET /api/audio/devices          sinks, sources (without monitors) and playback streams
//   POST /api/audio/volume          one device's or stream's level (0..150 %)
//   POST /api/audio/mute            one device's or stream's mute
//   POST /api/audio/open_windows    the Windows sound settings (not on this system)
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace qiv::web::core {
class Request;
class Response;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::shell {

class RouteGuards;

// The items of one `pactl list sinks|sources|sink-inputs` text: {id, index, label, volume, mute};
// `by_index` names items by their index (playback streams) instead of their device name.
nlohmann::ordered_json parse_pactl_list(std::string_view text, bool by_index);

// `login` refuses a request without a logged-in session (nullopt lets it through).
using LoginGuard = std::function<std::optional<core::Response>(core::Request&)>;
LoginGuard require_login_guard(RouteGuards& guards);
void register_sound_routes(core::Router& router, LoginGuard login);

}  // namespace qiv::web::shell
