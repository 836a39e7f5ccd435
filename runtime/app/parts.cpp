#include "runtime/app/parts.hpp"

#include <unistd.h>

#include "common/env.hpp"
#include "common/log.hpp"

namespace qiv::runtime::app {

void absent_web_entry(const WebArgs& args) {
    common::log("ℹ️ Web console is not part of this build (install root " + args.install_root + ")");
}

AppParts make_parts() {
    AppParts parts;
    parts.web_entry = [](const WebArgs& args) {
        absent_web_entry(args);
        // As a child process the web console lives until it is ended.
        if (common::env_get("QIV_WEB_CHILD")) ::pause();
    };
    return parts;
}

}  // namespace qiv::runtime::app
