#pragma once
// The camera pages. "/camera_view" gets whether the kiosk itself asks and the host that the
// page's live-view links name for the stream relay.
#include "web/core/http.hpp"

namespace qiv::web::shell {

struct PageRoutesDeps;

core::Response camera_view_page(const PageRoutesDeps& deps, core::Request& req);
// "/camera_alarms": the events page; everything it shows comes from its routes.
core::Response camera_alarms_page(const PageRoutesDeps& deps, core::Request& req);

}  // namespace qiv::web::shell
