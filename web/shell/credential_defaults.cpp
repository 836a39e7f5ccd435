#include "web/shell/credential_defaults.hpp"

#include "common/env.hpp"
#include "runtime/build_settings.hpp"

namespace qiv::web::shell {

CredentialDefaults credential_defaults() {
    CredentialDefaults d;
    d.web_password = runtime::factory_web_password();
    d.console_pin = runtime::factory_console_pin();
    d.last_resort_password = common::env_str("QIV_LAST_RESORT_WEB_PASSWORD", "admin");
    return d;
}

}  // namespace qiv::web::shell
