#pragma once
// The cloud link's settings, the cloud account service proxies (registration, linked users),
// cloud user permissions, the pairing QR code and the cloud status routes.
#include <filesystem>
#include <string>

namespace qiv::web::core {
class Router;
}

namespace qiv::web::shell {

class RouteGuards;

void register_cloud_routes(core::Router& router, RouteGuards& guards);

// Writes `cloud_reload_request.flag` (the time as fractional epoch seconds) in `support`, then,
// with the backend in this process, applies the cloud settings at once. Failures are logged.
void request_cloud_reload(const std::filesystem::path& support);

}  // namespace qiv::web::shell
