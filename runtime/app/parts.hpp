#pragma once
// Which subsystems this build plugs into the backend.
#include "runtime/app/qiv_app.hpp"

namespace qiv::runtime::app {

AppParts make_parts();

// The web console stand-in: logs that it is absent and, as a child, waits to be ended.
void absent_web_entry(const WebArgs& args);

}  // namespace qiv::runtime::app
