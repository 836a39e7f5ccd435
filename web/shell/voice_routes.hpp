#pragma once
// The voice assistant's settings and switch-group routes of the web console.
#include <filesystem>
#include <functional>
#include <memory>

namespace qiv::automation {
class VoiceApp;
}
namespace qiv::web::core {
class Router;
}

namespace qiv::web::shell {

class RouteGuards;

// `backend_app` gives the backend's voice application object when the web console runs in its
// process (null otherwise); the routes then use an object of their own on `install_root`.
void register_voice_routes(core::Router& router, RouteGuards& guards,
                           const std::filesystem::path& install_root,
                           std::function<std::shared_ptr<automation::VoiceApp>()> backend_app);

}  // namespace qiv::web::shell
