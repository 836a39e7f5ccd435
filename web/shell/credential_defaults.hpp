#pragma once
// The built-in credentials of the web console. Each is a setting: the environment can replace
// the built-in value. None of them is ever logged or shown.
#include <string>

namespace qiv::web::shell {

struct CredentialDefaults {
    std::string web_password;          // factory password of the first account (six digits)
    std::string console_pin;           // default PIN of the console user (four digits)
    std::string last_resort_password;  // when Set_Console.txt holds no `pass` (five letters)
};

// QIV_DEFAULT_WEB_PASSWORD, QIV_DEFAULT_CONSOLE_PIN, QIV_LAST_RESORT_WEB_PASSWORD, else the
// built-in values.
CredentialDefaults credential_defaults();

}  // namespace qiv::web::shell
