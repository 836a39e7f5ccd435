#pragma once
// The air-quality monitor "/air_quality": the page guard, then the page; its readings, limits and
// arming come from the air-quality routes.
#include "web/core/http.hpp"

namespace qiv::web::shell {

struct PageRoutesDeps;

core::Response air_quality_page(const PageRoutesDeps& deps, core::Request& req);

}  // namespace qiv::web::shell
