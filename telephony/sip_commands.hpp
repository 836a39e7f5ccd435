#pragma once
// Checks shared by the backend's qiv/sip/* handlers: which console a command is for, and which
// values from the broker may become part of a SIP URI.
#include <string>
#include <string_view>

namespace qiv::telephony {

// `console_filter`: a command is for this console when the name is empty, equals `own_name`,
// or (unless `strict`) is "Console".
bool console_filter(std::string_view name, std::string_view own_name, bool strict = false);

// A number, extension or user that may stand before the "@" of a SIP URI: not empty, no control
// characters, blanks or any of <>;,@" (they would end the URI or add parameters and headers).
bool sip_user_part_ok(std::string_view part);
// A call target: a dotted IPv4 address or a host name (letters, digits, "-" and ".").
bool sip_host_ok(std::string_view host);
bool sip_port_ok(long port);
// DTMF digits for a door: 0-9, *, #, A-D.
bool dtmf_code_ok(std::string_view code);

// The value as one line for a log: control characters escaped.
std::string printable(std::string_view text);

}  // namespace qiv::telephony
