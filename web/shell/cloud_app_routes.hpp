#pragma once
// The installable cloud app: its page, manifest, service worker and icons, served from
// <install_root>/cloud_smart_home to the phones that open it from the console's QR code.
#include "web/core/router.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string_view>

namespace qiv::web::shell {

// The manifest with its relative addresses made absolute under `base` ("https://host:port/cloud_app"):
// a start_url or scope that begins with "." and every icon that is not already an http address.
nlohmann::ordered_json cloud_app_manifest(nlohmann::ordered_json manifest, std::string_view base);

// Registers the routes when `app_dir` exists (false otherwise, and nothing is registered).
bool register_cloud_app_routes(core::Router& router, const std::filesystem::path& app_dir);

}  // namespace qiv::web::shell
