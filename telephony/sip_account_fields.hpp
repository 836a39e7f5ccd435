#pragma once
// The SIP account's fields as the SIP agents' account line takes them: the server and the user
// sit inside "<sip:USER@SERVER>" before ";" parameters, the password after "auth_pass=". One
// rule for every route that stores them and for the writer that uses them, so an account that
// was stored is never dropped when the agent starts.
#include <optional>
#include <string>
#include <string_view>

namespace qiv::telephony {

// "server", "username" or "password": the first field that would change the account line
// (control characters; for server and user also blanks, "<", ">", ";", ",", quotes), nullopt
// when none. Server and user count as trimmed, as the writer trims them.
std::optional<std::string> sip_account_fault(std::string_view server, std::string_view username,
                                             std::string_view password);

}  // namespace qiv::telephony
