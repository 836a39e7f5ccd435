#pragma once
// The cloud link's settings, the cloud account service proxies (registration, linked users),
// cloud user permissions, the pairing QR code and the cloud status routes.
#include <filesystem>
#include <functional>
#include <string>

namespace qiv::web::core {
class Router;
}

namespace qiv::web::shell {

class RouteGuards;
struct BackendView;

// `backend`: the cloud bridge of the backend in this process, if any.
void register_cloud_routes(core::Router& router, RouteGuards& guards, const BackendView& backend);

// Writes `cloud_reload_request.flag` (the time as fractional epoch seconds) in `support`, then,
// with the backend in this process (`apply` given), applies the cloud settings at once.
// Failures are logged.
void request_cloud_reload(const std::filesystem::path& support, const std::function<void()>& apply);

}  // namespace qiv::web::shell
