#pragma once
// The burglar page "/burglar_alarm": the page guard, then the panels as the console knows them
// now, so the page paints them before its event stream answers.
#include "web/core/http.hpp"

namespace qiv::web::shell {

struct PageRoutesDeps;

core::Response burglar_page(const PageRoutesDeps& deps, core::Request& req);

}  // namespace qiv::web::shell
