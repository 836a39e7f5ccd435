/*
 * Checks whether the server, user name and password of a SIP account can be placed in an account
 * line unchanged, and names the first that cannot.
 */
#include "telephony/sip_account_fields.hpp"

#include "common/text.hpp"

namespace qiv::telephony {

namespace {

bool fits_account_line(std::string_view v) {
    const std::string t = common::trim(v);
    return !common::contains_control(t) && t.find_first_of("<>;,\" \t") == std::string::npos;
}

}  // namespace

std::optional<std::string> sip_account_fault(std::string_view server, std::string_view username,
                                             std::string_view password) {
    if (!fits_account_line(server)) return "server";
    if (!fits_account_line(username)) return "username";
    // Not trimmed, and blanks are allowed here; only control characters and ";" are refused.
    if (common::contains_control(password) || password.find(';') != std::string_view::npos) return "password";
    return std::nullopt;
}

}  // namespace qiv::telephony
