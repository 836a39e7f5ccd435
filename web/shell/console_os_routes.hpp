#pragma once
// The kiosk's own operating-system actions, for requests from the console itself only:
//
//   POST /open_keyboard, /close_keyboard     the on-screen keyboard of the GUI session
//   POST /api/console/save-focus             remember the focused window for typing
//   POST /api/console/type                   a key or text as real keyboard input
//   GET /api/console/type/selftest           what typing would use
//   POST /minimize                           minimise or restore the kiosk browser
//
// Window and typing actions run on the backend's main thread when the web console runs in
// its process (`backend` has a main thread then).
#include <string>
#include <string_view>

namespace qiv::web::core {
class Router;
}

namespace qiv::web::shell {

class RouteGuards;
struct BackendView;

void register_console_os_routes(core::Router& router, RouteGuards& guards, const BackendView& backend);

// `detect_system`: the platform tag of a Linux machine name ("arm", "aarch", "LinX64", else
// "Linux (Unknown Architecture: <machine>)"); without a name, this machine's.
std::string detect_system(std::string_view machine);
std::string detect_system();

}  // namespace qiv::web::shell
