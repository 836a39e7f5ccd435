#pragma once
// The shell's guards, publisher and console language lent to the place, call-to-prayer and
// weather routes.
#include "web/devices/place_settings.hpp"

namespace qiv::web::shell {

class RouteGuards;
struct WebPaths;

devices::PlaceContext place_context(RouteGuards& guards, const WebPaths& paths,
                                    std::filesystem::path support_dir);

}  // namespace qiv::web::shell
