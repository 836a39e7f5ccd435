#pragma once
// The shell's guards, settings record, publisher and media lent to the SIP control routes.
#include <filesystem>
#include <memory>

#include "web/devices/sip_routes.hpp"

namespace qiv::web::media {
class WebMedia;
}
namespace qiv::web::devices {
class Go2rtcRelay;
}

namespace qiv::web::shell {

class RouteGuards;

std::shared_ptr<const devices::SipRoutesContext> sip_routes_context(RouteGuards& guards,
                                                                    std::filesystem::path support_dir,
                                                                    std::filesystem::path alarm_dir,
                                                                    media::WebMedia& media,
                                                                    devices::Go2rtcRelay& relay);

}  // namespace qiv::web::shell
