#pragma once
// The routes of the console certificate authority: status, request, install and reset for the
// installer's provisioning tool (guarded), and the root, its installers and install page for
// customers (open).
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>

#include "web/core/router.hpp"

namespace qiv::maintenance {
class ConsoleTlsCa;
}

namespace qiv::web::shell {

class TlsApiAuth;

struct CaRouteHooks {
    std::function<nlohmann::ordered_json()> platform_info;  // `_tls_platform_info`
    std::filesystem::path static_dir;                       // holds ca/
};

// `register_routes(app, tls, auth, platform_info)`; gives the paths it mounted.
std::vector<std::string> register_ca_routes(core::Router& router, maintenance::ConsoleTlsCa& ca,
                                            TlsApiAuth& auth, CaRouteHooks hooks);

// The host of a Host header without its port and IPv6 brackets.
std::string request_host_name(const std::string& host_header);

}  // namespace qiv::web::shell
