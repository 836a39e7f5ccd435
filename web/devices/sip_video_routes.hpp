#pragma once
// The SIP video routes of the web console: the page places, hides and asks about baresip's
// window on the kiosk's screen (the overlay lives in this process; a backend in another one
// learns of the page's placements through the overlay's marker files).
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "telephony/baresip_video.hpp"

namespace qiv::web::core {
class Request;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::devices {

struct SipVideoGuards {
    // The console's own auto-login, then a logged-in session.
    std::function<bool(core::Request&)> require_login;
    // The request comes from the console itself (the kiosk).
    std::function<bool(core::Request&)> is_local;
};

// /api/sip/video/place, /api/sip/video/hide and /api/sip/video/status.
void register_sip_video_routes(core::Router& router, SipVideoGuards guards);

// {"x", "y", "w", "h"} as whole numbers (numbers are truncated, digit strings read); nullopt
// when one is missing or not a number.
std::optional<telephony::VideoRect> video_rect_from(const nlohmann::ordered_json& body);

}  // namespace qiv::web::devices
