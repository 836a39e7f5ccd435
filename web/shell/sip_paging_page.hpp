#pragma once
// "/sip_paging": calls, doors and paging. A browser on another host asking over plain HTTP is
// sent to the HTTPS page first (the microphone needs a secure page there); the kiosk stays on
// plain HTTP and pages through the plain microphone port.
#include "web/core/http.hpp"

#include <optional>

namespace qiv::web::shell {

struct PageRoutesDeps;

// The HTTPS address of "/sip_paging" (query left out) for a plain-HTTP request from another
// host while HTTPS is on and bound; nullopt otherwise.
std::optional<core::Response> sip_paging_https_redirect(const core::Request& req);

core::Response sip_paging_page(const PageRoutesDeps& deps, core::Request& req);

}  // namespace qiv::web::shell
