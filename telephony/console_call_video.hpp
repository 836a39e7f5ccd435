#pragma once
// The video of the console's calls as the native agent's adapter uses it: the backend's hidden
// displays (the camera renderer gated by the call) and the process's window overlay.
#include <memory>
#include <string>

#include "telephony/baresip_video.hpp"

namespace qiv::telephony {

class SipVideoDisplays;
class VideoOverlay;

// `hidden_display`: the display baresip draws into, empty when it draws on the kiosk's screen;
// `self_view`: the camera renderer runs while a call is up.
std::shared_ptr<CallVideo> make_console_call_video(std::shared_ptr<SipVideoDisplays> displays,
                                                   std::string hidden_display, bool self_view,
                                                   VideoOverlay& overlay);

}  // namespace qiv::telephony
