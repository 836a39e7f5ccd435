#pragma once
// The shell's guards, broker settings, publisher and type-file access lent to the burglar feed
// and the SOS systems, and what the backend in this process shows of its burglar panels.
#include "web/devices/burglar_feed.hpp"
#include "web/devices/sos_alarms.hpp"

namespace qiv::web::shell {

class RouteGuards;
struct BackendView;
struct WebPaths;

devices::BurglarContext burglar_context(RouteGuards& guards, std::filesystem::path support_dir,
                                        const BackendView& backend);
devices::SosContext sos_context(RouteGuards& guards, const WebPaths& paths, std::filesystem::path support_dir,
                                media::WebMedia& media);

}  // namespace qiv::web::shell
