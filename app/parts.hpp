#pragma once
// Which subsystems this build plugs into the backend.
#include "app/qiv_app.hpp"

namespace qiv::runtime::app {

AppParts make_parts();

// The web console: serves until stopped; start-up failures are logged and thrown.
void run_web_entry(const WebArgs& args);

}  // namespace qiv::runtime::app
